// Log files: the per-severity file writer of the log destinations
// (log_destination.h), with the naming, creation, header, rotation, flushing
// and symbolic links of its files; the directories log files go to; and
// truncation of output files that grow without rotation.
//
// A file is named <dir>/<program>.<host>.<user>.log.<SEVERITY>.<yyyymmdd>-
// <hhmmss>.<pid>, created exclusively (never reopened or appended to), and
// linked from <dir>/<program>.<SEVERITY>. It is replaced by a new one once it
// has grown past --max_log_size MiB.
#ifndef BASE_LOG_FILE_H_
#define BASE_LOG_FILE_H_

#include <stdio.h>
#include <time.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/integral_types.h"
#include "base/logging.h"
#include "base/synchronization.h"

namespace base_logging {

// Writes the lines of one severity to a sequence of files. Every operation
// takes the object's lock, except FlushUnlocked, which is for signal
// handlers.
class LogFileObject : public base::Logger {
 public:
  // base_filename: a path prefix chosen by the program, or null to generate
  // names in the logging directories.
  LogFileObject(int severity, const char* base_filename);
  ~LogFileObject() override;
  LogFileObject(const LogFileObject&) = delete;
  LogFileObject& operator=(const LogFileObject&) = delete;

  // Appends the line, opening a file first when none is open (the
  // timestamp dates a new file). An empty line only flushes: it never opens
  // a file.
  void Write(bool force_flush, time_t timestamp, const char* message,
             int message_len) override;
  void Flush() override;
  // Bytes written to the current file, header included; UINT32_MAX when it
  // holds more (the length itself is kept in 64 bits).
  uint32 LogSize() override;

  // Flushes without the object's lock, for signal handlers: no allocation,
  // and no wait for the stream's own lock (the handler may have interrupted
  // its holder); a stream busy in another thread is left to that thread.
  void FlushUnlocked();

  // A non-null name selects it as the path prefix ("" discards every
  // line); null returns to generated names. A change closes the file.
  void SetBasename(const char* basename);
  // Text put between the base name and the time part; a change closes the
  // file.
  void SetExtension(const char* extension);
  // Mode of new files (0: 0664 less the umask); a change closes the file.
  void SetPermissions(int permissions);
  // Prefix of the links to new files ("" for none); the open file keeps
  // its links.
  void SetSymlinkBasename(const char* symlink_basename);
  // The open file's path, "" when none is open.
  std::string GetLogPath();

  // For tests: counts `bytes` more as written to the open file.
  void TestOnly_AddToFileLength(uint64 bytes);

 private:
  // False when fflush failed.
  bool FlushLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  bool OpenFile(time_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  bool CreateLogfile(const std::string& time_pid_string)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void WriteHeader(time_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void CreateLinks(const std::string& path) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void CloseLogfile() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void StopWritingForFullDisk() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void EndTornLine() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void DropWrittenPages(uint32 bytes_flushed) EXCLUSIVE_LOCKS_REQUIRED(lock_);

  Mutex lock_;
  bool base_filename_selected_ GUARDED_BY(lock_);
  std::string base_filename_ GUARDED_BY(lock_);
  std::string symlink_basename_ GUARDED_BY(lock_);
  std::string filename_ GUARDED_BY(lock_);
  bool symlink_basename_selected_ GUARDED_BY(lock_) = false;
  std::string filename_extension_ GUARDED_BY(lock_);
  int permissions_ GUARDED_BY(lock_) = 0;
  // Read without the lock by FlushUnlocked.
  std::atomic<FILE*> file_{nullptr};
  // The stream's buffer, larger than the C library's default so that
  // buffered lines cost fewer writes; it outlives the stream.
  std::unique_ptr<char[]> buffer_ GUARDED_BY(lock_);
  const int severity_;
  uint32 bytes_since_flush_ = 0;
  uint64 file_length_ GUARDED_BY(lock_) = 0;
  int64 next_flush_time_ = 0;  // CycleClock ticks
  time_t creation_time_ GUARDED_BY(lock_) = 0;
  // A full disk may have cut the last line short.
  bool may_end_in_torn_line_ GUARDED_BY(lock_) = false;
};

namespace internal {

// The system calls TruncateLogFile copies with; tests replace them.
struct TruncationIo {
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
};
void TruncateLogFileWith(const char* path, int64 limit, int64 keep,
                         const TruncationIo& io);

// "<yyyymmdd>-<hhmmss>.<pid>" of the local time.
std::string TimePidString(time_t timestamp, pid_t pid);

}  // namespace internal

}  // namespace base_logging

// The directories log files are tried in, built once: --log_dir alone when
// set, else the temporary directories followed by "./".
const std::vector<std::string>& GetLoggingDirectories();

// Clears *list and appends, each ending in '/', the candidates $TEST_TMPDIR,
// $TMPDIR, $TMP, /export/hda3/tmp and /tmp (unset or empty ones skipped) up
// to and including the first that is a directory.
void GetTempDirectories(std::vector<std::string>* list);
// The same without the entries that do not exist.
void GetExistingTempDirectories(std::vector<std::string>* list);

// Puts generated log file names in this subdirectory of each logging
// directory (made when missing). The pointer is kept, not the text.
void SetLogSubDirectory(const char* subdirectory);

// For tests: forget the list so that it is built again, or replace it
// (taking ownership of `dirs`).
void TestOnly_ClearLoggingDirectoriesList();
void TestOnly_SetLoggingDirectoriesList(std::vector<std::string>* dirs);

// Caps a file that grows without rotation: when the regular file at `path`
// (a symbolic link is not followed, except under /proc/self/fd/) is larger
// than both `limit` and `keep` bytes, its last `keep` bytes are moved to
// the start and the rest cut off. Problems are logged at ERROR.
void TruncateLogFile(const char* path, int64 limit, int64 keep);
// TruncateLogFile of standard output and standard error, with the limit
// --max_log_size MiB, keeping 1 MiB.
void TruncateStdoutStderr();

#endif  // BASE_LOG_FILE_H_
