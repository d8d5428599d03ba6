#include "base/base-log.h"

#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

using base::BaseLog;
using base::base_log_internal::CpuIds;
using base::base_log_internal::MaxIdInCpuList;
using base::base_log_internal::SystemCpuIds;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr size_t kBlock = BaseLog::kBlockSize;
constexpr int kBlocks = BaseLog::kBlocksPerMiB;  // in a 1 MiB log

// ---- Helpers ----------------------------------------------------------------

// The processor id the logs below see.
std::atomic<int> fake_cpu{0};
int FakeCpu() { return fake_cpu.load(std::memory_order_relaxed); }

// A 1 MiB log for processors 0..max_id, the caller on fake_cpu (0).
std::unique_ptr<BaseLog> NewLog(bool overwrite = false, int max_id = 1) {
  fake_cpu = 0;
  return std::make_unique<BaseLog>(1, overwrite, CpuIds{max_id, FakeCpu});
}

// Writes text as one span; its address, or null when refused.
char* Write(BaseLog* log, const std::string& text, bool safe = false) {
  void* p =
      safe ? log->StartWriteSafe(text.size()) : log->StartWrite(text.size());
  if (p != nullptr) {
    memcpy(p, text.data(), text.size());
    log->EndWrite(p, text.size());
  }
  return static_cast<char*>(p);
}

// The spans of one reading pass.
std::vector<std::string> ReadPass(BaseLog* log) {
  std::vector<std::string> spans;
  log->InitReader();
  size_t length;
  while (const void* p = log->ReadNext(&length)) {
    spans.emplace_back(static_cast<const char*>(p), length);
  }
  return spans;
}

std::string Filled(char c) { return std::string(kBlock, c); }

// The processors this thread may run on.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {0};
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// ---- Processor ids ----------------------------------------------------------

TEST(BaseLogCpuIdsTest, MaxIdInCpuList) {
  struct Case {
    const char* list;
    int max_id;
  } cases[] = {
      {"0\n", 0}, {"0-1\n", 1}, {"0-3,8\n", 8},   {"0,2-5", 5}, {"4,0-1\n", 4},
      {"", -1},   {"\n", -1},   {"x", -1},        {"0-", -1},   {"3-1", -1},
      {"1,", -1}, {"0-1 ", -1}, {"99999999", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaxIdInCpuList(c.list), c.max_id) << '"' << c.list << '"';
  }
}

// Each processor the thread can be moved to reports an id that has a slot.
TEST(BaseLogCpuIdsTest, EveryReachableProcessorHasASlot) {
  const CpuIds ids = SystemCpuIds();
  const std::vector<int> allowed = AllowedCpus();
  for (int cpu : allowed) {
    if (!PinTo(cpu)) continue;
    EXPECT_EQ(ids.current(), cpu);
    EXPECT_LE(cpu, ids.max_id);
  }
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int cpu : allowed) CPU_SET(cpu, &all);
  sched_setaffinity(0, sizeof all, &all);
}

// Ids need not be dense: a log sized by the processor count would put the
// slot of processor 6 on a two-processor machine past its slots.
TEST(BaseLogCpuIdsTest, SparseIdsGetTheirOwnSlots) {
  auto log = NewLog(false, /*max_id=*/6);
  ASSERT_NE(Write(log.get(), "zero"), nullptr);
  fake_cpu = 6;
  ASSERT_NE(Write(log.get(), "six"), nullptr);
  ASSERT_NE(Write(log.get(), "safe", /*safe=*/true), nullptr);
  // Ids the kernel cannot report share slot 0.
  for (int id : {7, 9, -1}) {
    fake_cpu = id;
    ASSERT_NE(Write(log.get(), std::to_string(id)), nullptr);
  }
  EXPECT_EQ(log->RemainingSpace(), (kBlocks - 3) * kBlock);
  EXPECT_EQ(ReadPass(log.get()),
            (std::vector<std::string>{"safe", "six", "zero79-1"}));
}

// ---- Sizes of writes --------------------------------------------------------

struct WriteSizeCase {
  const char* name;
  size_t before;  // bytes written into the same slot first (0: none)
  size_t n;       // the write under test
  bool safe;      // both through StartWriteSafe
  bool accepted;
  bool new_block;  // it takes a block of its own
  int64 counted;   // OutOfSpaceCount() afterwards
};

