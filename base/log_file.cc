// Log files.
//
// Sections, in reading order:
//   1. Build strings, names and sizes
//   2. The logging directories
//   3. LogFileObject: writing, flushing, rotation
//   4. LogFileObject: creating and closing files
//   5. Truncating output files

#include "base/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/commandlineflags.h"
#include "base/cycleclock.h"
#include "base/log_destination.h"
#include "base/once.h"

// The build strings of the file header come from the build system.
#ifndef TAVRO_BUILD_TIMESTAMP
#define TAVRO_BUILD_TIMESTAMP "unknown time"
#endif
#ifndef TAVRO_BUILD_INFO
#define TAVRO_BUILD_INFO "unknown build"
#endif
#ifndef TAVRO_BUILD_PLATFORM
#define TAVRO_BUILD_PLATFORM "unknown platform"
#endif

namespace base_logging {

// ---- 1. Build strings, names and sizes --------------------------------------

namespace {

// Set when a write found the disk full (with --stop_logging_if_full_disk):
// every file then drops its lines until its next flush time.
std::atomic<bool> stop_writing{false};

// Held as a pointer, not copied (SetLogSubDirectory).
std::atomic<const char*> log_subdirectory{nullptr};

// Lines are flushed at least this often, whatever their severity.
constexpr uint32 kMaxBytesBetweenFlushes = 1000000;
// Size of a log file's stream buffer: the C library's default (a block,
// 4 KiB) would cost a write per 50 lines of a busy INFO file.
constexpr size_t kStreamBufferSize = 64 << 10;
// Written pages leave the page cache each time the file grows past a
// multiple of this.
constexpr int kDropCacheShift = 18;  // 256 KiB

int64 MaxLogSizeMiB() {
  return FLAGS_max_log_size > 0 ? FLAGS_max_log_size : 1;
}

// The node name, "" when uname fails.
std::string NodeName() {
  struct utsname buf;
  if (uname(&buf) != 0) return "";
  return buf.nodename;
}

// The name of the effective user, "" when it has none.
std::string MyUserName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  int error;
  while ((error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(),
                             &result)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  return error == 0 && result != nullptr ? result->pw_name : "";
}

// dir and name joined with one '/' ("" as dir leaves name alone).
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// "<program>.<host>.<user>.log.<SEVERITY>."
std::string GeneratedNamePart(int severity) {
  std::string user = MyUserName();
  if (user.empty()) user = "invalid-user";
  return std::string(ProgramInvocationShortName()) + "." + NodeName() + "." +
         user + ".log." + GetLogSeverityName(severity) + ".";
}

// Cycle-clock ticks from now until `seconds` from now (seconds may be 0 or
// negative). The frequency is read first: its first reading fixes the
// clock's scale.
int64 CycleClockAfter(int32 seconds) {
  double frequency = CycleClock::Frequency();
  return CycleClock::Now() + static_cast<int64>(seconds * frequency);
}

}  // namespace

namespace internal {

std::string TimePidString(time_t timestamp, pid_t pid) {
  struct tm t;
  localtime_r(&timestamp, &t);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%d", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
           static_cast<int>(pid));
  return buf;
}

}  // namespace internal

}  // namespace base_logging

// ---- 2. The logging directories ---------------------------------------------

namespace {

TavroOnceType logging_directories_once = TAVRO_ONCE_INIT;
std::vector<std::string>* logging_directories = nullptr;

void BuildLoggingDirectories() {
  auto* dirs = new std::vector<std::string>;
  if (FLAGS_log_dir.empty()) {
    GetTempDirectories(dirs);
    dirs->push_back("./");
  } else {
    dirs->push_back(FLAGS_log_dir);
  }
  logging_directories = dirs;
}

}  // namespace

const std::vector<std::string>& GetLoggingDirectories() {
  TavroOnceInit(&logging_directories_once, &BuildLoggingDirectories);
  return *logging_directories;
}

