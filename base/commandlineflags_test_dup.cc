// A shared library for the registry's tests that defines one flag. Loading
// two copies of it, or loading it after another definition of the same
// name, is a duplicate definition.
#include "base/commandlineflags.h"

DEFINE_int32(test_dup_flag, 7, "defined by a library the test loads");
