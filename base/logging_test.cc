/*
 * Tests the logging library through LOG, CHECK and its helpers, mostly by comparing the text of
 * records with exact strings or regular expressions. Records are captured in one of two ways:
 * RecordText has a LogMessage write only into a string vector, and the other tests capture
 * standard error with gtest's capture functions. The tests cover value formatting, cutting records
 * to their size limit, the prefix and the flags that change it, sinks, the check helpers and their
 * failure texts, rate limiting, and the status file under TAVRO_STATUS_DIR. Death tests run their
 * statements in a child process, so flags changed there do not reach later tests.
 */
#include "base/logging.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "base/init_tavro.h"
#include "base/log_destination.h"
#include "gtest/gtest.h"

// The C library's assertion entry points, which the library replaces
// (<assert.h> declares them only without NDEBUG).
extern "C" void __assert_fail(const char* expr, const char* file,
                              unsigned int line, const char* function) throw();
extern "C" void __assert_perror_fail(int errnum, const char* file,
                                     unsigned int line,
                                     const char* function) throw();

namespace {

using base_logging::LogMessage;

// The text of one record after its prefix, without the final newline.
std::string RecordText(const std::function<void(LogMessage&)>& insert) {
  // The record writes only into this vector, not to standard error or files. The vector is read
  // after the inner scope closes, once the record has been destroyed, and exactly one line is
  // expected by then.
  std::vector<std::string> lines;
  {
    LogMessage record(__FILE__, __LINE__);
    record.OutputOnlyToStringVector(&lines);
    insert(record);
  }
  EXPECT_EQ(lines.size(), 1u);
  // The EXPECT above already reports a missing line, and returning "" keeps the caller from
  // indexing an empty vector.
  return lines.empty() ? "" : lines[0];
}

// name labels a failure, insert writes values into the record, and expected is the text that
// follows the prefix.
struct InsertionCase {
  const char* name;
  std::function<void(LogMessage&)> insert;
  std::string expected;
};

TEST(LogMessageTest, InsertionsPrintAsDocumented) {
  char buffer[] = "mutable";
  const char* null_text = nullptr;
  // Some expectations differ from a plain std::ostream. Hex and octal values carry 0x and 0
  // prefixes, except zero, which prints as "0". An int of -1 in hex prints sixteen f digits. Bools
  // print as words, and signed and unsigned chars print as characters. A null C string prints
  // nothing, and later values are still printed.
  const InsertionCase cases[] = {
      {"nothing", [](LogMessage&) {}, ""},
      {"literal", [](LogMessage& m) { m << "abc"; }, "abc"},
      {"trailing newline kept once", [](LogMessage& m) { m << "abc\n"; },
       "abc"},
      {"non-constant array", [&](LogMessage& m) { m << buffer; }, "mutable"},
      {"std::string", [](LogMessage& m) { m << std::string("s\0t", 3); },
       std::string("s\0t", 3)},
      {"null C string prints nothing, later values still print",
       [&](LogMessage& m) { m << null_text << 5; }, "5"},
      {"int limits",
       [](LogMessage& m) {
         m << std::numeric_limits<int64_t>::min() << " "
           << std::numeric_limits<uint64_t>::max() << " " << short{-3};
       },
       "-9223372036854775808 18446744073709551615 -3"},
      {"hex then dec",
       [](LogMessage& m) { m << std::hex << 255 << " " << std::dec << 255; },
       "0xff 255"},
      {"oct", [](LogMessage& m) { m << std::oct << 8; }, "010"},
      {"hex negative", [](LogMessage& m) { m << std::hex << -1; },
       "0xffffffffffffffff"},
      {"hex zero", [](LogMessage& m) { m << std::hex << 0; }, "0"},
      {"null pointer", [](LogMessage& m) { m << static_cast<void*>(nullptr); },
       "0"},
      {"pointer",
       [](LogMessage& m) { m << reinterpret_cast<const void*>(0x1234); },
       "0x1234"},
      {"bool", [](LogMessage& m) { m << true << " " << false; }, "true false"},
      {"chars",
       [](LogMessage& m) {
         m << 'a' << static_cast<signed char>('b')
           << static_cast<unsigned char>('c');
       },
       "abc"},
      {"double default", [](LogMessage& m) { m << 3.14159265; }, "3.14159"},
      {"precision 3",
       [](LogMessage& m) { m << std::setprecision(3) << 3.14159; },
       "3.14"},
      {"fixed",
       [](LogMessage& m) {
         m << std::fixed << std::setprecision(3) << 3.14159;
       },
       "3.142"},
      {"scientific",
       [](LogMessage& m) {
         m << std::scientific << std::setprecision(3) << 3.14159;
       },
       "3.142e+00"},
      {"float", [](LogMessage& m) { m << 0.5f; }, "0.5"},
      {"endl", [](LogMessage& m) { m << "a" << std::endl << "b"; }, "a\nb"},
      {"counter", [](LogMessage& m) { m.SetCounter(7) << COUNTER; }, "7"},
  };
  for (const InsertionCase& c : cases) {
    EXPECT_EQ(RecordText(c.insert), c.expected) << c.name;
  }
}

// Numbers are printed without printf; they must read exactly as printf
// prints them.
TEST(LogMessageTest, NumbersPrintAsPrintfDoes) {
  // The fixed seed makes all 20000 draws repeat from run to run, so any failure can be reproduced.
  std::mt19937_64 random(42);
  char want[512];
  for (int i = 0; i < 20000; ++i) {
    // Raw 64-bit patterns read as a double reach NaNs, infinities, subnormals and extreme
    // exponents.
    uint64_t bits = random();
    double value;
    memcpy(&value, &bits, 8);
    // Every third draw is replaced by an integer divided by 1e6. This gives ordinary magnitudes
    // with fractional digits, which raw bit patterns rarely produce.
    if (i % 3 == 0) {
      value = static_cast<double>(static_cast<int64_t>(bits)) / 1e6;
    }
    // The precision runs from 0 to 19. Mode 0 leaves the stream in its default format to match %g,
    // while modes 1 and 2 select scientific and fixed to match %e and %f.
    int precision = static_cast<int>(random() % 20);
    int mode = static_cast<int>(random() % 3);
    const char* format = mode == 0 ? "%.*g" : mode == 1 ? "%.*e" : "%.*f";
    snprintf(want, sizeof want, format, precision, value);
    std::string got = RecordText([&](LogMessage& m) {
      if (mode == 1) m << std::scientific;
      if (mode == 2) m << std::fixed;
      m << std::setprecision(precision) << value;
    });
    ASSERT_EQ(got, std::string(want).substr(0, 14990))
        << format << " " << precision;

    // The random right shift of 0 to 63 bits spreads magnitudes from full 64-bit values down to
    // single digits.
    int64_t integer = static_cast<int64_t>(random()) >> (random() % 64);
    // printf's # flag puts 0x or a leading 0 before nonzero values, which matches the record's own
    // prefixes. For zero it prints a bare 0 in both bases, as the "hex zero" case expects.
    snprintf(want, sizeof want, "%lld %#llx %#llo %llu",
             static_cast<long long>(integer),
             static_cast<unsigned long long>(integer),
             static_cast<unsigned long long>(integer),
             static_cast<unsigned long long>(integer));
    got = RecordText([&](LogMessage& m) {
      // A fresh record starts in decimal, and std::dec at the end checks that the base resets. The
      // unsigned cast prints a negative value as its 64-bit complement, so -1 ends with
      // 18446744073709551615.
      m << integer << " " << std::hex << integer << " " << std::oct << integer
        << " " << std::dec << static_cast<uint64_t>(integer);
    });
    ASSERT_EQ(got, want);
  }
}

// A 1 MiB string is cut to between 14000 and 15000 characters. The 42 inserted after it never
// appears, because only x characters remain.
TEST(LogMessageTest, OversizedValuesAreCutAndTheLineStillEnds) {
  std::string big(1 << 20, 'x');
  std::string text = RecordText([&](LogMessage& m) { m << big << 42; });
  EXPECT_LT(text.size(), 15000u);
  EXPECT_GT(text.size(), 14000u);
  EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);

