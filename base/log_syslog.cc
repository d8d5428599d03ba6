#include "base/log_syslog.h"

#include <syslog.h>

#include "base/commandlineflags.h"

namespace base_logging {

namespace {

bool syslog_opened = false;

}  // namespace

void WriteToSyslog(int severity, const char* text, int length) {
  static const int kPriorities[] = {LOG_INFO, LOG_WARNING, LOG_ERR,
                                    LOG_EMERG};
  if (!syslog_opened) {
    // Without a system logger the line goes to the console, if there is
    // one; either way the caller goes on.
    openlog(ProgramInvocationShortName(), LOG_CONS | LOG_NDELAY | LOG_PID,
            LOG_USER);
    syslog_opened = true;
  }
  syslog(LOG_USER | kPriorities[severity], "%.*s", length, text);
}

}  // namespace base_logging
