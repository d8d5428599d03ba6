// The logging front end and the flag registry against peers, in one run:
// - a written record, LOG(INFO) << "value " << i << " ratio " << 0.25,
//   against spdlog's synchronous, thread-safe stderr logger writing the
//   same line (same prefix: severity letter, date, time with microseconds,
//   thread id, file:line); goal: ours no slower;
// - the same record below FLAGS_minloglevel, against our written one; goal:
//   at most half its cost (spdlog below its level is shown beside it);
// - a passing CHECK_EQ(a, b) on ints against `if (a != b) abort();`; goal:
//   as cheap;
// - SetCommandLineOption(name, "123") + GetCommandLineOption(name, &value)
//   among 1000 registered int32 flags, against a std::map<std::string,
//   std::string> of 1000 entries (find + assign the text, then find +
//   strtoll); goal: at most twice the cost.
//
// Standard error goes to /dev/null while the benchmarks run (both loggers
// write there), after one sample line of each has been captured and shown
// on standard output. Each benchmark runs 5 times by default; the summary
// compares medians of the CPU time per iteration (user and system time, so
// the writes count, but time spent waiting for a busy machine does not).
// Benchmark flags given on the command line override these defaults.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "testing/median_reporter.h"
#include "spdlog/sinks/stdout_sinks.h"
#include "spdlog/spdlog.h"

// ---- 1000 int32 flags: bench_flag_000 .. bench_flag_999 ---------------------

