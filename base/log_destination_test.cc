/*
 * Tests the logging back end end to end: shell quoting and the mailer, single log file objects
 * (naming, headers, rotation, refusal to reuse a name), dispatch across severities, sinks and
 * replaced loggers, the file steps of a fatal record, the choice of logging directories, tail
 * truncation and status messages. Marking flags as parsed cannot be undone, so every test that
 * needs files from real dispatch runs its body in a forked child through InChildWithFlagsParsed.
 * Tests that run in this process see the flags unparsed, so their records reach standard error
 * only. Every directory comes from MakeTempDir and is removed after the last test. Standard error
 * is read either through gtest's capture or through StderrToFile, which redirects descriptor 2
 * itself and so also catches output that a forked child writes.
 */
#include "base/log_destination.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "base/init_tavro.h"
#include "base/log_file.h"
#include "base/log_mail.h"
#include "base/logging.h"
#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"

namespace {

using base_logging::ERROR;
using base_logging::FATAL;
using base_logging::INFO;
using base_logging::LogFileObject;
using base_logging::WARNING;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// ---- Helpers ------------------------------------------------------------------

// A fresh directory, removed with everything in it when the tests end.
std::string MakeTempDir() {
  // Built once on the first call: the list and the environment that clears it are made together.
  // gtest owns the environment and runs its TearDown after all tests; later calls only append.
  static auto* const made = [] {
    auto* dirs = new std::vector<std::string>;
    struct Cleanup : testing::Environment {
      explicit Cleanup(std::vector<std::string>* dirs) : dirs(dirs) {}
      // Removes each directory and the "<dir>.stderr" file beside it, which StderrToFile captures
      // use so that the directory itself stays empty.
      void TearDown() override {
        for (const std::string& dir : *dirs) {
          std::error_code ignored;
          std::filesystem::remove_all(dir, ignored);
          std::filesystem::remove(dir + ".stderr", ignored);
        }
      }
      std::vector<std::string>* dirs;
    };
    testing::AddGlobalTestEnvironment(new Cleanup(dirs));
    return dirs;
  }();
  char name[] = "/tmp/log_destination_test.XXXXXX";
  // mkdtemp fills in the X's of the local array in place; the name is copied into the list before
  // the array goes out of scope.
  made->push_back(mkdtemp(name));
  return made->back();
}

std::string ReadFile(const std::string& path) {
  std::string contents;
  // Binary mode, whole file in 64 KiB reads; a missing or unreadable file reads as "", which is
  // also what ReadFile(GetLogPath(s)) gives when no file is open.
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) contents.append(buf, n);
    fclose(f);
  }
  return contents;
}

void WriteFile(const std::string& path, const std::string& contents,
               mode_t mode = 0644) {
  // "wb" truncates an existing file but keeps its mode, so the chmod below sets the wanted mode in
  // both cases and also gets past the umask (mailer scripts need 0755).
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(contents.data(), 1, contents.size(), f);
  fclose(f);
  chmod(path.c_str(), mode);
}