void GetTempDirectories(std::vector<std::string>* list) {
  list->clear();
  const char* const candidates[] = {getenv("TEST_TMPDIR"), getenv("TMPDIR"),
                                    getenv("TMP"), "/export/hda3/tmp", "/tmp"};
  for (const char* candidate : candidates) {
    if (candidate == nullptr || *candidate == '\0') continue;
    std::string dir = candidate;
    if (dir.back() != '/') dir += '/';
    list->push_back(dir);
    struct stat st;
    if (stat(candidate, &st) == 0 && S_ISDIR(st.st_mode)) return;
  }
}

void GetExistingTempDirectories(std::vector<std::string>* list) {
  GetTempDirectories(list);
  list->erase(std::remove_if(list->begin(), list->end(),
                             [](const std::string& dir) {
                               return access(dir.c_str(), F_OK) != 0;
                             }),
              list->end());
}

void TestOnly_ClearLoggingDirectoriesList() {
  fprintf(stderr,
          "TestOnly_ClearLoggingDirectoriesList should only be called from "
          "test code.\n");
  delete logging_directories;
  logging_directories = nullptr;
  logging_directories_once = TAVRO_ONCE_INIT;
}

void TestOnly_SetLoggingDirectoriesList(std::vector<std::string>* dirs) {
  fprintf(stderr,
          "TestOnly_SetLoggingDirectoriesList should only be called from "
          "test code.\n");
  // Marks the list as built, so that it is not built over the new one.
  TavroOnceInit(&logging_directories_once, [] {});
  delete logging_directories;
  logging_directories = dirs;
}

void SetLogSubDirectory(const char* subdirectory) {
  base_logging::log_subdirectory.store(subdirectory,
                                       std::memory_order_relaxed);
}

