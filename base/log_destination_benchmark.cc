// A record written to a log file, against a peer in the same run:
//   LOG(INFO) << "value " << i << " ratio " << 0.25, with flags parsed so
//   that it goes to this program's INFO file (buffered, as INFO lines are),
// against spdlog's synchronous, thread-safe basic_file_sink_mt writing the
// same line (same prefix: severity letter, date, time with microseconds,
// thread id, file:line) to a file beside it. Goal: ours at least as fast.
//
// Both files go to a fresh folder under /tmp, removed at the end; one line
// of each is printed first to show that they match. Each benchmark runs 5
// times by default; the summary compares the fastest repetitions' lines per
// second. Benchmark flags on the command line override these defaults.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "base/init_tavro.h"
#include "base/log_destination.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "spdlog/sinks/basic_file_sink.h"
#include "spdlog/spdlog.h"
#include "testing/summary_reporter.h"

namespace {

// Bytes of the line after the prefix, counted as processed, so that the
// summary's rates are lines per second times this.
constexpr int kMessageBytes = 24;

std::string log_dir;

spdlog::logger* PeerLogger() {
  static spdlog::logger* logger = [] {
    auto l = spdlog::basic_logger_mt("peer", log_dir + "/spdlog.log", true);
    l->set_pattern("%L%m%d %H:%M:%S.%f %7t %s:%#] %v");
    l->set_level(spdlog::level::info);
    return l.get();  // the registry keeps it alive
  }();
  return logger;
}

void BM_LogToFile_Ours(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    LOG(INFO) << "value " << i << " ratio " << 0.25;
    i++;
  }
  state.SetBytesProcessed(state.iterations() * kMessageBytes);
}
BENCHMARK(BM_LogToFile_Ours);

void BM_LogToFile_Spdlog(benchmark::State& state) {
  spdlog::logger* logger = PeerLogger();
  int i = 0;
  for (auto _ : state) {
    SPDLOG_LOGGER_INFO(logger, "value {} ratio {}", i, 0.25);
    i++;
  }
  state.SetBytesProcessed(state.iterations() * kMessageBytes);
}
BENCHMARK(BM_LogToFile_Spdlog);

std::string LastLine(const std::string& path) {
  std::string contents;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) contents.append(buf, n);
    fclose(f);
  }
  if (!contents.empty() && contents.back() == '\n') contents.pop_back();
  return contents.substr(contents.rfind('\n') + 1);
}

void ShowSampleLines() {
  const int i = 1;
  LOG(INFO) << "value " << i << " ratio " << 0.25;
  SPDLOG_LOGGER_INFO(PeerLogger(), "value {} ratio {}", i, 0.25);
  FlushLogFiles(base_logging::INFO);
  PeerLogger()->flush();
  printf("sample lines (ours, then spdlog):\n%s\n%s\n\n",
         LastLine(GetLogPath(base_logging::INFO)).c_str(),
         LastLine(log_dir + "/spdlog.log").c_str());
}

void PrintSummary(const testing_benchmark::SummaryReporter& reporter) {
  const double ours = reporter.Rate("BM_LogToFile_Ours") / kMessageBytes;
  const double peer = reporter.Rate("BM_LogToFile_Spdlog") / kMessageBytes;
  if (ours == 0 || peer == 0) return;
  const double ratio = peer / ours;  // time ratio: ours / peer
  printf("\n%-44s %12s %12s %7s %6s %s\n", "pair (fastest repetition)",
         "ours ns", "spdlog ns", "ratio", "goal", "met");
  printf("%-44s %12.1f %12.1f %7.3f %6s %s\n",
         "LOG(INFO) to its file vs basic_file_sink_mt", 1e9 / ours,
         1e9 / peer, ratio, "<=1.00", ratio <= 1.0 ? "yes" : "NO");
  printf("ratio = ours / spdlog time per line: below 1 is faster.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = {argv[0]};
  char repetitions[] = "--benchmark_repetitions=5";
  args.push_back(repetitions);
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  int args_count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&args_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(args_count, args.data())) {
    return 1;
  }

  char dir[] = "/tmp/log_destination_benchmark.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  log_dir = dir;
  SetArgv(1, const_cast<const char**>(argv));
  FLAGS_log_dir = log_dir;
  TestOnly_MarkFlagsParsed();
  ShowSampleLines();
  fflush(stdout);

  testing_benchmark::SummaryReporter reporter(
      benchmark::CreateDefaultDisplayReporter());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  spdlog::shutdown();
  const std::string remove = "rm -rf '" + log_dir + "'";
  return system(remove.c_str()) == 0 ? 0 : 1;
}