  // Many small values: every one that fits, then nothing.
  text = RecordText([](LogMessage& m) {
    // The 100000 characters of literals stop below 15000. A length that is a multiple of 10 shows
    // that each literal was written whole or dropped, never split.
    for (int i = 0; i < 10000; ++i) m << "0123456789";
  });
  EXPECT_LT(text.size(), 15000u);
  EXPECT_EQ(text.size() % 10, 0u);

  // A literal inserted when fewer than 8 bytes are left is dropped.
  for (int fill = 14980; fill < 15000; ++fill) {
    // Filling from 14980 to 14999 characters walks the boundary where "zz" and the 1 stop fitting.
    // At each fill the line must still end inside the limit.
    text = RecordText([&](LogMessage& m) {
      m << std::string(fill, 'y') << "zz" << 1;
    });
    EXPECT_LT(text.size(), 15000u) << fill;
  }

  // A huge precision is capped; the text stays inside the record.
  text = RecordText([](LogMessage& m) {
    // 1e300 as a double is a 301-digit integer beginning with 1000. The leading "1000" shows that
    // the number itself is printed, and the length bound shows that precision 1000 was capped.
    m << std::setprecision(1000) << std::fixed << 1e300;
  });
  EXPECT_EQ(text.substr(0, 4), "1000");
  EXPECT_LT(text.size(), 15000u);
}

