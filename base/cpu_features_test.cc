#include "base/cpu_features.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace {

// The feature flags the kernel lists for the first processor in
// /proc/cpuinfo; empty when the file cannot be read. The kernel leaves out
// features the operating system does not support (such as AVX2 without
// saved AVX state), so these are what TestCPUFeature must report.
std::set<std::string> KernelFlags() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::set<std::string> flags;
    std::string flag;
    while (words >> flag) flags.insert(flag);
    return flags;
  }
  return {};
}

// The child's exit code: one bit per feature it was told it has.
constexpr int kSse2Bit = 1;
constexpr int kAvx2Bit = 2;

// In the child: sets CPU_FEATURE_MASK (or removes it when mask is null)
// before the first query, and exits with the features reported.
[[noreturn]] void ReportFeatures(const char* mask) {
  if (mask != nullptr) {
    setenv("CPU_FEATURE_MASK", mask, 1);
  } else {
    unsetenv("CPU_FEATURE_MASK");
  }
  _exit((TestCPUFeature(kCPUFeatureSSE2) ? kSse2Bit : 0) |
        (TestCPUFeature(kCPUFeatureAVX2) ? kAvx2Bit : 0));
}

TEST(CPUFeaturesTest, ReportsKernelFlagsLessThoseTheMaskHides) {
  const std::set<std::string> flags = KernelFlags();
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const int present = (flags.count("sse2") ? kSse2Bit : 0) |
                      (flags.count("avx2") ? kAvx2Bit : 0);

  // The mask is read once per process, so each case runs in a fresh one: a
  // death test in the "threadsafe" style re-executes the test binary and
  // runs only the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* mask;  // null: the variable is absent
    int hidden;
  };
  const Case kCases[] = {
      {nullptr, 0},
      {"0", 0},
      {"4", kSse2Bit},     // bit 2
      {"20", kAvx2Bit},    // bit 5
      {"0x20", kAvx2Bit},  // the prefix is accepted
      {"24", kSse2Bit | kAvx2Bit},
      {"ffffffffffffffdb", 0},  // everything else
      {"ffffffffffffffff", kSse2Bit | kAvx2Bit},
  };
  for (const Case& c : kCases) {
    EXPECT_EXIT(ReportFeatures(c.mask),
                testing::ExitedWithCode(present & ~c.hidden), "")
        << "CPU_FEATURE_MASK=" << (c.mask ? c.mask : "(unset)")
        << " (exit code bits: 1 SSE2, 2 AVX2)";
  }
}

TEST(CPUFeaturesTest, UnknownIndicesAreAbsent) {
  for (int index : {-1, 0, 1, 63, 64, 1000}) {
    EXPECT_FALSE(TestCPUFeature(index)) << "index " << index;
  }
}

}  // namespace
