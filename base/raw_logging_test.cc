/*
 * Tests the raw logger and its helpers by running each case with descriptor 2 redirected to a
 * temporary file and comparing what arrived there. The cases cover the record prefix built from
 * the stored last time, severity, thread id and base file name, and the cutting of records longer
 * than the line buffer. They also cover which severities pass under the level and stderr flags
 * before and after flags count as parsed, FATAL records and checks that abort, and the crash
 * reason left by the first fatal record. The last groups test the buffer-append helpers and the
 * raw open, write and close calls. Steps that cannot be undone, or that kill the process, run in
 * death-test children.
 */
#include "base/raw_logging.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/commandlineflags.h"
#include "base/init_tavro.h"
#include "base/log_destination.h"
#include "base/sysinfo.h"
#include "gtest/gtest.h"

namespace {

// The tests expect every cut line to be exactly kBufferSize - 1 bytes long, whatever overflowed.
constexpr size_t kBufferSize = 3000;
// The note ends in the line's newline, so a cut line ends with this text and nothing after it.
const char kTruncated[] = " ... (message truncated)\n";

// What descriptor 2 received while `body` ran. (Death-test children
// cannot use the test framework's capture: their parent holds it.)
std::string Captured(const std::function<void()>& body) {
  // Flushes stdio's own buffer first, so stderr output from before the capture does not land in
  // the file.
  fflush(stderr);
  FILE* file = tmpfile();
  // Keeps the real descriptor 2 so that it can be put back once body has run.
  const int saved = dup(2);
  // From here, anything written to descriptor 2 goes into the temporary file.
  dup2(fileno(file), 2);
  body();
  dup2(saved, 2);
  close(saved);
  std::string text;
  // Both descriptors share one file offset, which the writes left at the end, so reading must
  // start again from the beginning.
  rewind(file);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  fclose(file);
  return text;
}

// The size check comes first because text.size() - suffix.size() would wrap around for a suffix
// longer than the text.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) ==
             0;
}

// Flags are put back after each test.
class RawLogTest : public testing::Test {
 protected:
  FlagSaver saver_;
};

// ---- The line ---------------------------------------------------------------

TEST_F(RawLogTest, LineHasTheLastRecordsTimeThreadFileAndLine) {
  struct tm t = {};
  // tm_mon counts from 0, so 11 prints as month 12: "W1213" is the severity letter, month 12 and
  // day 13.
  t.tm_mon = 11;
  t.tm_mday = 13;
  t.tm_hour = 9;
  t.tm_min = 14;
  t.tm_sec = 3;
  char tid[16];
  // The thread id is right-aligned in seven columns, as the expected lines show it.
  snprintf(tid, sizeof tid, "%7u", static_cast<unsigned>(GetTID()));
  struct Case {
    const char* name;
    struct tm time;
    int usecs;
    int severity;
    std::string expected;
  };
  // The microseconds print as six digits (42 gives .000042). A severity above FATAL prints as E,
  // and a negative one prints as I.
  const Case cases[] = {
      {"warning", t, 42, base_logging::WARNING,
       "W1213 09:14:03.000042 " + std::string(tid) + " f.cc:123] RAW: x 7\n"},
      // All zero, as before any regular record: month 1, day 0.
      {"zero time", {}, 0, base_logging::INFO,
       "I0100 00:00:00.000000 " + std::string(tid) + " f.cc:123] RAW: x 7\n"},
      {"severity above FATAL is ERROR", t, 999999, 7,
       "E1213 09:14:03.999999 " + std::string(tid) + " f.cc:123] RAW: x 7\n"},
      {"negative severity is INFO", t, 0, -1,
       "I1213 09:14:03.000000 " + std::string(tid) + " f.cc:123] RAW: x 7\n"},
  };
  for (const Case& c : cases) {
    // The raw line uses this stored time rather than reading the clock, so each expected prefix is
    // exact.
    RawLog__SetLastTime(c.time, c.usecs);
    EXPECT_EQ(Captured([&] {
                // The directories are dropped: "a/b/f.cc" appears as "f.cc:123".
                base_raw_logging::RawLog(c.severity, "a/b/f.cc", 123, "x %d",
                                         7);
              }),
              c.expected)
        << c.name;
  }
}