// The expected prefix is a severity letter, month and day, time with microseconds, a space-padded
// thread id, then file:line and "]".
TEST(LogMessageTest, PrefixHasSeverityTimeThreadFileAndLine) {
  std::string captured;
  {
    testing::internal::CaptureStderr();
    LOG(WARNING) << "hello";
    // A line of -1 suppresses the prefix, so "no prefix" stands alone on its line.
    LogMessage(__FILE__, -1, base_logging::ERROR) << "no prefix";
    LogMessage(__FILE__, 7, 9) << "nine";     // normalized to ERROR
    LogMessage(__FILE__, 8, -2) << "minus";   // normalized to INFO
    captured = testing::internal::GetCapturedStderr();
  }
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      captured,
      testing::internal::RE(
          "W[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ "
          "logging_test\\.cc:[0-9]+\\] hello\n")))
      << captured;
  EXPECT_NE(captured.find("\nno prefix\n"), std::string::npos) << captured;
  EXPECT_NE(captured.find("logging_test.cc:7] nine\n"), std::string::npos);
  // The severity-9 record is printed with an E prefix at the start of a line, which is what this
  // search finds.
  EXPECT_NE(captured.find("\nE"), std::string::npos);
  EXPECT_NE(captured.find("logging_test.cc:8] minus\n"), std::string::npos);
}

// With minloglevel at WARNING, the INFO record is dropped and the WARNING record is kept.
TEST(LogMessageTest, FlagsSuppressRecordsAndPrefixes) {
  FlagSaver saver;
  testing::internal::CaptureStderr();
  FLAGS_minloglevel = base_logging::WARNING;
  LOG(INFO) << "dropped";
  LOG(WARNING) << "kept";
  FLAGS_minloglevel = 0;
  // Without the prefix, the record is only its text and a newline.
  FLAGS_log_prefix = false;
  LOG(INFO) << "bare";
  std::string captured = testing::internal::GetCapturedStderr();
  EXPECT_EQ(captured.find("dropped"), std::string::npos);
  EXPECT_NE(captured.find("] kept\n"), std::string::npos);
  EXPECT_NE(captured.find("\nbare\n"), std::string::npos) << captured;
}

