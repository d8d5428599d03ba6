// A 64-byte record written into a BaseLog against the same write into a
// ring buffer of the same capacity (1 MiB) guarded by a std::mutex, on 1 and
// 2 threads. The log overwrites, as the ring does, so neither ever fills.
// Goals: no slower on 1 thread, at least 1.5x faster on 2 (the ratio line
// "speedup" after the run).
#include <cstring>
#include <mutex>
#include <vector>

#include "base/base-log.h"
#include "benchmark/benchmark.h"
#include "testing/time_ratio_reporter.h"

namespace {

constexpr size_t kRecord = 64;
constexpr int kLogMiB = 1;

base::BaseLog* log_under_test = nullptr;

class MutexRing {
 public:
  explicit MutexRing(size_t capacity) : buffer_(capacity) {}

  void Write(const void* record, size_t n) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (head_ + n > buffer_.size()) head_ = 0;
    memcpy(&buffer_[head_], record, n);
    head_ += n;
  }

 private:
  std::mutex mutex_;
  std::vector<char> buffer_;
  size_t head_ = 0;
};

MutexRing* ring = nullptr;

struct Record {
  char bytes[kRecord];
  Record() { memset(bytes, 'r', sizeof bytes); }
};

void BM_BaseLogWrite(benchmark::State& state) {
  Record record;
  int64_t refused = 0;
  for (auto _ : state) {
    void* p = log_under_test->StartWrite(kRecord);
    if (p == nullptr) {
      refused++;
      continue;
    }
    memcpy(p, record.bytes, kRecord);
    log_under_test->EndWrite(p, kRecord);
  }
  state.SetBytesProcessed(state.iterations() * kRecord);
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_BaseLogWrite)->Threads(1)->Threads(2)->UseRealTime();

void BM_MutexRingWrite(benchmark::State& state) {
  Record record;
  for (auto _ : state) {
    ring->Write(record.bytes, kRecord);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kRecord);
}
BENCHMARK(BM_MutexRingWrite)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  base::BaseLog log(kLogMiB, /*overwrite=*/true);
  MutexRing mutex_ring(static_cast<size_t>(kLogMiB) << 20);
  log_under_test = &log;
  ring = &mutex_ring;

  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter display;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* threads : {"threads:1", "threads:2"}) {
    const std::string suffix = std::string("/real_time/") + threads;
    pairs.push_back({"BM_BaseLogWrite" + suffix, "BM_MutexRingWrite" + suffix});
  }
  testing_benchmark::TimeRatioReporter reporter(&display, pairs);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