// The room after the prefix of a record from f.cc, line 1.
size_t RoomAfterPrefix() {
  // An empty message leaves only the prefix and the newline.
  const std::string empty =
      Captured([] { RAW_LOG_AT(INFO, "f.cc", 1, "%s", ""); });
  // Subtracting the newline leaves the prefix length. For a 40-byte prefix the capture is 41
  // bytes, and the room is 3000 - 40 = 2960.
  return kBufferSize - (empty.size() - 1);
}

TEST_F(RawLogTest, LongRecordsAreCutWithANote) {
  const size_t room = RoomAfterPrefix();
  const std::string long_name(4000, 'n');
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string suffix;  // how the line must end
  };
  // A record from f.cc, line 1, whose message is n bytes.
  auto message_of = [](size_t n) {
    return [n] {
      RAW_LOG_AT(INFO, "f.cc", 1, "%s", std::string(n, 'm').c_str());
    };
  };
  // A message of room - 2 bytes plus its newline fills the line to kBufferSize - 1 bytes. At room
  // - 1 bytes the newline is dropped. At room bytes the line is cut with the note. "%5000d" pads
  // with spaces, so the last kept byte is a space. A 4000-byte file name overflows within the
  // prefix itself.
  const Case cases[] = {
      {"fits with its newline", message_of(room - 2), "mm\n"},
      {"fits without its newline", message_of(room - 1), "mmm"},
      {"one byte too long", message_of(room), std::string("m") + kTruncated},
      {"4000-byte message", message_of(4000), std::string("m") + kTruncated},
      {"%5000d", [] { RAW_LOG_AT(INFO, "f.cc", 1, "%5000d", 7); },
       std::string(" ") + kTruncated},
      {"4000-byte file name",
       [&] { RAW_LOG_AT(INFO, long_name.c_str(), 1, "%s", "m"); },
       std::string("n") + kTruncated},
  };
  for (const Case& c : cases) {
    const std::string line = Captured(c.log);
    // Every case, cut or not, ends up at the same length.
    EXPECT_EQ(line.size(), kBufferSize - 1) << c.name;
    EXPECT_TRUE(EndsWith(line, c.suffix)) << c.name << ": " << line;
  }
}

// ---- Which records are written ----------------------------------------------

struct FilterCase {
  const char* name;
  // Runs under a fresh FlagSaver inside WrongOutcomes.
  std::function<void()> set_flags;
  int severity;
  // Whether the record must reach descriptor 2.
  bool written;
};

// Writes one raw record per case; returns the names of the cases whose
// outcome differed from the expected one.
std::string WrongOutcomes(const std::vector<FilterCase>& cases) {
  std::string wrong;
  for (const FilterCase& c : cases) {
    // One saver per case, so that flags set by one case never reach the next.
    FlagSaver saver;
    c.set_flags();
    const std::string line = Captured([&] {
      base_raw_logging::RawLog(c.severity, "f.cc", 1, "%s", "record");
    });
    // Only the end of the record is searched for, so the prefix does not matter.
    if ((line.find("RAW: record\n") != std::string::npos) != c.written) {
      wrong += std::string(c.name) + "; ";
    }
  }
  return wrong;
}

