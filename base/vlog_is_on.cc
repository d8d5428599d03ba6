#include "base/vlog_is_on.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <string>

#include "base/get_current_time.h"
#include "base/linker_initialized.h"
#include "base/raw_logging.h"
#include "base/spinlock.h"
#include "base/tavroinit.h"

DEFINE_int32(v, 0,
             "Show all VLOG(m) messages for m <= this. Overridable by "
             "--vmodule.");
DEFINE_string(vmodule, "",
              "per-module verbose level. Argument is a comma-separated list "
              "of <module name>=<log level>. <module name> is a glob "
              "pattern, matched against the filename base (that is, name "
              "ignoring .cc/.h./-inl.h). <log level> overrides any value "
              "given by --v.");
DEFINE_uint64(vlog_burst, 0,
              "Vlogging is only on when (GetCurrentTimeMillis() & "
              "this_flag) == this_flag. This property can be used to "
              "collect all vlogmessages in a burst and then skip all vlog "
              "messages in aburst.  Consequently, we get an alternation of "
              "bursts where oneburst collects all vlogs and the other drops "
              "all vlogs.Some common values you might want to set this to:  "
              "0x0    [default] always collect  0x1    Burst for 1ms; drop "
              "for 1ms (and so on)  0xf    Burst for 1ms (when t & 0xf == "
              "0xf); drop for 15ms  0xd    Burst for 2ms; drop for 14ms.");