namespace base_logging {

// ---- 3. LogFileObject: writing, flushing, rotation --------------------------

LogFileObject::LogFileObject(int severity, const char* base_filename)
    : base_filename_selected_(base_filename != nullptr),
      base_filename_(base_filename != nullptr ? base_filename : ""),
      severity_(severity) {
  CHECK(severity >= 0);
  CHECK(severity < NUM_SEVERITIES);
}

LogFileObject::~LogFileObject() {
  MutexLock l(&lock_);
  CloseLogfile();
}

void LogFileObject::Write(bool force_flush, time_t timestamp,
                          const char* message, int message_len) {
  MutexLock l(&lock_);
  if (base_filename_selected_ && base_filename_.empty()) return;
  if (message_len <= 0) {
    // A flush: the fatal sequence's, say. It must not open a file.
    if (file_.load(std::memory_order_relaxed) != nullptr) FlushLocked();
    return;
  }
  // A file is not replaced within the second it was created in: the new
  // name would be the same.
  if ((file_length_ >> 20) >= static_cast<uint64>(MaxLogSizeMiB()) &&
      creation_time_ != timestamp) {
    CloseLogfile();
    bytes_since_flush_ = 0;
    file_length_ = 0;
  }
  if (file_.load(std::memory_order_relaxed) == nullptr && !OpenFile(timestamp)) {
    return;
  }
  if (stop_writing.load(std::memory_order_relaxed)) {
    if (CycleClock::Now() >= next_flush_time_) {
      stop_writing.store(false, std::memory_order_relaxed);
    }
    return;
  }
  if (may_end_in_torn_line_) EndTornLine();

  FILE* file = file_.load(std::memory_order_relaxed);
  errno = 0;
  fwrite(message, 1, static_cast<size_t>(message_len), file);
  if (FLAGS_stop_logging_if_full_disk && errno == ENOSPC) {
    StopWritingForFullDisk();
    return;
  }
  // Other write errors are ignored: the line counts as written.
  file_length_ += static_cast<uint64>(message_len);
  bytes_since_flush_ += static_cast<uint32>(message_len);

  if (force_flush || bytes_since_flush_ >= kMaxBytesBetweenFlushes ||
      CycleClock::Now() >= next_flush_time_) {
    const uint32 flushed = bytes_since_flush_;
    errno = 0;
    if (!FlushLocked() && FLAGS_stop_logging_if_full_disk &&
        errno == ENOSPC) {
      StopWritingForFullDisk();
      return;
    }
    DropWrittenPages(flushed);
  }
}

void LogFileObject::Flush() {
  MutexLock l(&lock_);
  FlushLocked();
}

bool LogFileObject::FlushLocked() {
  bool ok = true;
  if (FILE* file = file_.load(std::memory_order_relaxed)) {
    ok = fflush(file) == 0;
    bytes_since_flush_ = 0;
  }
  next_flush_time_ = CycleClockAfter(FLAGS_logbufsecs);
  return ok;
}

// A signal handler must not wait for the stream's lock: the thread it
// interrupted may be halfway through taking it. A stream that is busy is
// being written, and its writer flushes it.
void LogFileObject::FlushUnlocked() {
  if (FILE* file = file_.load(std::memory_order_relaxed)) {
    if (ftrylockfile(file) == 0) {
      fflush_unlocked(file);
      funlockfile(file);
      bytes_since_flush_ = 0;
    }
  }
  next_flush_time_ = CycleClockAfter(FLAGS_logbufsecs);
}

uint32 LogFileObject::LogSize() {
  MutexLock l(&lock_);
  return static_cast<uint32>(
      std::min<uint64>(file_length_, std::numeric_limits<uint32>::max()));
}

void LogFileObject::TestOnly_AddToFileLength(uint64 bytes) {
  MutexLock l(&lock_);
  file_length_ += bytes;
}

// Once the file has grown past a 256 KiB boundary since the last flush,
// its flushed whole pages are dropped from the page cache, so that a
// long-running process does not fill memory with log pages.
void LogFileObject::DropWrittenPages(uint32 bytes_flushed) {
  if ((file_length_ >> kDropCacheShift) <=
      ((file_length_ - bytes_flushed) >> kDropCacheShift)) {
    return;
  }
  const uint64 page_mask = ~static_cast<uint64>(getpagesize() - 1);
  FILE* file = file_.load(std::memory_order_relaxed);
  posix_fadvise(fileno(file), 0, static_cast<off_t>(file_length_ & page_mask),
                POSIX_FADV_DONTNEED);
}

// The lines still buffered would reach the disk later, after lines that
// were dropped: they go too. Writing resumes at the next flush time.
void LogFileObject::StopWritingForFullDisk() {
  stop_writing.store(true, std::memory_order_relaxed);
  FILE* file = file_.load(std::memory_order_relaxed);
  __fpurge(file);
  clearerr(file);
  may_end_in_torn_line_ = true;
  next_flush_time_ = CycleClockAfter(FLAGS_logbufsecs);
}

// After a full disk the file may end inside a line; the next line must
// start on a line of its own.
void LogFileObject::EndTornLine() {
  may_end_in_torn_line_ = false;
  FILE* file = file_.load(std::memory_order_relaxed);
  const int fd = fileno(file);
  const off_t end = lseek(fd, 0, SEEK_END);
  char last = '\n';
  if (end > 0 && pread(fd, &last, 1, end - 1) == 1 && last != '\n') {
    fputc('\n', file);
    file_length_ += 1;
    bytes_since_flush_ += 1;
  }
}

// ---- 4. LogFileObject: creating and closing files ---------------------------

// Opens a new file dated `timestamp` and writes its header; false (the
// line is dropped) when no file could be created.
bool LogFileObject::OpenFile(time_t timestamp) {
  const std::string time_pid = internal::TimePidString(timestamp, getpid());
  if (base_filename_selected_) {
    if (!CreateLogfile(time_pid)) return false;
  } else {
    const std::string name_part = GeneratedNamePart(severity_);
    const char* subdirectory =
        log_subdirectory.load(std::memory_order_relaxed);
    bool created = false;
    for (const std::string& dir : GetLoggingDirectories()) {
      std::string directory = dir;
      if (subdirectory != nullptr) {
        directory = JoinPath(directory, subdirectory);
        mkdir(directory.c_str(), 0755);  // it may exist already
      }
      base_filename_ = JoinPath(directory, name_part);
      if (CreateLogfile(time_pid)) {
        created = true;
        break;
      }
    }
    if (!created) {
      creation_time_ = timestamp;
      return false;
    }
  }
  WriteHeader(timestamp);
  creation_time_ = timestamp;
  return true;
}

bool LogFileObject::CreateLogfile(const std::string& time_pid_string) {
  const std::string path =
      base_filename_ + filename_extension_ + time_pid_string;
  // Readable too, to see whether a full disk cut the last line short.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                      permissions_ != 0 ? permissions_ : 0664);
  if (fd < 0) {
    fprintf(stderr, "Could not open the log file '%s': %s\n", path.c_str(),
            StrError(errno).c_str());
    return false;
  }
  // Through the descriptor: the path may already name another file.
  if (permissions_ != 0) fchmod(fd, static_cast<mode_t>(permissions_));
  FILE* file = fdopen(fd, "a");
  if (file == nullptr) {
    fprintf(stderr, "Could not fdopen the log file '%s': %s\n", path.c_str(),
            StrError(errno).c_str());
    close(fd);
    unlink(path.c_str());
    return false;
  }
  if (buffer_ == nullptr) buffer_.reset(new char[kStreamBufferSize]);
  setvbuf(file, buffer_.get(), _IOFBF, kStreamBufferSize);
  file_.store(file, std::memory_order_relaxed);
  CreateLinks(path);
  filename_ = path;
  return true;
}

// <dir>/<symlink base>.<SEVERITY> -> the file's base name, and the same
// name in --log_link -> its full path. Failures are ignored.
void LogFileObject::CreateLinks(const std::string& path) {
  if (!symlink_basename_selected_) {
    symlink_basename_ = ProgramInvocationShortName();
    symlink_basename_selected_ = true;
  }
  if (symlink_basename_.empty()) return;
  const std::string link_name =
      symlink_basename_ + "." + GetLogSeverityName(severity_);
  const size_t slash = path.rfind('/');
  const std::string link_dir =
      slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string target =
      slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string link_path = link_dir + link_name;
  unlink(link_path.c_str());
  if (symlink(target.c_str(), link_path.c_str()) != 0) {
    // No link, and nothing to do about it.
  }
  if (!FLAGS_log_link.empty()) {
    const std::string extra_link = FLAGS_log_link + "/" + link_name;
    unlink(extra_link.c_str());
    if (symlink(path.c_str(), extra_link.c_str()) != 0) {
      // As above.
    }
  }
}

void LogFileObject::WriteHeader(time_t timestamp) {
  struct tm t;
  localtime_r(&timestamp, &t);
  char created[64];
  snprintf(created, sizeof created, "%04d/%02d/%02d %02d:%02d:%02d",
           t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec);
  const std::string header =
      std::string("Log file created at: ") + created + "\n" +
      "Running on machine: " + LogDestination::hostname() + "\n" +
      "Binary: " TAVRO_BUILD_TIMESTAMP "\n"
      "Binary: Built at " TAVRO_BUILD_INFO "\n"
      "Binary: Built for " TAVRO_BUILD_PLATFORM "\n"
      "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  fwrite(header.data(), 1, header.size(),
         file_.load(std::memory_order_relaxed));
  file_length_ += header.size();
  bytes_since_flush_ += static_cast<uint32>(header.size());
}

