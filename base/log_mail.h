// Log records by e-mail: the mailer named by --logmailer is started through
// the shell with the subject and addresses as arguments and the body on its
// standard input. Used by the log destinations for --alsologtoemail and by
// programs through SendEmail.
#ifndef BASE_LOG_MAIL_H_
#define BASE_LOG_MAIL_H_

#include <string>

namespace base_logging {

// Characters that need no quoting in a shell word.
extern const char kDontNeedShellEscapeChars[];

// The text as one shell word: unchanged when it is non-empty and made only
// of kDontNeedShellEscapeChars; else in single quotes when it has none; else
// in double quotes with '"', '$', '\' and '`' escaped.
std::string ShellEscape(const std::string& text);

// Hands the body to `--logmailer -s<subject> <dest>`. True when the mailer
// read the whole body and exited with status 0. With use_logging progress
// and failures are log records, otherwise lines on standard error (for
// callers that hold the logging locks). A mailer that exits early cannot
// raise SIGPIPE in this process.
bool SendEmailInternal(const char* dest, const char* subject,
                       const char* body, bool use_logging);

}  // namespace base_logging

// SendEmailInternal with logging: whether the mail was handed over.
bool SendEmail(const char* dest, const char* subject, const char* body);

#endif  // BASE_LOG_MAIL_H_
