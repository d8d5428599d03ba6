// What the process knows about its own end: whether it is dying (a fatal
// record or a fatal signal is being handled), and whether the next SIGABRT
// needs no second stack trace because one was printed already.
#ifndef BASE_FAILURE_SIGNAL_HANDLER_H_
#define BASE_FAILURE_SIGNAL_HANDLER_H_

// Set by code that prints a stack trace and then calls abort().
extern "C" bool suppress_sigabort_trace;

namespace base {

// Marks the process as dying (release store); never cleared.
void SignalThatProcessIsDying();
// Whether SignalThatProcessIsDying was called (acquire load).
bool ProcessIsDying();

}  // namespace base

#endif  // BASE_FAILURE_SIGNAL_HANDLER_H_
