// Log records, severities and checks.
//
//   LOG(INFO) << "read " << n << " bytes from " << path;
//   CHECK_EQ(got, want) << "while decoding " << name;
//   LOG_EVERY_N(WARNING, 100) << "slow path taken";
//
// A record stores each inserted value in a compact binary encoding (protocol
// buffer wire format) while it is built; only when it is flushed, at the end
// of the statement, is it turned into one text line,
//   "I1213 09:14:03.123456    4242 file.cc:12] read 10 bytes from /tmp/x"
// and handed to the log destinations (standard error until flags have been
// parsed), or to a per-record target (a sink, a string, a vector). A FATAL
// record, and every failed check, records the crash reason, flushes every
// destination, prints a stack trace and aborts the process. Records never
// change errno as seen by their creator.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <errno.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/commandlineflags.h"
#include "base/integral_types.h"
#include "base/port.h"
#include "base/vlog_is_on.h"

DECLARE_int32(minloglevel);
DECLARE_bool(log_prefix);
DECLARE_string(log_backtrace_at);

namespace base_logging {

// Severities. A severity is an int; values outside 0..3 are normalized
// when a record is created.
typedef int LogSeverity;
constexpr int INFO = 0;
constexpr int WARNING = 1;
constexpr int ERROR = 2;
constexpr int FATAL = 3;
constexpr int NUM_SEVERITIES = 4;

extern const char* const LogSeverityNames[NUM_SEVERITIES];

inline const char* GetLogSeverityName(int severity) {
  return LogSeverityNames[severity];
}

// Below 0 is INFO, 4 and above is ERROR.
inline int NormalizeSeverity(int severity) {
  if (severity < INFO) return INFO;
  if (severity >= NUM_SEVERITIES) return ERROR;
  return severity;
}

// The file name without its directories, as records show it.
const char* BaseName(const char* path);

// The text of an error number ("No such file or directory"), or "Error
// number N" when the C library has none.
std::string StrError(int errnum);

// Number formatting of one inserted value, as recorded with it.
struct FormatFields {
  static constexpr int kDefaultPrecision = 6;
  int32 base = 10;
  int32 precision = kDefaultPrecision;
  bool fixed = false;
  bool scientific = false;
};

// The counter of LOG_EVERY_N and friends, inserted as
// `<< google::COUNTER`-style marker.
enum PRIVATE_Counter { Legacy_Counter };

class LogSink;

// Holds the message of a failed comparison check; never freed, since the
// process is about to end.
struct CheckOpString {
  CheckOpString(std::string* str) : str_(str) {}  // NOLINT: implicit
  explicit operator bool() const { return PREDICT_FALSE(str_ != nullptr); }
  std::string* str_;
};

// One log record. The record is its own stream: values are inserted with
// operator<<, and the destructor flushes the record (once) and restores
// errno.
class LogMessage {
 public:
  class LogMessageData;
  typedef void (LogMessage::*SendMethod)();

  // The largest number of bytes a record's text or encoding may hold.
  static constexpr int kMaxLogMessageLen = 15000;

  LogMessage(const char* file, int line);
  LogMessage(const char* file, int line, int severity);
  // A FATAL record starting "Check failed: <result> ".
  LogMessage(const char* file, int line, const CheckOpString& result);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  LogMessage& stream() { return *this; }

