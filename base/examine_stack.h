// Printing stack traces through a writer: a plain function pointer and its
// argument, so that the same code serves standard error inside a failure
// handler (no allocation) and strings or files elsewhere.
//
//   DumpStackTrace(0, DebugWriteToStderr, nullptr);
//   std::string s; DumpStackTrace(1, DebugWriteToString, &s);
//
// Each frame is one line: four blanks, "@ " and the return address right-
// aligned in 18 characters.
#ifndef BASE_EXAMINE_STACK_H_
#define BASE_EXAMINE_STACK_H_

#include <string>

typedef void DebugWriter(const char* text, void* arg);

// write() to descriptor 2, keeping errno; the argument is ignored.
void DebugWriteToStderr(const char* text, void* arg);
// Appends to the std::string that arg points to.
void DebugWriteToString(const char* text, void* arg);

// Up to 32 frames of the caller's stack, skipping `skip` frames above the
// caller (0 starts with the caller's return address).
void DumpStackTrace(int skip, DebugWriter* writer, void* arg);

#endif  // BASE_EXAMINE_STACK_H_
