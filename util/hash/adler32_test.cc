#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "gtest/gtest.h"
#include "util/hash/adler32_init.h"
#include "util/hash/adler32_lib.h"

namespace {

typedef std::vector<uint8> Bytes;

Bytes RandomBytes(size_t n, uint32 seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8& c : b) c = static_cast<uint8>(rng());
  return b;
}

Bytes Text(const char* s) { return Bytes(s, s + strlen(s)); }

// zlib's checksum, the reference (every input here is below 4 GiB). An
// empty vector may have no data pointer, which zlib would answer with 1.
uint32 Zlib(uint32 adler, const Bytes& data) {
  static const uint8 kNothing = 0;
  const uint8* p = data.empty() ? &kNothing : data.data();
  return static_cast<uint32>(adler32(adler, p, static_cast<uInt>(data.size())));
}

// Starting checksums: a new one, the largest possible, and an arbitrary one.
const uint32 kStarts[] = {1, 0xFFF0FFF0, 0x3A5C0F17};

// The two fills that matter: random bytes, and all 0xFF, which drives every
// unreduced sum to its largest value.
Bytes Fill(bool all_ff, size_t n, uint32 seed) {
  return all_ff ? Bytes(n, 0xFF) : RandomBytes(n, seed);
}

// ---- The vector routines --------------------------------------------------
// Every test here runs for each routine in kRoutines.

struct Routine {
  const char* name;
  Adler32Function checksum;
  bool needs_avx2;
};

const Routine kRoutines[] = {
    {"Sse2", adler32_sse2, false},  // every x86-64 processor has SSE2
    {"Avx2", adler32_avx2, true},
};

