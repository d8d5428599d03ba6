#include "base/init_tavro.h"

#include "base/atomicops.h"

DEFINE_bool(silent_init, false, "No log message on initialization");

namespace {

// A one-word mark, set once with a release store and read with an acquire
// load. Zero in static storage, so it reads right before any constructor.
class DoneFlag {
 public:
  bool Done() const { return base::subtle::Acquire_Load(&done_) != 0; }
  void MarkDone() { base::subtle::Release_Store(&done_, 1); }

 private:
  Atomic32 done_ = 0;
};

DoneFlag flags_parsed;

}  // namespace

bool FlagsParsed() { return flags_parsed.Done(); }

void TestOnly_MarkFlagsParsed() { flags_parsed.MarkDone(); }
