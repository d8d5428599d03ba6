/*
 * Builds log records and dispatches them as text lines. Each LogMessage owns a LogMessageData
 * whose buffer has two halves. Inserted values are encoded into the first half as tagged,
 * length-prefixed value records (varints with field numbers). Flush decodes them into the second
 * half behind a fixed prefix, then calls the send method chosen at construction or by a modifier.
 * That method delivers the line to files, stderr, mail, sinks, a string or a vector, while
 * log_mutex and the sink lock are held. FATAL records go through FatalSequence, which records the
 * crash reason and the status file, flushes the files, dumps the stack and aborts. The file also
 * defines the logging flags, the rate-limit counters and the CHECK message builders, and it takes
 * over the C library's assertion hooks.
 */
#include "base/logging.h"

#include <assert.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <sstream>

#include "base/examine_stack.h"
#include "base/failure_signal_handler.h"
#include "base/get_current_time.h"
#include "base/init_tavro.h"
#include "base/log_destination.h"
#include "base/log_syslog.h"
#include "base/raw_logging.h"
#include "base/stacktrace.h"
#include "base/sysinfo.h"

DEFINE_int32(minloglevel, 0,
             "Messages logged at a lower level than this don't actually get "
             "logged anywhere");
DEFINE_bool(log_prefix, true,
            "Prepend the log prefix to the start of each log line");
DEFINE_string(log_backtrace_at, "",
              "Emit a backtrace when logging at file:linenum.");

// ---- Flags of the log destinations (log_destination.h) ----------------------