bool Exists(const std::string& path) {
  // lstat, so a symbolic link counts as existing even when its target does not.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  // readdir order is unspecified; sorting makes comparisons and failure messages repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The names in dir that hold `part`.
std::vector<std::string> FilesWith(const std::string& dir,
                                   const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& name : ListDir(dir)) {
    if (name.find(part) != std::string::npos) found.push_back(name);
  }
  return found;
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  // Runs the command through /bin/sh and returns only its standard output.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one byte after each match, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Runs body in a child process in which flags count as parsed (which
// cannot be undone in this one). gtest reports nothing from a death test's
// child: its failures are collected and written to its standard error,
// which the parent shows.
void InChildWithFlagsParsed(const std::function<void()>& body) {
  // A death test forks, so flags marked parsed here stay in the child. All assertion failures in
  // the child, on any thread, are intercepted and printed, and the exit code is 1 if there were
  // any. The empty pattern accepts any standard error. fflush(nullptr) is needed because _exit
  // flushes no stdio buffers, and _exit keeps gtest's and the program's exit handlers out of the
  // child.
  EXPECT_EXIT(
      {
        testing::TestPartResultArray failures;
        {
          testing::ScopedFakeTestPartResultReporter reporter(
              testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
              &failures);
          TestOnly_MarkFlagsParsed();
          body();
        }
        for (int i = 0; i < failures.size(); ++i) {
          const testing::TestPartResult& f = failures.GetTestPartResult(i);
          fprintf(stderr, "%s:%d: %s\n", f.file_name(), f.line_number(),
                  f.message());
        }
        fflush(nullptr);
        _exit(failures.size() == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Sends the calling process's standard error to a file while alive.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : path_(path) {
    // Flushes first so that output buffered for the old standard error is not written into the
    // capture file.
    fflush(stderr);
    saved_ = dup(2);
    // O_TRUNC makes each capture start empty, even when the same path was used by an earlier
    // capture.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() { Restore(); }
  // Can be called more than once: only the first call restores descriptor 2 (saved_ becomes -1),
  // and every call returns the file as it is then. The destructor calls it too.
  std::string Restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    return ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_;
};

// Logging directories come from --log_dir once: tests that set it start a
// new list.
void UseLogDir(const std::string& dir) {
  // The directory list is computed from --log_dir once and cached; clearing it makes the next
  // lookup read the new value.
  FLAGS_log_dir = dir;
  TestOnly_ClearLoggingDirectoriesList();
}

// ---- Shell escaping -------------------------------------------------------------

TEST(ShellEscapeTest, QuotesWhatTheShellWouldInterpret) {
  // Characters the shell leaves alone (letters, '@', ',', '.') pass through; anything else is
  // wrapped in single quotes, and "" becomes ''. Text that holds a single quote is wrapped in
  // double quotes with a backslash before each of " $ ` and \.
  const struct {
    const char* text;
    const char* escaped;
  } kCases[] = {
      {"abc", "abc"},
      {"user@host.example,b@c", "user@host.example,b@c"},
      {"a b", "'a b'"},
      {"", "''"},
      {"$(touch x)", "'$(touch x)'"},
      {"it's", "\"it's\""},
      {"'\"$`\\", "\"'\\\"\\$\\`\\\\\""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(base_logging::ShellEscape(c.text), c.escaped) << c.text;
  }
}

TEST(ShellEscapeTest, TheShellGetsBackTheOriginalBytes) {
  // The alphabet mixes ordinary letters with quoting, expansion, redirection and whitespace
  // characters, newline and tab included. sizeof - 1 leaves out the terminating NUL. The fixed
  // seed gives the same 200 texts on every run, with lengths from 0 to 15.
  static const char kAlphabet[] = "ab '\"$`\\\n\t!*?;&|<>(){}#~%-=@";
  std::mt19937 random(20261213);
  for (int i = 0; i < 200; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 16);
    for (int j = 0; j < length; ++j) {
      text += kAlphabet[random() % (sizeof kAlphabet - 1)];
    }
    // The shell parses the escaped text back into one argument that printf prints unchanged, so
    // equality shows that the escaping is undone exactly, for the empty text as well.
    EXPECT_EQ(ShellOutput("printf %s " + base_logging::ShellEscape(text)),
              text)
        << base_logging::ShellEscape(text);
  }
}

// ---- Sending mail -------------------------------------------------------------

// A mailer that records its arguments, one per line, and what it reads.
std::string RecordingMailer(const std::string& dir) {
  const std::string path = dir + "/mailer";
  // Each argument goes on its own line of <dir>/argv and standard input is copied to <dir>/stdin,
  // so a test can check both separately. The directory path is spliced in unquoted; MakeTempDir
  // paths hold no blanks.
  WriteFile(path,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir + "/argv\ncat > " +
                dir + "/stdin\n",
            0755);
  return path;
}

TEST(SendEmailTest, HandsSubjectAddressAndBodyToTheMailer) {
  FlagSaver saver;
  const std::string dir = MakeTempDir();
  FLAGS_logmailer = RecordingMailer(dir);
  // Both forms of command substitution plus quotes: if any shell interpreted the addresses or the
  // subject, the file "ran" would appear.
  const std::string hostile = "$(touch " + dir + "/ran) `touch " + dir +
                              "/ran` \"it's\"";
  EXPECT_TRUE(SendEmail(("a@b.example," + hostile).c_str(),
                        ("subject " + hostile).c_str(), "the body\n"));
  // The mailer gets exactly two arguments: "-s" joined to the subject, then the whole address list
  // as one argument, commas included.
  EXPECT_EQ(ReadFile(dir + "/argv"), "-ssubject " + hostile + "\na@b.example," +
                                         hostile + "\n");
  EXPECT_EQ(ReadFile(dir + "/stdin"), "the body\n");
  EXPECT_FALSE(Exists(dir + "/ran")) << "a quoted command ran";
  // An empty or null address list sends nothing and reports failure.
  EXPECT_FALSE(SendEmail("", "subject", "body"));
  EXPECT_FALSE(SendEmail(nullptr, "subject", "body"));
}

TEST(SendEmailTest, FailuresAreReportedAndTheProcessLives) {
  FlagSaver saver;
  const std::string dir = MakeTempDir();
  // 1 MiB, more than a pipe buffer holds, so a mailer that stops reading makes SendEmail's writes
  // hit a closed pipe and raise SIGPIPE.
  const std::string big_body(1 << 20, 'b');
  const struct {
    const char* what;
    std::string mailer;  // script text, or a path when it starts with '/'
    const std::string* body;
  } kCases[] = {
      {"no mailer", "/nonexistent/mail", &big_body},
      {"mailer exits 1", "#!/bin/sh\ncat > /dev/null\nexit 1\n", &big_body},
      {"mailer leaves without reading", "#!/bin/sh\nexit 0\n", &big_body},
      {"mailer killed", "#!/bin/sh\nkill -9 $$\n", &big_body},
  };
  sigset_t mask_before;
  // The signal mask before any case, compared after each one.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask_before);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FLAGS_logmailer = c.mailer;
    // A case whose mailer text does not start with '/' is a script, written to an executable file
    // and used as the mailer; otherwise the text is used as the path itself.
    if (c.mailer[0] != '/') {
      FLAGS_logmailer = dir + "/mailer";
      WriteFile(FLAGS_logmailer, c.mailer, 0755);
    }
    CaptureStderr();
    EXPECT_FALSE(SendEmail("someone@example.com", "subject", c.body->c_str()));
    EXPECT_NE(GetCapturedStderr().find(
                  "Problems sending mail to someone@example.com: "),
              std::string::npos);
    // Our own SIGPIPE was taken back, and the mask is as it was.
    sigset_t pending, mask;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), sigismember(&mask_before, SIGPIPE));
  }
}

// ---- Log file objects -------------------------------------------------------------

constexpr time_t kTime = 1709665629;  // 2024-03-05 19:07:09 UTC

// A file object writing to <dir>/x.<time>.<pid>, without links.
struct FileObjectFixture {
  // An INFO file object whose names start with "<dir>/x."; the empty link base name means no link
  // is made, so the directory holds only log files.
  FileObjectFixture() : dir(MakeTempDir()), file(INFO, (dir + "/x.").c_str()) {
    file.SetSymlinkBasename("");
  }
  std::string PathFor(time_t t) const {
    // The expected name of a file opened at time t by this process: the base name followed by
    // TimePidString.
    return dir + "/x." + base_logging::internal::TimePidString(t, getpid());
  }
  std::string dir;
  LogFileObject file;
};

// The number of header lines a new log file starts with.
constexpr int kHeaderLines = 6;

std::string WithoutHeader(const std::string& contents) {
  size_t at = 0;
  // Each pass moves at past the next newline; when the text has fewer than six newlines at becomes
  // npos and the result is "".
  for (int i = 0; i < kHeaderLines && at != std::string::npos; ++i) {
    at = contents.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? "" : contents.substr(at);
}

TEST(LogFileObjectTest, CreatesTheFileWithItsHeaderOnTheFirstLine) {
  FileObjectFixture f;
  // Nothing is opened before the first write.
  EXPECT_EQ(f.file.GetLogPath(), "");
  f.file.Write(true, kTime, "line\n", 5);
  ASSERT_EQ(f.file.GetLogPath(), f.PathFor(kTime));
  const std::string contents = ReadFile(f.PathFor(kTime));
  EXPECT_EQ(WithoutHeader(contents), "line\n");
  EXPECT_EQ(contents.rfind("Log file created at: ", 0), 0u);
  EXPECT_NE(contents.find("\nRunning on machine: " +
                          base_logging::LogDestination::hostname() + "\n"),
            std::string::npos);
  // The size covers the header as well as the line, so it equals the file's byte count.
  EXPECT_EQ(f.file.LogSize(), contents.size());
}

TEST(LogFileObjectTest, AFlushNeverCreatesAFile) {
  FileObjectFixture f;
  // A forced zero-length write, followed by both flush variants, still opens no file.
  f.file.Write(true, 0, "", 0);
  f.file.Flush();
  f.file.FlushUnlocked();
  EXPECT_EQ(f.file.GetLogPath(), "");
  EXPECT_TRUE(ListDir(f.dir).empty());
}

TEST(LogFileObjectTest, AnEmptyChosenNameDiscardsEverything) {
  FileObjectFixture f;
  // An empty base name makes the object drop every line.
  f.file.SetBasename("");
  f.file.Write(true, kTime, "line\n", 5);
  EXPECT_EQ(f.file.GetLogPath(), "");
  EXPECT_TRUE(ListDir(f.dir).empty());
}

TEST(LogFileObjectTest, RotatesPastTheSizeLimitButNotWithinASecond) {
  // --max_log_size is in MiB; a value of 0 or below acts as 1. Rotation needs the limit exceeded
  // and a timestamp of a later second. A 1 MiB limit with just over 1 MiB written rotates; just
  // under 1 MiB, or a 2 MiB limit, does not.
  const struct {
    int32 max_log_size;
    size_t bytes;        // written in the first second
    bool rotates_later;  // at the next second
  } kCases[] = {
      {1, (1 << 20) + 100, true},
      {0, (1 << 20) + 100, true},   // 0 counts as 1
      {-7, (1 << 20) + 100, true},  // so does a negative size
      {1, (1 << 20) - 1000, false},
      {2, (1 << 20) + 100, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.max_log_size << " MiB, " << c.bytes);
    FlagSaver saver;
    FLAGS_max_log_size = c.max_log_size;
    FileObjectFixture f;
    const std::string line(999, 'x');
    size_t written = 0;
    // Lines are 999 bytes plus a newline, the last cut to what remains, so the total ends at the
    // target or one byte past it. For (1 << 20) + 100 = 1048676 bytes: 1048 lines of 1000 bytes,
    // then a line of 677, 1048677 in all.
    while (written < c.bytes) {
      const std::string text = line.substr(0, c.bytes - written) + "\n";
      f.file.Write(false, kTime, text.data(), static_cast<int>(text.size()));
      written += text.size();
    }
    // The same second never rotates: the new name would be the same.
    f.file.Write(false, kTime, "same\n", 5);
    EXPECT_EQ(f.file.GetLogPath(), f.PathFor(kTime));
    // One second later the size check takes effect and a new file is named after kTime + 1.
    f.file.Write(false, kTime + 1, "next\n", 5);
    EXPECT_EQ(f.file.GetLogPath(),
              f.PathFor(c.rotates_later ? kTime + 1 : kTime));
    // The writes are not forced, so they are flushed before the new file is read.
    f.file.Flush();
    if (c.rotates_later) {
      EXPECT_EQ(WithoutHeader(ReadFile(f.PathFor(kTime + 1))), "next\n");
    }
  }
}

// A limit of 4096 MiB is exactly 4 GiB, so rotation here depends on the file length being kept in
// more than 32 bits. LogSize reports that length saturated at UINT32_MAX rather than wrapped to a
// small number, and the new file starts small again.
TEST(LogFileObjectTest, LengthBeyond4GiBStillRotates) {
  FlagSaver saver;
  FLAGS_max_log_size = 4096;
  FileObjectFixture f;
  f.file.Write(false, kTime, "line\n", 5);
  f.file.TestOnly_AddToFileLength(uint64{4} << 30);
  EXPECT_EQ(f.file.LogSize(), UINT32_MAX);
  f.file.Write(false, kTime + 1, "next\n", 5);
  EXPECT_EQ(f.file.GetLogPath(), f.PathFor(kTime + 1));
  EXPECT_LT(f.file.LogSize(), 1000u);
}

// A file already at the chosen name is never opened. Each write tries again, prints "File exists"
// and drops its line, so "one" and "two" are lost. Once the file is gone the next write creates
// the log and holds only "three".
TEST(LogFileObjectTest, AnExistingFileAtTheNewNameDropsTheLineUntilItGoes) {
  FileObjectFixture f;
  WriteFile(f.PathFor(kTime), "not ours\n");
  for (const char* line : {"one\n", "two\n"}) {
    CaptureStderr();
    f.file.Write(true, kTime, line, 4);
    EXPECT_NE(GetCapturedStderr().find("Could not open the log file '" +
                                       f.PathFor(kTime) + "': File exists"),
              std::string::npos);
    EXPECT_EQ(f.file.GetLogPath(), "");
  }
  unlink(f.PathFor(kTime).c_str());
  f.file.Write(true, kTime, "three\n", 6);
  EXPECT_EQ(WithoutHeader(ReadFile(f.PathFor(kTime))), "three\n");
}

TEST(LogFileObjectTest, SettersCloseTheFileAndShapeTheNext) {
  FileObjectFixture f;
  f.file.Write(true, kTime, "a\n", 2);
  // Setting the extension closes the open file. Permissions and the link base name then apply to
  // the file the next write opens, whose name puts the extension between the base name and the
  // time part.
  f.file.SetExtension("ext.");
  EXPECT_EQ(f.file.GetLogPath(), "");
  f.file.SetPermissions(0600);
  f.file.SetSymlinkBasename("lnk");
  f.file.Write(true, kTime, "b\n", 2);
  const std::string path =
      f.dir + "/x.ext." + base_logging::internal::TimePidString(kTime, getpid());
  ASSERT_EQ(f.file.GetLogPath(), path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  char target[4096] = {};
  // The link is named <link base>.<severity> and lies in the directory of the log file.
  ASSERT_GT(readlink((f.dir + "/lnk.INFO").c_str(), target, sizeof target - 1),
            0);
  EXPECT_EQ(f.dir + "/" + target, path);  // relative to its directory
  // A new base name closes the open file as well.
  f.file.SetBasename((f.dir + "/y.").c_str());
  EXPECT_EQ(f.file.GetLogPath(), "");
}

// ---- Destinations -------------------------------------------------------------

TEST(LogDestinationTest, TheSeverityIsCheckedBeforeAnyLock) {
  // Each call passes a severity outside 0 to 3, or negative permissions, and must fail the named
  // check. Each runs in its own death-test child.
  const struct {
    const char* what;
    std::function<void()> call;
    const char* message;
  } kCases[] = {
      {"SetLogDestination", [] { SetLogDestination(4, ""); },
       "Check failed: severity < NUM_SEVERITIES"},
      {"SetLogSymlink", [] { SetLogSymlink(-1, "x"); },
       "Check failed: severity >= 0"},
      {"SetStderrLogging", [] { SetStderrLogging(9); },
       "Check failed: severity < NUM_SEVERITIES"},
      {"SetEmailLogging", [] { SetEmailLogging(-2, "a@b"); },
       "Check failed: severity >= 0"},
      {"GetLogPath", [] { GetLogPath(4); },
       "Check failed: severity < NUM_SEVERITIES"},
      {"base::SetLogger", [] { base::SetLogger(4, nullptr); },
       "Check failed: severity < NUM_SEVERITIES"},
      {"SetLogFilePermissions", [] { SetLogFilePermissions(-1); },
       "Check failed: permissions >= 0"},
  };
  for (const auto& c : kCases) {
    EXPECT_DEATH(c.call(), c.message) << c.what;
  }
}

TEST(LogDestinationTest, EachLineGoesToItsFileAndTheLowerOnes) {
  const std::string dir = MakeTempDir();
  InChildWithFlagsParsed([&] {
    UseLogDir(dir);
    LOG(INFO) << "info line";
    LOG(WARNING) << "warning line";
    LOG(ERROR) << "error line";
    // INFO is the lowest file, so it holds every line; WARNING holds the WARNING and ERROR lines,
    // ERROR only its own. Nothing at FATAL was logged, so no FATAL file exists.
    const struct {
      int severity;
      std::vector<const char*> present, absent;
    } kCases[] = {
        {INFO, {"info line", "warning line", "error line"}, {}},
        {WARNING, {"warning line", "error line"}, {"info line"}},
        {ERROR, {"error line"}, {"info line", "warning line"}},
    };
    for (const auto& c : kCases) {
      const std::string contents = ReadFile(GetLogPath(c.severity));
      for (const char* text : c.present) {
        // Exactly once: a line reaches each lower file a single time, never twice.
        EXPECT_EQ(Count(contents, text), 1u) << c.severity << " " << text;
      }
      for (const char* text : c.absent) {
        EXPECT_EQ(Count(contents, text), 0u) << c.severity << " " << text;
      }
    }
    EXPECT_EQ(GetLogPath(FATAL), "");
  });
}

TEST(LogDestinationTest, LogToStderrAndLogtostderrCreateNoFile) {
  // Runs once with LogToStderr() and once with --logtostderr, each with fresh directories for the
  // logs and the mail.
  for (bool flag : {false, true}) {
    const std::string dir = MakeTempDir();
    const std::string mail_dir = MakeTempDir();
    InChildWithFlagsParsed([&] {
      UseLogDir(dir);
      FLAGS_logmailer = RecordingMailer(mail_dir);
      SetEmailLogging(INFO, "someone@example.com");
      if (flag) {
        FLAGS_logtostderr = true;
      } else {
        LogToStderr();
      }
      // The capture file lies beside dir, so ListDir(dir) shows only log files.
      StderrToFile capture(dir + ".stderr");
      LOG(ERROR) << "to stderr only";
      EXPECT_NE(capture.Restore().find("] to stderr only\n"),
                std::string::npos);
      EXPECT_EQ(GetLogPath(ERROR), "");
      EXPECT_TRUE(ListDir(dir).empty());
      // LogToStderr leaves mail alone; --logtostderr sends none.
      EXPECT_EQ(Exists(mail_dir + "/argv"), !flag);
    });
  }
}

TEST(LogDestinationTest, MailsRecordsAtTheEmailLevels) {
  const std::string dir = MakeTempDir();
  const std::string mail_dir = MakeTempDir();
  InChildWithFlagsParsed([&] {
    UseLogDir(dir);
    // The addresses end up as --alsologtoemail, a comma, then those given to SetEmailLogging. The
    // second part holds a command substitution that must reach the mailer as plain text.
    FLAGS_logmailer = RecordingMailer(mail_dir);
    FLAGS_alsologtoemail = "first@example.com";
    SetEmailLogging(ERROR, ("$(touch " + mail_dir + "/ran)").c_str());
    LOG(WARNING) << "not mailed";
    EXPECT_FALSE(Exists(mail_dir + "/argv"));
    StderrToFile capture(dir + ".stderr");
    LOG(ERROR) << "mailed";
    capture.Restore();
    // The subject is "[LOG] <severity name>: <program short name>".
    EXPECT_EQ(ReadFile(mail_dir + "/argv"),
              std::string("-s[LOG] ERROR: ") + ProgramInvocationShortName() +
                  "\nfirst@example.com,$(touch " + mail_dir + "/ran)\n");
    const std::string body = ReadFile(mail_dir + "/stdin");
    // The body starts with the host name and a blank line, followed by the record, whose first
    // character is the severity letter E.
    EXPECT_EQ(body.rfind(base_logging::LogDestination::hostname() + "\n\nE",
                         0),
              0u)
        << body;
    EXPECT_NE(body.find("] mailed\n"), std::string::npos) << body;
    EXPECT_FALSE(Exists(mail_dir + "/ran"));
    // --logemaillevel alone also mails.
    SetEmailLogging(FATAL, "");
    FLAGS_logemaillevel = WARNING;
    LOG(WARNING) << "mailed by level";
    EXPECT_NE(ReadFile(mail_dir + "/stdin").find("] mailed by level\n"),
              std::string::npos);
  });
}

TEST(LogDestinationTest, OutOfRangeFlagValuesDoNotHurt) {
  // An out-of-range --stderrthreshold only moves where standard error starts: above FATAL it gets
  // nothing, below INFO it gets everything. Out-of-range size and buffering flags must still let
  // all six records reach the INFO file.
  const struct {
    const char* flag;
    const char* value;
    bool stderr_gets_info;
    bool stderr_gets_error;
  } kCases[] = {
      {"stderrthreshold", "99", false, false},
      {"stderrthreshold", "-5", true, true},
      {"max_log_size", "0", false, true},
      {"max_log_size", "-1", false, true},
      {"logbufsecs", "0", false, true},
      {"logbufsecs", "-30", false, true},
      {"logbuflevel", "-1", false, true},
      {"logbuflevel", "99", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.flag << "=" << c.value);
    const std::string dir = MakeTempDir();
    InChildWithFlagsParsed([&] {
      UseLogDir(dir);
      // SetCommandLineOption returns "" when the flag or the value is rejected.
      ASSERT_NE(SetCommandLineOption(c.flag, c.value), "");
      StderrToFile capture(dir + ".stderr");
      for (int i = 0; i < 3; ++i) {
        LOG(INFO) << "info " << i;
        LOG(ERROR) << "error " << i;
      }
      // INFO lines are buffered; flushing before reading the file keeps the count from depending
      // on timing.
      FlushLogFiles(INFO);
      const std::string err = capture.Restore();
      EXPECT_EQ(err.find("] info 0") != std::string::npos, c.stderr_gets_info);
      EXPECT_EQ(err.find("] error 2") != std::string::npos,
                c.stderr_gets_error);
      const std::string info = ReadFile(GetLogPath(INFO));
      EXPECT_EQ(Count(info, "] info "), 3u);
      EXPECT_EQ(Count(info, "] error "), 3u);
    });
  }
}

TEST(LogDestinationTest, ALogDirThatIsNoDirectoryDropsLinesAndRetries) {
  const std::string dir = MakeTempDir();
  WriteFile(dir + "/file", "");
  InChildWithFlagsParsed([&] {
    UseLogDir(dir + "/file");
    StderrToFile capture(dir + "/stderr");
    LOG(WARNING) << "one";
    LOG(WARNING) << "two";
    const std::string err = capture.Restore();
    // Each line tries both the WARNING and the INFO file.
    EXPECT_EQ(Count(err, "Could not open the log file '" + dir + "/file/"),
              4u)
        << err;
    EXPECT_EQ(GetLogPath(WARNING), "");
  });
}

TEST(LogDestinationTest, NamesExtensionsLinksAndSubdirectories) {
  const std::string dir = MakeTempDir();
  InChildWithFlagsParsed([&] {
    // An explicit base name, the extension, and a link base name for INFO are all set before the
    // first INFO record opens a file.
    SetLogDestination(INFO, (dir + "/base.").c_str());
    SetLogFilenameExtension("ext.");
    SetLogSymlink(INFO, "lnk");
    LOG(INFO) << "named";
    const std::string path = GetLogPath(INFO);
    EXPECT_EQ(path.rfind(dir + "/base.ext.", 0), 0u) << path;
    char target[4096] = {};
    ASSERT_GT(readlink((dir + "/lnk.INFO").c_str(), target, sizeof target - 1),
              0);
    EXPECT_EQ(dir + "/" + target, path);

    // Generated names in a subdirectory of the logging directory.
    UseLogDir(dir);
    // Back to generated names, which SetLogSubDirectory places in "sub" under the logging
    // directory and start with the program's short name.
    SetLogDestination(INFO, nullptr);
    SetLogSubDirectory("sub");
    LOG(INFO) << "generated";
    EXPECT_EQ(GetLogPath(INFO).rfind(dir + "/sub/" +
                                         ProgramInvocationShortName() + ".",
                                     0),
              0u)
        << GetLogPath(INFO);
    SetLogSubDirectory(nullptr);
  });
}

// A logger that remembers what it was given.
class RecordingLogger : public base::Logger {
 public:
  // Keeps each line and whether it was written with a forced flush.
  void Write(bool force_flush, time_t timestamp, const char* message,
             int message_len) override {
    lines.emplace_back(message, message_len);
    forced.push_back(force_flush);
  }
  void Flush() override { ++flushes; }
  uint32 LogSize() override { return 0; }
  std::vector<std::string> lines;
  std::vector<bool> forced;
  int flushes = 0;
};

TEST(LogDestinationTest, AReplacedLoggerTakesTheLinesOfItsSeverity) {
  const std::string dir = MakeTempDir();
  InChildWithFlagsParsed([&] {
    UseLogDir(dir);
    RecordingLogger logger;
    // Only WARNING's writer is replaced: its file object stays, but it is not written through.
    base::SetLogger(WARNING, &logger);
    EXPECT_EQ(base::GetLogger(WARNING), &logger);
    // An ERROR record also goes to the WARNING destination as a lower severity, and so to the
    // replacement, while the ERROR file is opened as usual.
    LOG(ERROR) << "replaced";
    ASSERT_EQ(logger.lines.size(), 1u);
    EXPECT_NE(logger.lines[0].find("] replaced\n"), std::string::npos);
    EXPECT_TRUE(logger.forced[0]);  // above --logbuflevel
    EXPECT_EQ(GetLogPath(WARNING), "");
    EXPECT_NE(ReadFile(GetLogPath(ERROR)).find("] replaced"),
              std::string::npos);
    // Flushing reaches the replaced logger once. FlushLogFilesUnsafe goes to the file objects
    // instead, so it leaves the count alone.
    FlushLogFiles(INFO);
    EXPECT_EQ(logger.flushes, 1);
    FlushLogFilesUnsafe(INFO);  // the file object, which has no file
  });
}

TEST(LogDestinationTest, FlushingCreatesNoDestination) {
  InChildWithFlagsParsed([] {
    // Flushing before any record was logged leaves every destination uncreated: each logger is
    // still null.
    FlushLogFilesUnsafe(INFO);
    FlushLogFiles(INFO);
    for (int s = INFO; s <= FATAL; ++s) {
      EXPECT_EQ(base_logging::LogDestination::logger(s), nullptr) << s;
    }
  });
}

TEST(LogDestinationTest, SinksGetRecordsLastAddedFirst) {
  struct OrderSink : base_logging::LogSink {
    OrderSink(char name, std::string* order) : name(name), order(order) {}
    // Counts only this test's records, so any other record sent to the sinks leaves the order
    // alone.
    void send(const Entry& entry) override {
      if (std::string(entry.message, entry.message_len) == "to sinks") {
        *order += name;
      }
    }
    char name;
    std::string* order;
  };
  FlagSaver saver;
  FLAGS_silent_init = true;
  std::string order;
  // Runs in this process, where flags are unparsed: records still reach the sinks.
  OrderSink a('A', &order), b('B', &order), c('C', &order);
  AddLogSink(&a);
  AddLogSink(&b);
  AddLogSink(&c);
  LOG(INFO) << "to sinks";
  EXPECT_EQ(order, "CBA");
  // The list A, B, C becomes C, B; the last added is called first, so the order is "BC".
  RemoveLogSink(&a);  // C takes A's place
  order.clear();
  LOG(INFO) << "to sinks";
  EXPECT_EQ(order, "BC");
  // B is added a second time: the list is C, B, B and the order "BBC".
  AddLogSink(&b);
  order.clear();
  LOG(INFO) << "to sinks";
  EXPECT_EQ(order, "BBC");
  // Each removal drops one registration, so B's two need two calls.
  RemoveLogSink(&b);
  RemoveLogSink(&b);
  RemoveLogSink(&c);
  RemoveLogSink(&c);  // not registered: nothing happens
  order.clear();
  LOG(INFO) << "to sinks";
  EXPECT_EQ(order, "");
}

TEST(LogDestinationTest, HostnameIsTheNodeName) {
  // uname -n ends its output with a newline.
  EXPECT_EQ(base_logging::LogDestination::hostname() + "\n",
            ShellOutput("uname -n"));
}

// ---- The fatal sequence's file steps ---------------------------------------------

TEST(FatalTest, BeforeFlagsAreParsedNoFileIsCreated) {
  const std::string dir = MakeTempDir();
  // Before flags are parsed, a FATAL record only goes to standard error, even when every
  // destination already exists; GetLogger creates them.
  EXPECT_DEATH(
      {
        UseLogDir(dir);
        for (int s = INFO; s <= FATAL; ++s) base::GetLogger(s);  // exist
        LOG(FATAL) << "early fatal";
      },
      "early fatal");
  // The directory's first name is read only when the expectation fails.
  EXPECT_TRUE(ListDir(dir).empty()) << ListDir(dir)[0];
}

TEST(FatalTest, FilesGetTheRecordAndTraceDatedByTheRecord) {
  const std::string dir = MakeTempDir();
  const time_t now = time(nullptr);
  // Read before the child starts, so the date part matches the record's unless the day changes
  // during the test.
  EXPECT_DEATH(
      {
        TestOnly_MarkFlagsParsed();
        UseLogDir(dir);
        LOG(FATAL) << "late fatal";
      },
      "late fatal");
  const std::string today =
      base_logging::internal::TimePidString(now, 0).substr(0, 8);
  for (const char* severity : {"INFO", "WARNING", "ERROR", "FATAL"}) {
    const std::vector<std::string> files =
        FilesWith(dir, std::string(".log.") + severity + ".");
    // Generated names hold ".log.<SEVERITY>."; each severity gets exactly one file, holding the
    // record and the stack trace once.
    ASSERT_EQ(files.size(), 1u) << severity;
    EXPECT_NE(files[0].find("." + today + "-"), std::string::npos) << files[0];
    const std::string contents = ReadFile(dir + "/" + files[0]);
    EXPECT_EQ(Count(contents, "] late fatal\n"), 1u) << severity;
    EXPECT_EQ(Count(contents, "*** Check failure stack trace: ***\n"), 1u)
        << severity;
  }
}

void ReprintAndExit(int) {
  // Runs on the abort that ends the fatal sequence; exiting with 0 lets EXPECT_EXIT check that the
  // reprint happened.
  base_logging::LogMessage::ReprintFatalMessage();
  _exit(0);
}

TEST(FatalTest, TheFatalMessageIsReprintedToTheFilesAtError) {
  const std::string dir = MakeTempDir();
  EXPECT_EXIT(
      {
        TestOnly_MarkFlagsParsed();
        UseLogDir(dir);
        signal(SIGABRT, ReprintAndExit);
        LOG(FATAL) << "reprinted fatal";
      },
      testing::ExitedWithCode(0), "reprinted fatal");
  const struct {
    const char* severity;
    size_t count;
  } kCases[] = {{"INFO", 2}, {"WARNING", 2}, {"ERROR", 2}, {"FATAL", 1}};
  for (const auto& c : kCases) {
    const std::vector<std::string> files =
        FilesWith(dir, std::string(".log.") + c.severity + ".");
    ASSERT_EQ(files.size(), 1u) << c.severity;
    EXPECT_EQ(Count(ReadFile(dir + "/" + files[0]), "] reprinted fatal\n"),
              c.count)
        << c.severity;
  }
}

// ---- Logging directories --------------------------------------------------------

TEST(LoggingDirectoriesTest, TemporaryDirectoriesUpToTheFirstThatExists) {
  const std::string dir = MakeTempDir();
  const std::string missing = dir + "/missing";
  const struct {
    const char* test_tmpdir;
    const char* tmpdir;
    const char* tmp;
    std::vector<std::string> all, existing;
  } kCases[] = {
      {"D", "/ignored", nullptr, {"D/"}, {"D/"}},
      {"", "M", "D/", {"M/", "D/"}, {"D/"}},
      {nullptr, nullptr, "D", {"D/"}, {"D/"}},
  };
  // Replaces a leading D or M with a real path and keeps the rest; null stays "".
  auto expand = [&](const char* text) -> std::string {
    if (text == nullptr) return "";
    std::string s = text;
    if (s[0] == 'D') return dir + s.substr(1);
    if (s[0] == 'M') return missing + s.substr(1);
    return s;
  };
  const char* const kVariables[] = {"TEST_TMPDIR", "TMPDIR", "TMP"};
  std::vector<const char*> saved;
  // getenv pointers can be invalidated by setenv, so the values are copied before any change and
  // restored at the end.
  for (const char* name : kVariables) saved.push_back(getenv(name));
  std::vector<std::string> saved_values;
  for (const char* value : saved) saved_values.push_back(value ? value : "");
  for (const auto& c : kCases) {
    const char* values[] = {c.test_tmpdir, c.tmpdir, c.tmp};
    for (int i = 0; i < 3; ++i) {
      if (values[i] == nullptr) {
        unsetenv(kVariables[i]);
      } else {
        setenv(kVariables[i], expand(values[i]).c_str(), 1);
      }
    }
    std::vector<std::string> all, existing, want_all, want_existing;
    for (const std::string& s : c.all) want_all.push_back(expand(s.c_str()));
    for (const std::string& s : c.existing) {
      want_existing.push_back(expand(s.c_str()));
    }
    GetTempDirectories(&all);
    GetExistingTempDirectories(&existing);
    EXPECT_EQ(all, want_all);
    EXPECT_EQ(existing, want_existing);
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i] == nullptr) {
      unsetenv(kVariables[i]);
    } else {
      setenv(kVariables[i], saved_values[i].c_str(), 1);
    }
  }
}

TEST(LoggingDirectoriesTest, LogDirAloneOrTemporaryDirectoriesThenHere) {
  FlagSaver saver;
  CaptureStderr();
  UseLogDir("/some/dir");
  // A set --log_dir is used alone and as given, with no slash added.
  EXPECT_EQ(GetLoggingDirectories(), std::vector<std::string>{"/some/dir"});
  UseLogDir("");
  std::vector<std::string> expected;
  GetTempDirectories(&expected);
  // With no --log_dir: the temporary directories, then the current directory.
  expected.push_back("./");
  EXPECT_EQ(GetLoggingDirectories(), expected);
  // The setter warns on standard error when called, which the capture above catches.
  TestOnly_SetLoggingDirectoriesList(new std::vector<std::string>{"/x/"});
  EXPECT_EQ(GetLoggingDirectories(), std::vector<std::string>{"/x/"});
  TestOnly_ClearLoggingDirectoriesList();
  EXPECT_NE(GetCapturedStderr().find("TestOnly_SetLoggingDirectoriesList "
                                     "should only be called from test "
                                     "code.\n"),
            std::string::npos);
}

// ---- Truncating output files ------------------------------------------------------

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  // Each byte depends on its offset with a period that is not a power of two, so a tail copied
  // from the wrong offset does not match.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Real system calls, but reads or writes go wrong from a given call on.
struct FaultyIo {
  // Counts calls to the faulty functions in one truncation; each case resets it.
  static int calls;
  // Number of the first call that goes wrong. For ShortPwrite it is the only call cut short, to
  // half its length.
  static int fail_from;
  static ssize_t FailingPread(int fd, void* buf, size_t n, off_t offset) {
    if (++calls >= fail_from) {
      errno = EIO;
      return -1;
    }
    return pread(fd, buf, n, offset);
  }
  static ssize_t EmptyPread(int fd, void* buf, size_t n, off_t offset) {
    return ++calls >= fail_from ? 0 : pread(fd, buf, n, offset);
  }
  static ssize_t FailingPwrite(int fd, const void* buf, size_t n,
                               off_t offset) {
    if (++calls >= fail_from) {
      errno = ENOSPC;
      return -1;
    }
    return pwrite(fd, buf, n, offset);
  }
  static ssize_t ShortPwrite(int fd, const void* buf, size_t n, off_t offset) {
    return pwrite(fd, buf, ++calls == fail_from ? n / 2 : n, offset);
  }
};
int FaultyIo::calls = 0;
int FaultyIo::fail_from = 0;

TEST(TruncateLogFileTest, KeepsTheTailOfFilesOverTheLimit) {
  constexpr int64 kMiB = 1 << 20;
  // Truncation through the real system calls.
  const base_logging::internal::TruncationIo kReal = {::pread, ::pwrite};
  const struct {
    const char* what;
    int64 size, limit, keep;
    base_logging::internal::TruncationIo io;
    int fail_from;
    int64 result_size;  // -1: unchanged
    const char* message;
  } kCases[] = {
      {"over the limit", 3 * kMiB, 2 * kMiB, kMiB, kReal, 0, kMiB,
       "Truncating "},
      {"under the limit", 3 * kMiB / 2, 2 * kMiB, kMiB, kReal, 0, -1, ""},
      {"under the kept size", 3 * kMiB, kMiB, 4 * kMiB, kReal, 0, -1, ""},
      {"read fails", 3 * kMiB, 2 * kMiB, kMiB, {FaultyIo::FailingPread, ::pwrite},
       2, 8192, "Unable to read from "},
      {"read ends early", 3 * kMiB, 2 * kMiB, kMiB,
       {FaultyIo::EmptyPread, ::pwrite}, 3, 16384, ""},
      {"write fails", 3 * kMiB, 2 * kMiB, kMiB,
       {::pread, FaultyIo::FailingPwrite}, 2, 8192, "Unable to write to "},
      {"short write", 3 * kMiB, 2 * kMiB, kMiB,
       {::pread, FaultyIo::ShortPwrite}, 2, kMiB, "Expected to write 8192, "
                                                  "wrote 4096"},
  };
  const std::string dir = MakeTempDir();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/out";
    const std::string original = Pattern(static_cast<size_t>(c.size));
    WriteFile(path, original);
    FaultyIo::calls = 0;
    FaultyIo::fail_from = c.fail_from;
    CaptureStderr();
    base_logging::internal::TruncateLogFileWith(path.c_str(), c.limit, c.keep,
                                                c.io);
    // An empty message is found in any output, so those cases check nothing on standard error.
    EXPECT_NE(GetCapturedStderr().find(c.message), std::string::npos);
    const std::string result = ReadFile(path);
    if (c.result_size < 0) {
      EXPECT_TRUE(result == original);
    } else {
      ASSERT_EQ(static_cast<int64>(result.size()), c.result_size);
      // The kept bytes are the last keep bytes of the original, moved to the start of the file.
      EXPECT_TRUE(result ==
                  original.substr(static_cast<size_t>(c.size - c.keep),
                                  static_cast<size_t>(c.result_size)));
    }
  }
}