const WriteSizeCase kWriteSizeCases[] = {
    {"Zero", 0, 0, false, false, false, 1},
    // Would have reserved the next block's first byte, and EndWrite would
    // then have released a lock the caller never took.
    {"ZeroOnAFullBlock", kBlock, 0, false, false, false, 1},
    {"ZeroSafe", 0, 0, true, false, false, 0},
    {"OneMoreThanABlock", 0, kBlock + 1, false, false, false, 1},
    {"OneMoreThanABlockSafe", 0, kBlock + 1, true, false, false, 0},
    {"WholeBlockIntoAnEmptyLog", 0, kBlock, false, true, true, 0},
    {"WholeBlockAfterOneByte", 1, kBlock, false, true, true, 0},
    {"LastByteOfABlock", kBlock - 1, 1, false, true, false, 0},
    {"ByteAfterAFullBlock", kBlock, 1, false, true, true, 0},
    {"SafeLastByteOfABlock", kBlock - 1, 1, true, true, false, 0},
    {"SafeByteAfterAFullBlock", kBlock, 1, true, true, true, 0},
};

void PrintTo(const WriteSizeCase& c, std::ostream* os) { *os << c.name; }

class WriteSizeTest : public testing::TestWithParam<WriteSizeCase> {};

TEST_P(WriteSizeTest, AcceptsWhatFitsAndCountsRefusals) {
  const WriteSizeCase& c = GetParam();
  auto log = NewLog();
  std::string expected(c.before, 'b');
  char* first = nullptr;
  if (c.before > 0) {
    first = Write(log.get(), expected, c.safe);
    ASSERT_NE(first, nullptr);
  }
  const size_t remaining = log->RemainingSpace();
  const std::string text(c.n, 'n');
  char* p = Write(log.get(), text, c.safe);
  EXPECT_EQ(p != nullptr, c.accepted);
  EXPECT_EQ(log->RemainingSpace(), remaining - (c.new_block ? kBlock : 0));
  if (c.accepted && !c.new_block) {
    EXPECT_EQ(p, first + c.before);
  }
  EXPECT_EQ(log->OutOfSpaceCount(), c.counted);
  if (c.accepted) expected += text;
  std::string read;
  for (const std::string& span : ReadPass(log.get())) read += span;
  EXPECT_EQ(read, expected);
}