// Once flags are parsed, a record from exactly the named file and line
// carries a stack trace before its values. (In a child process: marking
// flags parsed cannot be undone.)
TEST(LogMessageDeathTest, BacktraceAtFileAndLine) {
  // Runs in the death-test child, because marking flags parsed cannot be undone in this process.
  auto log_twice = [] {
    TestOnly_MarkFlagsParsed();
    FLAGS_logtostderr = true;  // parsed flags would send INFO to files
    // The flag names the loop on the next line, so both of its records match and carry a stack
    // trace. The record after the loop does not.
    FLAGS_log_backtrace_at = "logging_test.cc:" + std::to_string(__LINE__ + 1);
    for (int i = 0; i < 2; ++i) LOG(INFO) << "marked " << i;
    LOG(INFO) << "unmarked";
    exit(0);
  };
  // Each marked record shows "(stacktrace:" followed by frames of the form "@ 0x...", and only
  // then its values. The unmarked record appears plain.
  EXPECT_EXIT(log_twice(), testing::ExitedWithCode(0),
              "\\]  \\(stacktrace:\n    @ +0x[0-9a-f]+\n(    @ .*\n)*\\) "
              "marked 0\n.*\\]  \\(stacktrace:\n(    @ .*\n)+\\) marked 1\n"
              ".*\\] unmarked\n");
}

// Emitting a record leaves errno as it was before the record.
TEST(LogMessageTest, RecordsKeepErrno) {
  errno = EDOM;
  LOG(INFO) << "x";
  EXPECT_EQ(errno, EDOM);
  // errno changed while building the record is restored when the record ends, so EDOM survives.
  std::string text = RecordText([](LogMessage& m) {
    errno = ENOENT;
    m << "open";
  });
  EXPECT_EQ(errno, EDOM);
  errno = ENOENT;
  std::vector<std::string> lines;
  // SetPerror appends the text and number of the current errno, for example ENOENT gives ": No
  // such file or directory [2]". errno keeps that value afterwards.
  LogMessage(__FILE__, __LINE__).OutputOnlyToStringVector(&lines).SetPerror()
      << "open";
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "open: No such file or directory [2]");
}

// log_stats keeps a record count and a byte count for each severity.
TEST(LogMessageTest, StatisticsCountDispatchedRecords) {
  auto before = LogMessage::log_stats(base_logging::ERROR);
  testing::internal::CaptureStderr();
  LOG(ERROR) << "12345";
  testing::internal::GetCapturedStderr();
  auto after = LogMessage::log_stats(base_logging::ERROR);
  EXPECT_EQ(after.count, before.count + 1);
  // The byte count grows by more than the five message characters plus a newline.
  EXPECT_GT(after.bytes - before.bytes, 6);
}

// The target receives only the text without a prefix, while standard error still gets the full
// prefixed line.
TEST(LogMessageTest, ToStringTargetGetsTheTextAndTheLogTheLine) {
  std::string target;
  testing::internal::CaptureStderr();
  LOG_TO_STRING(INFO, &target) << "both " << 2;
  std::string captured = testing::internal::GetCapturedStderr();
  EXPECT_EQ(target, "both 2");
  EXPECT_NE(captured.find("] both 2\n"), std::string::npos);
}

// Keeps every field of each entry it is sent. waits counts the calls to WaitTillSent.
class CollectingSink : public base_logging::LogSink {
 public:
  void send(const Entry& entry) override {
    messages.emplace_back(entry.message, entry.message_len);
    lines.push_back(entry.ToString());
    severities.push_back(entry.severity);
    encoded.emplace_back(entry.encoded, entry.encoded_len);
  }
  // The count lets a test check that the logging path waits on the sink once per record.
  void WaitTillSent() override { ++waits; }
  std::vector<std::string> messages, lines, encoded;
  std::vector<int> severities;
  int waits = 0;
};

// This macro sends the record to the sink only, so nothing reaches standard error. ToString still
// builds the prefixed line, which begins with W here.
TEST(LogSinkTest, OwnSinkGetsEntryAndIsWaitedFor) {
  CollectingSink sink;
  testing::internal::CaptureStderr();
  LOG_TO_SINK_BUT_NOT_TO_LOGFILE(&sink, WARNING) << "to sink " << 1;
  std::string captured = testing::internal::GetCapturedStderr();
  EXPECT_EQ(captured, "");
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0], "to sink 1");
  EXPECT_EQ(sink.severities[0], base_logging::WARNING);
  EXPECT_EQ(sink.lines[0].substr(0, 1), "W");
  EXPECT_NE(sink.lines[0].find("logging_test.cc"), std::string::npos);
  EXPECT_EQ(sink.waits, 1);
  // Literal "to sink ", then the integer 1, each a field-7 value record.
  EXPECT_EQ(sink.encoded[0],
            std::string("\x3A\x0A\x32\x08to sink \x3A\x02\x10\x01", 16));

  // A default Entry has a time whose day of the month is 1 and a verbose level of -1.
  base_logging::LogSink::Entry empty;
  EXPECT_EQ(empty.tm_time->tm_mday, 1);
  EXPECT_EQ(empty.verbose_level, -1);
}

