// Verbose and raw records against peers, in one run:
// - a disabled verbose site, VLOG(1) << "value " << i with v = 0, against
//   spdlog::should_log (its global check, on the default logger at level
//   info) guarding a debug record; goals: at most 1 ns per site and no
//   slower than spdlog. Also shown: a logger's own should_log with the
//   logger already in a register, one load and a compare, the floor of any
//   check;
// - the same with VLOG_IS_ON(1) alone, for the cost of the check itself;
// - a raw record, RAW_LOG(INFO, "value %d ratio %f", ...), against
//   dprintf(2, ...) of the same whole line (prefix included); goal: at most
//   1.2 times its cost.
//
// Standard error is /dev/null while the benchmarks run. Each benchmark runs
// 5 times by default and the summary compares medians of the CPU time per
// site or record. Benchmark flags given on the command line override these
// defaults.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/raw_logging.h"
#include "base/sysinfo.h"
#include "benchmark/benchmark.h"
#include "testing/median_reporter.h"
#include "spdlog/sinks/stdout_sinks.h"
#include "spdlog/spdlog.h"

namespace {

// Sixteen sites per iteration, written out, so that the benchmark loop's own
// cost does not hide theirs; each expansion is a call site of its own.
constexpr int kSitesPerIteration = 16;
#define REPEAT_4(stmt) stmt stmt stmt stmt
#define REPEAT_16(stmt) REPEAT_4(REPEAT_4(stmt))

spdlog::logger* PeerLogger() {
  static spdlog::logger* logger = [] {
    auto l = spdlog::stderr_logger_mt("peer");
    l->set_level(spdlog::level::info);
    return l.get();  // the registry keeps it alive
  }();
  return logger;
}

// ---- Disabled verbose sites -------------------------------------------------

void BM_DisabledVlog_Ours(benchmark::State& state) {
  FLAGS_v = 0;
  int i = 0;
  for (auto _ : state) {
    REPEAT_16({
      benchmark::DoNotOptimize(i);
      VLOG(1) << "value " << i;
    })
    i++;
  }
  state.SetItemsProcessed(state.iterations() * kSitesPerIteration);
}
BENCHMARK(BM_DisabledVlog_Ours);

void BM_DisabledVlogIsOn_Ours(benchmark::State& state) {
  FLAGS_v = 0;
  for (auto _ : state) {
    REPEAT_16({
      bool on = VLOG_IS_ON(1);
      benchmark::DoNotOptimize(on);
    })
  }
  state.SetItemsProcessed(state.iterations() * kSitesPerIteration);
}
BENCHMARK(BM_DisabledVlogIsOn_Ours);

void BM_DisabledDebug_SpdlogShouldLog(benchmark::State& state) {
  spdlog::set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) {
    REPEAT_16({
      benchmark::DoNotOptimize(i);
      if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("value {}", i);
      }
    })
    i++;
  }
  state.SetItemsProcessed(state.iterations() * kSitesPerIteration);
}
BENCHMARK(BM_DisabledDebug_SpdlogShouldLog);

void BM_DisabledDebug_SpdlogLoggerInRegister(benchmark::State& state) {
  spdlog::logger* logger = PeerLogger();
  int i = 0;
  for (auto _ : state) {
    REPEAT_16({
      benchmark::DoNotOptimize(i);
      if (logger->should_log(spdlog::level::debug)) {
        logger->debug("value {}", i);
      }
    })
    i++;
  }
  state.SetItemsProcessed(state.iterations() * kSitesPerIteration);
}
BENCHMARK(BM_DisabledDebug_SpdlogLoggerInRegister);

// ---- Raw records ------------------------------------------------------------

void BM_RawLog_Ours(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    RAW_LOG(INFO, "value %d ratio %f", i, 0.25);
    i++;
  }
}
BENCHMARK(BM_RawLog_Ours);

// The line a raw record writes, "I0100 00:00:00.000000    4242
// vlog_is_on_benchmark.cc:99] RAW: value 1 ratio 0.250000", all formatted
// by dprintf.
void BM_RawLog_Dprintf(benchmark::State& state) {
  const unsigned tid = static_cast<unsigned>(GetTID());
  const char* file = base_logging::BaseName(__FILE__);
  int i = 0;
  for (auto _ : state) {
    dprintf(2,
            "%c%02d%02d %02d:%02d:%02d.%06d %7u %s:%d] RAW: value %d ratio "
            "%f\n",
            'I', 1, 0, 0, 0, 0, 0, tid, file, __LINE__, i, 0.25);
    i++;
  }
}
BENCHMARK(BM_RawLog_Dprintf);

// ---- Summary ----------------------------------------------------------------

void PrintSummary(const testing_benchmark::MedianReporter& reporter) {
  const std::vector<testing_benchmark::RatioPair> pairs = {
      {"disabled VLOG vs spdlog::should_log", "BM_DisabledVlog_Ours",
       "BM_DisabledDebug_SpdlogShouldLog", 1.0},
      {"  (VLOG_IS_ON alone vs should_log)", "BM_DisabledVlogIsOn_Ours",
       "BM_DisabledDebug_SpdlogShouldLog", 0},
      {"  (VLOG vs logger in a register)", "BM_DisabledVlog_Ours",
       "BM_DisabledDebug_SpdlogLoggerInRegister", 0},
      {"RAW_LOG vs dprintf of the same line", "BM_RawLog_Ours",
       "BM_RawLog_Dprintf", 1.2},
  };
  testing_benchmark::PrintRatioSummary(reporter, pairs, "ns/item");
  const double site = reporter.Nanos("BM_DisabledVlog_Ours");
  if (site > 0) {
    printf("%-40s %10.2f %10s %8s %7s %s\n", "disabled VLOG site (absolute)",
           site, "-", "-", "<=1ns", site <= 1.0 ? "yes" : "NO");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!testing_benchmark::InitializeWithRepetitions(&argc, argv, 5)) {
    return 1;
  }
  fflush(stdout);
  // Every record here goes to standard error; what they write is not the
  // point, so it goes nowhere.
  if (!testing_benchmark::DiscardStandardError()) return 1;

  testing_benchmark::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
