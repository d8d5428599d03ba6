#include "base/raw_logging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/init_tavro.h"
#include "base/log_destination.h"
#include "base/stacktrace.h"
#include "base/sysinfo.h"

namespace {

constexpr int kLogBufSize = 3000;
const char kTruncated[] = " ... (message truncated)\n";
// The truncation note with its NUL.
constexpr int kTruncatedSize = sizeof kTruncated;

}  // namespace

bool VADoRawLog(char **buf, int *size, const char *format, va_list ap) {
  const int n = vsnprintf(*buf, static_cast<size_t>(*size), format, ap);
  if (n >= 0 && n < *size) {
    *size -= n;
    *buf += n;
    return true;
  }
  // vsnprintf kept what fit; keep as much of it as leaves the note room.
  const int keep = *size > kTruncatedSize ? *size - kTruncatedSize : 0;
  *size -= keep;
  *buf += keep;
  return false;
}

bool DoRawLog(char **buf, int *size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(*buf, static_cast<size_t>(*size), format, ap);
  va_end(ap);
  if (n < 0 || n >= *size) return false;
  *size -= n;
  *buf += n;
  return true;
}

int RawOpenForWriting(const char *filename) {
  return open(filename, O_WRONLY | O_CREAT | O_TRUNC, 0664);
}

void RawWrite(int fd, const char *buf, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf += n;
    len -= static_cast<size_t>(n);
  }
}

void RawClose(int fd) { close(fd); }

namespace base_raw_logging {
namespace {

// The broken-down time of the last regular record, packed in one word so
// that any thread may set it while others read it: month - 1 (4 bits), day
// (5), hour (5), minute (6), second (6) and microseconds (20). Zero, which
// reads as month 1 day 0, until a regular record sets it.
std::atomic<uint64_t> last_time{0};

uint64_t PackTime(const struct tm &t, int usecs) {
  uint64_t packed = static_cast<uint64_t>(t.tm_mon) & 0xF;
  packed = packed << 5 | (static_cast<uint64_t>(t.tm_mday) & 0x1F);
  packed = packed << 5 | (static_cast<uint64_t>(t.tm_hour) & 0x1F);
  packed = packed << 6 | (static_cast<uint64_t>(t.tm_min) & 0x3F);
  packed = packed << 6 | (static_cast<uint64_t>(t.tm_sec) & 0x3F);
  return packed << 20 | (static_cast<uint64_t>(usecs) & 0xFFFFF);
}

// The first FATAL raw record of the process leaves its reason here.
std::atomic<int32_t> crashed{0};
base::CrashReason crash_reason;
char crash_buf[kLogBufSize];

// Whether a record of the (normalized) severity is dropped. FATAL records
// never are: they end the process, and a silent end would hide why.
bool Suppressed(int severity) {
  using base_logging::ERROR;
  using base_logging::FATAL;
  using base_logging::INFO;
  if (severity == FATAL) return false;
  if (FlagsParsed() && severity < ERROR && severity < FLAGS_stderrthreshold &&
      !FLAGS_logtostderr && !FLAGS_alsologtostderr) {
    return true;
  }
  if (severity < FLAGS_minloglevel) return true;
  return FLAGS_silent_init && severity == INFO;
}

// Appends like VADoRawLog, from arguments.
bool Append(char **buf, int *size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
bool Append(char **buf, int *size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const bool fits = VADoRawLog(buf, size, format, ap);
  va_end(ap);
  return fits;
}

void RecordCrashReason(const char *file, int line, const char *message) {
  int32_t expected = 0;
  if (!crashed.compare_exchange_strong(expected, 1)) return;
  crash_reason.filename = file;
  crash_reason.line_number = line;
  const size_t length = strnlen(message, sizeof crash_buf - 1);
  memcpy(crash_buf, message, length);
  crash_buf[length] = '\0';
  crash_reason.message = crash_buf;
  crash_reason.depth = GetStackTrace(crash_reason.stack, 32, 1);
  crash_reason.trace_info[0] = '\0';
  base::SetCrashReason(&crash_reason);
}

void RawLogVA(int severity, const char *file, int line, const char *format,
              va_list ap) {
  severity = base_logging::NormalizeSeverity(severity);
  if (Suppressed(severity)) return;
  const uint64_t t = last_time.load(std::memory_order_relaxed);
  char buffer[kLogBufSize];
  char *buf = buffer;
  int size = sizeof buffer;
  bool fits = Append(
      &buf, &size, "%c%02d%02d %02d:%02d:%02d.%06d %7u %s:%d] RAW: ",
      base_logging::LogSeverityNames[severity][0],
      static_cast<int>(t >> 42 & 0xF) + 1, static_cast<int>(t >> 37 & 0x1F),
      static_cast<int>(t >> 32 & 0x1F), static_cast<int>(t >> 26 & 0x3F),
      static_cast<int>(t >> 20 & 0x3F), static_cast<int>(t & 0xFFFFF),
      static_cast<unsigned>(GetTID()), base_logging::BaseName(file), line);
  const char *message = buf;
  fits = fits && VADoRawLog(&buf, &size, format, ap);
  if (fits) {
    DoRawLog(&buf, &size, "\n");  // left out when it does not fit
  } else {
    DoRawLog(&buf, &size, "%s", kTruncated);
  }
  SafeWriteToStderr(buffer, strlen(buffer));
  if (severity == base_logging::FATAL) {
    RecordCrashReason(file, line, message);
    base_logging::LogMessage::Fail();
  }
}

}  // namespace

void SafeWriteToStderr(const char *s, size_t len) {
  while (len > 0) {
    const long n = syscall(SYS_write, STDERR_FILENO, s, len);
    if (n <= 0) return;
    s += n;
    len -= static_cast<size_t>(n);
  }
}

void RawLog(int severity, const char *file, int line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  RawLogVA(severity, file, line, format, ap);
  va_end(ap);
}

}  // namespace base_raw_logging

void RawLog__SetLastTime(const struct tm &t, int usecs) {
  base_raw_logging::last_time.store(base_raw_logging::PackTime(t, usecs),
                                    std::memory_order_relaxed);
}
