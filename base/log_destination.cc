// The log destinations.
//
// Sections, in reading order:
//   1. State
//   2. Dispatch: files, standard error, e-mail, sinks
//   3. Destinations and their setters
//   4. Public functions
//   5. Status messages

#include "base/log_destination.h"

#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/init_tavro.h"
#include "base/linker_initialized.h"
#include "base/once.h"
#include "base/raw_logging.h"

namespace base_logging {

// ---- 1. State ----------------------------------------------------------------

Mutex log_mutex(base::LINKER_INITIALIZED);
// Guards sinks_. AddLogSink and RemoveLogSink take it exclusively, while LogToRegisteredSinks and
// WaitForRegisteredSinks take no lock of their own.
Mutex LogDestination::sink_mutex_(base::LINKER_INITIALIZED);

// One destination per severity, null until log_destination creates it. Nothing here replaces or
// frees a published entry, so existing() can hand out the pointer without a lock.
std::atomic<LogDestination*> LogDestination::log_destinations_[NUM_SEVERITIES];
// Extra mail recipients, allocated by the first SetEmailLogging and appended after
// FLAGS_alsologtoemail.
std::string* LogDestination::addresses_ = nullptr;
// Above every severity: no mail until SetEmailLogging.
int LogDestination::email_logging_severity_ = 99999;
// Registered sinks in the order added, allocated by the first AddLogSink. Dispatch walks it from
// the back.
std::vector<LogSink*>* LogDestination::sinks_ = nullptr;
std::string* LogDestination::hostname_ = nullptr;

namespace {

// Whether the warning that precedes the first line logged before flags are
// parsed has been written.
std::atomic<bool> warned_before_init{false};

TavroOnceType hostname_once = TAVRO_ONCE_INIT;

// A severity given to a public function; checked before any lock is taken,
// so that the failure's own record does not wait for that lock.
void CheckSeverity(int severity) {
  CHECK(severity >= 0);
  CHECK(severity < NUM_SEVERITIES);
}

}  // namespace

// ---- 2. Dispatch: files, standard error, e-mail, sinks -----------------------

bool LogDestination::OnlyLogToStderr() {
  // Before flags are parsed, every record goes only to standard error, whatever FLAGS_logtostderr
  // says, and files and mail are skipped.
  return FLAGS_logtostderr || !FlagsParsed();
}

void LogDestination::MaybeLogToAllLogfiles(int severity, time_t timestamp,
                                           const char* message, size_t len) {
  if (OnlyLogToStderr()) return;
  // A line is flushed at once when its severity is above the buffering level. With logbuflevel 0,
  // a severity 1 line forces a flush and a severity 0 line does not.
  const bool force_flush = FLAGS_logbuflevel < severity;
  // Each record goes to its own destination and every one below it down to INFO, so the INFO file
  // holds every line. Missing destinations are created on the way.
  for (int s = severity; s >= INFO; --s) {
    // A logger replaced by null drops its lines.
    if (base::Logger* logger = log_destination(s)->logger_) {
      logger->Write(force_flush, timestamp, message, static_cast<int>(len));
    }
  }
}

void LogDestination::MaybeLogToStderr(int severity, const char* message,
                                      size_t len) {
  // Standard error is skipped only when all three hold: below the threshold, no alsologtostderr,
  // and files in use. Before parsing, OnlyLogToStderr is true, so every record gets through.
  if (severity < FLAGS_stderrthreshold && !FLAGS_alsologtostderr &&
      !OnlyLogToStderr()) {
    return;
  }
  // silent_init drops only INFO lines, and only from standard error.
  if (FLAGS_silent_init && severity == INFO) return;
  // The exchange lets exactly one caller, the first to swap in true, write the warning, even when
  // threads race.
  if (!FlagsParsed() && !warned_before_init.exchange(true)) {
    static const char kWarning[] =
        "WARNING: Logging before InitTavro() is written to STDERR\n";
    // sizeof minus one leaves out the terminating NUL.
    fwrite(kWarning, sizeof kWarning - 1, 1, stderr);
  }
  // Standard error is unbuffered: one write per line, as a host such as a
  // JVM expects of whatever shares its descriptor 2.
  fwrite(message, len, 1, stderr);
}

void LogDestination::MaybeLogToEmail(int severity, const char* message,
                                     size_t len) {
  if (OnlyLogToStderr()) return;
  // Mail goes out when the severity reaches either threshold. Until SetEmailLogging is called,
  // 99999 leaves only FLAGS_logemaillevel in play.
  if (severity < email_logging_severity_ && severity < FLAGS_logemaillevel) {
    return;
  }
  // Recipients are joined with a comma only when both lists are non-empty: "a" and "b" give "a,b",
  // while "" and "b" give "b".
  std::string to = FLAGS_alsologtoemail;
  if (addresses_ != nullptr && !addresses_->empty()) {
    if (!to.empty()) to += ",";
    to += *addresses_;
  }
  const std::string subject = std::string("[LOG] ") +
                              GetLogSeverityName(severity) + ": " +
                              ProgramInvocationShortName();
  // The body is the host name, a blank line, then exactly len bytes of the record, so the message
  // need not be NUL-terminated.
  const std::string body = hostname() + "\n\n" + std::string(message, len);
  // No records from here: log_mutex is held.
  SendEmailInternal(to.c_str(), subject.c_str(), body.c_str(), false);
}

void LogDestination::LogToRegisteredSinks(const LogSink::Entry& entry) {
  if (sinks_ == nullptr) return;
  // The index is decremented in the test, so an empty vector runs no iteration and sinks are sent
  // from the newest to the oldest.
  for (size_t i = sinks_->size(); i-- > 0;) (*sinks_)[i]->send(entry);
}

void LogDestination::WaitForRegisteredSinks() {
  if (sinks_ == nullptr) return;
  // Same newest-to-oldest order as LogToRegisteredSinks.
  for (size_t i = sinks_->size(); i-- > 0;) (*sinks_)[i]->WaitTillSent();
}

// ---- 3. Destinations and their setters ---------------------------------------

LogDestination::LogDestination(int severity)
    : fileobject_(severity, nullptr), logger_(&fileobject_) {}

LogDestination* LogDestination::existing(int severity) {
  // The acquire pairs with the acq_rel exchange in log_destination, so a non-null pointer always
  // shows a fully built destination.
  return log_destinations_[severity].load(std::memory_order_acquire);
}

// Created without a lock, so that readers outside log_mutex (GetLogPath, a
// sink) need none: of two racing creators one wins, the other's copy goes.
LogDestination* LogDestination::log_destination(int severity) {
  CHECK(severity >=0 && severity < NUM_SEVERITIES);
  LogDestination* destination = existing(severity);
  if (destination != nullptr) return destination;
  auto* created = new LogDestination(severity);
  // On failure, compare_exchange_strong writes the winner into destination. The loser deletes its
  // own copy and returns the winner's.
  if (log_destinations_[severity].compare_exchange_strong(
          destination, created, std::memory_order_acq_rel)) {
    return created;
  }
  delete created;
  return destination;
}

// Unlike GetLogger, this creates nothing and takes no lock. It gives null when the destination was
// never made or its logger was set to null.
base::Logger* LogDestination::logger(int severity) {
  LogDestination* destination = existing(severity);
  return destination != nullptr ? destination->logger_ : nullptr;
}

void LogDestination::SetLogDestination(int severity,
                                       const char* base_filename) {
  CheckSeverity(severity);
  MutexLock l(&log_mutex);
  // The destination may be created here, and the basename change itself runs under log_mutex.
  log_destination(severity)->fileobject_.SetBasename(base_filename);
}

void LogDestination::SetLogSymlink(int severity,
                                   const char* symlink_basename) {
  CheckSeverity(severity);
  MutexLock l(&log_mutex);
  log_destination(severity)->fileobject_.SetSymlinkBasename(symlink_basename);
}

void LogDestination::SetLogFilenameExtension(const char* extension) {
  MutexLock l(&log_mutex);
  // Every severity gets the extension, and every destination is created on the way.
  for (int s = 0; s < NUM_SEVERITIES; ++s) {
    log_destination(s)->fileobject_.SetExtension(extension);
  }
}

void LogDestination::SetLogFilePermissions(int permissions) {
  CHECK(permissions >= 0);
  MutexLock l(&log_mutex);
  for (int s = 0; s < NUM_SEVERITIES; ++s) {
    log_destination(s)->fileobject_.SetPermissions(permissions);
  }
}

void LogDestination::SetStderrLogging(int min_severity) {
  CheckSeverity(min_severity);
  MutexLock l(&log_mutex);
  // Only the flag changes; MaybeLogToStderr reads it on every record.
  FLAGS_stderrthreshold = min_severity;
}

void LogDestination::SetEmailLogging(int min_severity,
                                     const char* addresses) {
  CheckSeverity(min_severity);
  MutexLock l(&log_mutex);
  email_logging_severity_ = min_severity;
  if (addresses_ == nullptr) addresses_ = new std::string;
  // A null addresses empties the list rather than leaving it as it was.
  addresses_->assign(addresses != nullptr ? addresses : "");
}

void LogDestination::LogToStderr() {
  SetStderrLogging(INFO);
  // Each setter checks and locks on its own, so the threshold and the basenames change in separate
  // critical sections.
  for (int s = 0; s < NUM_SEVERITIES; ++s) SetLogDestination(s, "");
}

std::string LogDestination::GetLogPath(int severity) {
  CheckSeverity(severity);
  // Takes no lock and creates nothing, so a severity never used gives an empty path.
  LogDestination* destination = existing(severity);
  return destination != nullptr ? destination->fileobject_.GetLogPath() : "";
}

// Only destinations that exist have anything to flush.
void LogDestination::FlushLogFiles(int min_severity) {
  CheckSeverity(min_severity);
  MutexLock l(&log_mutex);
  for (int s = min_severity; s < NUM_SEVERITIES; ++s) {
    LogDestination* destination = existing(s);
    // A logger set to null has nothing to flush and is skipped.
    if (destination != nullptr && destination->logger_ != nullptr) {
      destination->logger_->Flush();
    }
  }
}

void LogDestination::FlushLogFilesUnsafe(int min_severity) {
  RAW_CHECK(min_severity >= 0 && min_severity < NUM_SEVERITIES,
            "severity out of range");
  // Takes no lock and checks with RAW_CHECK instead of CHECK. It flushes fileobject_ directly, so
  // a logger installed with SetLogger is not flushed here.
  for (int s = min_severity; s < NUM_SEVERITIES; ++s) {
    if (LogDestination* destination = existing(s)) {
      destination->fileobject_.FlushUnlocked();
    }
  }
}

void LogDestination::AddLogSink(LogSink* sink) {
  WriterMutexLock l(&sink_mutex_);
  if (sinks_ == nullptr) sinks_ = new std::vector<LogSink*>;
  // Duplicates are kept, so a sink added twice receives each entry twice.
  sinks_->push_back(sink);
}

// The last entry takes the removed one's place.
void LogDestination::RemoveLogSink(LogSink* sink) {
  WriterMutexLock l(&sink_mutex_);
  if (sinks_ == nullptr) return;
  // The search starts from the back, so of a sink added twice only its later copy goes. Removing a
  // from [a,b,c] copies c into slot 0 and pops, giving [c,b].
  for (size_t i = sinks_->size(); i-- > 0;) {
    if ((*sinks_)[i] == sink) {
      (*sinks_)[i] = sinks_->back();
      sinks_->pop_back();
      return;
    }
  }
}

base::Logger* LogDestination::GetLogger(int severity) {
  CheckSeverity(severity);
  MutexLock l(&log_mutex);
  // The destination is created when needed, so until SetLogger replaces it this returns the
  // destination's own file object.
  return log_destination(severity)->logger_;
}

void LogDestination::SetLogger(int severity, base::Logger* logger) {
  CheckSeverity(severity);
  MutexLock l(&log_mutex);
  // Only the pointer is stored, and nothing here deletes it. Null makes MaybeLogToAllLogfiles drop
  // this severity's lines.
  log_destination(severity)->logger_ = logger;
}

const std::string& LogDestination::hostname() {
  // uname runs once, and a failure gives "(unknown)". The string is never freed here, so the
  // returned reference stays valid.
  TavroOnceInit(&hostname_once, [] {
    struct utsname buf;
    hostname_ =
        new std::string(uname(&buf) == 0 ? buf.nodename : "(unknown)");
  });
  CHECK(hostname_);
  return *hostname_;
}

}  // namespace base_logging