void LogFileObject::CloseLogfile() {
  // Unpublished before it is closed, for FlushUnlocked's sake.
  FILE* file = file_.exchange(nullptr, std::memory_order_relaxed);
  if (file != nullptr) fclose(file);
  filename_.clear();
  creation_time_ = 0;
}

void LogFileObject::SetBasename(const char* basename) {
  MutexLock l(&lock_);
  base_filename_selected_ = basename != nullptr;
  if (basename == nullptr) {
    base_filename_.clear();
    CloseLogfile();
  } else if (base_filename_ != basename) {
    base_filename_ = basename;
    CloseLogfile();
  }
}

void LogFileObject::SetExtension(const char* extension) {
  MutexLock l(&lock_);
  if (filename_extension_ != extension) {
    CloseLogfile();
    filename_extension_ = extension;
  }
}

void LogFileObject::SetPermissions(int permissions) {
  MutexLock l(&lock_);
  if (permissions_ != permissions) {
    CloseLogfile();
    permissions_ = permissions;
  }
}

void LogFileObject::SetSymlinkBasename(const char* symlink_basename) {
  MutexLock l(&lock_);
  symlink_basename_ = symlink_basename;
  symlink_basename_selected_ = true;
}

std::string LogFileObject::GetLogPath() {
  MutexLock l(&lock_);
  return filename_;
}