namespace {

// One "pattern=level" setting. Entries are pushed at the head of
// vmodule_list (so the latest pattern is tried first) and never removed or
// freed, which lets readers walk the list without a lock.
struct VModuleInfo {
  std::string module_pattern;
  bool has_slash;     // matched against the path, not the module name
  Atomic32 vlog_level;  // release stores, acquire loads
  VModuleInfo* next;  // fixed before the entry is published
};

VModuleInfo* vmodule_list = nullptr;  // release stores, acquire loads
// Serializes writers of the list; readers never take it.
SpinLock vmodule_lock(base::LINKER_INITIALIZED);

constexpr int kMaxVLogLevel = 32767;

// Site words hold 16-bit levels, and -32768 means "use v".
int ClampVLogLevel(int level) {
  if (level > kMaxVLogLevel) return kMaxVLogLevel;
  if (level < -kMaxVLogLevel) return -kMaxVLogLevel;
  return level;
}

// Makes every site word stale. The epoch skips 0 in its low 16 bits, the
// epoch of a site word that was never computed.
void BumpVLogEpoch() {
  int32 old_epoch = base::subtle::NoBarrier_Load(&base::internal::vlog_epoch);
  for (;;) {
    uint32 next = static_cast<uint32>(old_epoch) + 1;
    if ((next & 0xFFFF) == 0) ++next;
    if (__atomic_compare_exchange_n(&base::internal::vlog_epoch, &old_epoch,
                                    static_cast<int32>(next), false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
      return;
    }
  }
}

// The part of a source path that patterns are matched against: the module
// name is the base name up to its first "." without a trailing "-inl".
struct ModuleName {
  const char* module;
  size_t module_length;
  size_t path_length;  // from the start of the path to the module's end
};

ModuleName ModuleOf(const char* file) {
  const char* slash = strrchr(file, '/');
  const char* base = slash != nullptr ? slash + 1 : file;
  const char* dot = strchr(base, '.');
  size_t length = dot != nullptr ? static_cast<size_t>(dot - base)
                                 : strlen(base);
  if (length >= 4 && memcmp(base + length - 4, "-inl", 4) == 0) length -= 4;
  return {base, length, static_cast<size_t>(base - file) + length};
}

bool PatternMatchesText(const VModuleInfo& info, const char* text,
                        size_t length) {
  return SafeFNMatch_(info.module_pattern.data(), info.module_pattern.size(),
                      text, length);
}

}  // namespace

namespace base {
namespace internal {

Atomic32 vlog_epoch = 1;

int InitVLOG(int32* site, const char* file) {
  const int saved_errno = errno;
  const ModuleName name = ModuleOf(file);
  // The epoch is read before the list: a change made meanwhile bumps it
  // again afterwards, so a level computed from a stale list never sticks.
  const int32 epoch = GlobalEpoch();
  const int32 old_word = base::subtle::Acquire_Load(site);
  int level = kUseFlagV;
  for (const VModuleInfo* info = base::subtle::Acquire_Load(&vmodule_list);
       info != nullptr; info = info->next) {
    const bool match =
        info->has_slash
            ? PatternMatchesText(*info, file, name.path_length)
            : PatternMatchesText(*info, name.module, name.module_length);
    if (match) {
      level = base::subtle::Acquire_Load(&info->vlog_level);
      break;
    }
  }
  // A concurrent update of the site wins; both are correct for the epoch.
  base::subtle::Release_CompareAndSwap(site, old_word, Site(level, epoch));
  errno = saved_errno;
  return level;
}

bool VLogBurstAllows() {
  const uint64 burst = FLAGS_vlog_burst;
  return (static_cast<uint64>(GetCurrentTimeMillis()) & burst) == burst;
}

}  // namespace internal
}  // namespace base

// One pass over pattern and text with the last "*" remembered: on a
// mismatch after a "*", that star takes one more character and matching
// resumes after it. Earlier stars never need revisiting, since the last
// one can absorb whatever they would, so each text position restarts the
// pattern at most once: pattern x text steps at worst.
bool SafeFNMatch_(const char* pattern, size_t patt_len, const char* str,
                  size_t str_len) {
  size_t p = 0, s = 0;
  size_t star = patt_len;  // none yet
  size_t resume = 0;       // where the text restarts after that star
  while (s < str_len) {
    if (p < patt_len && pattern[p] == '*') {
      if (p + 1 == patt_len) return true;  // a final "*" takes the rest
      star = p++;
      resume = s;
    } else if (p < patt_len && (pattern[p] == '?' || pattern[p] == str[s])) {
      ++p;
      ++s;
    } else if (star != patt_len) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  // The text is used up: what is left of the pattern must be nothing or a
  // single "*".
  return p == patt_len || (p + 1 == patt_len && pattern[p] == '*');
}

int SetVLOGLevel(const char* module_pattern, int log_level) {
  log_level = ClampVLogLevel(log_level);
  const size_t pattern_length = strlen(module_pattern);
  // Allocated before the lock is taken (a spin lock holder must not wait
  // on the allocator); freed unused when the pattern is known.
  VModuleInfo* fresh = new VModuleInfo{
      std::string(module_pattern, pattern_length),
      memchr(module_pattern, '/', pattern_length) != nullptr, log_level,
      nullptr};
  int result = FLAGS_v;
  bool found = false;
  {
    SpinLockHolder holder(&vmodule_lock);
    VModuleInfo* head = base::subtle::NoBarrier_Load(&vmodule_list);
    for (VModuleInfo* info = head; info != nullptr; info = info->next) {
      if (info->module_pattern == fresh->module_pattern) {
        if (!found) {
          result = base::subtle::NoBarrier_Load(&info->vlog_level);
          found = true;
        }
        base::subtle::Release_Store(&info->vlog_level, log_level);
      } else if (!found &&
                 PatternMatchesText(*info, module_pattern, pattern_length)) {
        result = base::subtle::NoBarrier_Load(&info->vlog_level);
        found = true;
      }
    }
    if (!found) {
      fresh->next = head;
      base::subtle::Release_Store(&vmodule_list, fresh);
      fresh = nullptr;
    }
  }
  delete fresh;
  BumpVLogEpoch();
  RAW_VLOG(1, "Set VLOG level for \"%s\" to %d", module_pattern, log_level);
  return result;
}

namespace {

// The level text after "=": an optional sign and digits (after optional
// blanks); false when there are no digits. Values beyond int are cut to it,
// and SetVLOGLevel clamps further.
bool ParseLevel(const char* text, int* level) {
  char* end;
  const long value = strtol(text, &end, 10);
  if (end == text) return false;
  if (value > INT_MAX) {
    *level = INT_MAX;
  } else if (value < INT_MIN) {
    *level = INT_MIN;
  } else {
    *level = static_cast<int>(value);
  }
  return true;
}

}  // namespace

bool OnVModuleChange(const char* flagname, const std::string& value) {
  const int saved_errno = errno;
  const char* entry = value.c_str();
  // An entry without "=" runs into the next one: "a,b=1" sets "a,b".
  while (const char* equals = strchr(entry, '=')) {
    int level;
    if (ParseLevel(equals + 1, &level)) {
      const std::string pattern(entry, static_cast<size_t>(equals - entry));
      SetVLOGLevel(pattern.c_str(), level);
    }
    const char* comma = strchr(equals, ',');
    if (comma == nullptr) break;
    entry = comma + 1;
  }
  errno = saved_errno;
  return true;
}

void VLOGInitializer() { OnVModuleChange("vmodule", FLAGS_vmodule); }

REGISTER_MODULE_INITIALIZER(logging, VLOGInitializer());

// Every new value of vmodule takes effect as it is set.
[[maybe_unused]] static const bool vmodule_validator_registered =
    RegisterFlagValidator(&FLAGS_vmodule, &OnVModuleChange);