// ---- 4. Public functions -------------------------------------------------------

using base_logging::LogDestination;

// Each free function forwards to the matching LogDestination static member, which does the
// severity check and locking.
void SetLogDestination(int severity, const char* base_filename) {
  LogDestination::SetLogDestination(severity, base_filename);
}

void SetLogSymlink(int severity, const char* symlink_basename) {
  LogDestination::SetLogSymlink(severity, symlink_basename);
}

void SetLogFilenameExtension(const char* filename_extension) {
  LogDestination::SetLogFilenameExtension(filename_extension);
}

void SetLogFilePermissions(int permissions) {
  LogDestination::SetLogFilePermissions(permissions);
}

void SetStderrLogging(int min_severity) {
  LogDestination::SetStderrLogging(min_severity);
}

void SetEmailLogging(int min_severity, const char* addresses) {
  LogDestination::SetEmailLogging(min_severity, addresses);
}

void LogToStderr() { LogDestination::LogToStderr(); }

std::string GetLogPath(int severity) {
  return LogDestination::GetLogPath(severity);
}

void FlushLogFiles(int min_severity) {
  LogDestination::FlushLogFiles(min_severity);
}

void FlushLogFilesUnsafe(int min_severity) {
  LogDestination::FlushLogFilesUnsafe(min_severity);
}

