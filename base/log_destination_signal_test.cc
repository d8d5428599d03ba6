// FlushLogFilesUnsafe from a signal handler that interrupts threads while
// they log to files: it never allocates and never deadlocks. Linked with
// the hooked test allocator, whose hooks count the handler's allocations.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/init_tavro.h"
#include "base/log_destination.h"
#include "base/logging.h"
#include "base/malloc_hook.h"
#include "gtest/gtest.h"

namespace {

thread_local bool in_handler = false;
std::atomic<int> handler_allocations{0};
std::atomic<int> handler_runs{0};
std::atomic<int> allocations_seen{0};

void CountNew(const void*, size_t) {
  allocations_seen.fetch_add(1, std::memory_order_relaxed);
  if (in_handler) handler_allocations.fetch_add(1, std::memory_order_relaxed);
}

void FlushFromHandler(int) {
  in_handler = true;
  FlushLogFilesUnsafe(base_logging::INFO);
  in_handler = false;
  handler_runs.fetch_add(1, std::memory_order_relaxed);
}

// Logs from four threads for two seconds while signals flush the files;
// returns the number of problems, described on standard error.
int FlushWhileThreadsLog(const std::string& dir) {
  TestOnly_MarkFlagsParsed();
  FLAGS_log_dir = dir;
  if (!MallocHook::AddNewHook(&CountNew)) {
    fprintf(stderr, "no new hook\n");
    return 1;
  }
  delete new volatile int(1);
  if (allocations_seen.load() == 0) {
    fprintf(stderr, "the allocator runs no hooks\n");
    return 1;
  }
  signal(SIGUSR1, FlushFromHandler);
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<pthread_t> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t] = pthread_self();
      started++;
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        LOG_AT_SEVERITY(i % 8 == 0 ? base_logging::WARNING
                                   : base_logging::INFO)
            << "thread " << t << " " << i;
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
    pthread_kill(ids[n % kThreads], SIGUSR1);  // into a logging thread
    kill(getpid(), SIGUSR1);                   // wherever it lands
    usleep(20);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  MallocHook::RemoveNewHook(&CountNew);
  int problems = 0;
  if (handler_runs.load() < 1000) {
    fprintf(stderr, "only %d handler runs\n", handler_runs.load());
    ++problems;
  }
  if (handler_allocations.load() != 0) {
    fprintf(stderr, "%d allocations in the handler\n",
            handler_allocations.load());
    ++problems;
  }
  if (GetLogPath(base_logging::INFO).empty()) {
    fprintf(stderr, "no INFO file\n");
    ++problems;
  }
  return problems;
}

TEST(FlushLogFilesUnsafeTest, InASignalHandlerWhileThreadsLog) {
  char dir[] = "/tmp/log_destination_signal_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EXPECT_EXIT(_exit(FlushWhileThreadsLog(dir)), testing::ExitedWithCode(0),
              "");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