TEST_F(RawLogTest, LevelsAndSilentInitDropRecords) {
  // These outcomes hold only while flags are unparsed. Marking them parsed happens only inside the
  // death-test child.
  ASSERT_FALSE(FlagsParsed());
  using base_logging::ERROR;
  using base_logging::INFO;
  using base_logging::WARNING;
  // minloglevel drops every severity below it. silent_init drops INFO but lets WARNING through.
  const std::vector<FilterCase> cases = {
      {"defaults, INFO", [] {}, INFO, true},
      {"minloglevel 1, INFO", [] { FLAGS_minloglevel = 1; }, INFO, false},
      {"minloglevel 1, WARNING", [] { FLAGS_minloglevel = 1; }, WARNING, true},
      {"minloglevel 3, ERROR", [] { FLAGS_minloglevel = 3; }, ERROR, false},
      {"silent_init, INFO", [] { FLAGS_silent_init = true; }, INFO, false},
      {"silent_init, WARNING", [] { FLAGS_silent_init = true; }, WARNING,
       true},
      // The stderr flags count only once flags are parsed.
      {"stderrthreshold 3 before parsing, INFO",
       [] { FLAGS_stderrthreshold = 3; }, INFO, true},
  };
  EXPECT_EQ(WrongOutcomes(cases), "");
}

