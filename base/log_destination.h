// Where finished log lines go: log files per severity, standard error,
// e-mail and registered sinks. Records hand their text here with the
// logging locks held (sink_mutex_ shared, then log_mutex).
//
// Until log files are configured this delivers every line to standard
// error only; the file, e-mail and sink entry points accept their calls and
// do nothing.
#ifndef BASE_LOG_DESTINATION_H_
#define BASE_LOG_DESTINATION_H_

#include <time.h>

#include <cstddef>

#include "base/logging.h"
#include "base/synchronization.h"

namespace base_logging {

// Serializes dispatch of records (after sink_mutex_ in the lock order).
extern Mutex log_mutex;

class LogDestination {
 public:
  // Held shared while a record is sent and its sinks are waited for;
  // exclusively while sinks are added or removed.
  static Mutex sink_mutex_;

  static void MaybeLogToAllLogfiles(int severity, time_t timestamp,
                                    const char* message, size_t len);
  static void MaybeLogToStderr(int severity, const char* message, size_t len);
  static void MaybeLogToEmail(int severity, const char* message, size_t len);
  static void LogToRegisteredSinks(const LogSink::Entry& entry);
  static void WaitForRegisteredSinks();

  // The file writer of a severity, or null while it has none.
  static base::Logger* logger(int severity);
};

}  // namespace base_logging

#endif  // BASE_LOG_DESTINATION_H_
