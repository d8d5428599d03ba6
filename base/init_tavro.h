// Process initialization: what other modules ask about start-up. Whether
// the command line has been parsed yet decides, for example, whether flag
// changes are logged. The start-up sequence that parses it is not built
// yet, so for now flags count as parsed only when a test says so.
#ifndef BASE_INIT_TAVRO_H_
#define BASE_INIT_TAVRO_H_

#include "base/commandlineflags.h"

DECLARE_bool(silent_init);

// Whether the command line has been parsed. Any thread may ask at any time;
// a thread that sees true also sees every flag value parsed before.
bool FlagsParsed();

// Marks flags as parsed, for tests of code that behaves differently after
// parsing. There is no way back.
void TestOnly_MarkFlagsParsed();

#endif  // BASE_INIT_TAVRO_H_
