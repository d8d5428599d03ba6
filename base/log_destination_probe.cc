// Writes log files, syslog lines and records for log_destination_check.py,
// which looks at the results with tools independent of this library
// (Python, uname, id, readlink, stat, strace).
//
//   log_destination_probe [--unparsed] [--name=value ...]
//
// Sets each flag, keeps argv (so files carry this program's name) and,
// unless --unparsed, marks flags as parsed. It prints "pid <pid>", then
// reads commands from standard input, one per line, answering each with a
// line "ok" (or its result):
//   log SEVERITY COUNT SIZE TAG   COUNT records "TAG <i> ..." padded to SIZE
//                                 bytes of text
//   syslog SEVERITY TEXT          one record sent to syslog and the log
//                                 (FATAL does not end the process)
//   permissions MODE              SetLogFilePermissions (octal)
//   path SEVERITY                 prints GetLogPath
//   flag NAME                     prints the flag's value
//   flush                         FlushLogFiles(INFO)
//   sleep MILLISECONDS
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "base/commandlineflags.h"
#include "base/init_tavro.h"
#include "base/log_destination.h"
#include "base/logging.h"

namespace {

void Log(int severity, int count, size_t size, const std::string& tag) {
  for (int i = 0; i < count; ++i) {
    std::string text = tag + " " + std::to_string(i) + " ";
    if (text.size() < size) text.append(size - text.size(), '.');
    LOG_AT_SEVERITY(severity) << text;
  }
}

void Syslog(int severity, const std::string& text) {
  base::internal::SetExitOnDFatal(false);
  base_logging::LogMessage(__FILE__, __LINE__, severity)
          .SetWhat(&base_logging::LogMessage::SendToSyslogAndLog)
      << text;
  base::internal::SetExitOnDFatal(true);
}

// Runs one command; false for an unknown one.
bool Run(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "log") {
    int severity, count;
    size_t size;
    std::string tag;
    in >> severity >> count >> size >> tag;
    Log(severity, count, size, tag);
  } else if (command == "syslog") {
    int severity;
    std::string text;
    in >> severity;
    std::getline(in >> std::ws, text);
    Syslog(severity, text);
  } else if (command == "permissions") {
    std::string mode;
    in >> mode;
    SetLogFilePermissions(static_cast<int>(strtol(mode.c_str(), nullptr, 8)));
  } else if (command == "path") {
    int severity;
    in >> severity;
    printf("%s\n", GetLogPath(severity).c_str());
    return true;
  } else if (command == "flag") {
    std::string name, value;
    in >> name;
    if (!GetCommandLineOption(name.c_str(), &value)) value = "(no such flag)";
    printf("%s\n", value.c_str());
    return true;
  } else if (command == "flush") {
    FlushLogFiles(base_logging::INFO);
  } else if (command == "sleep") {
    int ms;
    in >> ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else {
    return false;
  }
  printf("ok\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SetArgv(argc, const_cast<const char**>(argv));
  bool parsed = true;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--unparsed") == 0) {
      parsed = false;
      continue;
    }
    const char* arg = argv[i] + strspn(argv[i], "-");
    const char* equals = strchr(arg, '=');
    const std::string name =
        equals != nullptr ? std::string(arg, equals) : std::string(arg);
    if (SetCommandLineOption(name.c_str(), equals != nullptr ? equals + 1 : "1")
            .empty()) {
      fprintf(stderr, "bad flag %s\n", argv[i]);
      return 2;
    }
  }
  if (parsed) TestOnly_MarkFlagsParsed();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("pid %d\n", static_cast<int>(getpid()));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (!Run(line)) {
      fprintf(stderr, "unknown command %s\n", line.c_str());
      return 2;
    }
  }
  return 0;
}