// Marking flags parsed cannot be undone, hence a child process.
TEST(RawLogDeathTest, AfterParsingStderrFlagsDecide) {
  using base_logging::ERROR;
  using base_logging::INFO;
  using base_logging::WARNING;
  // With flags parsed, INFO and WARNING pass only at a threshold at or below their level, and
  // ERROR passes even at threshold 3. logtostderr and alsologtostderr each let INFO through
  // despite threshold 2.
  const std::vector<FilterCase> cases = {
      {"threshold 2, INFO", [] { FLAGS_stderrthreshold = 2; }, INFO, false},
      {"threshold 2, WARNING", [] { FLAGS_stderrthreshold = 2; }, WARNING,
       false},
      {"threshold 3, ERROR", [] { FLAGS_stderrthreshold = 3; }, ERROR, true},
      {"threshold 1, WARNING", [] { FLAGS_stderrthreshold = 1; }, WARNING,
       true},
      {"threshold 0, INFO", [] { FLAGS_stderrthreshold = 0; }, INFO, true},
      {"logtostderr, INFO",
       [] {
         FLAGS_stderrthreshold = 2;
         FLAGS_logtostderr = true;
       },
       INFO, true},
      {"alsologtostderr, INFO",
       [] {
         FLAGS_stderrthreshold = 2;
         FLAGS_alsologtostderr = true;
       },
       INFO, true},
  };
  // The child prints the names of any wrong cases, so a failure shows them in the unmatched
  // output, and it exits 0 only when none are wrong.
  EXPECT_EXIT(
      {
        TestOnly_MarkFlagsParsed();
        const std::string wrong = WrongOutcomes(cases);
        fprintf(stderr, "wrong: %s\n", wrong.c_str());
        exit(wrong.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "wrong: \n");
}

// ---- FATAL records ----------------------------------------------------------

TEST(RawLogDeathTest, FatalRecordsAndChecksAlwaysPrintAndAbort) {
  // RAW_LOG records this file and the call's own line, hence the pattern for the prefix.
  EXPECT_EXIT(RAW_LOG(FATAL, "boom %d", 7), testing::KilledBySignal(SIGABRT),
              "F.*raw_logging_test.cc:[0-9]+\\] RAW: boom 7\n");
  // Levels that drop every other record drop no FATAL one.
  EXPECT_EXIT(
      {
        FLAGS_minloglevel = 4;
        FLAGS_silent_init = true;
        RAW_LOG(FATAL, "still %s", "printed");
      },
      testing::KilledBySignal(SIGABRT), "RAW: still printed\n");
  // Even at minloglevel 4 with flags parsed, a failed RAW_CHECK aborts before "went on" is
  // printed. The record quotes the condition's text and then the message.
  EXPECT_EXIT(
      {
        FLAGS_minloglevel = 4;
        TestOnly_MarkFlagsParsed();
        const int zero = 0;
        RAW_CHECK(zero == 1, "numbers broke");
        fprintf(stderr, "went on\n");
        exit(0);
      },
      testing::KilledBySignal(SIGABRT),
      "RAW: Check zero == 1 failed: numbers broke\n");
}

// Written from the signal handler, hence volatile sig_atomic_t.
volatile sig_atomic_t aborts = 0;

// Runs at the first abort: writes a second FATAL raw record (which aborts
// again), then shows the crash reason and dies of SIGABRT.
void ShowCrashReasonOnAbort(int) {
  // The second record aborts again. Because the handler is SA_NODEFER, this re-enters it with
  // aborts at 2, so the nested entry skips this line, prints the reason and dies, and the outer
  // entry never resumes.
  if (++aborts == 1) RAW_LOG(FATAL, "second");
  const base::CrashReason* reason = base::GetCrashReason();
  char text[256];
  // The stack is printed as 1 or 0, that is, whether any frames were kept. A null reason prints
  // "none".
  snprintf(text, sizeof text, "reason: %s:%d [%s] stack: %d\n",
           reason != nullptr ? reason->filename : "none",
           reason != nullptr ? reason->line_number : 0,
           reason != nullptr ? reason->message : "",
           reason != nullptr && reason->depth > 0);
  base_raw_logging::SafeWriteToStderr(text, strlen(text));
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

TEST(RawLogDeathTest, FirstFatalRecordLeavesTheCrashReason) {
  auto fatal_twice = [] {
    struct sigaction action = {};
    action.sa_handler = &ShowCrashReasonOnAbort;
    // Lets the abort raised by the second FATAL record enter this handler again while the first
    // call is still running.
    action.sa_flags = SA_NODEFER;
    sigaction(SIGABRT, &action, nullptr);
    RAW_LOG_AT(FATAL, "base/first.cc", 4242, "first %d", 1);
  };
  // The reason keeps the first record's file, line and message (the message with its newline,
  // inside the brackets), not the second record's.
  EXPECT_EXIT(fatal_twice(), testing::KilledBySignal(SIGABRT),
              "first.cc:4242\\] RAW: first 1\n(.|\n)*RAW: second\n(.|\n)*"
              "reason: base/first.cc:4242 \\[first 1\n\\] stack: 1\n");
}

// ---- Buffer helpers and raw file operations ---------------------------------

bool VADoRawLogOf(char** buf, int* size, const char* format, ...) {
  // Packs the variadic arguments into a va_list so that VADoRawLog can be called directly.
  va_list ap;
  va_start(ap, format);
  const bool fits = VADoRawLog(buf, size, format, ap);
  va_end(ap);
  return fits;
}

TEST(RawBufferTest, AppendAdvancesOrReportsFailure) {
  struct Case {
    const char* name;
    bool va;
    int size;
    size_t length;
    bool fits;
    int advance;
  };
  // A plain append fits when length < size, which leaves one byte for the NUL; otherwise nothing
  // moves. A va append that does not fit advances by size - 26, the note's 25 bytes plus its NUL:
  // 40 gives 14, 27 gives 1, and 26 or 5 give 0.
  const Case cases[] = {
      {"short", false, 10, 3, true, 3},
      {"one byte left for the NUL", false, 10, 9, true, 9},
      {"too long: nothing moves", false, 10, 10, false, 0},
      {"va short", true, 10, 3, true, 3},
      {"va too long: room for the note", true, 40, 50, false, 14},
      {"va too long, exactly the note's room", true, 26, 30, false, 0},
      {"va too long, one byte more", true, 27, 30, false, 1},
      {"va too long, less than the note", true, 5, 30, false, 0},
  };
  for (const Case& c : cases) {
    char buffer[64];
    char* buf = buffer;
    int size = c.size;
    const std::string text(c.length, 't');
    const bool fits = c.va ? VADoRawLogOf(&buf, &size, "%s", text.c_str())
                           : DoRawLog(&buf, &size, "%s", text.c_str());
    EXPECT_EQ(fits, c.fits) << c.name;
    // The pointer and the remaining size always move together.
    EXPECT_EQ(buf - buffer, c.advance) << c.name;
    EXPECT_EQ(size, c.size - c.advance) << c.name;
    // The text is compared only when it fit, because a cut buffer holds a prefix of it.
    if (fits) {
      EXPECT_EQ(std::string(buffer), text) << c.name;
    }
  }
}

class RawFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The six X's are replaced with a unique suffix, giving each test its own directory.
    char pattern[] = "/tmp/raw_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/f";
  }
  // The file goes first, because rmdir removes only an empty directory.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string Read() const {
    FILE* f = fopen(path_.c_str(), "r");
    // An absent file reads as "<missing>", so comparisons fail with readable output.
    if (f == nullptr) return "<missing>";
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    fclose(f);
    return text;
  }
  std::string dir_, path_;
};