// The CI machine has AVX2, so there a test that cannot run for want of it
// fails instead of skipping.
bool InCi() {
  const char* ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

// Marks the calling test skipped when AVX2 cannot be used here, or failed
// (fatally, so that a fixture's test body does not run) under CI.
void RequireAvx2() {
  if (TestCPUFeature(kCPUFeatureAVX2)) return;
  if (InCi()) {
    FAIL() << "no AVX2 (or CPU_FEATURE_MASK hides it) with CI=true; the CI "
              "machine is expected to run the AVX2 routine";
  }
  GTEST_SKIP() << "the processor lacks AVX2 (or CPU_FEATURE_MASK hides it)";
}

// A copy of some bytes that starts `align` bytes past a 32-byte boundary
// and ends where its allocation ends, so that any read past the end shows
// under AddressSanitizer.
class PlacedBytes {
 public:
  PlacedBytes(const Bytes& data, size_t align) : size_(data.size()) {
    void* block = nullptr;
    if (posix_memalign(&block, 32, std::max<size_t>(align + size_, 1)) != 0) {
      abort();
    }
    block_ = static_cast<uint8*>(block);
    if (size_ > 0) memcpy(block_ + align, data.data(), size_);
    data_ = block_ + align;
  }
  ~PlacedBytes() { free(block_); }
  PlacedBytes(const PlacedBytes&) = delete;
  PlacedBytes& operator=(const PlacedBytes&) = delete;

  const uint8* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8* block_;
  const uint8* data_;
  size_t size_;
};

class Adler32RoutineTest : public testing::TestWithParam<Routine> {
 protected:
  // A skip or fatal failure here keeps the test body from running.
  void SetUp() override {
    if (GetParam().needs_avx2) RequireAvx2();
  }

  uint32 Checksum(uint32 adler, const uint8* data, size_t length) const {
    return GetParam().checksum(adler, data, length);
  }

  uint32 ChecksumAt(uint32 adler, const Bytes& data, size_t align) const {
    const PlacedBytes placed(data, align);
    return Checksum(adler, placed.data(), placed.size());
  }

  // Compares the routine with zlib on every length in `lengths`, at every
  // alignment 0..31, for both fills and every start.
  void ExpectAgreement(const std::vector<size_t>& lengths) const {
    for (bool all_ff : {false, true}) {
      for (uint32 start : kStarts) {
        for (size_t length : lengths) {
          const Bytes data = Fill(all_ff, length, static_cast<uint32>(length));
          const uint32 want = Zlib(start, data);
          for (size_t align = 0; align < 32; align++) {
            ASSERT_EQ(ChecksumAt(start, data, align), want)
                << "length " << length << ", align " << align << ", start 0x"
                << std::hex << start << (all_ff ? ", all 0xFF" : ", random");
          }
        }
      }
    }
  }
};

// Names the routine in test names and messages.
void PrintTo(const Routine& routine, std::ostream* os) { *os << routine.name; }

INSTANTIATE_TEST_SUITE_P(Routines, Adler32RoutineTest,
                         testing::ValuesIn(kRoutines),
                         [](const testing::TestParamInfo<Routine>& info) {
                           return info.param.name;
                         });

TEST_P(Adler32RoutineTest, AgreesWithZlibOnEveryShortLength) {
  // Covers the single byte and the scalar path (below 64); for SSE2 the
  // first inputs with whole 128-byte blocks (136 up), for AVX2 single
  // 32-byte vectors (64 up) and whole 128-byte steps (128 up); and tails of
  // every length after each.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 1100; n++) lengths.push_back(n);
  ExpectAgreement(lengths);
}

TEST_P(Adler32RoutineTest, AgreesWithZlibAroundReductions) {
  // Both routines reduce modulo 65521 every 5504 bytes (43 blocks or steps
  // of 128 bytes), after which steps, single vectors and scalar bytes
  // follow; the SSE2 routine prefetches ahead from 32768 bytes.
  constexpr size_t kRun = 5504;
  ExpectAgreement({kRun - 1, kRun, kRun + 1, kRun + 2, kRun + 31, kRun + 32,
                   kRun + 127, kRun + 128, kRun + 135, kRun + 136, kRun + 5503,
                   2 * kRun - 1, 2 * kRun, 2 * kRun + 1, 32767, 32768, 32769,
                   size_t{1} << 20, (size_t{1} << 20) + 3});
}

TEST_P(Adler32RoutineTest, AgreesWithZlibOnRandomLongInputs) {
  std::mt19937 rng(20240601);
  for (int i = 0; i < 40; i++) {
    const size_t length = 136 + rng() % 400000;
    const size_t align = rng() % 32;
    const uint32 start = (rng() % 65521) << 16 | (rng() % 65521);
    const Bytes data = RandomBytes(length, rng());
    EXPECT_EQ(ChecksumAt(start, data, align), Zlib(start, data))
        << "length " << length << ", align " << align;
  }
}

TEST_P(Adler32RoutineTest, KnownValue) {
  const Bytes abc = Text("abc");
  EXPECT_EQ(Checksum(1, abc.data(), abc.size()), 0x024D0127u);
  EXPECT_EQ(Zlib(1, abc), 0x024D0127u);
}

TEST_P(Adler32RoutineTest, NullDataGivesOne) {
  struct Case {
    uint32 adler;
    size_t length;
  };
  const Case kCases[] = {{1, 0},          {0x3A5C0F17, 0}, {0x3A5C0F17, 1},
                         {0xFFF0FFF0, 1}, {7, 63},         {7, 64},
                         {7, 1 << 20}};
  for (const Case& c : kCases) {
    EXPECT_EQ(Checksum(c.adler, nullptr, c.length), 1u)
        << "length " << c.length;
  }
}

// A read-only mapping of zero bytes, costing no memory however long. Asking
// for huge pages lets the kernel map its huge zero page, which makes reading
// 4 GiB take thousands of page faults rather than a million.
class ZeroPages {
 public:
  explicit ZeroPages(size_t length) : length_(length + kHugePage) {
    map_ = mmap(nullptr, length_, PROT_READ,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map_ == MAP_FAILED) return;
    const uintptr_t start =
        (reinterpret_cast<uintptr_t>(map_) + kHugePage - 1) & ~(kHugePage - 1);
    data_ = reinterpret_cast<const uint8*>(start);
    madvise(const_cast<uint8*>(data_), length, MADV_HUGEPAGE);  // a hint
  }
  ~ZeroPages() {
    if (map_ != MAP_FAILED) munmap(map_, length_);
  }
  const uint8* data() const { return data_; }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  size_t length_;
  void* map_;
  const uint8* data_ = nullptr;
};

// Past 2^32, so a length cut to 32 bits anywhere would show; not a multiple
// of the block size, so the tail runs too.
constexpr size_t kHugeLength = (size_t{1} << 32) + 300;
constexpr uint32 kHugeStart = 0x3A5C0F17;

TEST_P(Adler32RoutineTest, InputLongerThan4GiB) {
  ZeroPages zeros(kHugeLength);
  ASSERT_NE(zeros.data(), nullptr) << "cannot map " << kHugeLength;
  EXPECT_EQ(Checksum(kHugeStart, zeros.data() + 1, kHugeLength - 1),
            Adler32Bytes(kHugeStart, 0, kHugeLength - 1));
}

// ---- Start-up selection ---------------------------------------------------
// The feature mask is read once per process, so each case runs in a fresh
// one: a death test in the "threadsafe" style re-executes the test binary
// and runs only the statement. Its exit code names the routine selected, or
// says what went wrong.

enum SelectionResult {
  kSelectedZlib = 20,
  kSelectedSse2 = 21,
  kSelectedAvx2 = 22,
  kWrongChecksum = 11,
  kWrongHugeChecksum = 12,
  kCannotMap = 13,
};

// In the child: sets CPU_FEATURE_MASK (or removes it when mask is null),
// selects, checks the checksums the selected routine gives, and exits with
// the routine.
[[noreturn]] void SelectAndCheck(const char* mask, bool check_huge) {
  if (mask != nullptr) {
    setenv("CPU_FEATURE_MASK", mask, 1);
  } else {
    unsetenv("CPU_FEATURE_MASK");
  }
  FastAdler32Init();
  const Bytes data = RandomBytes(10000, 7);
  if (FastAdler32Func(kHugeStart, data.data(), data.size()) !=
          Zlib(kHugeStart, data) ||
      FastAdler32Func(kHugeStart, nullptr, 1) != 1) {
    _exit(kWrongChecksum);
  }
  if (check_huge) {
    ZeroPages zeros(kHugeLength);
    if (zeros.data() == nullptr) _exit(kCannotMap);
    if (FastAdler32Func(kHugeStart, zeros.data(), kHugeLength) !=
        Adler32Bytes(kHugeStart, 0, kHugeLength)) {
      _exit(kWrongHugeChecksum);
    }
  }
  if (FastAdler32Func == adler32_avx2) _exit(kSelectedAvx2);
  if (FastAdler32Func == adler32_sse2) _exit(kSelectedSse2);
  _exit(kSelectedZlib);
}

TEST(FastAdler32Test, SelectionFollowsFeatureMask) {
  // Which routine a case expects depends on what the processor has, which
  // this process learns through its own mask.
  if (getenv("CPU_FEATURE_MASK") != nullptr) {
    GTEST_SKIP() << "CPU_FEATURE_MASK is set; the cases set their own and "
                    "need this process to see the processor unmasked";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* mask;  // null: the variable is absent
    SelectionResult want;
  };
  const Case kCases[] = {
      {nullptr, kSelectedAvx2},
      {"0", kSelectedAvx2},
      {"4", kSelectedAvx2},  // SSE2 hidden: AVX2 is still chosen
      {"20", kSelectedSse2},
      {"0x20", kSelectedSse2},
      {"24", kSelectedZlib},
      {"fffffffb", kSelectedSse2},
      {"ffffffffffffffdf", kSelectedAvx2},
      {"ffffffffffffffff", kSelectedZlib},
  };
  // A child re-runs this test up to its own case, so nothing before the
  // death tests may query a feature: that would fix the child's features
  // before it sets its mask. The exit codes are collected first and
  // compared after.
  std::vector<int> results;
  for (const Case& c : kCases) {
    int result = -1;
    EXPECT_EXIT(
        SelectAndCheck(c.mask, false),
        [&result](int status) {
          result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        "");
    results.push_back(result);
  }
  const bool have_avx2 = TestCPUFeature(kCPUFeatureAVX2);
  for (size_t i = 0; i < results.size(); i++) {
    const Case& c = kCases[i];
    // Without AVX2 the next choice is SSE2, which every x86-64 has.
    const int want =
        c.want == kSelectedAvx2 && !have_avx2 ? kSelectedSse2 : c.want;
    EXPECT_EQ(results[i], want)
        << "CPU_FEATURE_MASK=" << (c.mask ? c.mask : "(unset)")
        << " (exit codes: 20 zlib, 21 SSE2, 22 AVX2; 11-13 errors)";
  }
  // The cases that expect AVX2 checked SSE2 instead.
  if (!have_avx2) RequireAvx2();
}

TEST(FastAdler32Test, ZlibFallbackTakesInputLongerThan4GiB) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SelectAndCheck("24", true),
              testing::ExitedWithCode(kSelectedZlib), "");
}

