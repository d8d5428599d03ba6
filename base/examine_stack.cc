/*
 * Each of up to 32 frames becomes one fixed-size stack line and is passed to the writer. Nothing
 * here allocates, so the stderr path works inside a failure handler.
 */
#include "base/examine_stack.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "base/raw_logging.h"
#include "base/stacktrace.h"

void DebugWriteToStderr(const char* text, void* arg) {
  // errno is saved and restored so that a handler reading errno after the dump still sees its
  // earlier value.
  int saved_errno = errno;
  base_raw_logging::SafeWriteToStderr(text, strlen(text));
  errno = saved_errno;
}

void DebugWriteToString(const char* text, void* arg) {
  static_cast<std::string*>(arg)->append(text);
}

void DumpStackTrace(int skip, DebugWriter* writer, void* arg) {
  void* stack[32];
  int depth = GetStackTrace(stack, 32, skip + 1);
  for (int i = 0; i < depth; ++i) {
    char line[100];
    snprintf(line, sizeof line, "    @ %*p\n", 18, stack[i]);
    writer(line, arg);
  }
}