  // Typed insertions: each value is encoded as it is, formatted at flush.
  LogMessage& operator<<(bool value);
  LogMessage& operator<<(char value);
  LogMessage& operator<<(signed char value);
  LogMessage& operator<<(unsigned char value);
  LogMessage& operator<<(short value) { return EncodeSigned(value); }
  LogMessage& operator<<(int value) { return EncodeSigned(value); }
  LogMessage& operator<<(long value) { return EncodeSigned(value); }
  LogMessage& operator<<(long long value) { return EncodeSigned(value); }
  LogMessage& operator<<(unsigned short value) { return EncodeUnsigned(value); }
  LogMessage& operator<<(unsigned int value) { return EncodeUnsigned(value); }
  LogMessage& operator<<(unsigned long value) { return EncodeUnsigned(value); }
  LogMessage& operator<<(unsigned long long value) {
    return EncodeUnsigned(value);
  }
  LogMessage& operator<<(float value) { return EncodeDouble(value); }
  LogMessage& operator<<(double value) { return EncodeDouble(value); }
  LogMessage& operator<<(const void* value) { return EncodePointer(value); }
  LogMessage& operator<<(void* value) { return EncodePointer(value); }
  LogMessage& operator<<(const volatile void* value) {
    return EncodePointer(const_cast<const void*>(value));
  }
  LogMessage& operator<<(volatile void* value) {
    return EncodePointer(const_cast<const void*>(value));
  }
  LogMessage& operator<<(PRIVATE_Counter);
  LogMessage& operator<<(const std::string& value);
  // A string literal is kept apart from other text in the encoding.
  template <size_t N>
  LogMessage& operator<<(const char (&literal)[N]) {
    return EncodeText(kLiteralField, literal, strlen(literal));
  }
  template <size_t N>
  LogMessage& operator<<(char (&text)[N]) {
    return EncodeText(kTextField, text, strlen(text));
  }
  // Manipulators act on the record's format state; any text they write is
  // kept.
  LogMessage& operator<<(std::ostream& (*manipulator)(std::ostream&));
  LogMessage& operator<<(std::ios_base& (*manipulator)(std::ios_base&));
  // Everything else goes through the stream operator of its type, straight
  // into the encoding.
  template <typename T>
  LogMessage& operator<<(const T& value) {
    std::ostream& out = BeginStreamInsertion();
    out << value;
    return EndStreamInsertion(false);
  }

  // Modifiers.
  LogMessage& SetVerbose(int level);
  LogMessage& SetCounter(int counter);
  // Appends ": <errno text> [<errno>]" (errno as at creation) at flush.
  LogMessage& SetPerror();
  LogMessage& SetFailQuietly();
  LogMessage& SetWhat(SendMethod send_method);
  // Sends the record to `sink`, and also to the log when `also_send_to_log`.
  LogMessage& OutputToSink(LogSink* sink, bool also_send_to_log);
  // Stores the text (without prefix and newline) in *str and logs it.
  LogMessage& OutputToStringAndLog(std::string* str);
  // Appends the text to *outvec instead of logging it (logs it when null).
  LogMessage& OutputOnlyToStringVector(std::vector<std::string>* outvec);

  // Send methods, run by Flush with the logging locks held.
  void SendToLog();
  void SendToSyslogAndLog();
  void SendToSink();
  void SendToSinkAndLog();
  void WriteToStringAndLog();
  void SaveOrSendToLog();

  // Formats and dispatches the record; later calls do nothing.
  void Flush();

  // Ending the process: with a stack trace on standard error, without one
  // (the caller printed it), or quietly with exit status 1.
  [[noreturn]] static void Fail();
  [[noreturn]] static void FailWithoutStackTrace();
  [[noreturn]] static void FailQuietly();

  // How many records of the severity were dispatched, and their bytes.
  struct LogStats {
    int64 count;
    int64 bytes;
  };
  static LogStats log_stats(int severity);

  // Writes the first fatal record's text again at ERROR (for the failure
  // signal handler, whose report would otherwise bury it).
  static void ReprintFatalMessage();

  // The text after the prefix, valid once flushed (for tests and sinks).
  const char* message_text() const;

 protected:
  void Init(const char* file, int line, int severity, SendMethod send_method);
  void RecordCrashReason();
  LogMessageData* data_;

 private:
  // Field numbers of the value records.
  static constexpr int kTextField = 1;
  static constexpr int kLiteralField = 6;

