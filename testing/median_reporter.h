// Google Benchmark helpers for benchmarks that compare our code with peers
// by median CPU time: default repetitions that the command line can
// override, standard error sent nowhere (for loggers whose output is not
// the point), a console reporter that keeps each benchmark's median, and a
// summary of "ours vs peer" ratios against goals.
//
//   int main(int argc, char** argv) {
//     if (!testing_benchmark::InitializeWithRepetitions(&argc, argv, 5)) {
//       return 1;
//     }
//     testing_benchmark::MedianReporter reporter;
//     benchmark::RunSpecifiedBenchmarks(&reporter);
//     testing_benchmark::PrintRatioSummary(reporter, {{"ours vs peer",
//         "BM_Ours", "BM_Peer", 1.0}}, "ns/iteration");
//   }
#ifndef TESTING_MEDIAN_REPORTER_H_
#define TESTING_MEDIAN_REPORTER_H_

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"

namespace testing_benchmark {

// Runs benchmark::Initialize with "--benchmark_repetitions=<repetitions>"
// and aggregates-only display put before the caller's arguments (so the
// same flags given on the command line win). False on unknown arguments.
inline bool InitializeWithRepetitions(int* argc, char** argv,
                                      int repetitions) {
  static std::string repetitions_flag;
  static char aggregates_flag[] = "--benchmark_display_aggregates_only=true";
  repetitions_flag =
      "--benchmark_repetitions=" + std::to_string(repetitions);
  static std::vector<char*> args;
  args = {argv[0], &repetitions_flag[0], aggregates_flag};
  for (int i = 1; i < *argc; i++) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

// Points descriptor 2 at /dev/null; false (with a message) when it cannot.
inline bool DiscardStandardError() {
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull < 0 || dup2(devnull, 2) < 0) {
    perror("/dev/null");
    return false;
  }
  close(devnull);
  return true;
}

// The console display, plus each benchmark's median CPU time per item (per
// iteration, unless the benchmark sets an items_per_second counter).
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal (--benchmark_color does not reach a
  // reporter made here); the machine description goes to standard output
  // with the results.
  MedianReporter()
      : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {
    SetErrorStream(&std::cout);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      auto items = run.counters.find("items_per_second");
      const double per_item = items == run.counters.end()
                                  ? run.GetAdjustedCPUTime()
                                  : 1e9 / items->second.value;
      if (run.run_type == Run::RT_Iteration) {
        repetitions_[name].push_back(per_item);
      } else if (run.aggregate_name == "median") {
        median_[name] = per_item;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Nanoseconds per item; 0 when the benchmark did not run.
  double Nanos(const std::string& name) const {
    auto m = median_.find(name);
    if (m != median_.end()) return m->second;
    auto r = repetitions_.find(name);
    if (r == repetitions_.end() || r->second.empty()) return 0;
    std::vector<double> v = r->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> repetitions_;
  std::map<std::string, double> median_;
};

// One line of the summary: our benchmark against a peer's.
struct RatioPair {
  const char* what;
  const char* ours;
  const char* peer;
  double goal;  // the largest acceptable ours/peer ratio; 0: none
};

// Prints ours, peer, their ratio and whether the goal is met, for every
// pair whose two benchmarks ran.
inline void PrintRatioSummary(const MedianReporter& reporter,
                              const std::vector<RatioPair>& pairs,
                              const char* unit) {
  const std::string heading = std::string("pair (median ") + unit + ")";
  printf("\n%-40s %10s %10s %8s %7s %s\n", heading.c_str(), "ours", "peer",
         "ratio", "goal", "met");
  for (const RatioPair& p : pairs) {
    const double ours = reporter.Nanos(p.ours), peer = reporter.Nanos(p.peer);
    if (ours == 0 || peer == 0) continue;
    const double ratio = ours / peer;
    char goal[16] = "-";
    if (p.goal > 0) snprintf(goal, sizeof goal, "<=%.2f", p.goal);
    printf("%-40s %10.2f %10.2f %8.3f %7s %s\n", p.what, ours, peer, ratio,
           goal, p.goal == 0 ? "" : ratio <= p.goal ? "yes" : "NO");
  }
  printf("ratio = ours / peer time: below 1 is faster.\n");
}

}  // namespace testing_benchmark

#endif  // TESTING_MEDIAN_REPORTER_H_
