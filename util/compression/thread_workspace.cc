/*
 * Counts the per-thread workspaces alive in the process with one atomic counter, which each
 * workspace slot raises when it builds its object and lowers when destroyed.
 */
#include "util/compression/thread_workspace.h"

#include <atomic>

namespace util {
namespace compression {

namespace {
std::atomic<int64_t> live_workspaces{0};
}  // namespace

int64_t LiveThreadWorkspaces() {
  return live_workspaces.load(std::memory_order_relaxed);
}

namespace internal {
void CountThreadWorkspace(int delta) {
  live_workspaces.fetch_add(delta, std::memory_order_relaxed);
}
}  // namespace internal

}  // namespace compression
}  // namespace util