  LogMessage& EncodeSigned(long long value);
  LogMessage& EncodeUnsigned(unsigned long long value);
  LogMessage& EncodeDouble(double value);
  LogMessage& EncodePointer(const void* value);
  LogMessage& EncodeText(int field, const char* text, size_t length);
  std::ostream& BeginStreamInsertion();
  LogMessage& EndStreamInsertion(bool manipulator);
  static LogStats log_stats_[NUM_SEVERITIES];  // guarded by log_mutex

  void FinalizeText(const char* prefix, size_t prefix_length, bool raw);
  void FatalSequence();
  void WaitForSinks();
};

// A FATAL record whose destructor never returns, whatever
// exit_on_dfatal says.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  LogMessageFatal(const char* file, int line, const CheckOpString& result);
  [[noreturn]] ~LogMessageFatal();
};

// A FATAL record that ends the process with exit status 1 and no stack
// trace.
class LogMessageQuietlyFatal : public LogMessage {
 public:
  LogMessageQuietlyFatal(const char* file, int line);
  LogMessageQuietlyFatal(const char* file, int line,
                         const CheckOpString& result);
  [[noreturn]] ~LogMessageQuietlyFatal();
};

// Turns a record expression into void, so that the conditional macros can
// put it on one side of a conditional operator.
struct LogMessageVoidify {
  void operator&(LogMessage&) {}
};

// A receiver of records besides the log destinations.
class LogSink {
 public:
  // What a sink receives: valid only during the call it is passed to.
  struct Entry {
    int severity = 0;
    const char* full_filename = "";
    const char* base_filename = "";
    int line = 0;
    const struct tm* tm_time;
    int32 usecs = 0;
    const char* message = "";  // the text after the prefix
    size_t message_len = 0;    // without prefix and final newline
    const char* encoded = "";  // the record's value encoding
    int encoded_len = 0;
    int verbose_level = -1;

    Entry();
    // The record's line prefix (with the calling thread's id) and message.
    std::string ToString() const;
  };

  virtual ~LogSink();
  virtual void send(const Entry& entry) = 0;
  // Called after each record sent to the sink, outside the log lock; a sink
  // that writes asynchronously waits here until the record is out.
  virtual void WaitTillSent();
};

// Writes the line prefix of a record:
// "<L><mmdd> <hh:mm:ss>.<usecs> <tid> <file>:<line>] ".
std::string FormatLogPrefix(int severity, const struct tm& tm_time,
                            int32 usecs, unsigned thread_id,
                            const char* base_filename, int line);

}  // namespace base_logging

// Writes the text to the task status file (STATUS in the folder that
// TAVRO_STATUS_DIR names); when that fails, an ERROR record says so.
void PellStatusMessage(const char* msg);

namespace base {

// A per-severity file writer of the log destinations.
class Logger {
 public:
  virtual ~Logger();
  virtual void Write(bool force_flush, time_t timestamp, const char* message,
                     int message_len) = 0;
  virtual void Flush() = 0;
  virtual uint32 LogSize() = 0;
};

// What the first fatal record left behind for crash reports.
struct CrashReason {
  const char* filename = nullptr;
  int line_number = 0;
  const char* message = nullptr;
  void* stack[32];
  int depth = 0;
  char trace_info[512];
};

// Installs the crash reason unless one is installed already.
void SetCrashReason(const CrashReason* reason);
// The installed crash reason, or null.
const CrashReason* GetCrashReason();

// The task status file, a one-line summary of the process's state for
// whoever runs it.
class TaskStatus {
 public:
  // Writes `text` to $TAVRO_STATUS_DIR/STATUS through STATUS.new and a
  // rename; true without that variable. Keeps errno.
  static bool CreateStatusFile(const char* text, bool link_stack);
};

namespace internal {

bool GetExitOnDFatal();
void SetExitOnDFatal(bool value);

// Writes a FATAL record "enum_cast error for value <value>".
void WarnEnumCastError(int value);

// States of the rate-limited logging macros. Their counters are plain
// words: concurrent callers may lose counts, never crash.
struct LogEveryNState {
  bool ShouldLog(int n);
  int32 counter() const { return counter_; }
  int32 counter_ = 0;
};
struct LogFirstNState {
  bool ShouldLog(int n);
  int32 counter() const { return counter_; }
  int32 counter_ = 0;
};
struct LogEveryPow2State {
  bool ShouldLog(int ignored);
  int32 counter() const { return counter_; }
  int32 counter_ = 0;
};
struct LogEveryNSecState {
  bool ShouldLog(double seconds);
  int32 counter() const { return counter_; }
  int32 counter_ = 0;
  int64 next_log_time_micros_ = 0;
};

}  // namespace internal

// Builds "<expr> (<v1> vs. <v2>)" for a failed comparison check.
class CheckOpMessageBuilder {
 public:
  explicit CheckOpMessageBuilder(const char* exprtext);
  ~CheckOpMessageBuilder();
  std::ostream* ForVar1() { return stream_; }
  std::ostream* ForVar2();
  std::string* NewString();