TEST(TruncateLogFileTest, DoesNotFollowALink) {
  const std::string dir = MakeTempDir();
  const std::string original = Pattern(3 << 20);
  WriteFile(dir + "/target", original);
  ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
  CaptureStderr();
  // The path is a symbolic link: truncation refuses to open it and its target stays whole.
  TruncateLogFile((dir + "/link").c_str(), 2 << 20, 1 << 20);
  EXPECT_NE(GetCapturedStderr().find("Unable to open " + dir + "/link"),
            std::string::npos);
  EXPECT_TRUE(ReadFile(dir + "/target") == original);
}

TEST(TruncateLogFileTest, StdoutAndStderrAreCappedAtTheMaximumLogSize) {
  const std::string dir = MakeTempDir();
  const std::string original = Pattern(3 << 20);
  // Runs in a child, since it changes the flag and descriptor 1. With a 1 MiB limit, the 3 MiB
  // file behind standard output is cut to its last MiB.
  EXPECT_EXIT(
      {
        FLAGS_max_log_size = 1;
        WriteFile(dir + "/stdout", original);
        int fd = open((dir + "/stdout").c_str(), O_WRONLY | O_APPEND);
        dup2(fd, 1);
        TruncateStdoutStderr();
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_TRUE(ReadFile(dir + "/stdout") ==
              original.substr(original.size() - (1 << 20)));
}

// ---- Status messages ----------------------------------------------------------

TEST(StatusMessageTest, LogsAndWritesTheStatusFile) {
  const struct {
    int64 done, total;
    const char* status;
  } kCases[] = {
      {3, 4, "3 of 4 (75.0%)\n"},
      {0, 7, "0 of 7 (0.0%)\n"},
      {5, 4, "5 of 4\n"},
      {-1, 4, "-1 of 4\n"},
      {0, 0, "0 of 0\n"},
  };
  const std::string dir = MakeTempDir();
  FlagSaver saver;
  FLAGS_status_messages_to_status_file = true;
  // The status file is STATUS in this directory; each call replaces its contents, so it holds one
  // line.
  setenv("TAVRO_STATUS_DIR", dir.c_str(), 1);
  for (const auto& c : kCases) {
    CaptureStderr();
    StatusMessage(c.done, c.total);
    // Flags are unparsed in this process, so both INFO records go to standard error.
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("] STATUS: " + std::to_string(c.done) + " of " +
                       std::to_string(c.total) + "\n"),
              std::string::npos);
    EXPECT_NE(err.find("] Memory Footprint: "), std::string::npos);
    EXPECT_EQ(ReadFile(dir + "/STATUS"), c.status);
  }
  unsetenv("TAVRO_STATUS_DIR");
}

}  // namespace
