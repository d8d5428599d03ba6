#include "base/log_destination.h"

#include <cstdio>

#include "base/linker_initialized.h"

namespace base_logging {

Mutex log_mutex(base::LINKER_INITIALIZED);
Mutex LogDestination::sink_mutex_(base::LINKER_INITIALIZED);

void LogDestination::MaybeLogToAllLogfiles(int severity, time_t timestamp,
                                           const char* message, size_t len) {}

void LogDestination::MaybeLogToStderr(int severity, const char* message,
                                      size_t len) {
  // Standard error is unbuffered: one write per line, as a host such as a
  // JVM expects of whatever shares its descriptor 2.
  fwrite(message, len, 1, stderr);
}

void LogDestination::MaybeLogToEmail(int severity, const char* message,
                                     size_t len) {}

void LogDestination::LogToRegisteredSinks(const LogSink::Entry& entry) {}

void LogDestination::WaitForRegisteredSinks() {}

base::Logger* LogDestination::logger(int severity) { return nullptr; }

}  // namespace base_logging

void PellStatusMessage(const char* msg) {
  if (!base::TaskStatus::CreateStatusFile(msg, false)) {
    PLOG(ERROR) << "Couldn't write status file, msg: " << msg;
  }
}