 private:
  std::ostream* stream_;
};

// Writes a check operand: characters are quoted when printable and shown
// as numbers otherwise, so a failed check on bytes stays readable.
template <typename T>
inline void MakeCheckOpValueString(std::ostream* os, const T& v) {
  (*os) << v;
}
void MakeCheckOpValueString(std::ostream* os, const char& v);
void MakeCheckOpValueString(std::ostream* os, const signed char& v);
void MakeCheckOpValueString(std::ostream* os, const unsigned char& v);

// Out of line and cold: a passing check costs only its comparison.
template <typename T1, typename T2>
__attribute__((noinline, cold)) std::string* MakeCheckOpString(
    const T1& v1, const T2& v2, const char* exprtext) {
  CheckOpMessageBuilder builder(exprtext);
  MakeCheckOpValueString(builder.ForVar1(), v1);
  MakeCheckOpValueString(builder.ForVar2(), v2);
  return builder.NewString();
}

// The failure message of a check on two ints, which take no stack slots
// when passed by value.
__attribute__((noinline, cold)) std::string* MakeCheckOpIntString(
    int v1, int v2, const char* exprtext);

#define TAVRO_DEFINE_CHECK_OP_IMPL(name, op)                             \
  template <typename T1, typename T2>                                    \
  inline std::string* name##Impl(const T1& v1, const T2& v2,             \
                                 const char* exprtext) {                 \
    if (PREDICT_TRUE(v1 op v2)) return nullptr;                          \
    return MakeCheckOpString(v1, v2, exprtext);                          \
  }                                                                      \
  inline std::string* name##Impl(int v1, int v2, const char* exprtext) { \
    if (PREDICT_TRUE(v1 op v2)) return nullptr;                          \
    return MakeCheckOpIntString(v1, v2, exprtext);                       \
  }

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#elif defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wsign-compare"
#endif
TAVRO_DEFINE_CHECK_OP_IMPL(Check_EQ, ==)
TAVRO_DEFINE_CHECK_OP_IMPL(Check_NE, !=)
TAVRO_DEFINE_CHECK_OP_IMPL(Check_LE, <=)
TAVRO_DEFINE_CHECK_OP_IMPL(Check_LT, <)
TAVRO_DEFINE_CHECK_OP_IMPL(Check_GE, >=)
TAVRO_DEFINE_CHECK_OP_IMPL(Check_GT, >)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#elif defined(__clang__)
#pragma clang diagnostic pop
#endif
#undef TAVRO_DEFINE_CHECK_OP_IMPL

// String checks: null pointers are equal to each other and to nothing else.
std::string* CheckstrcmptrueImpl(const char* s1, const char* s2,
                                 const char* names);
std::string* CheckstrcmpfalseImpl(const char* s1, const char* s2,
                                  const char* names);
std::string* CheckstrcasecmptrueImpl(const char* s1, const char* s2,
                                     const char* names);
std::string* CheckstrcasecmpfalseImpl(const char* s1, const char* s2,
                                      const char* names);

}  // namespace base