#define BENCH_FLAG(n) DEFINE_int32(bench_flag_##n, 0, "a benchmark flag");
#define BENCH_FLAGS_10(n)                                                  \
  BENCH_FLAG(n##0) BENCH_FLAG(n##1) BENCH_FLAG(n##2) BENCH_FLAG(n##3)      \
  BENCH_FLAG(n##4) BENCH_FLAG(n##5) BENCH_FLAG(n##6) BENCH_FLAG(n##7)      \
  BENCH_FLAG(n##8) BENCH_FLAG(n##9)
#define BENCH_FLAGS_100(n)                                                 \
  BENCH_FLAGS_10(n##0) BENCH_FLAGS_10(n##1) BENCH_FLAGS_10(n##2)           \
  BENCH_FLAGS_10(n##3) BENCH_FLAGS_10(n##4) BENCH_FLAGS_10(n##5)           \
  BENCH_FLAGS_10(n##6) BENCH_FLAGS_10(n##7) BENCH_FLAGS_10(n##8)           \
  BENCH_FLAGS_10(n##9)
BENCH_FLAGS_100(0)
BENCH_FLAGS_100(1)
BENCH_FLAGS_100(2)
BENCH_FLAGS_100(3)
BENCH_FLAGS_100(4)
BENCH_FLAGS_100(5)
BENCH_FLAGS_100(6)
BENCH_FLAGS_100(7)
BENCH_FLAGS_100(8)
BENCH_FLAGS_100(9)
#undef BENCH_FLAGS_100
#undef BENCH_FLAGS_10
#undef BENCH_FLAG

namespace {

constexpr int kNumFlags = 1000;

// The flag names, and the order in which the benchmarks visit them: a
// stride through all of them, so that consecutive calls touch different
// parts of the maps.
const std::vector<std::string>& FlagNames() {
  static const std::vector<std::string>* names = [] {
    auto* v = new std::vector<std::string>;
    char name[32];
    for (int i = 0; i < kNumFlags; i++) {
      snprintf(name, sizeof name, "bench_flag_%03d", (i * 7919) % kNumFlags);
      v->push_back(name);
    }
    return v;
  }();
  return *names;
}

// The peer logger: the same line as ours, "I1213 09:14:03.123456    4242
// logging_benchmark.cc:123] value 1 ratio 0.25".
spdlog::logger* PeerLogger() {
  static spdlog::logger* logger = [] {
    auto l = spdlog::stderr_logger_mt("peer");
    l->set_pattern("%L%m%d %H:%M:%S.%f %7t %s:%#] %v");
    l->set_level(spdlog::level::info);
    return l.get();  // the registry keeps it alive
  }();
  return logger;
}

// ---- Written records -------------------------------------------------------

void BM_Log_Ours(benchmark::State& state) {
  FLAGS_minloglevel = 0;
  int i = 0;
  for (auto _ : state) {
    LOG(INFO) << "value " << i << " ratio " << 0.25;
    i++;
  }
}
BENCHMARK(BM_Log_Ours);

void BM_Log_Spdlog(benchmark::State& state) {
  spdlog::logger* logger = PeerLogger();
  logger->set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) {
    SPDLOG_LOGGER_INFO(logger, "value {} ratio {}", i, 0.25);
    i++;
  }
}
BENCHMARK(BM_Log_Spdlog);

// ---- Records below the minimum level ---------------------------------------

void BM_LogBelowLevel_Ours(benchmark::State& state) {
  FLAGS_minloglevel = 1;
  int i = 0;
  for (auto _ : state) {
    LOG(INFO) << "value " << i << " ratio " << 0.25;
    i++;
  }
  FLAGS_minloglevel = 0;
}
BENCHMARK(BM_LogBelowLevel_Ours);

void BM_LogBelowLevel_Spdlog(benchmark::State& state) {
  spdlog::logger* logger = PeerLogger();
  logger->set_level(spdlog::level::warn);
  int i = 0;
  for (auto _ : state) {
    SPDLOG_LOGGER_INFO(logger, "value {} ratio {}", i, 0.25);
    i++;
  }
  logger->set_level(spdlog::level::info);
}
BENCHMARK(BM_LogBelowLevel_Spdlog);

// ---- Passing checks ----------------------------------------------------------

// Sixteen checks per iteration, written out (a loop of one compare would
// time the loop), so that the benchmark loop's own cost does not hide
// theirs; the operands are forced into registers before each one.
constexpr int kChecksPerIteration = 16;
#define REPEAT_4(stmt) stmt stmt stmt stmt
#define REPEAT_16(stmt) REPEAT_4(REPEAT_4(stmt))

void BM_CheckEq_Ours(benchmark::State& state) {
  int a = 7, b = 7;
  for (auto _ : state) {
    REPEAT_16({
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      CHECK_EQ(a, b);
    })
  }
  state.SetItemsProcessed(state.iterations() * kChecksPerIteration);
}
BENCHMARK(BM_CheckEq_Ours);

void BM_CheckEq_BareCompare(benchmark::State& state) {
  int a = 7, b = 7;
  for (auto _ : state) {
    REPEAT_16({
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      if (a != b) abort();
    })
  }
  state.SetItemsProcessed(state.iterations() * kChecksPerIteration);
}
BENCHMARK(BM_CheckEq_BareCompare);

// ---- Setting and reading a flag by name ------------------------------------

void BM_FlagSetGet_Ours(benchmark::State& state) {
  const std::vector<std::string>& names = FlagNames();
  std::string value;
  size_t k = 0;
  for (auto _ : state) {
    const char* name = names[k].c_str();
    std::string result = SetCommandLineOption(name, "123");
    benchmark::DoNotOptimize(result.data());
    if (!GetCommandLineOption(name, &value)) abort();
    benchmark::DoNotOptimize(value.data());
    if (++k == names.size()) k = 0;
  }
}
BENCHMARK(BM_FlagSetGet_Ours);

void BM_FlagSetGet_StdMap(benchmark::State& state) {
  const std::vector<std::string>& names = FlagNames();
  std::map<std::string, std::string> flags;
  for (const std::string& name : names) flags[name] = "0";
  size_t k = 0;
  for (auto _ : state) {
    const std::string& name = names[k];
    auto set = flags.find(name);
    if (set == flags.end()) abort();
    set->second.assign("123");
    auto get = flags.find(name);
    if (get == flags.end()) abort();
    long long v = strtoll(get->second.c_str(), nullptr, 10);
    benchmark::DoNotOptimize(v);
    if (++k == names.size()) k = 0;
  }
}
BENCHMARK(BM_FlagSetGet_StdMap);

// ---- Summary -----------------------------------------------------------------

void PrintSummary(const testing_benchmark::MedianReporter& reporter) {
  const std::vector<testing_benchmark::RatioPair> pairs = {
      {"LOG(INFO) written vs spdlog", "BM_Log_Ours", "BM_Log_Spdlog", 1.0},
      {"LOG(INFO) below minloglevel vs written", "BM_LogBelowLevel_Ours",
       "BM_Log_Ours", 0.5},
      {"  (spdlog below level vs written)", "BM_LogBelowLevel_Spdlog",
       "BM_Log_Spdlog", 0},
      {"  (LOG below level vs spdlog below)", "BM_LogBelowLevel_Ours",
       "BM_LogBelowLevel_Spdlog", 0},
      // "As cheap": within the 10% that separates identical loops on a
      // busy machine.
      {"CHECK_EQ passing vs bare compare (x16)", "BM_CheckEq_Ours",
       "BM_CheckEq_BareCompare", 1.1},
      {"Set+GetCommandLineOption vs std::map", "BM_FlagSetGet_Ours",
       "BM_FlagSetGet_StdMap", 2.0},
  };
  testing_benchmark::PrintRatioSummary(reporter, pairs, "ns/iteration");
}

// Writes one record of each logger into a pipe in place of standard error
// and prints what they wrote, to show that both write the same line.
void ShowSampleLines() {
  int fds[2];
  if (pipe(fds) != 0) return;
  fflush(stderr);
  const int saved = dup(2);
  dup2(fds[1], 2);
  close(fds[1]);
  const int i = 1;
  LOG(INFO) << "value " << i << " ratio " << 0.25;
  SPDLOG_LOGGER_INFO(PeerLogger(), "value {} ratio {}", i, 0.25);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  char buf[4096];
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  if (n <= 0) return;
  buf[n] = '\0';
  printf("sample lines (ours, then spdlog):\n%s\n", buf);
}

}  // namespace

int main(int argc, char** argv) {
  if (!testing_benchmark::InitializeWithRepetitions(&argc, argv, 5)) {
    return 1;
  }

  ShowSampleLines();
  fflush(stdout);
  // Both loggers write to standard error; what they write is not the
  // point, so it goes nowhere.
  if (!testing_benchmark::DiscardStandardError()) return 1;

  testing_benchmark::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