// ---- Arithmetic on checksums ----------------------------------------------

TEST(Adler32BytesTest, MatchesChecksumOfTheRun) {
  const uint32 kCounts[] = {1,     2,     3,      1000,   65520,
                            65521, 65522, 131042, 200000, 1 << 20};
  const uint8 kBytes[] = {0, 1, 0x61, 0xFF};
  for (uint32 start : kStarts) {
    for (uint8 byte : kBytes) {
      for (uint32 count : kCounts) {
        EXPECT_EQ(Adler32Bytes(start, byte, count),
                  Zlib(start, Bytes(count, byte)))
            << "start 0x" << std::hex << start << ", byte 0x" << int{byte}
            << std::dec << ", count " << count;
      }
      EXPECT_EQ(Adler32Bytes(start, byte, 0), start);
    }
  }
  EXPECT_EQ(Adler32Bytes(1, 'a', 3), Zlib(1, Text("aaa")));
}

TEST(CombineAdlerChecksumsTest, KnownValues) {
  const uint32 ab = Zlib(1, Text("ab"));
  EXPECT_EQ(CombineAdlerChecksums(ab, Zlib(1, Text("c")), 1),
            Zlib(1, Text("abc")));
  EXPECT_EQ(CombineAdlerChecksums(ab, 1, 0), ab);
  for (uint32 start : kStarts) {
    EXPECT_EQ(CombineAdlerChecksums(start, 1, 0), start);
  }
}