namespace {

// The first of the variables that is set and not empty, else "".
const char* FirstNonEmptyEnv(const char* first, const char* second) {
  // The names are tried in order, so the first one wins when both are set.
  for (const char* name : {first, second}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

DEFINE_bool(logtostderr, BoolFromEnv("TAVRO_LOGTOSTDERR", false),
            "log messages go to stderr instead of logfiles");
DEFINE_bool(alsologtostderr, BoolFromEnv("TAVRO_ALSOLOGTOSTDERR", false),
            "log messages go to stderr in addition to logfiles");
DEFINE_bool(threaded_logging, true,
            "Move logging into separate thread so that application threads "
            "do not get stuck on slow or busy disks. By default this does not "
            "enable threaded logging for severities above INFO level. The "
            "flag -logbuflevel can be used to enable it for those levels as "
            "well. Has no effect unless //thread has been linked into binary");
// The values index LogSeverityNames: 3 is FATAL and 2 is ERROR.
DEFINE_int32(stderrthreshold,
             getenv("CORRAL_TASK_HANDLE") != nullptr ? 3 : 2,
             "log messages at or above this level are copied to stderr in "
             "addition to logfiles.  This flag obsoletes --alsologtostderr.  "
             "(Under corral, the default changes to \"fatal\" from "
             "\"error\".)");
DEFINE_int32(logbuflevel, 0,
             "Buffer log messages logged at this level or lower (-1 means "
             "don't buffer; 0 means buffer INFO only; ...)");
DEFINE_int32(logbufsecs, 30,
             "Buffer log messages for at most this many seconds");
DEFINE_string(alsologtoemail, "",
              "DEPRECATED: see net/util/internal-email.h instead.  Log "
              "messages go to these email addresses in addition to logfiles. "
              "Note: disabled if --logtostderr is present.");
DEFINE_int32(logemaillevel, 999,
             "DEPRECATED: see net/util/internal-email.h instead.  Email log  "
             "messages logged at this level or higher (0 means email all; 3 "
             "means email FATAL only; ...)  to email addresses listed in "
             "--alsologtoemail.");
DEFINE_string(logmailer, "/bin/mail", "Mailer used to send logging email");
// The default is read once, when static objects are initialized: TAVRO_LOG_DIR, else TEST_TMPDIR,
// else "".
DEFINE_string(log_dir, FirstNonEmptyEnv("TAVRO_LOG_DIR", "TEST_TMPDIR"),
              "If specified, logfiles are written into this directory instead "
              "of the default logging directory.");
DEFINE_string(log_link, "",
              "Put additional links to the log files in this directory");
// An int32 flag: a value of TAVRO_MAX_LOG_MB beyond int32 is refused like any
// unparsable environment default, rather than wrapped.
DEFINE_int32(max_log_size, Int32FromEnv("TAVRO_MAX_LOG_MB", 1800),
             "approx. maximum log file size (in MB). A value of 0 will be "
             "silently overridden to 1.");
DEFINE_bool(status_messages_to_status_file, false,
            "When StatusMessage is called, echo status to ./STATUS for corral "
            "to see.");
DEFINE_bool(stop_logging_if_full_disk, false,
            "Stop attempting to log to disk if the disk is full.");

// An internal consistency check of the logging code: a raw FATAL record
// "Check <text> failed: <message>", which needs no lock and no heap.
#define LOGGING_INTERNAL_CHECK(condition, text, message)              \
  do {                                                               \
    if (PREDICT_FALSE(!(condition))) {                               \
      RAW_LOG(FATAL, "Check %s failed: %s", text, message);          \
    }                                                                \
  } while (0)

namespace base_logging {

// Indexed by severity. WriteLogPrefix uses each name's first letter as the line's first character.
const char* const LogSeverityNames[NUM_SEVERITIES] = {"INFO", "WARNING",
                                                      "ERROR", "FATAL"};

namespace {

// The record buffer: the value encoding, then the formatted text.
constexpr size_t kEncodingAreaSize = LogMessage::kMaxLogMessageLen;
// Both halves have the same size. Decoded text longer than the text half is cut by TextWriter.
constexpr size_t kTextAreaSize = LogMessage::kMaxLogMessageLen;
// Room kept free at the end of the encoding for the header of a string
// value written by a stream operator.
constexpr int kMaxSpaceForStringValuePrefix = 8;

// Tag bytes of the encoding (field number << 3 | wire type).
constexpr uint8 kValueRecordTag = 0x3A;   // 7, length-delimited
constexpr uint8 kSignedTag = 0x10;        // 2, varint
constexpr uint8 kUnsignedTag = 0x18;      // 3, varint
constexpr uint8 kDoubleTag = 0x21;        // 4, 64-bit
constexpr uint8 kBoolTag = 0x28;          // 5, varint
constexpr uint8 kFormatTag = 0x7A;        // 15, length-delimited
// This byte is read inside the format sub-record, where field numbers are counted separately. That
// is why it can equal kUnsignedTag.
constexpr uint8 kFormatBaseTag = 0x18;    // 3
constexpr uint8 kFormatPrecisionTag = 0x08;  // 1
constexpr uint8 kFormatFixedTag = 0x10;      // 2
constexpr uint8 kFormatScientificTag = 0x20;  // 4
// The field numbers are compared on decoding to pick the format sub-record and the value records
// out of the items.
constexpr int kFormatFieldNumber = 15;
constexpr int kValueRecordFieldNumber = 7;

// Stays 0 until the first FATAL record of the process; Init exchanges it to 1.
std::atomic<int> seen_fatal{0};
// When false, Init does not signal that the process is dying, and SendToLog does not run
// FatalSequence.
bool exit_on_dfatal = true;
// A zero-filled static, so ReprintFatalMessage finds it empty until a first FATAL record copies
// its line here.
char fatal_message[512];
time_t fatal_time;
// Set at most once, by SetCrashReason's compare-exchange from null.
std::atomic<const base::CrashReason*> crash_reason{nullptr};
// What a thread keeps for its records, in one thread-local block (in a
// shared library each thread-local costs a lookup).
struct ThreadLogState {
  // Set while this thread dispatches a record, so that a record created
  // meanwhile (by a sink, say) takes the raw path instead of deadlocking.
  bool is_logging = false;
  // localtime_r takes a process-wide lock; records in the same second share
  // one conversion.
  time_t cached_seconds = -1;
  struct tm cached_tm = {};
};
thread_local ThreadLogState thread_log_state;

// Counts the 7-bit groups. For example, 0 and 127 give 1, 300 gives 2, and any value of 2^63 or
// more gives 10.
int VarintSize(uint64 v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes onto a bounded area; `ok` turns false at the first write that does
// not fit, and the caller then commits nothing.
struct Encoder {
  char* ptr;
  char* limit;
  // Once false, it stays false, even if later smaller writes would still fit.
  bool ok = true;

  void Byte(uint8 b) {
    if (ptr < limit) {
      *ptr++ = static_cast<char>(b);
    } else {
      ok = false;
    }
  }
  // Low groups come first, each with the continuation bit set except the last. For example, 300 is
  // written as 0xAC 0x02.
  void Varint(uint64 v) {
    while (v >= 0x80) {
      Byte(static_cast<uint8>(v | 0x80));
      v >>= 7;
    }
    Byte(static_cast<uint8>(v));
  }
  // The value is copied in host byte order. Decoder's memcpy reads it back the same way, so the
  // encoding is consistent within one process.
  void Fixed64(uint64 v) {
    if (limit - ptr >= 8) {
      memcpy(ptr, &v, 8);
      ptr += 8;
    } else {
      ok = false;
    }
  }
  void Bytes(const char* s, size_t n) {
    if (static_cast<size_t>(limit - ptr) >= n) {
      memcpy(ptr, s, n);
      ptr += n;
    } else {
      ok = false;
    }
  }
};

// The cap of 127 keeps the precision inside one varint byte. FormatSize's two bytes per field
// depend on that, as do bases 8, 10 and 16 and the flag value 1.
int EncodedPrecision(int precision) { return std::min(precision, 127); }

int NonDefaultFormatFields(const FormatFields& f) {
  // The booleans add 0 or 1, so the count runs from 0 to 4.
  return (f.base != 10) +
         (EncodedPrecision(f.precision) != FormatFields::kDefaultPrecision) +
         f.fixed + f.scientific;
}

// The format sub-record's size with its tag and length; 0 when every field
// has its default.
int FormatSize(const FormatFields& f) {
  int fields = NonDefaultFormatFields(f);
  // The size is one tag byte, one length byte, and a tag and a value byte for each field. For
  // example, hex alone gives 4 bytes: 0x7A 0x02 0x18 0x10.
  return fields == 0 ? 0 : 2 + 2 * fields;
}

void WriteFormat(Encoder* e, const FormatFields& f) {
  int fields = NonDefaultFormatFields(f);
  if (fields == 0) return;
  char* init = e->ptr;
  e->Byte(kFormatTag);
  e->Byte(static_cast<uint8>(2 * fields));
  if (f.base != 10) {
    e->Byte(kFormatBaseTag);
    e->Byte(static_cast<uint8>(f.base));
  }
  if (EncodedPrecision(f.precision) != FormatFields::kDefaultPrecision) {
    e->Byte(kFormatPrecisionTag);
    e->Byte(static_cast<uint8>(EncodedPrecision(f.precision)));
  }
  if (f.fixed) {
    e->Byte(kFormatFixedTag);
    e->Byte(1);
  }
  if (f.scientific) {
    e->Byte(kFormatScientificTag);
    e->Byte(1);
  }
  // The size is checked only when nothing was dropped, because a failed encoder stops advancing
  // partway.
  if (e->ok) {
    LOGGING_INTERNAL_CHECK(e->ptr == init + FormatSize(f),
                           "dst->ptr == init + format_size",
                           "bad format size");
  }
}

// ---- Reading the encoding back ----------------------------------------------

struct Decoder {
  const char* ptr;
  const char* end;

  bool Varint(uint64* v) {
    uint64 result = 0;
    // After ten groups the shift reaches 64. A tenth byte that still has its continuation bit
    // fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (ptr >= end) return false;
      uint8 b = static_cast<uint8>(*ptr++);
      result |= static_cast<uint64>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        *v = result;
        return true;
      }
    }
    return false;  // longer than 64 bits
  }
};

// One item: its field number and wire type, and its value (varint and
// 64-bit) or its bytes (length-delimited).
struct Item {
  int field;
  int wire_type;
  uint64 value;
  const char* data;
  size_t size;
};

// Splits the tag into a field number and a wire type. Varint (0) and fixed 8-byte (1) values go to
// `value`, and length-delimited (2) items go to `data` and `size`. Any other type, truncated data
// or a length past the end returns false, which stops the caller's loop.
bool NextItem(Decoder* d, Item* item) {
  uint64 tag;
  if (!d->Varint(&tag)) return false;
  item->field = static_cast<int>(tag >> 3);
  item->wire_type = static_cast<int>(tag & 7);
  switch (item->wire_type) {
    case 0:
      return d->Varint(&item->value);
    case 1:
      if (d->end - d->ptr < 8) return false;
      memcpy(&item->value, d->ptr, 8);
      d->ptr += 8;
      return true;
    case 2: {
      uint64 size;
      if (!d->Varint(&size)) return false;
      if (size > static_cast<uint64>(d->end - d->ptr)) return false;
      item->data = d->ptr;
      item->size = size;
      d->ptr += size;
      return true;
    }
    default:
      return false;
  }
}

FormatFields DecodeFormat(const char* data, size_t size) {
  FormatFields f;
  Decoder d{data, data + size};
  Item item;
  // Starts from the default fields. Non-varint items and unknown fields are skipped, and a
  // malformed item ends the loop.
  while (d.ptr < d.end && NextItem(&d, &item)) {
    if (item.wire_type != 0) continue;
    switch (item.field) {
      case 1: f.precision = static_cast<int32>(item.value); break;
      case 2: f.fixed = item.value != 0; break;
      case 3: f.base = static_cast<int32>(item.value); break;
      case 4: f.scientific = item.value != 0; break;
      default: break;
    }
  }
  return f;
}

// Formats text into [*out, end), never past end.
struct TextWriter {
  char* out;
  char* end;

  size_t space() const { return static_cast<size_t>(end - out); }
  void Append(const char* s, size_t n) {
    // Text longer than the room left is cut silently, so `out` never passes `end`.
    n = std::min(n, space());
    memcpy(out, s, n);
    out += n;
  }
  template <typename... Args>
  void Printf(const char* format, Args... args) {
    // The writer stops short of its area, so the NUL may land at `end`.
    int n = snprintf(out, space() + 1, format, args...);
    // snprintf returns the length it would have written, not what fitted, so the advance is
    // clamped. A negative result (an error) moves nothing.
    if (n > 0) out += std::min(static_cast<size_t>(n), space());
  }
};

// Numbers are written with std::to_chars, which produces exactly what the
// printf conversions named beside each call produce, without parsing a
// format; a number too long for the room left goes through snprintf, which
// cuts it.
void PrintInteger(TextWriter* w, bool is_signed, uint64 v, int base) {
  // The longest result is octal 2^64-1 with its leading zero, which is 23 characters.
  char text[32];
  char* end;
  if (base == 16 || base == 8) {  // "%#llx", "%#llo"
    char* p = text;
    // Zero gets no prefix, as with the '#' flag. For example, 255 prints 0xff in hex and 0377 in
    // octal, and 0 prints 0 in both.
    if (v != 0) {
      *p++ = '0';
      if (base == 16) *p++ = 'x';
    }
    end = std::to_chars(p, text + sizeof text, v, base).ptr;
  } else if (is_signed) {  // "%lld"
    // Signed values were stored as their bits cast to uint64, so this cast gets them back. For
    // example, -5 prints as -5, not as 18446744073709551611.
    end = std::to_chars(text, text + sizeof text, static_cast<int64>(v)).ptr;
  } else {  // "%llu"
    end = std::to_chars(text, text + sizeof text, v).ptr;
  }
  w->Append(text, static_cast<size_t>(end - text));
}

void PrintDouble(TextWriter* w, double v, const FormatFields& f) {
  std::chars_format format = f.scientific ? std::chars_format::scientific
                             : f.fixed    ? std::chars_format::fixed
                                          : std::chars_format::general;
  // Converts straight into the writer's room. When the number does not fit, to_chars reports an
  // error and the snprintf fallback writes a cut version.
  std::to_chars_result result =
      std::to_chars(w->out, w->end, v, format, f.precision);
  if (result.ec == std::errc()) {
    w->out = result.ptr;
  } else if (f.scientific) {
    w->Printf("%.*e", f.precision, v);
  } else if (f.fixed) {
    w->Printf("%.*f", f.precision, v);
  } else {
    w->Printf("%.*g", f.precision, v);
  }
}

// Prints one value record: its last value item, formatted by its format
// sub-record.
void PrintValueRecord(TextWriter* w, const char* data, size_t size) {
  Decoder d{data, data + size};
  Item item, value;
  bool has_value = false;
  FormatFields format;
  // A record may hold several value items, and the last one wins. A format sub-record can appear
  // anywhere among them.
  while (d.ptr < d.end && NextItem(&d, &item)) {
    if (item.field == kFormatFieldNumber && item.wire_type == 2) {
      format = DecodeFormat(item.data, item.size);
    } else if (item.field >= 1 && item.field <= 6) {
      value = item;
      has_value = true;
    }
  }
  if (!has_value || w->space() == 0) return;
  switch (value.field) {
    case 1:
    case 6:
      // A text field is printed only when it is length-delimited. Otherwise nothing is printed.
      if (value.wire_type == 2) w->Append(value.data, value.size);
      break;
    case 2:
      PrintInteger(w, true, value.value, format.base);
      break;
    case 3:
      PrintInteger(w, false, value.value, format.base);
      break;
    case 4: {
      double v;
      memcpy(&v, &value.value, 8);
      PrintDouble(w, v, format);
      break;
    }
    case 5:
      if (value.value != 0) {
        w->Append("true", 4);
      } else {
        w->Append("false", 5);
      }
      break;
  }
}

// The cache is per thread, so no locking is needed. Two records at 12:00:05.1 and 12:00:05.9 share
// one localtime_r call.
void LocalTime(time_t seconds, struct tm* out) {
  ThreadLogState& state = thread_log_state;
  if (seconds != state.cached_seconds) {
    localtime_r(&seconds, &state.cached_tm);
    state.cached_seconds = seconds;
  }
  *out = state.cached_tm;
}

// tm_mday 1 and tm_mon 0 make a default Entry's prefix show the date as 0101 instead of day 00.
const struct tm kEmptyTm = [] {
  struct tm t = {};
  t.tm_mday = 1;
  return t;
}();

}  // namespace

// ---- The record's data ------------------------------------------------------

namespace {

// The stream buffer lent to the record's stream for one insertion: it
// writes straight into the encoding area and notes when it ran out.
class EncodingStreamBuf : public std::streambuf {
 public:
  void Lend(char* begin, char* end) {
    // The put area is the encoding area less the header reserve, so characters land where they
    // stay once the header is moved in front.
    setp(begin, end);
    overflowed_ = false;
  }
  size_t written() const { return static_cast<size_t>(pptr() - pbase()); }
  bool overflowed() const { return overflowed_; }

 protected:
  // Any character past the lent area sets the flag and returns eof. The stream then sets badbit
  // and drops the rest of that insertion, while written() still counts what fitted.
  int_type overflow(int_type c) override {
    overflowed_ = true;
    return traits_type::eof();
  }

 private:
  bool overflowed_ = false;
};

// The record's stream, built on the first insertion that needs one (most
// records never do).
struct RecordStream {
  // The stream persists across insertions, so flags set by manipulators carry over. A fill of '0'
  // makes setw pad with zeros.
  RecordStream() : stream(nullptr) { stream.fill('0'); }
  EncodingStreamBuf buffer;
  std::ostream stream;
};

}  // namespace

class LogMessage::LogMessageData {
 public:
  LogMessageData() = default;
  ~LogMessageData() {
    // The stream was built with placement new in stream_storage_, so only its destructor is called
    // here.
    if (stream_ != nullptr) stream_->~RecordStream();
  }

  size_t EncodingAvail() const {
    return static_cast<size_t>(st_limit_ - encode_pos_);
  }
  RecordStream* stream() {
    // Built in place on first use, with no allocation of its own.
    if (stream_ == nullptr) stream_ = new (stream_storage_) RecordStream;
    return stream_;
  }

  char* message_text_ = nullptr;
  // A pointer to a member function. Flush calls it with log_mutex held.
  SendMethod send_method_ = &LogMessage::SendToLog;
  void* target_ = nullptr;  // LogSink*, std::string* or vector*
  time_t timestamp_ = 0;
  struct tm tm_time_;
  int32 usecs_ = 0;
  const char* basename_ = "";
  const char* fullname_ = "";
  int32 line_ = 0;
  // errno as it was when Init started. The destructor restores it, and SetPerror's text uses it.
  int32 preserved_errno_ = 0;
  // Where the message starts in message_text_. Sinks, strings and syslog get only the text after
  // the prefix.
  int32 num_prefix_chars_ = 0;
  // Includes the trailing newline but not the NUL.
  int32 num_chars_to_log_ = 0;
  int32 num_chars_to_syslog_ = 0;
  // Stays -1 until SetVerbose, which stores only values of 0 or more.
  int32 verbose_level_ = -1;
  int32 counter_ = 0;
  int8 severity_ = INFO;
  bool has_been_flushed_ = false;
  // True only for the record that won the exchange on seen_fatal. Only that record writes the
  // crash reason and the status file.
  bool first_fatal_ = false;
  bool fail_quietly_ = false;
  bool append_errno_ = false;
  bool sent_to_own_sink_ = false;
  bool sent_to_registered_sinks_ = false;
  // Values are encoded into [buf_, st_limit_), growing at encode_pos_. A value that does not fit
  // pulls st_limit_ down to encode_pos_, so every later value is refused.
  char* encode_pos_ = buf_;
  char* st_limit_ = buf_ + kEncodingAreaSize;
  // The text half begins right after the encoding half and is filled by FinalizeText.
  char* text_start_ = buf_ + kEncodingAreaSize;
  char* text_end_ = buf_ + kEncodingAreaSize + kTextAreaSize;
  // Formatting state taken from the stream's flags after each stream insertion. The native
  // encoders read it for later values.
  FormatFields format_;

 private:
  RecordStream* stream_ = nullptr;
  alignas(RecordStream) char stream_storage_[sizeof(RecordStream)];

 public:
  char buf_[kEncodingAreaSize + kTextAreaSize];
};

// Count and bytes per severity, updated in Flush under log_mutex.
LogMessage::LogStats LogMessage::log_stats_[NUM_SEVERITIES];

// ---- Construction -----------------------------------------------------------

LogMessage::LogMessage(const char* file, int line) {
  Init(file, line, INFO, &LogMessage::SendToLog);
}

LogMessage::LogMessage(const char* file, int line, int severity) {
  Init(file, line, severity, &LogMessage::SendToLog);
}

// The message begins "Check failed: <expression text> ", and the user's values follow.
LogMessage::LogMessage(const char* file, int line,
                       const CheckOpString& result) {
  Init(file, line, FATAL, &LogMessage::SendToLog);
  *this << "Check failed: " << *result.str_ << " ";
}

void LogMessage::Init(const char* file, int line, int severity,
                      SendMethod send_method) {
  // errno is saved first, because allocation, the clock and localtime_r may change it. It is
  // restored at the end, so a value like strerror(errno) streamed into the record still sees the
  // caller's errno.
  int saved_errno = errno;
  data_ = new (std::nothrow) LogMessageData;
  // Logging the failure would need the allocation that just failed. A fixed text is therefore
  // written with a raw write, and the process aborts.
  if (data_ == nullptr) {
    static const char kMessage[] = "logging: memory allocation failed\n";
    base_raw_logging::SafeWriteToStderr(kMessage, sizeof kMessage - 1);
    abort();
  }
  LogMessageData* d = data_;
  severity = NormalizeSeverity(severity);
  if (severity == FATAL && exit_on_dfatal) {
    base::SignalThatProcessIsDying();
    // One exchange, so that of two threads' first FATAL records exactly
    // one is the first.
    d->first_fatal_ = seen_fatal.exchange(1, std::memory_order_acq_rel) == 0;
  }
  d->preserved_errno_ = saved_errno;
  d->severity_ = static_cast<int8>(severity);
  d->line_ = line;
  d->send_method_ = send_method;
  // For example, 1700000000123456789 ns gives timestamp 1700000000 and usecs 123456.
  int64 now_nanos = base::GetCurrentTimeNanos();
  d->timestamp_ = static_cast<time_t>(now_nanos / 1000000000);
  d->usecs_ = static_cast<int32>(now_nanos % 1000000000 / 1000);
  LocalTime(d->timestamp_, &d->tm_time_);
  RawLog__SetLastTime(d->tm_time_, d->usecs_);
  d->fullname_ = file;
  d->basename_ = BaseName(file);

  // Compares "<basename>:<line>" with the flag, for example foo.cc:42. Names longer than the
  // 128-byte buffer are cut and never match. The trace is inserted before any user value, so it
  // starts the message.
  if (FlagsParsed() && !FLAGS_log_backtrace_at.empty()) {
    char fileline[128];
    snprintf(fileline, sizeof fileline, "%s:%d", d->basename_, line);
    if (FLAGS_log_backtrace_at == fileline) {
      std::string trace;
      DumpStackTrace(1, DebugWriteToString, &trace);
      *this << " (stacktrace:\n" << trace << ") ";
    }
  }
  errno = saved_errno;
}

LogMessage::~LogMessage() {
  // The record is dispatched here, at the end of the full statement. The errno restore then keeps
  // LOG from changing the caller's errno.
  Flush();
  int preserved_errno = data_->preserved_errno_;
  delete data_;
  errno = preserved_errno;
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, FATAL) {}

LogMessageFatal::LogMessageFatal(const char* file, int line,
                                 const CheckOpString& result)
    : LogMessage(file, line, result) {}

LogMessageFatal::~LogMessageFatal() {
  // When Flush returns without ending the process, the process is aborted here without a second
  // trace. That happens on the raw path or when exit_on_dfatal is false.
  Flush();
  FailWithoutStackTrace();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line)
    : LogMessage(file, line, FATAL) {
  SetFailQuietly();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line,
                                               const CheckOpString& result)
    : LogMessage(file, line, result) {
  SetFailQuietly();
}

LogMessageQuietlyFatal::~LogMessageQuietlyFatal() {
  Flush();
  // Exits with status 1, with no abort and no stack trace.
  FailQuietly();
}

// ---- Insertion --------------------------------------------------------------

namespace {

// Commits what the encoder wrote, or marks the record full when something
// did not fit, so that every later value is dropped too.
void Commit(const Encoder& e, char** encode_pos, char** st_limit) {
  if (e.ok) {
    LOGGING_INTERNAL_CHECK(e.ptr <= *st_limit, "encoded_limit <= st_limit_",
                           "encoder overflow");
    *encode_pos = e.ptr;
  } else {
    *st_limit = *encode_pos;
  }
}

void EncodeVarintValue(char** encode_pos, char** st_limit, uint8 tag,
                       uint64 value, const FormatFields& format) {
  // Writes tag 0x3A, the record length, the value tag, the varint and the format. For example,
  // decimal 300 becomes 3A 03 10 AC 02, where the length is 1 + 2 + 0 = 3.
  Encoder e{*encode_pos, *st_limit};
  e.Byte(kValueRecordTag);
  e.Varint(1 + VarintSize(value) + FormatSize(format));
  e.Byte(tag);
  e.Varint(value);
  WriteFormat(&e, format);
  Commit(e, encode_pos, st_limit);
}

}  // namespace

LogMessage& LogMessage::EncodeSigned(long long value) {
  // Only the base applies to integers. The precision and float style of format_ are left out, so
  // they do not enlarge the record.
  FormatFields format;
  format.base = data_->format_.base;
  EncodeVarintValue(&data_->encode_pos_, &data_->st_limit_, kSignedTag,
                    static_cast<uint64>(value), format);
  return *this;
}

LogMessage& LogMessage::EncodeUnsigned(unsigned long long value) {
  FormatFields format;
  format.base = data_->format_.base;
  EncodeVarintValue(&data_->encode_pos_, &data_->st_limit_, kUnsignedTag,
                    value, format);
  return *this;
}

LogMessage& LogMessage::EncodePointer(const void* value) {
  FormatFields format;
  // Pointers always print in hex with 0x, so a null pointer prints as 0.
  format.base = 16;
  EncodeVarintValue(&data_->encode_pos_, &data_->st_limit_, kUnsignedTag,
                    reinterpret_cast<uintptr_t>(value), format);
  return *this;
}

LogMessage& LogMessage::operator<<(bool value) {
  EncodeVarintValue(&data_->encode_pos_, &data_->st_limit_, kBoolTag,
                    value ? 1 : 0, FormatFields());
  return *this;
}

LogMessage& LogMessage::EncodeDouble(double value) {
  FormatFields format = data_->format_;
  // Base 10 leaves only precision, fixed and scientific in the sub-record. The record length is 9:
  // a tag byte and 8 bytes of bits.
  format.base = 10;
  uint64 bits;
  memcpy(&bits, &value, 8);
  Encoder e{data_->encode_pos_, data_->st_limit_};
  e.Byte(kValueRecordTag);
  e.Varint(9 + FormatSize(format));
  e.Byte(kDoubleTag);
  e.Fixed64(bits);
  WriteFormat(&e, format);
  Commit(e, &data_->encode_pos_, &data_->st_limit_);
  return *this;
}

LogMessage& LogMessage::EncodeText(int field, const char* text,
                                   size_t length) {
  LogMessageData* d = data_;
  // Reserving kMaxSpaceForStringValuePrefix bytes guarantees the header fits. The text is cut to
  // the rest. For example, with 20 bytes free, a 30-byte text keeps 12 bytes.
  ptrdiff_t space = d->st_limit_ - d->encode_pos_;
  if (space < kMaxSpaceForStringValuePrefix) {
    // Not even room for a header: drop the value and everything after it.
    d->st_limit_ = d->encode_pos_;
    return *this;
  }
  length = std::min(length,
                    static_cast<size_t>(space - kMaxSpaceForStringValuePrefix));
  Encoder e{d->encode_pos_, d->st_limit_};
  e.Byte(kValueRecordTag);
  e.Varint(1 + VarintSize(length) + length);
  e.Byte(static_cast<uint8>(field << 3 | 2));
  e.Varint(length);
  e.Bytes(text, length);
  Commit(e, &d->encode_pos_, &d->st_limit_);
  return *this;
}

LogMessage& LogMessage::operator<<(const std::string& value) {
  // As the stream path would write it, without building a stream: cut to
  // the room left, and a cut value ends the record's values.
  LogMessageData* d = data_;
  // The room is measured before EncodeText moves encode_pos_.
  ptrdiff_t room =
      d->st_limit_ - d->encode_pos_ - kMaxSpaceForStringValuePrefix;
  EncodeText(kTextField, value.data(), value.size());
  // For example, with room 12 and a 30-byte value, 12 bytes are stored and then the record is
  // closed to later values.
  if (room < 0 || value.size() > static_cast<size_t>(room)) {
    d->st_limit_ = d->encode_pos_;
  }
  return *this;
}

LogMessage& LogMessage::operator<<(char value) {
  return EncodeText(kTextField, &value, 1);
}

LogMessage& LogMessage::operator<<(signed char value) {
  char c = static_cast<char>(value);
  return EncodeText(kTextField, &c, 1);
}

LogMessage& LogMessage::operator<<(unsigned char value) {
  char c = static_cast<char>(value);
  return EncodeText(kTextField, &c, 1);
}

LogMessage& LogMessage::operator<<(PRIVATE_Counter) {
  // Inserts the value given to SetCounter as an int.
  return *this << data_->counter_;
}

LogMessage& LogMessage::operator<<(
    std::ostream& (*manipulator)(std::ostream&)) {
  // The manipulator changes only the stream's flags. EndStreamInsertion(true) records no empty
  // value but copies the new flags into format_. For example, std::hex makes later integers print
  // in hex.
  manipulator(BeginStreamInsertion());
  return EndStreamInsertion(true);
}

LogMessage& LogMessage::operator<<(
    std::ios_base& (*manipulator)(std::ios_base&)) {
  manipulator(BeginStreamInsertion());
  return EndStreamInsertion(true);
}

std::ostream& LogMessage::BeginStreamInsertion() {
  LogMessageData* d = data_;
  RecordStream* s = d->stream();
  char* begin = d->encode_pos_;
  ptrdiff_t space = d->st_limit_ - begin - kMaxSpaceForStringValuePrefix;
  // When the record is full, the area is empty, so every character overflows.
  s->buffer.Lend(begin, begin + std::max<ptrdiff_t>(space, 0));
  s->stream.rdbuf(&s->buffer);  // also clears the error state
  return s->stream;
}

LogMessage& LogMessage::EndStreamInsertion(bool manipulator) {
  LogMessageData* d = data_;
  RecordStream* s = d->stream();
  size_t n = s->buffer.written();
  bool full = s->buffer.overflowed();
  // A manipulator that wrote nothing leaves no record. Any other insertion records a text value
  // even when it is empty.
  if (n != 0 || !manipulator) {
    char header[16];
    Encoder e{header, header + sizeof header};
    e.Byte(kValueRecordTag);
    // The header is built in a scratch buffer, because its length depends on n. The text was
    // written at encode_pos_, where the header has to go.
    e.Varint(1 + VarintSize(n) + n);
    e.Byte(kTextField << 3 | 2);
    e.Varint(n);
    size_t header_length = static_cast<size_t>(e.ptr - header);
    LOGGING_INTERNAL_CHECK(
        header_length <= kMaxSpaceForStringValuePrefix,
        "header_length <= kMaxSpaceForStringValuePrefix",
        "unexpectedly big header for a logged string");
    // The areas overlap, so memmove shifts the text right by the header length before the header
    // is copied in front of it.
    if (header_length + n < d->EncodingAvail()) {
      memmove(d->encode_pos_ + header_length, d->encode_pos_, n);
      memcpy(d->encode_pos_, header, header_length);
      d->encode_pos_ += header_length + n;
    } else {
      // The text is left unused, because encode_pos_ does not move. The record is closed to later
      // values.
      full = true;
    }
  }
  // An overflowing insertion also ends the record, as in the string path.
  if (full) d->st_limit_ = d->encode_pos_;
  // The buffer is detached so that the stream holds no pointer into the record between insertions.
  s->stream.rdbuf(nullptr);

  std::ios_base::fmtflags flags = s->stream.flags();
  std::ios_base::fmtflags basefield = flags & std::ios_base::basefield;
  if (basefield == std::ios_base::oct) {
    d->format_.base = 8;
  } else if (basefield == std::ios_base::hex) {
    d->format_.base = 16;
  } else if (basefield == std::ios_base::dec) {
    d->format_.base = 10;
  }
  std::ios_base::fmtflags floatfield = flags & std::ios_base::floatfield;
  d->format_.scientific = floatfield == std::ios_base::scientific;
  d->format_.fixed = floatfield == std::ios_base::fixed;
  std::streamsize precision = s->stream.precision();
  // A negative precision falls back to the default. The cap of 127 matches EncodedPrecision.
  d->format_.precision = precision < 0 ? FormatFields::kDefaultPrecision
                                       : static_cast<int32>(std::min<
                                             std::streamsize>(precision, 127));
  return *this;
}

// ---- Modifiers --------------------------------------------------------------

LogMessage& LogMessage::SetVerbose(int level) {
  data_->verbose_level_ = std::max(0, level);
  return *this;
}

LogMessage& LogMessage::SetCounter(int counter) {
  data_->counter_ = counter;
  return *this;
}

LogMessage& LogMessage::SetPerror() {
  data_->append_errno_ = true;
  return *this;
}

LogMessage& LogMessage::SetFailQuietly() {
  data_->fail_quietly_ = true;
  return *this;
}

LogMessage& LogMessage::SetWhat(SendMethod send_method) {
  data_->send_method_ = send_method;
  return *this;
}

LogMessage& LogMessage::OutputToSink(LogSink* sink, bool also_send_to_log) {
  data_->target_ = sink;
  data_->send_method_ = also_send_to_log ? &LogMessage::SendToSinkAndLog
                                         : &LogMessage::SendToSink;
  return *this;
}

LogMessage& LogMessage::OutputToStringAndLog(std::string* str) {
  data_->target_ = str;
  data_->send_method_ = &LogMessage::WriteToStringAndLog;
  return *this;
}

LogMessage& LogMessage::OutputOnlyToStringVector(
    std::vector<std::string>* outvec) {
  data_->target_ = outvec;
  // With a vector, the line is stored there only. With a null vector, it goes to the log as usual.
  data_->send_method_ = &LogMessage::SaveOrSendToLog;
  return *this;
}

const char* LogMessage::message_text() const {
  // Before Flush this is "". After Flush it is the line without its prefix, still ending in the
  // newline.
  return data_->message_text_ == nullptr
             ? ""
             : data_->message_text_ + data_->num_prefix_chars_;
}

// ---- Flush ------------------------------------------------------------------

namespace {

// Writes the prefix into buf (NUL-terminated, cut to fit); returns its
// length. Equivalent to
//   snprintf("%c%02d%02d %02d:%02d:%02d.%06d %7u %s:%d] ", ...)
// written digit by digit, which takes a fraction of the time.
size_t WriteLogPrefix(char* buf, size_t size, int severity,
                      const struct tm& tm_time, int32 usecs,
                      unsigned thread_id, const char* base_filename,
                      int line) {
  // The fixed-width part is built without bounds checks in a 48-byte scratch buffer. Only the file
  // name and line go through the bounded writer. For example, ERROR on March 5 at 14:07:09.000042,
  // thread 123, foo.cc:88 gives "E0305 14:07:09.000042     123 foo.cc:88] ".
  char fixed[48];  // "L0123 12:34:56.123456 " and the thread id
  char* p = fixed;
  auto two_digits = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  *p++ = LogSeverityNames[severity][0];
  two_digits(tm_time.tm_mon + 1);
  two_digits(tm_time.tm_mday);
  *p++ = ' ';
  two_digits(tm_time.tm_hour);
  *p++ = ':';
  two_digits(tm_time.tm_min);
  *p++ = ':';
  two_digits(tm_time.tm_sec);
  *p++ = '.';
  // Six digits with leading zeros: 42 µs gives 000042.
  for (int divisor = 100000; divisor > 0; divisor /= 10) {
    *p++ = static_cast<char>('0' + usecs / divisor % 10);
  }
  *p++ = ' ';
  char tid[16];
  char* tid_end = std::to_chars(tid, tid + sizeof tid, thread_id).ptr;
  // Pads the thread id to width 7, like %7u. Longer ids are kept whole.
  for (ptrdiff_t pad = 7 - (tid_end - tid); pad > 0; --pad) *p++ = ' ';
  p = std::copy(tid, tid_end, p);
  *p++ = ' ';

  // One byte is kept back for the NUL written after the text.
  TextWriter w{buf, buf + size - 1};
  w.Append(fixed, static_cast<size_t>(p - fixed));
  w.Append(base_filename, strlen(base_filename));
  char number[16];
  number[0] = ':';
  char* end = std::to_chars(number + 1, number + sizeof number, line).ptr;
  *end++ = ']';
  *end++ = ' ';
  w.Append(number, static_cast<size_t>(end - number));
  *w.out = '\0';
  return static_cast<size_t>(w.out - buf);
}

// Room for the prefix with a file name of any sensible length.
constexpr size_t kMaxPrefixLength = 64 + PATH_MAX;

}  // namespace

std::string FormatLogPrefix(int severity, const struct tm& tm_time,
                            int32 usecs, unsigned thread_id,
                            const char* base_filename, int line) {
  char prefix[kMaxPrefixLength];
  size_t n = WriteLogPrefix(prefix, sizeof prefix, severity, tm_time, usecs,
                            thread_id, base_filename, line);
  return std::string(prefix, n);
}

void LogMessage::Flush() {
  LogMessageData* d = data_;
  // FATAL records are never suppressed: they end the process.
  if (d->has_been_flushed_ ||
      (d->severity_ < FLAGS_minloglevel && d->severity_ != FATAL)) {
    return;
  }
  if (d->append_errno_) {
    *this << ": " << StrError(d->preserved_errno_) << " ["
          << d->preserved_errno_ << "]";
  }
  char prefix[kMaxPrefixLength];
  size_t prefix_length = 0;
  // A line of -1 leaves out the prefix.
  if (FLAGS_log_prefix && d->line_ != -1) {
    prefix_length = WriteLogPrefix(
        prefix, sizeof prefix, d->severity_, d->tm_time_, d->usecs_,
        static_cast<unsigned>(GetCachedTID()), d->basename_, d->line_);
  }
  bool* is_logging = &thread_log_state.is_logging;
  LOGGING_INTERNAL_CHECK(is_logging != nullptr, "thread_is_logging != __null",
                         "Must have anti-recursion");
  bool already_logging = *is_logging;
  // The text is built before the re-entry test, so the raw path has a line to write.
  FinalizeText(prefix, prefix_length, already_logging);
  // A record created while this thread is dispatching another, for example by a sink, is written
  // straight to stderr with "RAW: " after its prefix. No lock is taken, which avoids waiting on
  // locks this thread holds.
  if (already_logging) {
    base_raw_logging::SafeWriteToStderr(d->message_text_,
                                        d->num_chars_to_log_);
    return;
  }

  *is_logging = true;
  // The sink lock is taken before log_mutex. FatalSequence releases both in the reverse order,
  // because it never returns here.
  LogDestination::sink_mutex_.ReaderLock();
  log_mutex.Lock();
  (this->*(d->send_method_))();
  log_stats_[d->severity_].count += 1;
  log_stats_[d->severity_].bytes += d->num_chars_to_log_;
  log_mutex.Unlock();
  // log_mutex is released before waiting, so other threads can log while sinks finish.
  WaitForSinks();
  LogDestination::sink_mutex_.ReaderUnlock();
  d->has_been_flushed_ = true;
  *is_logging = false;
}

void LogMessage::FinalizeText(const char* prefix, size_t prefix_length,
                              bool raw) {
  LogMessageData* d = data_;
  // Two bytes are kept back for a newline and the NUL.
  TextWriter w{d->text_start_, d->text_end_ - 2};
  w.Append(prefix, prefix_length);
  if (raw) w.Append("RAW: ", 5);
  Decoder decoder{d->buf_, d->encode_pos_};
  Item item;
  // Value records are decoded in order. For example, LOG(INFO) << "n=" << 5 becomes "n=5" after
  // the prefix.
  while (decoder.ptr < decoder.end && NextItem(&decoder, &item)) {
    if (item.field == kValueRecordFieldNumber && item.wire_type == 2) {
      PrintValueRecord(&w, item.data, item.size);
    }
  }
  // A newline is added unless the text already ends in one. Empty text becomes "\n".
  if (w.out == d->text_start_ || w.out[-1] != '\n') *w.out++ = '\n';
  *w.out = '\0';
  d->message_text_ = d->text_start_;
  d->num_chars_to_log_ = static_cast<int32>(w.out - d->text_start_);
  d->num_chars_to_syslog_ = d->num_chars_to_log_ - 1;
  d->num_prefix_chars_ = static_cast<int32>(prefix_length);
}

namespace {

void CheckTextEndsWithNewline(const char* text, int32 length) {
  LOGGING_INTERNAL_CHECK(
      length > 0 && text[length - 1] == '\n',
      "data_->num_chars_to_log_ > 0 && "
      "data_->message_text_[data_->num_chars_to_log_-1] == '\\n'",
      "");
}

}  // namespace

static LogSink::Entry MakeEntry(const LogMessage::LogMessageData* d);

void LogMessage::SendToLog() {
  LogMessageData* d = data_;
  // Each destination needs a line ending in a newline, with log_mutex held.
  CheckTextEndsWithNewline(d->message_text_, d->num_chars_to_log_);
  log_mutex.AssertHeld();
  LogDestination::MaybeLogToAllLogfiles(d->severity_, d->timestamp_,
                                        d->message_text_,
                                        d->num_chars_to_log_);
  LogDestination::MaybeLogToStderr(d->severity_, d->message_text_,
                                   d->num_chars_to_log_);
  LogDestination::MaybeLogToEmail(d->severity_, d->message_text_,
                                  d->num_chars_to_log_);
  d->sent_to_registered_sinks_ = true;
  LogDestination::LogToRegisteredSinks(MakeEntry(d));
  // FATAL records end the process here, still holding the locks. FatalSequence releases them.
  if (d->severity_ == FATAL && exit_on_dfatal) FatalSequence();
}

void LogMessage::SendToSyslogAndLog() {
  LogMessageData* d = data_;
  // Syslog gets the message without its prefix and newline.
  WriteToSyslog(d->severity_, d->message_text_ + d->num_prefix_chars_,
                d->num_chars_to_syslog_ - d->num_prefix_chars_);
  SendToLog();
}

void LogMessage::SendToSink() {
  LogMessageData* d = data_;
  // A null sink is skipped. The line then reaches only whatever else the send method calls.
  if (d->target_ == nullptr) return;
  CheckTextEndsWithNewline(d->message_text_, d->num_chars_to_log_);
  d->sent_to_own_sink_ = true;
  static_cast<LogSink*>(d->target_)->send(MakeEntry(d));
}

void LogMessage::SendToSinkAndLog() {
  SendToSink();
  SendToLog();
}

void LogMessage::WriteToStringAndLog() {
  LogMessageData* d = data_;
  if (d->target_ != nullptr) {
    CheckTextEndsWithNewline(d->message_text_, d->num_chars_to_log_);
    // The string gets the message without its prefix or trailing newline.
    static_cast<std::string*>(d->target_)
        ->assign(d->message_text_ + d->num_prefix_chars_,
                 d->num_chars_to_log_ - d->num_prefix_chars_ - 1);
  }
  SendToLog();
}

void LogMessage::SaveOrSendToLog() {
  LogMessageData* d = data_;
  if (d->target_ == nullptr) {
    SendToLog();
    return;
  }
  CheckTextEndsWithNewline(d->message_text_, d->num_chars_to_log_);
  static_cast<std::vector<std::string>*>(d->target_)
      ->emplace_back(d->message_text_ + d->num_prefix_chars_,
                     d->num_chars_to_log_ - d->num_prefix_chars_ - 1);
}

void LogMessage::WaitForSinks() {
  LogMessageData* d = data_;
  // Waits only on sinks this record actually reached.
  if (d->sent_to_registered_sinks_) LogDestination::WaitForRegisteredSinks();
  if (d->sent_to_own_sink_ && d->target_ != nullptr) {
    static_cast<LogSink*>(d->target_)->WaitTillSent();
  }
}

static LogSink::Entry MakeEntry(const LogMessage::LogMessageData* d) {
  // The entry's pointers point into the record's buffers, so they last only as long as the record.
  LogSink::Entry e;
  e.severity = d->severity_;
  e.full_filename = d->fullname_;
  e.base_filename = d->basename_;
  e.line = d->line_;
  e.tm_time = &d->tm_time_;
  e.usecs = d->usecs_;
  e.message = d->message_text_ + d->num_prefix_chars_;
  e.message_len =
      static_cast<size_t>(d->num_chars_to_log_ - d->num_prefix_chars_ - 1);
  e.encoded = d->buf_;
  e.encoded_len = static_cast<int>(d->encode_pos_ - d->buf_);
  e.verbose_level = d->verbose_level_;
  return e;
}

// ---- The end of the process -------------------------------------------------

void LogMessage::FatalSequence() {
  LogMessageData* d = data_;
  // Only the first FATAL record of the process writes the crash reason, fatal_message and the
  // status file, so later ones cannot overwrite them.
  if (d->first_fatal_) {
    RecordCrashReason();
    // The copy is cut to 511 bytes, leaving room for the NUL.
    size_t copy = std::min<size_t>(d->num_chars_to_log_,
                                   sizeof fatal_message - 1);
    memcpy(fatal_message, d->message_text_, copy);
    fatal_message[copy] = '\0';
    fatal_time = d->timestamp_;
    base::TaskStatus::CreateStatusFile(fatal_message, true);
  }
  // The file steps run only where lines go to files: before flags are
  // parsed (in a JVM, say) a destination may exist without any file.
  const bool files_in_use = !LogDestination::OnlyLogToStderr();
  // Each severity's file is flushed before anything that might not finish.
  if (files_in_use) {
    for (int s = 0; s < NUM_SEVERITIES; ++s) {
      if (base::Logger* logger = LogDestination::logger(s)) logger->Flush();
    }
  }
  WaitForSinks();
  // Quiet failures exit after the files are flushed, with no trace and no abort.
  if (d->fail_quietly_) _exit(1);

  static const char kHeader[] = "*** Check failure stack trace: ***\n";
  base_raw_logging::SafeWriteToStderr(kHeader, sizeof kHeader - 1);
  DumpStackTrace(0, DebugWriteToStderr, nullptr);
  if (files_in_use) {
    std::string trace = kHeader;
    DumpStackTrace(0, DebugWriteToString, &trace);
    for (int s = 0; s < NUM_SEVERITIES; ++s) {
      if (base::Logger* logger = LogDestination::logger(s)) {
        // The trace is also written to each severity's file, with force_flush set.
        logger->Write(true, d->timestamp_, trace.data(),
                      static_cast<int>(trace.size()));
      }
    }
  }
  // Releases what Flush took, in reverse order, because Flush never resumes after this call.
  thread_log_state.is_logging = false;
  log_mutex.Unlock();
  LogDestination::sink_mutex_.ReaderUnlock();
  FailWithoutStackTrace();
}

void LogMessage::RecordCrashReason() {
  LogMessageData* d = data_;
  auto* reason = new base::CrashReason;
  reason->filename = d->fullname_;
  reason->line_number = d->line_;
  reason->message = d->message_text_ + d->num_prefix_chars_;
  reason->depth = GetStackTrace(reason->stack, 32, 4);
  reason->trace_info[0] = '\0';  // no tracer in this process
  base::SetCrashReason(reason);
}

void LogMessage::Fail() {
  DumpStackTrace(1, DebugWriteToStderr, nullptr);
  FailWithoutStackTrace();
}

void LogMessage::FailWithoutStackTrace() {
  suppress_sigabort_trace = true;
  abort();
}

void LogMessage::FailQuietly() { _exit(1); }

LogMessage::LogStats LogMessage::log_stats(int severity) {
  // Returns a copy taken under log_mutex, so count and bytes match each other.
  severity = NormalizeSeverity(severity);
  MutexLock lock(&log_mutex);
  return log_stats_[severity];
}

void LogMessage::ReprintFatalMessage() {
  // Writes nothing unless a first FATAL record was copied. The stored line already holds its
  // prefix and newline, and it goes to the files at ERROR.
  if (fatal_message[0] == '\0') return;
  size_t n = strlen(fatal_message);
  base_raw_logging::SafeWriteToStderr(fatal_message, n);
  LogDestination::MaybeLogToAllLogfiles(ERROR, fatal_time, fatal_message, n);
}

// ---- Helpers ----------------------------------------------------------------

const char* BaseName(const char* path) {
  // "a/b/c.cc" gives "c.cc". A path with no slash is returned whole.
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

std::string StrError(int errnum) {
  char buf[100];
  // The result is used as a char pointer, which may point into buf or to static text. An empty or
  // null result falls back to, for example, "Error number 1234".
  const char* text = strerror_r(errnum, buf, sizeof buf);
  if (text == nullptr || *text == '\0') {
    snprintf(buf, sizeof buf, "Error number %d", errnum);
    text = buf;
  }
  return text;
}

LogSink::Entry::Entry() : tm_time(&kEmptyTm) {}

std::string LogSink::Entry::ToString() const {
  // The prefix uses the calling thread's id, not the id of the thread that logged. The message has
  // no trailing newline.
  std::string text =
      FormatLogPrefix(NormalizeSeverity(severity), *tm_time, usecs,
                      static_cast<unsigned>(GetTID()), base_filename, line);
  text.append(message, message_len);
  return text;
}

LogSink::~LogSink() = default;

void LogSink::WaitTillSent() {}

}  // namespace base_logging

// ---- Status file ------------------------------------------------------------

namespace base {

Logger::~Logger() = default;

void SetCrashReason(const CrashReason* reason) {
  const CrashReason* expected = nullptr;
  // Only the first non-null reason is stored. Later calls change nothing.
  base_logging::crash_reason.compare_exchange_strong(expected, reason);
}

const CrashReason* GetCrashReason() {
  return base_logging::crash_reason.load(std::memory_order_acquire);
}

namespace {

bool WriteAll(int fd, const char* text, size_t length) {
  // Continues after partial writes and retries on EINTR. A write returning 0 counts as failure.
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool TaskStatus::CreateStatusFile(const char* text, bool link_stack) {
  int saved_errno = errno;
  const char* dir = getenv("TAVRO_STATUS_DIR");
  // Without TAVRO_STATUS_DIR there is nothing to do, and that counts as success.
  if (dir == nullptr) {
    errno = saved_errno;
    return true;
  }
  char path[PATH_MAX];
  char temporary[PATH_MAX];
  bool ok = false;
  int n = snprintf(path, sizeof path, "%s/STATUS", dir);
  int m = snprintf(temporary, sizeof temporary, "%s.new", path);
  // A path that would be cut is refused, which returns false.
  if (n > 0 && n < static_cast<int>(sizeof path) && m > 0 &&
      m < static_cast<int>(sizeof temporary)) {
    // Never follow a link planted at the temporary path, and keep the file
    // out of programs this process starts.
    int fd = open(temporary,
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // The stack link needs a stack-trace renderer, which nothing has
      // installed in this process.
      bool written = WriteAll(fd, text, strlen(text));
      // The rename replaces STATUS in one step, so a reader sees either the old file or the whole
      // new one.
      ok = close(fd) == 0 && written && rename(temporary, path) == 0;
    }
  }
  errno = saved_errno;
  return ok;
}

// ---- Exit switch, enum casts, rate limiting ---------------------------------

namespace internal {

bool GetExitOnDFatal() { return base_logging::exit_on_dfatal; }
void SetExitOnDFatal(bool value) { base_logging::exit_on_dfatal = value; }

void WarnEnumCastError(int value) {
  base_logging::LogMessage(__FILE__, __LINE__, base_logging::FATAL)
      << "enum_cast error for value " << value;
}

namespace {
// The counters are lossy by design: a load and a store, never a locked
// increment. Wrapping goes through unsigned arithmetic.
int32 Increment(int32* counter) {
  int32 old = __atomic_load_n(counter, __ATOMIC_RELAXED);
  __atomic_store_n(counter, static_cast<int32>(static_cast<uint32>(old) + 1),
                   __ATOMIC_RELAXED);
  // Returns the value before the increment. Two racing threads may both see the same value.
  return old;
}
}  // namespace

bool LogEveryNState::ShouldLog(int n) {
  if (n == 0) return false;
  // Returns true on the calls that see 0, n, 2n and so on. With n = 3, the 1st, 4th and 7th calls
  // log. With n = 0, nothing ever logs.
  return Increment(&counter_) % n == 0;
}

bool LogFirstNState::ShouldLog(int n) {
  // The counter stops advancing once it reaches n. For example, with n = 2 the first two calls
  // log.
  if (__atomic_load_n(&counter_, __ATOMIC_RELAXED) >= n) return false;
  Increment(&counter_);
  return true;
}

bool LogEveryPow2State::ShouldLog(int ignored) {
  int32 old = Increment(&counter_);
  // True when old + 1 is a power of two, so the 1st, 2nd, 4th, 8th and later calls at doubling
  // intervals log.
  return (old & (old + 1)) == 0;
}

bool LogEveryNSecState::ShouldLog(double seconds) {
  Increment(&counter_);
  int64 now = GetCurrentTimeNanos() / 1000;
  int64 next = __atomic_load_n(&next_log_time_micros_, __ATOMIC_RELAXED);
  // The first call logs, because the stored time starts below now. Each logged call moves the next
  // allowed time `seconds` ahead. For example, 2.5 gives at most one record every 2.5 s.
  if (now <= next) return false;
  __atomic_store_n(&next_log_time_micros_,
                   now + static_cast<int64>(seconds * 1000000),
                   __ATOMIC_RELAXED);
  return true;
}

}  // namespace internal

// ---- Check messages ---------------------------------------------------------

CheckOpMessageBuilder::CheckOpMessageBuilder(const char* exprtext)
    : stream_(new std::ostringstream) {
  *stream_ << exprtext << " (";
}

CheckOpMessageBuilder::~CheckOpMessageBuilder() { delete stream_; }

std::ostream* CheckOpMessageBuilder::ForVar2() {
  *stream_ << " vs. ";
  return stream_;
}

std::string* CheckOpMessageBuilder::NewString() {
  *stream_ << ")";
  // The caller owns the string, for example "x == y (1 vs. 2)".
  return new std::string(static_cast<std::ostringstream*>(stream_)->str());
}

std::string* MakeCheckOpIntString(int v1, int v2, const char* exprtext) {
  return MakeCheckOpString(v1, v2, exprtext);
}

void MakeCheckOpValueString(std::ostream* os, const char& v) {
  unsigned char u = static_cast<unsigned char>(v);
  // Printable characters are quoted, as in 'a'. Others print as a number, as in "char value 10".
  if (u >= 32 && u <= 126) {
    (*os) << "'" << v << "'";
  } else {
    (*os) << "char value " << static_cast<unsigned>(u);
  }
}

void MakeCheckOpValueString(std::ostream* os, const signed char& v) {
  if (v >= 32 && v <= 126) {
    (*os) << "'" << static_cast<char>(v) << "'";
  } else {
    (*os) << "signed char value " << static_cast<int>(v);
  }
}

void MakeCheckOpValueString(std::ostream* os, const unsigned char& v) {
  if (v >= 32 && v <= 126) {
    (*os) << "'" << static_cast<char>(v) << "'";
  } else {
    (*os) << "unsigned char value " << static_cast<unsigned>(v);
  }
}

namespace {

// Null pointers are equal to each other and unequal to any string.
bool SameString(const char* s1, const char* s2, bool ignore_case) {
  if (s1 == s2) return true;
  // A null pointer is equal only to another null pointer.
  if (s1 == nullptr || s2 == nullptr) return false;
  return (ignore_case ? strcasecmp(s1, s2) : strcmp(s1, s2)) == 0;
}

std::string* StringCheckFailure(const char* check, const char* s1,
                                const char* s2, const char* names) {
  std::ostringstream out;
  // The text reads "<check> failed: <names> (<s1> vs. <s2>)", with "(null)" in place of a null
  // pointer.
  out << check << " failed: " << names << " ("
      << (s1 != nullptr ? s1 : "(null)") << " vs. "
      << (s2 != nullptr ? s2 : "(null)") << ")";
  return new std::string(out.str());
}

}  // namespace

std::string* CheckstrcmptrueImpl(const char* s1, const char* s2,
                                 const char* names) {
  // A null result means the check passed. Otherwise the caller owns the returned string.
  if (SameString(s1, s2, false)) return nullptr;
  return StringCheckFailure("CHECK_STREQ", s1, s2, names);
}

std::string* CheckstrcmpfalseImpl(const char* s1, const char* s2,
                                  const char* names) {
  if (!SameString(s1, s2, false)) return nullptr;
  return StringCheckFailure("CHECK_STRNE", s1, s2, names);
}

std::string* CheckstrcasecmptrueImpl(const char* s1, const char* s2,
                                     const char* names) {
  if (SameString(s1, s2, true)) return nullptr;
  return StringCheckFailure("CHECK_STRCASEEQ", s1, s2, names);
}

std::string* CheckstrcasecmpfalseImpl(const char* s1, const char* s2,
                                      const char* names) {
  if (!SameString(s1, s2, true)) return nullptr;
  return StringCheckFailure("CHECK_STRCASENE", s1, s2, names);
}

}  // namespace base

// ---- The C library's assertions ---------------------------------------------

// assert() failures become fatal records: the crash reason, the status file
// and the stack trace, like any failed check.
extern "C" void __assert_fail(const char* expr, const char* file,
                              unsigned int line,
                              const char* function) __THROW {
  // The record carries this file's location, and the failed assertion's location goes into the
  // text. The destructor flushes and then aborts, so the function never returns.
  base_logging::LogMessageFatal record(__FILE__, __LINE__);
  record << "assert.h assertion failed at " << file << ":" << line;
  if (function != nullptr) record << " in " << function;
  record << ": " << expr;
}

extern "C" void __assert_perror_fail(int errnum, const char* file,
                                     unsigned int line,
                                     const char* function) __THROW {
  base_logging::LogMessageFatal record(__FILE__, __LINE__);
  record << "assert.h assert_perror failed at " << file << ":" << line << " "
         << (function != nullptr ? function : "") << ": "
         << base_logging::StrError(errnum) << " [" << errnum << "]";
}