TEST_F(RawFileTest, OpenTruncatesWriteWritesAllClose) {
  // With the mask at 0, the mode seen is exactly the one RawOpenForWriting requests.
  const mode_t old_mask = umask(0);
  int fd = RawOpenForWriting(path_.c_str());
  umask(old_mask);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  RawWrite(fd, "hello world", 11);
  RawClose(fd);
  EXPECT_EQ(Read(), "hello world");

  // Reopening truncates: the file holds "bye", not "byelo world".
  fd = RawOpenForWriting(path_.c_str());
  ASSERT_GE(fd, 0);
  RawWrite(fd, "bye", 3);
  RawClose(fd);
  EXPECT_EQ(Read(), "bye");
  // F_GETFD fails on a descriptor that is no longer open.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed

  // A missing directory makes the open fail with -1.
  EXPECT_EQ(RawOpenForWriting((dir_ + "/absent/f").c_str()), -1);
  RawWrite(-1, "x", 1);  // fails and returns
}

// An empty handler rather than SIG_IGN, because an ignored signal would never interrupt a write.
void IgnoreSignal(int) {}

// Writes interrupted by a signal (no SA_RESTART) come back short or with
// EINTR; RawWrite carries on until every byte is through.
TEST_F(RawFileTest, WriteRetriesInterruptedAndShortWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct sigaction action = {}, old_action;
  action.sa_handler = &IgnoreSignal;  // and no SA_RESTART
  ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
  // Fires every 100 microseconds, over and over, for the whole transfer.
  struct itimerval every_100us = {{0, 100}, {0, 100}}, off = {};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_100us, nullptr), 0);

  const std::string data = [] {
    // Bytes follow i * 7, so lost, repeated or reordered bytes change the content.
    std::string d(1 << 20, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 7);
    return d;
  }();
  std::string received;
  std::thread reader([&] {
    char chunk[8192];
    ssize_t n;
    // Read 0 means end of file, which arrives once the write end is closed. A negative result,
    // such as an interrupted read, is skipped and the read is tried again.
    while ((n = read(fds[0], chunk, sizeof chunk)) != 0) {
      if (n > 0) received.append(chunk, static_cast<size_t>(n));
    }
  });
  RawWrite(fds[1], data.data(), data.size());
  // Closing the write end is what lets the reader thread finish.
  RawClose(fds[1]);
  reader.join();
  // The timer stops before the old action returns, so no SIGALRM arrives under an action that
  // might end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  close(fds[0]);
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size();
}

// A write that fails for good (a full non-blocking pipe) stops RawWrite.
TEST_F(RawFileTest, WriteStopsAtAFailure) {
  int fds[2];
  // Non-blocking, so a write to the full pipe fails at once instead of waiting.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  // F_GETPIPE_SZ is Linux-specific: it gives the pipe's capacity in bytes.
  const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Twice the capacity guarantees that the pipe fills before all the data is through.
  const std::string data(static_cast<size_t>(capacity) * 2, 'd');
  RawWrite(fds[1], data.data(), data.size());
  int queued = 0;
  ASSERT_EQ(ioctl(fds[0], FIONREAD, &queued), 0);
  // The pipe holds exactly its capacity: RawWrite filled it, then gave up at the failing write
  // rather than retrying.
  EXPECT_EQ(queued, capacity);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
