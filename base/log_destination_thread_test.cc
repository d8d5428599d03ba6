// Sinks added and removed while threads log.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/commandlineflags.h"
#include "base/init_tavro.h"
#include "base/log_destination.h"
#include "base/logging.h"
#include "gtest/gtest.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRecordsPerThread = 20000;

// Counts what it gets, and fails the test when it gets a record while not
// registered: removal must wait for records being sent.
class CountingSink : public base_logging::LogSink {
 public:
  void send(const Entry& entry) override {
    if (!registered.load(std::memory_order_relaxed)) unregistered_sends++;
    if (std::string(entry.message, entry.message_len).rfind("record ", 0) !=
        0) {
      bad_entries++;
    }
    // A sink may ask for the log path while the logging locks are held.
    GetLogPath(base_logging::INFO);
    sends++;
  }
  void WaitTillSent() override { waits++; }

  std::atomic<bool> registered{false};
  std::atomic<int> sends{0}, waits{0}, unregistered_sends{0}, bad_entries{0};
};

TEST(LogSinkRaceTest, SinksComeAndGoWhileThreadsLog) {
  FlagSaver saver;
  FLAGS_silent_init = true;  // keeps the records off standard error
  CountingSink sinks[3];
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&running] {
      for (int i = 0; i < kRecordsPerThread; ++i) LOG(INFO) << "record " << i;
      running--;
    });
  }
  int rounds = 0;
  while (running.load() > 0 || rounds < 10) {
    CountingSink& sink = sinks[rounds % 3];
    sink.registered = true;
    AddLogSink(&sink);
    std::this_thread::yield();
    RemoveLogSink(&sink);
    sink.registered = false;
    ++rounds;
  }
  for (std::thread& t : threads) t.join();
  for (CountingSink& sink : sinks) {
    EXPECT_EQ(sink.unregistered_sends.load(), 0);
    EXPECT_EQ(sink.bad_entries.load(), 0);
    // Every record sent to a sink is waited for.
    EXPECT_EQ(sink.sends.load(), sink.waits.load());
  }
}

TEST(LogSinkRaceTest, ASinkPresentThroughoutGetsEveryRecord) {
  FlagSaver saver;
  FLAGS_silent_init = true;
  CountingSink steady, passing;
  steady.registered = true;
  AddLogSink(&steady);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) {
      passing.registered = true;
      AddLogSink(&passing);
      RemoveLogSink(&passing);
      passing.registered = false;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRecordsPerThread; ++i) LOG(INFO) << "record " << i;
    });
  }
  for (std::thread& t : threads) t.join();
  done = true;
  churn.join();
  RemoveLogSink(&steady);
  EXPECT_EQ(steady.sends.load(), kThreads * kRecordsPerThread);
  EXPECT_EQ(passing.unregistered_sends.load(), 0);
}

}  // namespace
