/*
 * Mails text by running the mailer named in --logmailer through popen, with the shell-quoted
 * subject and destination on its command line and the body on its standard input.
 * SendEmailInternal builds the command with ShellEscape and opens the pipe. HandOver then writes,
 * flushes and closes the pipe under a ScopedSigpipeCatcher, and turns each failure into a short
 * message. SendEmailInternal logs that message or prints it to standard error.
 */
#include "base/log_mail.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include "base/log_destination.h"
#include "base/logging.h"

namespace base_logging {

const char kDontNeedShellEscapeChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.=/:,@";

// An empty text fails this test and is quoted as ''. For example, "a b" becomes 'a b', and "it's
// $x" becomes "it's \$x".
std::string ShellEscape(const std::string& text) {
  if (!text.empty() &&
      text.find_first_not_of(kDontNeedShellEscapeChars) == std::string::npos) {
    return text;
  }
  // Inside single quotes no character is special, so only a text that itself holds a single quote
  // needs the double-quoted form.
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  std::string quoted = "\"";
  for (char c : text) {
    // These four characters keep their meaning inside double quotes, so each gets a backslash.
    if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

namespace {

// Keeps SIGPIPE away from the calling thread while it writes to a mailer
// that may have gone: blocked meanwhile, and a SIGPIPE that the writes
// raised is taken back before the mask is restored. One that was pending
// already is left alone.
class ScopedSigpipeCatcher {
 public:
  ScopedSigpipeCatcher() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    // The previous mask is saved so that the destructor can restore exactly what the thread had.
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &saved_mask_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending cannot be told apart from one raised by the writes, so
    // the destructor leaves it pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~ScopedSigpipeCatcher() {
    // sigtimedwait sets errno (EAGAIN when nothing is pending). errno is restored so that the
    // caller still sees the value the writes left.
    const int saved_errno = errno;
    if (!was_pending_) {
      const struct timespec no_wait = {0, 0};
      // A zero timeout takes one pending SIGPIPE without blocking. The loop repeats only on EINTR,
      // so "nothing pending" ends it.
      while (sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 &&
             errno == EINTR) {
      }
    }
    // The mask is restored only after the signal has been taken, so unblocking cannot deliver it.
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    errno = saved_errno;
  }
  ScopedSigpipeCatcher(const ScopedSigpipeCatcher&) = delete;
  ScopedSigpipeCatcher& operator=(const ScopedSigpipeCatcher&) = delete;

 private:
  sigset_t sigpipe_;
  sigset_t saved_mask_;
  bool was_pending_;
};

// Writes the body and waits for the mailer; "" on success, else what went
// wrong.
std::string HandOver(FILE* mailer, const char* body) {
  bool written = true;
  int write_errno = 0;
  {
    ScopedSigpipeCatcher catcher;
    if (body != nullptr) {
      const size_t length = strlen(body);
      written = fwrite(body, 1, length, mailer) == length;
    }
    // fflush is evaluated first, so it runs even after a short fwrite.
    written = fflush(mailer) == 0 && written;
    // errno is captured before pclose, which may overwrite it.
    if (!written) write_errno = errno;
    // pclose waits for the mailer to exit and returns its wait status.
    const int status = pclose(mailer);
    if (status == -1) return StrError(errno);
    if (!written) return StrError(write_errno);
    if (WIFSIGNALED(status)) {
      return "the mailer was killed by signal " +
             std::to_string(WTERMSIG(status));
    }
    // For example, a mailer exiting with code 1 gives "the mailer exited with status 1".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return "the mailer exited with status " +
             std::to_string(WEXITSTATUS(status));
    }
  }
  return "";
}

}  // namespace

bool SendEmailInternal(const char* dest, const char* subject,
                       const char* body, bool use_logging) {
  // An empty destination returns false without starting any process.
  if (dest == nullptr || *dest == '\0') return false;
  if (subject == nullptr) subject = "";
  if (use_logging) {
    VLOG(1) << "Trying to send TITLE:" << subject << " BODY:"
            << (body != nullptr ? body : "") << " to " << dest;
  } else {
    fprintf(stderr, "Trying to send TITLE: %s BODY: %s to %s\n", subject,
            body != nullptr ? body : "", dest);
  }
  // With the default flag, the subject "disk full" and the destination a@b give /bin/mail -s'disk
  // full' a@b. The flag's own value is not escaped.
  const std::string command = FLAGS_logmailer + " -s" +
                              ShellEscape(subject) + " " + ShellEscape(dest);
  if (use_logging) VLOG(4) << "Mailing command: " << command;

  // The pipe stays out of other programs this process starts meanwhile.
  FILE* mailer = popen(command.c_str(), "we");
  if (mailer == nullptr) {
    if (use_logging) {
      LOG(ERROR) << "Unable to send mail to " << dest;
    } else {
      fprintf(stderr, "Unable to send mail to %s\n", dest);
    }
    return false;
  }
  const std::string problem = HandOver(mailer, body);
  if (problem.empty()) return true;
  if (use_logging) {
    LOG(ERROR) << "Problems sending mail to " << dest << ": " << problem;
  } else {
    fprintf(stderr, "Problems sending mail to %s: %s\n", dest,
            problem.c_str());
  }
  return false;
}

}  // namespace base_logging

bool SendEmail(const char* dest, const char* subject, const char* body) {
  return base_logging::SendEmailInternal(dest, subject, body, true);
}
