#include "base/raw_logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace base_raw_logging {
namespace {

constexpr int kLogBufSize = 3000;
const char kTruncated[] = " ... (message truncated)\n";

// The broken-down time of the last regular record, shown by raw records
// (which may not call the time functions themselves), packed in one word so
// that any thread may set it while others read it: month (4 bits), day (5),
// hour (5), minute (6), second (6) and microseconds (20). Zero until a
// regular record sets it.
std::atomic<uint64_t> last_time{0};

uint64_t PackTime(const struct tm &t, int usecs) {
  uint64_t packed = static_cast<uint64_t>(t.tm_mon + 1) & 0xF;
  packed = packed << 5 | (static_cast<uint64_t>(t.tm_mday) & 0x1F);
  packed = packed << 5 | (static_cast<uint64_t>(t.tm_hour) & 0x1F);
  packed = packed << 6 | (static_cast<uint64_t>(t.tm_min) & 0x3F);
  packed = packed << 6 | (static_cast<uint64_t>(t.tm_sec) & 0x3F);
  return packed << 20 | (static_cast<uint64_t>(usecs) & 0xFFFFF);
}

// Appends formatted text at *buf, advancing it and shrinking *size; false
// when the text does not fit.
bool VADoRawLog(char **buf, int *size, const char *format, va_list ap) {
  int n = vsnprintf(*buf, *size, format, ap);
  if (n < 0 || n >= *size) return false;
  *size -= n;
  *buf += n;
  return true;
}

bool DoRawLog(char **buf, int *size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  bool ok = VADoRawLog(buf, size, format, ap);
  va_end(ap);
  return ok;
}

}  // namespace

void SafeWriteToStderr(const char *s, size_t len) {
  while (len > 0) {
    long n = syscall(SYS_write, STDERR_FILENO, s, len);
    if (n <= 0) return;
    s += n;
    len -= static_cast<size_t>(n);
  }
}

void RawLog(int severity, const char *file, int line, const char *format, ...) {
  severity = base_logging::NormalizeSeverity(severity);
  uint64_t t = last_time.load(std::memory_order_relaxed);
  char buffer[kLogBufSize];
  char *buf = buffer;
  int size = sizeof buffer;
  DoRawLog(&buf, &size, "%c%02d%02d %02d:%02d:%02d.%06d %7u %s:%d] RAW: ",
           base_logging::LogSeverityNames[severity][0],
           static_cast<int>(t >> 42 & 0xF), static_cast<int>(t >> 37 & 0x1F),
           static_cast<int>(t >> 32 & 0x1F), static_cast<int>(t >> 26 & 0x3F),
           static_cast<int>(t >> 20 & 0x3F), static_cast<int>(t & 0xFFFFF),
           static_cast<unsigned>(syscall(SYS_gettid)),
           base_logging::BaseName(file), line);
  va_list ap;
  va_start(ap, format);
  bool fits = VADoRawLog(&buf, &size, format, ap);
  va_end(ap);
  if (!fits) {
    // Keep what leaves room for the note; vsnprintf wrote as much as fit.
    constexpr int kNote = sizeof kTruncated;  // with its NUL
    int keep = size > kNote ? size - kNote : 0;
    buf += keep;
    size -= keep;
    memcpy(buf, kTruncated, kNote);
  } else {
    DoRawLog(&buf, &size, "\n");
  }
  SafeWriteToStderr(buffer, strlen(buffer));
  if (severity == base_logging::FATAL) abort();
}

}  // namespace base_raw_logging

void RawLog__SetLastTime(const struct tm &t, int usecs) {
  base_raw_logging::last_time.store(base_raw_logging::PackTime(t, usecs),
                                    std::memory_order_relaxed);
}
