// Verbose logging: whether a verbose record of a given level is wanted at a
// call site. The global level is the flag v; per-module levels come from the
// flag vmodule ("foo=2,bar*=3"), glob patterns matched against the source
// file's module name. VLOG, VLOG_IF, VLOG_IS_ON (base/logging.h) and
// RAW_VLOG (base/raw_logging.h) ask here.
//
// Each call site keeps its answer in a static 32-bit word: the level in the
// high 16 bits, the epoch it was computed in in the low 16. Every level
// change bumps the global epoch, which makes all sites recompute on next
// use; until then a disabled site costs a load, a compare and a shift.
// Computing a level is lock-free and allocates nothing, so verbose checks
// may sit in allocation hooks and signal handlers.
#ifndef BASE_VLOG_IS_ON_H_
#define BASE_VLOG_IS_ON_H_

#include <cstddef>
#include <string>

#include "base/atomicops.h"
#include "base/commandlineflags.h"
#include "base/integral_types.h"
#include "base/port.h"

DECLARE_int32(v);
DECLARE_string(vmodule);
DECLARE_uint64(vlog_burst);

// Sets the verbose level of files whose module name matches the glob
// pattern (run-time equivalent of "--vmodule=pattern=level"); levels are
// clamped to [-32767, 32767]. Returns the level that applied to the pattern
// before: that of the pattern itself, else that of the first existing
// pattern that matches it as a text (which is then left alone and nothing
// is added), else the flag v.
int SetVLOGLevel(const char* module_pattern, int log_level);

// Glob match of a text against a pattern with "*" (any run of characters)
// and "?" (any one character); everything else matches itself. A run of two
// or more "*" at the end of the pattern does not match an empty rest of the
// text. Takes at most about pattern x text steps and allocates nothing.
bool SafeFNMatch_(const char* pattern, size_t patt_len, const char* str,
                  size_t str_len);

// The validator of the flag vmodule: applies each "pattern=level" entry of
// the new value with SetVLOGLevel and always accepts the value.
bool OnVModuleChange(const char* flagname, const std::string& value);

// Applies the current value of vmodule (the module initializer "logging").
void VLOGInitializer();

namespace base {
namespace internal {

// Bumped (never to 0 in its low 16 bits) whenever a level changes.
extern Atomic32 vlog_epoch;

// A site level meaning "use the flag v".
constexpr int kUseFlagV = -32768;
// A site word before its first use: level kUseFlagV, epoch 0, which never
// equals the global epoch.
constexpr int32 kVLogSiteUninitialized = INT32_MIN;

inline int32 GlobalEpoch() {
  return base::subtle::Acquire_Load(&vlog_epoch) & 0xFFFF;
}
inline int32 Site(int level, int32 epoch) {
  return static_cast<int32>(static_cast<uint32>(level) << 16 |
                            (static_cast<uint32>(epoch) & 0xFFFF));
}
inline int SiteLevel(int32 site_word) { return site_word >> 16; }
inline int32 SiteEpoch(int32 site_word) { return site_word & 0xFFFF; }

// Computes the level of the call site in `file`, stores it with the current
// epoch into *site (unless another thread stored first) and returns it.
// Keeps errno.
int InitVLOG(int32* site, const char* file);

// Whether FLAGS_vlog_burst lets records through at this millisecond.
bool VLogBurstAllows();

// Whether a verbose record of `level` is wanted at the call site whose word
// is *site, in source file `file`.
inline bool VLogEnabled(int32* site, int level, const char* file) {
  const int32 word = base::subtle::Acquire_Load(site);
  int site_level = PREDICT_TRUE(SiteEpoch(word) == GlobalEpoch())
                       ? SiteLevel(word)
                       : InitVLOG(site, file);
  if (site_level == kUseFlagV) site_level = FLAGS_v;
  if (PREDICT_TRUE(site_level < level)) return false;
  return FLAGS_vlog_burst == 0 || VLogBurstAllows();
}

}  // namespace internal
}  // namespace base

// True when verbose records of the level are wanted here. The lambda gives
// every expansion its own static site word (constant-initialized, so the
// check works during static initialization too).
#define VLOG_IS_ON(verboselevel)                                \
  ::base::internal::VLogEnabled(                                \
      []() -> ::int32* {                                        \
        static ::int32 tavro_vlog_site =                        \
            ::base::internal::kVLogSiteUninitialized;           \
        return &tavro_vlog_site;                                \
      }(),                                                      \
      (verboselevel), __FILE__)

#endif  // BASE_VLOG_IS_ON_H_