// ---- Macros ----------------------------------------------------------------

#define LOG_INFO base_logging::LogMessage(__FILE__, __LINE__)
#define LOG_WARNING \
  base_logging::LogMessage(__FILE__, __LINE__, base_logging::WARNING)
#define LOG_ERROR \
  base_logging::LogMessage(__FILE__, __LINE__, base_logging::ERROR)
#define LOG_FATAL base_logging::LogMessageFatal(__FILE__, __LINE__)
#define LOG_QFATAL base_logging::LogMessageQuietlyFatal(__FILE__, __LINE__)
#ifdef NDEBUG
#define LOG_DFATAL LOG_ERROR
#else
#define LOG_DFATAL LOG_FATAL
#endif

#define LOG(severity) LOG_##severity.stream()
#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : base_logging::LogMessageVoidify() & LOG(severity)
// A record with ": <errno text> [<errno>]" appended.
#define PLOG(severity) LOG_##severity.SetPerror()
#define PLOG_IF(severity, condition) \
  !(condition) ? (void)0 : base_logging::LogMessageVoidify() & PLOG(severity)

// A record at a severity computed at run time.
#define LOG_AT_SEVERITY(severity) \
  base_logging::LogMessage(__FILE__, __LINE__, (severity)).stream()

// Records to a sink, a string or a vector of strings.
#define LOG_TO_SINK(sink, severity) \
  LOG_##severity.OutputToSink((sink), true)
#define LOG_TO_SINK_BUT_NOT_TO_LOGFILE(sink, severity) \
  LOG_##severity.OutputToSink((sink), false)
#define LOG_TO_STRING(severity, str) LOG_##severity.OutputToStringAndLog(str)
#define LOG_STRING(severity, outvec) \
  LOG_##severity.OutputOnlyToStringVector(outvec)

// Rate-limited records; `COUNTER` inserted into one prints its count.
#define COUNTER base_logging::Legacy_Counter
#define TAVRO_LOG_RATE_LIMITED(state_type, arg, severity)                   \
  for (static base::internal::state_type tavro_log_state;                   \
       tavro_log_state.ShouldLog(arg);)                                     \
  for (bool tavro_log_once = true; tavro_log_once; tavro_log_once = false)  \
  LOG_##severity.SetCounter(tavro_log_state.counter())
#define LOG_EVERY_N(severity, n) \
  TAVRO_LOG_RATE_LIMITED(LogEveryNState, (n), severity)
#define LOG_FIRST_N(severity, n) \
  TAVRO_LOG_RATE_LIMITED(LogFirstNState, (n), severity)
#define LOG_EVERY_POW_2(severity) \
  TAVRO_LOG_RATE_LIMITED(LogEveryPow2State, 0, severity)
#define LOG_EVERY_N_SEC(severity, seconds) \
  TAVRO_LOG_RATE_LIMITED(LogEveryNSecState, (seconds), severity)

// Verbose records: INFO records marked with their verbose level, written
// only when verbose logging is on at that level for the calling file (flags
// v and vmodule; VLOG_IS_ON is in base/vlog_is_on.h).
#define VLOG(verboselevel) \
  LOG_IF(INFO, VLOG_IS_ON(verboselevel)).SetVerbose(verboselevel)
#define VLOG_IF(verboselevel, condition)                        \
  LOG_IF(INFO, VLOG_IS_ON(verboselevel) && (condition))         \
      .SetVerbose(verboselevel)

// ---- Checks ----------------------------------------------------------------

#define CHECK(condition)                                           \
  PREDICT_TRUE(condition)                                          \
  ? (void)0                                                        \
  : base_logging::LogMessageVoidify() &                            \
        base_logging::LogMessageFatal(__FILE__, __LINE__).stream() \
            << "Check failed: " #condition " "