// A sink that logs while it is being sent to: the inner record must take
// the raw path, not the logging locks.
class LoggingSink : public base_logging::LogSink {
 public:
  void send(const Entry& entry) override { LOG(INFO) << "inside send"; }
};

// The record logged inside send comes out marked "RAW:", and the outer record still follows.
TEST(LogSinkTest, RecordFromInsideSendGoesRawWithoutDeadlock) {
  LoggingSink sink;
  testing::internal::CaptureStderr();
  LOG_TO_SINK(&sink, INFO) << "outer";
  std::string captured = testing::internal::GetCapturedStderr();
  EXPECT_NE(captured.find("] RAW: inside send\n"), std::string::npos)
      << captured;
  EXPECT_NE(captured.find("] outer\n"), std::string::npos) << captured;
}

// A passing comparison returns null. A failing one returns a new string, which the caller owns,
// naming the expression and both values, with chars printed in quotes.
TEST(ChecksTest, ComparisonResults) {
  EXPECT_EQ(base::Check_EQImpl(3, 3, "a == b"), nullptr);
  std::unique_ptr<std::string> s(base::Check_EQImpl(1, 2, "a == b"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s, "a == b (1 vs. 2)");
  s.reset(base::Check_LTImpl(std::string("b"), std::string("a"), "x < y"));
  EXPECT_EQ(*s, "x < y (b vs. a)");
  s.reset(base::Check_NEImpl('A', 'A', "c != d"));
  EXPECT_EQ(*s, "c != d ('A' vs. 'A')");
}

// Printable chars print quoted. Others print with their type name and numeric value, so char 10, a
// newline, gives "char value 10", and unsigned 200 gives "unsigned char value 200".
TEST(ChecksTest, CheckOpValueStrings) {
  struct Case {
    std::function<void(std::ostream*)> write;
    const char* expected;
  } cases[] = {
      {[](std::ostream* os) { base::MakeCheckOpValueString(os, 'A'); }, "'A'"},
      {[](std::ostream* os) { base::MakeCheckOpValueString(os, char{10}); },
       "char value 10"},
      {[](std::ostream* os) {
         base::MakeCheckOpValueString(os, static_cast<signed char>(-1));
       },
       "signed char value -1"},
      {[](std::ostream* os) {
         base::MakeCheckOpValueString(os, static_cast<unsigned char>(200));
       },
       "unsigned char value 200"},
      {[](std::ostream* os) {
         base::MakeCheckOpValueString(os, static_cast<unsigned char>('z'));
       },
       "'z'"},
      {[](std::ostream* os) { base::MakeCheckOpValueString(os, 42); }, "42"},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    c.write(&os);
    EXPECT_EQ(os.str(), c.expected);
  }
}

// Two nulls count as equal and a null never equals text. The case-insensitive forms treat "a" and
// "A" as equal.
TEST(ChecksTest, StringChecksTreatNullsAsValues) {
  struct Case {
    const char* s1;
    const char* s2;
    bool streq_fails, strne_fails, strcaseeq_fails;
  } cases[] = {
      {nullptr, nullptr, false, true, false},
      {nullptr, "a", true, false, true},
      {"a", nullptr, true, false, true},
      {"a", "a", false, true, false},
      {"a", "A", true, false, false},
      {"a", "b", true, false, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<std::string> eq(base::CheckstrcmptrueImpl(c.s1, c.s2, "n"));
    std::unique_ptr<std::string> ne(
        base::CheckstrcmpfalseImpl(c.s1, c.s2, "n"));
    std::unique_ptr<std::string> caseeq(
        base::CheckstrcasecmptrueImpl(c.s1, c.s2, "n"));
    std::unique_ptr<std::string> casene(
        base::CheckstrcasecmpfalseImpl(c.s1, c.s2, "n"));
    EXPECT_EQ(eq != nullptr, c.streq_fails);
    EXPECT_EQ(ne != nullptr, c.strne_fails);
    EXPECT_EQ(caseeq != nullptr, c.strcaseeq_fails);
    // A case-insensitive not-equal fails exactly when equal passes, so it needs no column of its
    // own.
    EXPECT_EQ(casene != nullptr, !c.strcaseeq_fails);
  }
  std::unique_ptr<std::string> s(
      base::CheckstrcmptrueImpl(nullptr, "x", "p == q"));
  EXPECT_EQ(*s, "CHECK_STREQ failed: p == q ((null) vs. x)");
}

// A passing check evaluates each operand once. CHECK_NOTNULL returns its argument, so it can be
// used inside an expression.
TEST(ChecksTest, PassingChecksEvaluateOperandsOnce) {
  int calls = 0;
  auto next = [&] { return ++calls; };
  CHECK_EQ(next(), 1);
  // The streamed text is only needed for a failure, and this check passes.
  CHECK_LT(next(), 3) << "never formatted";
  CHECK(next() == 3);
  EXPECT_EQ(calls, 3);
  int* p = &calls;
  EXPECT_EQ(CHECK_NOTNULL(p), &calls);
}

// The global value 31 lets failure texts show both the expression and the value, for example "32
// == best_index (32 vs. 31)".
int best_index = 31;

// Each failing form, its exact text and how it ends the process.
TEST(ChecksDeathTest, FailuresPrintTheirTextAndEnd) {
  const char* null_text = nullptr;
  EXPECT_DEATH(CHECK(best_index > 40) << "extra " << 7,
               "Check failed: best_index > 40 extra 7\n");
  EXPECT_DEATH(CHECK_EQ(32, best_index) << "tail",
               "Check failed: 32 == best_index \\(32 vs. 31\\) tail\n");
  EXPECT_DEATH(CHECK_NE(31, best_index), "31 != best_index \\(31 vs. 31\\)");
  EXPECT_DEATH(CHECK_LE(32, best_index), "32 <= best_index \\(32 vs. 31\\)");
  EXPECT_DEATH(CHECK_LT(31, best_index), "31 < best_index \\(31 vs. 31\\)");
  EXPECT_DEATH(CHECK_GE(30, best_index), "30 >= best_index \\(30 vs. 31\\)");
  EXPECT_DEATH(CHECK_GT(31, best_index), "31 > best_index \\(31 vs. 31\\)");
  EXPECT_DEATH(CHECK_STREQ(null_text, "x"),
               "Check failed: CHECK_STREQ failed: null_text == \"x\" "
               "\\(\\(null\\) vs. x\\)");
  EXPECT_DEATH(CHECK_STRNE("a", "a"), "CHECK_STRNE failed: ");
  EXPECT_DEATH(CHECK_STRCASEEQ("a", "b"), "CHECK_STRCASEEQ failed: ");
  EXPECT_DEATH(CHECK_STRCASENE("a", "A"), "CHECK_STRCASENE failed: ");
  EXPECT_DEATH(CHECK_NOTNULL(null_text),
               "Check failed: 'null_text' Must be non NULL");
  // PCHECK appends the text and number of errno, so EACCES gives "Permission denied [13]".
  EXPECT_DEATH(
      {
        errno = EACCES;
        PCHECK(best_index == 0);
      },
      "Check failed: best_index == 0 : Permission denied \\[13\\]");
  // LOG(FATAL) prints its text, then a stack trace heading and frames, before the process dies.
  EXPECT_DEATH(LOG(FATAL) << "fatal " << 1,
               "fatal 1\n\\*\\*\\* Check failure stack trace: \\*\\*\\*\n"
               "    @ ");
  // QFATAL and QCHECK end with exit code 1, while CHECK ends with SIGABRT.
  EXPECT_EXIT(LOG(QFATAL) << "quiet", testing::ExitedWithCode(1), "quiet\n");
  EXPECT_EXIT(QCHECK(best_index == 0), testing::ExitedWithCode(1),
              "Check failed: best_index == 0 ");
  EXPECT_EXIT(CHECK(best_index == 0), testing::KilledBySignal(SIGABRT), "");
  // The replaced assertion entry points report through the library. A null function name drops the
  // " in ..." part.
  EXPECT_DEATH(__assert_fail("x > 0", "f.cc", 12, "int main()"),
               "assert.h assertion failed at f.cc:12 in int main\\(\\): x > 0");
  EXPECT_DEATH(__assert_perror_fail(ENOENT, "g.cc", 3, nullptr),
               "assert.h assert_perror failed at g.cc:3 : No such file or "
               "directory \\[2\\]");
}

// FATAL records are printed even when minloglevel is above every severity.
TEST(ChecksDeathTest, FatalIsNeverSuppressed) {
  EXPECT_DEATH(
      {
        FLAGS_minloglevel = 4;
        LOG(FATAL) << "still printed";
      },
      "still printed");
  EXPECT_DEATH(
      {
        FLAGS_minloglevel = 4;
        LOG_AT_SEVERITY(base_logging::FATAL) << "plain fatal";
      },
      "plain fatal");
}

// With exit-on-DFatal off, WarnEnumCastError writes an F record and returns. Once it is back on,
// the same call kills the process.
TEST(ChecksDeathTest, DisabledExitOnFatalLetsPlainFatalRecordsReturn) {
  base::internal::SetExitOnDFatal(false);
  testing::internal::CaptureStderr();
  base::internal::WarnEnumCastError(77);
  std::string captured = testing::internal::GetCapturedStderr();
  base::internal::SetExitOnDFatal(true);
  EXPECT_NE(captured.find("enum_cast error for value 77\n"),
            std::string::npos);
  // The record may follow the one-time warning of logging before flags
  // are parsed.
  const size_t line_end = captured.find("enum_cast error");
  const size_t line_start = captured.rfind('\n', line_end);
  EXPECT_EQ(captured[line_start == std::string::npos ? 0 : line_start + 1],
            'F');
  EXPECT_DEATH(base::internal::WarnEnumCastError(78),
               "enum_cast error for value 78");
}

// The first calls to ShouldLog are logged: with pow2 at calls 1, 2, 4, 8 and 16, with N of 3 at
// calls 1, 4 and 7. An N of 0 never logs.
TEST(RateLimitTest, States) {
  base::internal::LogEveryPow2State pow2;
  std::vector<int> logged;
  for (int call = 1; call <= 20; ++call) {
    // The pow2 state ignores the argument passed here.
    if (pow2.ShouldLog(0)) logged.push_back(call);
  }
  EXPECT_EQ(logged, (std::vector<int>{1, 2, 4, 8, 16}));

  base::internal::LogEveryNState every3;
  logged.clear();
  for (int call = 1; call <= 7; ++call) {
    if (every3.ShouldLog(3)) logged.push_back(call);
  }
  EXPECT_EQ(logged, (std::vector<int>{1, 4, 7}));
  base::internal::LogEveryNState never;
  EXPECT_FALSE(never.ShouldLog(0));

  base::internal::LogFirstNState first2;
  logged.clear();
  for (int call = 1; call <= 5; ++call) {
    if (first2.ShouldLog(2)) logged.push_back(call);
  }
  EXPECT_EQ(logged, (std::vector<int>{1, 2}));

  // The first call logs, and a second call within the same hour does not.
  base::internal::LogEveryNSecState every_hour;
  EXPECT_TRUE(every_hour.ShouldLog(3600));
  EXPECT_FALSE(every_hour.ShouldLog(3600));
}

TEST(RateLimitTest, MacrosPrintTheirCount) {
  testing::internal::CaptureStderr();
  // COUNTER prints the call count, so 25 calls every 10 print 1, 11 and 21.
  for (int i = 0; i < 25; ++i) LOG_EVERY_N(INFO, 10) << "n=" << COUNTER;
  for (int i = 0; i < 5; ++i) LOG_FIRST_N(INFO, 2) << "first=" << COUNTER;
  std::string captured = testing::internal::GetCapturedStderr();
  for (const char* want : {"n=1\n", "n=11\n", "n=21\n", "first=1\n",
                           "first=2\n"}) {
    EXPECT_NE(captured.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(captured.find("first=3"), std::string::npos);
}

// An unknown error number still yields a non-empty text.
TEST(StrErrorTest, KnownAndUnknown) {
  EXPECT_EQ(base_logging::StrError(ENOENT), "No such file or directory");
  EXPECT_NE(base_logging::StrError(99999), "");
}

// The status file: written through STATUS.new and a rename, never through
// a link, and errno is kept in every outcome.
class StatusFileTest : public testing::Test {
 protected:
  // Each test gets its own fresh directory, so files left by earlier tests cannot affect it.
  void SetUp() override {
    char pattern[] = "/tmp/status_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Unsets TAVRO_STATUS_DIR so that later tests do not write into the removed directory.
  void TearDown() override {
    unsetenv("TAVRO_STATUS_DIR");
    std::string command = "rm -rf " + dir_;
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // Returns "<missing>" if the file cannot be opened, and at most 256 bytes otherwise.
  static std::string Read(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return "<missing>";
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    return std::string(buf, n);
  }
  // A null dir unsets TAVRO_STATUS_DIR instead of setting it.
  bool Create(const char* dir, const char* text) {
    if (dir == nullptr) {
      unsetenv("TAVRO_STATUS_DIR");
    } else {
      setenv("TAVRO_STATUS_DIR", dir, 1);
    }
    // errno is preset to a value the status code has no reason to produce, so any change made
    // during the write is caught.
    errno = EDOM;
    bool ok = base::TaskStatus::CreateStatusFile(text, false);
    EXPECT_EQ(errno, EDOM);
    return ok;
  }
  std::string dir_;
};

// With the variable unset, creation reports success. With a directory set, STATUS gets the text
// and no STATUS.new remains after the rename.
TEST_F(StatusFileTest, Outcomes) {
  EXPECT_TRUE(Create(nullptr, "unset"));
  EXPECT_TRUE(Create(dir_.c_str(), "running"));
  EXPECT_EQ(Read(dir_ + "/STATUS"), "running");
  EXPECT_EQ(Read(dir_ + "/STATUS.new"), "<missing>");

  // A missing directory fails, and so does an existing file used in place of a directory.
  EXPECT_FALSE(Create((dir_ + "/absent").c_str(), "x"));
  EXPECT_FALSE(Create((dir_ + "/STATUS").c_str(), "x"));  // not a directory

  // A link planted at STATUS.new makes the write fail. The link's target is never created, and the
  // earlier STATUS is kept.
  std::string victim = dir_ + "/victim";
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/STATUS.new").c_str()), 0);
  EXPECT_FALSE(Create(dir_.c_str(), "through a link"));
  EXPECT_EQ(Read(victim), "<missing>");
  EXPECT_EQ(Read(dir_ + "/STATUS"), "running");
}

// A failed write is reported on standard error together with the message. Once the directory
// exists, the same call writes STATUS.
TEST_F(StatusFileTest, PellStatusMessageReportsFailure) {
  setenv("TAVRO_STATUS_DIR", (dir_ + "/absent").c_str(), 1);
  testing::internal::CaptureStderr();
  PellStatusMessage("progress");
  std::string captured = testing::internal::GetCapturedStderr();
  EXPECT_NE(captured.find("Couldn't write status file, msg: progress"),
            std::string::npos)
      << captured;
  setenv("TAVRO_STATUS_DIR", dir_.c_str(), 1);
  PellStatusMessage("50 of 100");
  EXPECT_EQ(Read(dir_ + "/STATUS"), "50 of 100");
}

// The child writes the status file before dying. Because it shares the directory, the parent reads
// the F-prefixed fatal line afterwards.
TEST_F(StatusFileTest, FirstFatalRecordWritesStatus) {
  setenv("TAVRO_STATUS_DIR", dir_.c_str(), 1);
  EXPECT_DEATH(LOG(FATAL) << "disk on fire", "disk on fire");
  std::string status = Read(dir_ + "/STATUS");
  EXPECT_EQ(status[0], 'F');
  EXPECT_NE(status.find("] disk on fire\n"), std::string::npos) << status;
}

}  // namespace
