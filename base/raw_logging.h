// Raw log records: one line written to standard error with a single write,
// without locks and without allocating, so they may be used inside lock slow
// paths, allocation hooks, signal handlers and the logging code itself. A
// FATAL raw record, and a failed RAW_CHECK, record the crash reason and end
// the process. Also raw file operations for code in the same situation.
//
//   RAW_LOG(WARNING, "mmap failed: %d", errno);
//   RAW_CHECK(fd >= 0, "cannot open maps file");
//   RAW_VLOG(2, "hook %p added", hook);
//   RAW_LOG_AT(FATAL, "base/once", 52, "...");   // fixed file and line
//
// The line reads "W1211 10:31:02.000000    4242 file.cc:12] RAW: text", with
// the time of the last regular record (raw records cannot read the clock
// safely). Once flags are parsed, INFO and WARNING raw records are written
// only when standard error would get them (stderrthreshold, logtostderr,
// alsologtostderr); minloglevel and silent_init drop records below FATAL.
#ifndef BASE_RAW_LOGGING_H_
#define BASE_RAW_LOGGING_H_

#include <cstdarg>
#include <cstddef>

#include "base/logging.h"
#include "base/vlog_is_on.h"

namespace base_raw_logging {

// Formats and writes one raw record; at FATAL it then ends the process.
void RawLog(int severity, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The write system call on descriptor 2, issued directly.
void SafeWriteToStderr(const char *s, size_t len);

}  // namespace base_raw_logging

struct tm;
// Remembers the time of the last regular record, which raw records show.
void RawLog__SetLastTime(const struct tm &t, int usecs);

// Append formatted text at *buf, which has *size bytes of room: on success
// *buf moves past the text (which is NUL-terminated) and *size shrinks by
// its length. When the text does not fit, the result is false and
// DoRawLog leaves *buf and *size alone, while VADoRawLog moves *buf to leave
// exactly room for " ... (message truncated)\n" (or not at all when even that
// does not fit).
bool DoRawLog(char **buf, int *size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
bool VADoRawLog(char **buf, int *size, const char *format, va_list ap);

// open(2) with O_WRONLY | O_CREAT | O_TRUNC and mode 0664: a descriptor, or
// -1 with errno.
int RawOpenForWriting(const char *filename);
// Writes all of buf, repeating after EINTR and after partial writes; stops
// at the first write that writes nothing or fails otherwise.
void RawWrite(int fd, const char *buf, size_t len);
// Closes the descriptor (once: Linux releases it even when close reports
// EINTR, and a second close could hit another thread's new descriptor).
void RawClose(int fd);

#define RAW_LOG_AT(severity, file, line, ...) \
  ::base_raw_logging::RawLog(::base_logging::severity, file, line, __VA_ARGS__)
#define RAW_LOG(severity, ...) \
  RAW_LOG_AT(severity, __FILE__, __LINE__, __VA_ARGS__)

// Raw check with an explicit source position, as some messages carry fixed
// positions: writes "Check <condition> failed: <message>" and ends the
// process.
#define RAW_CHECK_AT(condition, file, line, message)                   \
  do {                                                                 \
    if (PREDICT_FALSE(!(condition))) {                                 \
      RAW_LOG_AT(FATAL, file, line, "Check %s failed: %s", #condition, \
                 message);                                             \
    }                                                                  \
  } while (0)
#define RAW_CHECK(condition, message) \
  RAW_CHECK_AT(condition, __FILE__, __LINE__, message)

// A raw INFO record written only when verbose logging is on at the level
// for the calling file.
#define RAW_VLOG(verboselevel, ...)   \
  do {                                \
    if (VLOG_IS_ON(verboselevel)) {   \
      RAW_LOG(INFO, __VA_ARGS__);     \
    }                                 \
  } while (0)

#ifndef NDEBUG
#define RAW_DCHECK(condition, message) RAW_CHECK(condition, message)
#else
#define RAW_DCHECK(condition, message) \
  while (false) RAW_CHECK(condition, message)
#endif

#endif  // BASE_RAW_LOGGING_H_