// ---- 5. Truncating output files ---------------------------------------------

namespace internal {

namespace {

constexpr size_t kCopyBlock = 8192;

template <typename Call>
ssize_t RetryOnInterrupt(Call call) {
  ssize_t n;
  do {
    n = call();
  } while (n < 0 && errno == EINTR);
  return n;
}

// Moves the bytes from `from` to the end of the file to its start; returns
// how many were written. Stops at the first failed or empty read and at the
// first failed write.
int64 CopyTailToStart(int fd, const char* path, int64 from,
                      const TruncationIo& io) {
  char buffer[kCopyBlock];
  int64 read_offset = from;
  int64 write_offset = 0;
  while (true) {
    const ssize_t got = RetryOnInterrupt(
        [&] { return io.pread(fd, buffer, sizeof buffer, read_offset); });
    if (got < 0) {
      PLOG(ERROR) << "Unable to read from " << path;
      break;
    }
    if (got == 0) break;
    const ssize_t put = RetryOnInterrupt(
        [&] { return io.pwrite(fd, buffer, got, write_offset); });
    if (put < 0) {
      PLOG(ERROR) << "Unable to write to " << path;
      break;
    }
    if (put != got) {
      LOG(ERROR) << "Expected to write " << got << ", wrote " << put;
      if (put == 0) break;
    }
    // What was not written is read again.
    read_offset += put;
    write_offset += put;
  }
  return write_offset;
}

}  // namespace

void TruncateLogFileWith(const char* path, int64 limit, int64 keep,
                         const TruncationIo& io) {
  int flags = O_RDWR | O_CLOEXEC;
  // Descriptors under /proc/self/fd are links by nature.
  if (strncmp(path, "/proc/self/fd/", strlen("/proc/self/fd/")) != 0) {
    flags |= O_NOFOLLOW;
  }
  const int fd = open(path, flags);
  if (fd < 0) {
    if (errno == EFBIG) {
      if (truncate(path, 0) != 0) {
        PLOG(ERROR) << "Unable to truncate " << path;
      } else {
        LOG(ERROR) << "Truncated " << path << " due to EFBIG error";
      }
    } else {
      PLOG(ERROR) << "Unable to open " << path;
    }
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    PLOG(ERROR) << "Unable to fstat()";
  } else if (S_ISREG(st.st_mode) && st.st_size > limit && st.st_size > keep) {
    LOG(INFO) << "Truncating " << path << " to " << keep << " bytes";
    const int64 written = CopyTailToStart(fd, path, st.st_size - keep, io);
    if (ftruncate(fd, written) != 0) {
      PLOG(ERROR) << "Unable to truncate " << path;
    }
  }
  close(fd);
}

}  // namespace internal

}  // namespace base_logging

void TruncateLogFile(const char* path, int64 limit, int64 keep) {
  static const base_logging::internal::TruncationIo kSystemIo = {::pread,
                                                                 ::pwrite};
  base_logging::internal::TruncateLogFileWith(path, limit, keep, kSystemIo);
}

void TruncateStdoutStderr() {
  const int64 limit = base_logging::MaxLogSizeMiB() << 20;
  const int64 keep = 1 << 20;
  TruncateLogFile("/proc/self/fd/1", limit, keep);
  TruncateLogFile("/proc/self/fd/2", limit, keep);
}
