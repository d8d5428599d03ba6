// Log records to the system logger, for records sent with
// LogMessage::SendToSyslogAndLog. Kept apart from logging.h, whose LOG_INFO
// and LOG_WARNING are also names of <syslog.h>.
#ifndef BASE_LOG_SYSLOG_H_
#define BASE_LOG_SYSLOG_H_

namespace base_logging {

// Sends the text (without prefix and newline) at the priority of the
// severity (0 to 3: LOG_INFO, LOG_WARNING, LOG_ERR, LOG_EMERG) of facility
// LOG_USER. The first call connects, as the program's short invocation
// name with its pid. The caller serializes calls (log_mutex).
void WriteToSyslog(int severity, const char* text, int length);

}  // namespace base_logging

#endif  // BASE_LOG_SYSLOG_H_