INSTANTIATE_TEST_SUITE_P(BaseLog, WriteSizeTest,
                         testing::ValuesIn(kWriteSizeCases),
                         [](const testing::TestParamInfo<WriteSizeCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Logs that could not be set up ------------------------------------------

struct EmptyLogCase {
  const char* name;
  uint64 size_mb;
  const char* message;
};

const EmptyLogCase kEmptyLogCases[] = {
    {"SizeZero", 0, "BaseLog: Invalid log size: 0"},
    // One MiB more than the largest log whose blocks an int can count.
    {"TooManyBlocks", INT_MAX / BaseLog::kBlocksPerMiB + 1,
     "BaseLog: Invalid log size: 33554432"},
    // 64 times 2^58 wraps to 0 blocks in 64 bits.
    {"BlockCountWrapsToZero", uint64{1} << 58,
     "BaseLog: Invalid log size: 288230376151711744"},
};

void PrintTo(const EmptyLogCase& c, std::ostream* os) { *os << c.name; }

class EmptyLogTest : public testing::TestWithParam<EmptyLogCase> {};

TEST_P(EmptyLogTest, ReportsAndRefusesEverything) {
  const EmptyLogCase& c = GetParam();
  CaptureStderr();
  BaseLog log(c.size_mb, false, CpuIds{1, FakeCpu});
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find(c.message), std::string::npos) << err;
  EXPECT_NE(err.find("RAW: "), std::string::npos) << err;
  EXPECT_EQ(err[0], 'E') << err;
  EXPECT_EQ(log.StartWrite(1), nullptr);
  EXPECT_EQ(log.StartWriteSafe(1), nullptr);
  log.EndWrite(nullptr, 1);
  log.InitReader();
  size_t length = 7;
  EXPECT_EQ(log.ReadNext(&length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(log.RemainingSpace(), 0u);
  EXPECT_EQ(log.OutOfSpaceCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(BaseLog, EmptyLogTest,
                         testing::ValuesIn(kEmptyLogCases),
                         [](const testing::TestParamInfo<EmptyLogCase>& info) {
                           return std::string(info.param.name);
                         });

// The address space the process has mapped, in bytes.
uint64 MappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  }
  return 0;
}

// Sets up a 256 MiB log with room for small allocations only, and exits 0
// when it came out empty.
void SetUpLogWithoutRoom() {
  rlimit limit;
  limit.rlim_cur = MappedBytes() + (32 << 20);
  limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
  BaseLog log(256, false, CpuIds{1, FakeCpu});
  const bool empty = log.StartWrite(1) == nullptr && log.RemainingSpace() == 0;
  _exit(empty ? 0 : 1);
}

TEST(BaseLogDeathTest, FailedMappingGivesAnEmptyLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SetUpLogWithoutRoom(), testing::ExitedWithCode(0),
              "RAW: BaseLog: mmap for [0-9]+ bytes failed with error: 12 "
              "\\(Cannot allocate memory\\)");
}

// ---- Reading ----------------------------------------------------------------

TEST(BaseLogTest, ReadsFullBlocksFirstThenSlotsFromTheLast) {
  auto log = NewLog();
  ASSERT_NE(Write(log.get(), Filled('a')), nullptr);
  ASSERT_NE(Write(log.get(), "b"), nullptr);  // 'a' moves to the full list
  fake_cpu = 1;
  ASSERT_NE(Write(log.get(), "c"), nullptr);
  ASSERT_NE(Write(log.get(), "d", /*safe=*/true), nullptr);
  EXPECT_EQ(ReadPass(log.get()),
            (std::vector<std::string>{Filled('a'), "d", "c", "b"}));
  EXPECT_EQ(ReadPass(log.get()), std::vector<std::string>{});
  // The full block, once read, is free again; the slots keep theirs.
  EXPECT_EQ(log->RemainingSpace(), (kBlocks - 3) * kBlock);
}

TEST(BaseLogTest, ReadsEachCommittedSpanOnce) {
  auto log = NewLog();
  ASSERT_NE(Write(log.get(), "ab"), nullptr);
  void* p = log->StartWrite(3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ReadPass(log.get()), std::vector<std::string>{"ab"});
  memcpy(p, "cde", 3);
  log->EndWrite(p, 3);
  ASSERT_NE(Write(log.get(), "f"), nullptr);
  EXPECT_EQ(ReadPass(log.get()), std::vector<std::string>{"cdef"});
  EXPECT_EQ(ReadPass(log.get()), std::vector<std::string>{});
}

// The slot's block fills and leaves while the pass is among the slots: its
// rest comes before the slot's next block.
TEST(BaseLogTest, BlockThatLeavesItsSlotDuringAPassComesFirst) {
  auto log = NewLog();
  ASSERT_NE(Write(log.get(), "a"), nullptr);
  ASSERT_NE(Write(log.get(), "s", /*safe=*/true), nullptr);
  log->InitReader();
  size_t length;
  const void* p = log->ReadNext(&length);
  ASSERT_EQ(std::string(static_cast<const char*>(p), length), "s");
  const std::string rest(kBlock - 1, 'b');
  ASSERT_NE(Write(log.get(), rest), nullptr);
  ASSERT_NE(Write(log.get(), "c"), nullptr);  // the block leaves the slot
  std::vector<std::string> spans;
  while ((p = log->ReadNext(&length)) != nullptr) {
    spans.emplace_back(static_cast<const char*>(p), length);
  }
  EXPECT_EQ(spans, (std::vector<std::string>{"a" + rest, "c"}));
}

// A writer preempted inside its span while another writer on the same
// processor moves on to a fresh block: the reader must not read past the
// unfinished span, which may precede the first writer's next spans.
TEST(BaseLogTest, BlockStillBeingWrittenHoldsBackLaterBlocks) {
  auto log = NewLog();
  ASSERT_NE(Write(log.get(), "pre"), nullptr);
  void* p = log->StartWrite(3);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(Write(log.get(), "later"), nullptr);  // finds the block locked
  EXPECT_EQ(ReadPass(log.get()), std::vector<std::string>{"pre"});
  size_t length;
  EXPECT_EQ(log->ReadNext(&length), nullptr);
  memcpy(p, "old", 3);
  log->EndWrite(p, 3);
  EXPECT_EQ(ReadPass(log.get()), (std::vector<std::string>{"old", "later"}));
}

// ---- A full log -------------------------------------------------------------

TEST(BaseLogTest, FullLogRefusesUntilTheReaderFreesBlocks) {
  auto log = NewLog();
  for (int i = 0; i < kBlocks; i++) {
    ASSERT_NE(Write(log.get(), Filled('A' + i % 26)), nullptr) << i;
  }
  EXPECT_EQ(log->RemainingSpace(), 0u);
  EXPECT_EQ(Write(log.get(), "x"), nullptr);
  EXPECT_EQ(Write(log.get(), "x", /*safe=*/true), nullptr);
  fake_cpu = 1;
  EXPECT_EQ(Write(log.get(), "x"), nullptr);
  EXPECT_EQ(log->OutOfSpaceCount(), 2);

  const std::vector<std::string> spans = ReadPass(log.get());
  ASSERT_EQ(spans.size(), static_cast<size_t>(kBlocks));
  for (int i = 0; i < kBlocks; i++) EXPECT_EQ(spans[i], Filled('A' + i % 26));
  EXPECT_EQ(log->RemainingSpace(), kBlocks * kBlock);
  EXPECT_NE(Write(log.get(), "y"), nullptr);
  EXPECT_EQ(log->OutOfSpaceCount(), 2);
}

TEST(BaseLogTest, OverwriteReusesTheOldestBlock) {
  auto log = NewLog(/*overwrite=*/true);
  for (int i = 0; i <= kBlocks; i++) {
    ASSERT_NE(Write(log.get(), Filled(static_cast<char>(i))), nullptr) << i;
    EXPECT_EQ(log->RemainingSpace(), kBlocks * kBlock);
  }
  EXPECT_EQ(log->OutOfSpaceCount(), 0);
  const std::vector<std::string> spans = ReadPass(log.get());
  ASSERT_EQ(spans.size(), static_cast<size_t>(kBlocks));
  for (int i = 0; i < kBlocks; i++) {
    EXPECT_EQ(spans[i], Filled(static_cast<char>(i + 1)));
  }
}

TEST(BaseLogTest, OverwriteSparesTheSpanBeingRead) {
  auto log = NewLog(/*overwrite=*/true);
  for (int i = 0; i < kBlocks; i++) {
    ASSERT_NE(Write(log.get(), Filled(static_cast<char>(i))), nullptr);
  }
  log->InitReader();
  size_t length;
  const char* span = static_cast<const char*>(log->ReadNext(&length));
  ASSERT_EQ(std::string(span, length), Filled(0));
  // Two more blocks: the oldest ones not being read make room.
  for (int i = kBlocks; i < kBlocks + 2; i++) {
    ASSERT_NE(Write(log.get(), Filled(static_cast<char>(i))), nullptr);
  }
  EXPECT_EQ(std::string(span, length), Filled(0));
  std::vector<std::string> rest;
  while (const void* p = log->ReadNext(&length)) {
    rest.emplace_back(static_cast<const char*>(p), length);
  }
  ASSERT_EQ(rest.size(), static_cast<size_t>(kBlocks - 1));
  for (int i = 0; i < kBlocks - 1; i++) {
    EXPECT_EQ(rest[i], Filled(static_cast<char>(i + 3)));
  }
}

// Every block held by a writer at once: the write that finds none is
// refused, and once the writers let go, writing goes on without a reader.
TEST(BaseLogTest, OverwriteRecoversWhenWritersLetGoOfEveryBlock) {
  auto log = NewLog(/*overwrite=*/true, /*max_id=*/kBlocks);
  std::vector<void*> held;
  for (int cpu = 0; cpu < kBlocks; cpu++) {
    fake_cpu = cpu;
    held.push_back(log->StartWrite(1));
    ASSERT_NE(held.back(), nullptr) << cpu;
  }
  fake_cpu = kBlocks;
  EXPECT_EQ(Write(log.get(), "x"), nullptr);
  EXPECT_EQ(log->OutOfSpaceCount(), 1);
  for (void* p : held) log->EndWrite(p, 1);
  fake_cpu = 0;
  for (int i = 0; i < 3; i++) {
    EXPECT_NE(Write(log.get(), Filled('y')), nullptr) << i;
  }
}

// ---- Writers and a reader at once -------------------------------------------

enum class Placement { kPinnedApart, kOneCpu, kAnywhere };

struct ConcurrencyCase {
  const char* name;
  Placement placement;
  bool safe;       // writers use StartWriteSafe
  bool overwrite;  // spans may be lost, never duplicated or reordered
  bool in_order;   // each writer's spans come in the order written
};

const ConcurrencyCase kConcurrencyCases[] = {
    {"PinnedApart", Placement::kPinnedApart, false, false, true},
    {"OneCpu", Placement::kOneCpu, false, false, true},
    // A writer that moves between processors fills two blocks at once.
    {"Migrating", Placement::kAnywhere, false, false, false},
    {"SafeSlot", Placement::kAnywhere, true, false, true},
    {"OverwriteOneCpu", Placement::kOneCpu, false, true, true},
    {"OverwritePinnedApart", Placement::kPinnedApart, false, true, true},
};

constexpr int kWriters = 3;
constexpr int kRecordsPerWriter = 100000;
constexpr auto kDeadline = std::chrono::seconds(60);

struct RecordHeader {
  uint32 length;
  uint32 writer;
  uint32 seq;
};

size_t RecordLength(int writer, int seq) {
  return sizeof(RecordHeader) + 1 + (seq * 37 + writer * 11) % 200;
}

char PayloadByte(int writer, int seq, size_t i) {
  return static_cast<char>(writer * 31 + seq + i);
}

void FillRecord(char* p, int writer, int seq, size_t length) {
  const RecordHeader header = {static_cast<uint32>(length),
                               static_cast<uint32>(writer),
                               static_cast<uint32>(seq)};
  memcpy(p, &header, sizeof header);
  for (size_t i = sizeof header; i < length; i++) {
    p[i] = PayloadByte(writer, seq, i);
  }
}

// Checks the records of each span as the reader gets them.
class RecordChecker {
 public:
  explicit RecordChecker(const ConcurrencyCase& c) : case_(c) {
    for (auto& seen : seen_) seen.assign(kRecordsPerWriter, false);
  }

  void Check(const char* span, size_t length) {
    size_t offset = 0;
    while (offset < length && errors_.empty()) {
      RecordHeader h;
      if (length - offset < sizeof h) return Fail("torn header", offset);
      memcpy(&h, span + offset, sizeof h);
      if (h.writer >= kWriters || h.seq >= kRecordsPerWriter ||
          h.length != RecordLength(h.writer, h.seq) ||
          h.length > length - offset) {
        return Fail("bad header", offset);
      }
      for (size_t i = sizeof h; i < h.length; i++) {
        if (span[offset + i] != PayloadByte(h.writer, h.seq, i)) {
          return Fail("bad payload", offset);
        }
      }
      Count(h.writer, h.seq);
      offset += h.length;
    }
  }

  int records() const { return records_; }
  const std::string& errors() const { return errors_; }

 private:
  void Count(int writer, int seq) {
    if (seen_[writer][seq]) return Fail("read twice", seq);
    if (case_.in_order && seq <= last_[writer]) {
      return Fail("out of order", seq);
    }
    seen_[writer][seq] = true;
    last_[writer] = seq;
    records_++;
  }
  void Fail(const char* what, size_t where) {
    if (errors_.empty())
      errors_ = std::string(what) + " at " + std::to_string(where);
  }

  const ConcurrencyCase& case_;
  std::vector<bool> seen_[kWriters];
  int last_[kWriters] = {-1, -1, -1};
  int records_ = 0;
  std::string errors_;
};

void PrintTo(const ConcurrencyCase& c, std::ostream* os) { *os << c.name; }

class ConcurrencyTest : public testing::TestWithParam<ConcurrencyCase> {};

TEST_P(ConcurrencyTest, ReaderGetsEverySpanOnce) {
  const ConcurrencyCase& c = GetParam();
  BaseLog log(1, c.overwrite);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  const std::vector<int> cpus = AllowedCpus();
  std::atomic<int> writers_left{kWriters};
  std::atomic<bool> writer_timed_out{false};

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      if (c.placement == Placement::kPinnedApart) PinTo(cpus[w % cpus.size()]);
      if (c.placement == Placement::kOneCpu) PinTo(cpus[0]);
      for (int seq = 0; seq < kRecordsPerWriter; seq++) {
        const size_t n = RecordLength(w, seq);
        void* p;
        while ((p = c.safe ? log.StartWriteSafe(n) : log.StartWrite(n)) ==
               nullptr) {
          if (std::chrono::steady_clock::now() > deadline) {
            writer_timed_out = true;
            writers_left--;
            return;
          }
          sched_yield();
        }
        FillRecord(static_cast<char*>(p), w, seq, n);
        log.EndWrite(p, n);
      }
      writers_left--;
    });
  }

  RecordChecker checker(c);
  bool reader_timed_out = false;
  for (;;) {
    const bool writers_done = writers_left.load() == 0;
    log.InitReader();
    size_t length, spans = 0;
    while (const void* p = log.ReadNext(&length)) {
      checker.Check(static_cast<const char*>(p), length);
      spans++;
    }
    if (writers_done && spans == 0) break;  // nothing can come any more
    if (std::chrono::steady_clock::now() > deadline) {
      reader_timed_out = true;
      break;
    }
    if (spans == 0) sched_yield();
  }
  for (auto& t : writers) t.join();

  EXPECT_FALSE(writer_timed_out);
  EXPECT_FALSE(reader_timed_out);
  EXPECT_EQ(checker.errors(), "");
  if (c.overwrite) {
    EXPECT_GT(checker.records(), 0);
  } else {
    EXPECT_EQ(checker.records(), kWriters * kRecordsPerWriter);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BaseLog, ConcurrencyTest, testing::ValuesIn(kConcurrencyCases),
    [](const testing::TestParamInfo<ConcurrencyCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