// As CHECK, ending the process with exit status 1 and no stack trace.
#define QCHECK(condition)                                                 \
  PREDICT_TRUE(condition)                                                 \
  ? (void)0                                                               \
  : base_logging::LogMessageVoidify() &                                   \
        base_logging::LogMessageQuietlyFatal(__FILE__, __LINE__).stream() \
            << "Check failed: " #condition " "
// As CHECK, with ": <errno text> [<errno>]" appended.
#define PCHECK(condition)                                                  \
  PREDICT_TRUE(condition)                                                  \
  ? (void)0                                                                \
  : base_logging::LogMessageVoidify() &                                    \
        base_logging::LogMessageFatal(__FILE__, __LINE__).SetPerror()      \
            << "Check failed: " #condition " "

#define TAVRO_CHECK_OP(name, op, val1, val2)                              \
  while (base_logging::CheckOpString tavro_check_result =                 \
             base::Check_##name##Impl((val1), (val2),                     \
                                      #val1 " " #op " " #val2))           \
  base_logging::LogMessageFatal(__FILE__, __LINE__, tavro_check_result)   \
      .stream()

#define CHECK_EQ(val1, val2) TAVRO_CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) TAVRO_CHECK_OP(NE, !=, val1, val2)
#define CHECK_LE(val1, val2) TAVRO_CHECK_OP(LE, <=, val1, val2)
#define CHECK_LT(val1, val2) TAVRO_CHECK_OP(LT, <, val1, val2)
#define CHECK_GE(val1, val2) TAVRO_CHECK_OP(GE, >=, val1, val2)
#define CHECK_GT(val1, val2) TAVRO_CHECK_OP(GT, >, val1, val2)

#define TAVRO_CHECK_STROP(func, op, expected, s1, s2)                       \
  while (base_logging::CheckOpString tavro_check_result =                   \
             base::Check##func##expected##Impl((s1), (s2),                  \
                                               #s1 " " #op " " #s2))        \
  base_logging::LogMessageFatal(__FILE__, __LINE__, tavro_check_result)     \
      .stream()
#define CHECK_STREQ(s1, s2) TAVRO_CHECK_STROP(strcmp, ==, true, s1, s2)
#define CHECK_STRNE(s1, s2) TAVRO_CHECK_STROP(strcmp, !=, false, s1, s2)
#define CHECK_STRCASEEQ(s1, s2) TAVRO_CHECK_STROP(strcasecmp, ==, true, s1, s2)
#define CHECK_STRCASENE(s1, s2) \
  TAVRO_CHECK_STROP(strcasecmp, !=, false, s1, s2)

namespace base_logging {
template <typename T>
T CheckNotNull(const char* file, int line, const char* names, T&& t) {
  if (t == nullptr) {
    LogMessageFatal fatal(file, line, CheckOpString(new std::string(names)));
  }
  return std::forward<T>(t);
}
}  // namespace base_logging
// The pointer itself, or a fatal "Check failed: 'p' Must be non NULL".
#define CHECK_NOTNULL(val)                                 \
  base_logging::CheckNotNull(__FILE__, __LINE__,           \
                             "'" #val "' Must be non NULL", (val))

// Debug-only checks and records: compiled (so they stay valid code) but
// never evaluated in optimized builds.
#ifdef NDEBUG
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(a, b) \
  while (false) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) \
  while (false) CHECK_NE(a, b)
#define DCHECK_LE(a, b) \
  while (false) CHECK_LE(a, b)
#define DCHECK_LT(a, b) \
  while (false) CHECK_LT(a, b)
#define DCHECK_GE(a, b) \
  while (false) CHECK_GE(a, b)
#define DCHECK_GT(a, b) \
  while (false) CHECK_GT(a, b)
#define DCHECK_STREQ(a, b) \
  while (false) CHECK_STREQ(a, b)
#define DLOG(severity) \
  while (false) LOG(severity)
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_STREQ(a, b) CHECK_STREQ(a, b)
#define DLOG(severity) LOG(severity)
#endif

#endif  // BASE_LOGGING_H_
