/*
 * A one-way dying flag. The release store pairs with the acquire load, so readers see writes made
 * before marking.
 */
#include "base/failure_signal_handler.h"

#include <atomic>

bool suppress_sigabort_trace = false;

namespace base {
namespace {
std::atomic<int> process_is_dying{0};
}  // namespace

void SignalThatProcessIsDying() {
  process_is_dying.store(1, std::memory_order_release);
}

bool ProcessIsDying() {
  return process_is_dying.load(std::memory_order_acquire) != 0;
}

}  // namespace base
