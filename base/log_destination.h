// Where finished log lines go: one log file per severity (log_file.h; a
// line also goes into the files of every lower severity), standard error
// by thresholds, e-mail (log_mail.h) and registered sinks. Records hand
// their text here with the logging locks held (sink_mutex_ shared, then
// log_mutex); the setters below configure it.
//
// Until flags have been parsed (FlagsParsed(), init_tavro.h) every line
// goes to standard error only, after a one-time warning, and no file is
// created and no mail sent: the normal state inside a JVM.
//
// Lock order: LogDestination::sink_mutex_, then log_mutex, then the lock of
// a LogFileObject.
#ifndef BASE_LOG_DESTINATION_H_
#define BASE_LOG_DESTINATION_H_

#include <time.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "base/log_file.h"
#include "base/log_mail.h"
#include "base/logging.h"
#include "base/synchronization.h"

DECLARE_bool(logtostderr);
DECLARE_bool(alsologtostderr);
DECLARE_bool(threaded_logging);
DECLARE_int32(stderrthreshold);
DECLARE_int32(logbuflevel);
DECLARE_int32(logbufsecs);
DECLARE_string(alsologtoemail);
DECLARE_int32(logemaillevel);
DECLARE_string(logmailer);
DECLARE_string(log_dir);
DECLARE_string(log_link);
DECLARE_int32(max_log_size);
DECLARE_bool(status_messages_to_status_file);
DECLARE_bool(stop_logging_if_full_disk);

namespace base_logging {

// Serializes dispatch of records, the destinations' loggers and e-mail
// settings, and the setters.
extern Mutex log_mutex;

// The destination of one severity: its log file and the logger that
// writes it (the file unless replaced with base::SetLogger).
class LogDestination {
 public:
  // Held shared while a record is sent and its sinks are waited for;
  // exclusively while sinks are added or removed.
  static Mutex sink_mutex_;

  // Dispatch, with log_mutex held.
  static void MaybeLogToAllLogfiles(int severity, time_t timestamp,
                                    const char* message, size_t len);
  static void MaybeLogToStderr(int severity, const char* message, size_t len);
  static void MaybeLogToEmail(int severity, const char* message, size_t len);
  // With sink_mutex_ held shared: every sink, the last added first.
  static void LogToRegisteredSinks(const LogSink::Entry& entry);
  static void WaitForRegisteredSinks();

  // Whether lines go to standard error only: --logtostderr, or flags not
  // parsed yet.
  static bool OnlyLogToStderr();

  // The logger of a severity whose destination exists, else null.
  static base::Logger* logger(int severity);
  // The destination of a severity (0 to 3), created on first use.
  static LogDestination* log_destination(int severity);

  static void SetLogDestination(int severity, const char* base_filename);
  static void SetLogSymlink(int severity, const char* symlink_basename);
  static void SetLogFilenameExtension(const char* extension);
  static void SetLogFilePermissions(int permissions);
  static void SetStderrLogging(int min_severity);
  static void SetEmailLogging(int min_severity, const char* addresses);
  static void LogToStderr();
  static std::string GetLogPath(int severity);
  static void FlushLogFiles(int min_severity);
  static void FlushLogFilesUnsafe(int min_severity);
  static void AddLogSink(LogSink* sink);
  static void RemoveLogSink(LogSink* sink);
  static base::Logger* GetLogger(int severity);
  static void SetLogger(int severity, base::Logger* logger);

  // The node name, determined once; "(unknown)" when uname fails.
  static const std::string& hostname();

 private:
  explicit LogDestination(int severity);
  static LogDestination* existing(int severity);

  LogFileObject fileobject_;
  base::Logger* logger_;  // guarded by log_mutex

  static std::atomic<LogDestination*> log_destinations_[NUM_SEVERITIES];
  static std::string* addresses_;          // guarded by log_mutex
  static int email_logging_severity_;      // guarded by log_mutex
  static std::vector<LogSink*>* sinks_;    // guarded by sink_mutex_
  static std::string* hostname_;
};

}  // namespace base_logging

// ---- Configuring the destinations --------------------------------------------
// Each function that takes a severity accepts 0 to 3 only.

// The path prefix of the severity's files: null returns to generated names,
// "" sends none of its lines to a file.
void SetLogDestination(int severity, const char* base_filename);
// The prefix of the links to the severity's new files ("" for none).
void SetLogSymlink(int severity, const char* symlink_basename);
// Text between the base name and the time part of every new file name.
void SetLogFilenameExtension(const char* filename_extension);
// Mode of new log files (0: 0664 less the umask); must not be negative.
void SetLogFilePermissions(int permissions);
// Lines at or above the severity also go to standard error.
void SetStderrLogging(int min_severity);
// Lines at or above the severity are mailed to the comma-separated
// addresses (as well as to --alsologtoemail).
void SetEmailLogging(int min_severity, const char* addresses);
// Every line to standard error, none to files.
void LogToStderr();
// The severity's open file, "" when none is open.
std::string GetLogPath(int severity);
// Flushes the files of the severity and all above it.
void FlushLogFiles(int min_severity);
// The same without locks or allocation, for signal handlers: touches only
// files that exist.
void FlushLogFilesUnsafe(int min_severity);

// Sinks receive every dispatched record (a sink added twice, twice); the
// last added receives it first.
void AddLogSink(base_logging::LogSink* sink);
void RemoveLogSink(base_logging::LogSink* sink);

namespace base {
// The writer of a severity's log file, and its replacement (not deleted
// when replaced; the file object stays and FlushLogFilesUnsafe still
// flushes it).
Logger* GetLogger(int severity);
void SetLogger(int severity, Logger* logger);
}  // namespace base

// "STATUS: <done> of <total>" and the memory footprint as INFO records, and
// the same in the task status file with --status_messages_to_status_file.
void StatusMessage(int64 done, int64 total);

#endif  // BASE_LOG_DESTINATION_H_