void AddLogSink(base_logging::LogSink* sink) {
  LogDestination::AddLogSink(sink);
}

void RemoveLogSink(base_logging::LogSink* sink) {
  LogDestination::RemoveLogSink(sink);
}

namespace base {

Logger* GetLogger(int severity) { return LogDestination::GetLogger(severity); }

void SetLogger(int severity, Logger* logger) {
  LogDestination::SetLogger(severity, logger);
}

}  // namespace base

// ---- 5. Status messages ----------------------------------------------------------

namespace {

// The process's virtual size in bytes, 0 when unknown.
int64 VirtualSize() {
  // The first field of statm is the program's total size in pages. The "e" mode flag opens the
  // file close-on-exec.
  FILE* statm = fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  long long pages = 0;
  if (fscanf(statm, "%lld", &pages) != 1) pages = 0;
  fclose(statm);
  // 25600 pages of 4096 bytes give 104857600 bytes, which StatusMessage shows as 102400K.
  return pages * getpagesize();
}

}  // namespace

void StatusMessage(int64 done, int64 total) {
  char percent[32] = "";
  // 3 done of 8 gives " (37.5%)". A total of 0, a negative done, or done past total leaves the
  // percentage empty.
  if (total > 0 && done >= 0 && done <= total) {
    snprintf(percent, sizeof percent, " (%.1f%%)",
             100.0 * static_cast<double>(done) / static_cast<double>(total));
  }
  LOG(INFO) << "STATUS: " << done << " of " << total;
  if (FLAGS_status_messages_to_status_file) {
    char message[100];
    // snprintf truncates the status line to 99 characters plus the NUL.
    snprintf(message, sizeof message, "%lld of %lld%s\n",
             static_cast<long long>(done), static_cast<long long>(total),
             percent);
    PellStatusMessage(message);
  }
  LOG(INFO) << "Memory Footprint: " << (VirtualSize() >> 10) << "K.";
  // Flushes every severity from INFO up, so the status lines reach the files at once.
  FlushLogFiles(base_logging::INFO);
}

void PellStatusMessage(const char* msg) {
  if (!base::TaskStatus::CreateStatusFile(msg, false)) {
    // PLOG appends the text for the current errno, so whatever CreateStatusFile left in errno is
    // reported.
    PLOG(ERROR) << "Couldn't write status file, msg: " << msg;
  }
}