TEST(CombineAdlerChecksumsTest, EqualsChecksumOfConcatenation) {
  // Second pieces around multiples of 65521 and at random, each after a
  // first piece continued from a non-trivial checksum.
  std::mt19937 rng(99);
  std::vector<size_t> second_lengths = {0, 1, 65520, 65521, 65522, 131042};
  for (int i = 0; i < 60; i++) second_lengths.push_back(rng() % 300000);
  for (size_t second_length : second_lengths) {
    const size_t first_length = rng() % 100000;
    const uint32 start = (rng() % 65521) << 16 | (rng() % 65521);
    const Bytes all = rng() % 4 == 0
                          ? Bytes(first_length + second_length, 0xFF)
                          : RandomBytes(first_length + second_length, rng());
    const Bytes first(all.begin(), all.begin() + first_length);
    const Bytes second(all.begin() + first_length, all.end());
    EXPECT_EQ(CombineAdlerChecksums(Zlib(start, first), Zlib(1, second),
                                    static_cast<int64>(second_length)),
              Zlib(start, all))
        << "lengths " << first_length << " + " << second_length;
  }
}

TEST(Adler32RangeTest, Bounds) {
  uint64 min = 1, max = 0;
  adler32_range(&min, &max);
  EXPECT_EQ(min, 0u);
  EXPECT_EQ(max, 0xFFF0FFF0u);
}

TEST(CombineAdlerChecksumsDeathTest, HalvesOf65521OrMoreAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    uint32 first;
    uint32 second;
    const char* message;
  };
  const Case kCases[] = {
      {0x0000FFF1, 1, "Check failed: first_low < 65521UL"},
      {0xFFF10001, 1, "Check failed: first_high < 65521UL"},
      {1, 0x0000FFFF, "Check failed: second_low < 65521UL"},
      {1, 0xFFF10001, "Check failed: second_high < 65521UL"},
  };
  for (const Case& c : kCases) {
    EXPECT_DEATH(CombineAdlerChecksums(c.first, c.second, 5), c.message);
  }
}

}  // namespace
