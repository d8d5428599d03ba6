// Command-line flags: typed global variables that every module defines for
// its tunables, and the process-wide registry that knows them all by name.
//
//   DEFINE_int32(max_widgets, 16, "how many widgets to keep");
//   ... if (n > FLAGS_max_widgets) ...
//
// DEFINE_<type>(name, default, help) defines FLAGS_<name> in the namespace
// of its type (fLB, fLI, fLI64, fLU64, fLD, fLS) and makes it visible
// unqualified; DECLARE_<type>(name) makes a flag defined in another file
// usable. Each definition registers the flag, with its source file, while
// the library is loaded. Code reads flags directly; the registry sets them
// from text (with validation), describes them, saves and restores them, and
// writes them out and reads them back as "--name=value" lines.
#ifndef BASE_COMMANDLINEFLAGS_H_
#define BASE_COMMANDLINEFLAGS_H_

#include <new>
#include <string>
#include <vector>

#include "base/integral_types.h"

// ---- Describing, getting and setting flags ---------------------------------

// The public description of one flag.
struct CommandLineFlagInfo {
  std::string name;
  std::string type;           // "bool", "int32", "int64", ...
  std::string description;    // the help text
  std::string current_value;  // printed
  std::string default_value;  // printed
  std::string filename;       // the defining source file, relative
  bool has_validator_fn;
  bool is_default;       // not modified since registration
  const void* flag_ptr;  // address of the FLAGS_ variable
};

enum FlagSettingMode {
  SET_VALUE = 0,       // set the current value
  SET_IF_DEFAULT = 1,  // set it only while the flag is unmodified
  SET_DEFAULT = 2,     // set the default, and the current value while the
                       // flag is unmodified
};

// Appends every flag that is not retired, then sorts the whole vector by
// file name and, within a file, by flag name.
void GetAllFlags(std::vector<CommandLineFlagInfo>* output);

// False for a null name or an unknown or retired flag.
bool GetCommandLineOption(const char* name, std::string* value);
bool GetCommandLineFlagInfo(const char* name, CommandLineFlagInfo* output);
// Ends the process with a FATAL record when the flag does not exist.
CommandLineFlagInfo GetCommandLineFlagInfoOrDie(const char* name);

// The result is empty when the flag is unknown or retired or the value was
// refused; otherwise it says what changed ("name set to value\n").
std::string SetCommandLineOption(const char* name, const char* value);
std::string SetCommandLineOptionWithMode(const char* name, const char* value,
                                         FlagSettingMode mode);

// Attaches a validator to the flag whose variable is at flag_ptr; every new
// value must pass it. A null validator detaches. False when no flag lives
// there or another validator is attached already. The current value is not
// checked here. Validators must not call into the registry.
bool RegisterFlagValidator(const bool* flag_ptr,
                           bool (*validate_fn)(const char*, bool));
bool RegisterFlagValidator(const int32* flag_ptr,
                           bool (*validate_fn)(const char*, int32));
bool RegisterFlagValidator(const int64* flag_ptr,
                           bool (*validate_fn)(const char*, int64));
bool RegisterFlagValidator(const uint64* flag_ptr,
                           bool (*validate_fn)(const char*, uint64));
bool RegisterFlagValidator(const double* flag_ptr,
                           bool (*validate_fn)(const char*, double));
bool RegisterFlagValidator(const std::string* flag_ptr,
                           bool (*validate_fn)(const char*,
                                               const std::string&));

// Frees the registry and every flag record, for leak checkers at exit.
// Nothing may use the registry afterwards.
void ShutDownCommandLineFlags();

// ---- Saving, writing and reading all flags ---------------------------------

// Snapshots every flag (value, default, modified bit, validator) when
// constructed and puts them all back when destroyed:
//   { FlagSaver saver; SetCommandLineOption("v", "3"); RunTest(); }
class FlagSaver {
 public:
  FlagSaver();
  ~FlagSaver();
  FlagSaver(const FlagSaver&) = delete;
  FlagSaver& operator=(const FlagSaver&) = delete;

 private:
  class FlagSaverImpl* impl_;
};

// "--name=value\n" for every flag that is not retired, in GetAllFlags order.
std::string CommandlineFlagsIntoString();
// Appends prog_name (when not null) and the flag lines to the file, leaving
// out "flagfile" and any flag whose value holds a newline (with a warning).
// False when the file cannot be opened.
bool AppendFlagsIntoFile(const std::string& filename, const char* prog_name);
// Sets flags from flag-file text ("--name=value" lines, comments, program
// sections). On an error: exits with status 1 when errors_are_fatal,
// otherwise restores every flag and returns false.
bool ReadFlagsFromString(const std::string& flagfilecontents,
                         const char* prog_name, bool errors_are_fatal);
// The same for the contents of a file; an unreadable file ends the process.
bool ReadFromFlagsFile(const std::string& filename, const char* prog_name,
                       bool errors_are_fatal);

// ---- Defaults from the environment -----------------------------------------

// The variable's value parsed as a flag of the type would be, or the default
// when the variable is not set. A value that does not parse (or is out of
// range) ends the process with status 1.
bool BoolFromEnv(const char* varname, bool defval);
int32 Int32FromEnv(const char* varname, int defval);
// Also gives int32 defaults (narrowed).
int64 Int64FromEnv(const char* varname, long long defval);
uint64 Uint64FromEnv(const char* varname, unsigned long long defval);
double DoubleFromEnv(const char* varname, double defval);
// The value as it is, unparsed.
const char* StringFromEnv(const char* varname, const char* defval);

// ---- Error reporting -------------------------------------------------------

enum DieWhenReporting { REPORT_AND_DIE = 0, REPORT_ONLY = 1 };

// Writes the formatted message (at most 254 bytes) to standard error and to
// the task status file; with REPORT_AND_DIE then exits with status 1.
void ReportError(DieWhenReporting should_die, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// ---- The program's command line --------------------------------------------

// Keeps the program's arguments; only the first call has an effect (argc
// must be positive). Until then the program is "UNKNOWN" with no arguments.
// The state is written once and read without locking afterwards.
void SetArgv(int argc, const char** argv);
// The kept arguments, one string each.
const std::vector<std::string>& GetArgvs();
// All arguments joined with single spaces ("" until kept).
const char* GetArgv();
// The first argument.
const char* GetArgv0();
// The sum of the bytes of GetArgv(), each taken as unsigned: a cheap
// checksum of the command line.
uint32 GetArgvSum();
// GetArgv0(), and the text after its last '/' (empty when it ends in '/').
const char* ProgramInvocationName();
const char* ProgramInvocationShortName();

// ---- Registration ----------------------------------------------------------

// Constructed once per flag definition (by the DEFINE_ macros): registers
// the flag over its two storages. A second flag of the same name ends the
// process. type is a type name, of which only the text after the last ':'
// counts.
// Inside the library (whose sources CMake builds with tavro_EXPORTS) the
// constructor binds to the library's own definition; see below.
#ifdef tavro_EXPORTS
#define TAVRO_FLAG_REGISTERER_VISIBILITY __attribute__((visibility("protected")))
#else
#define TAVRO_FLAG_REGISTERER_VISIBILITY
#endif

class FlagRegisterer {
 public:
  // Protected visibility: the library's own flags always register with the
  // library's own registry. A process may hold two copies of the library
  // (say one preloaded and one that a class loader unpacked); without this
  // the second copy's flags would land in the first copy's registry and end
  // the process as duplicates. Other modules still reach the one exported
  // constructor.
  TAVRO_FLAG_REGISTERER_VISIBILITY
  FlagRegisterer(const char* name, const char* type, const char* help,
                 const char* filename, void* current_storage,
                 void* defvalue_storage);
};

namespace base {
// Reserves a name whose flag was removed: it is known but unusable, and a
// normal definition of it ends the process. Always true.
bool RetiredFlag_bool(const char* name);
bool RetiredFlag_int32(const char* name);
bool RetiredFlag_int64(const char* name);
bool RetiredFlag_uint64(const char* name);
bool RetiredFlag_double(const char* name);
bool RetiredFlag_string(const char* name);
}  // namespace base

// ---- Definition macros -----------------------------------------------------
//
// For a non-string flag: FLAGS_nono<name> holds the default as computed at
// load time; the current value FLAGS_<name> and the default's storage
// FLAGS_no<name> both start from it; then o_<name> registers the pair. A
// constant default makes all of this constant-initialized, so such a flag
// reads right even from other files' static initializers.

#define TAVRO_DEFINE_FLAG(type, shorttype, type_name, name, value, help) \
  namespace fL##shorttype {                                              \
    static const type FLAGS_nono##name = (value);                        \
    type FLAGS_##name = FLAGS_nono##name;                                \
    static type FLAGS_no##name = FLAGS_nono##name;                       \
    static FlagRegisterer o_##name(#name, type_name, (help), __FILE__,   \
                                   &FLAGS_##name, &FLAGS_no##name);      \
  }                                                                      \
  using fL##shorttype::FLAGS_##name

#define TAVRO_DECLARE_FLAG(type, shorttype, name) \
  namespace fL##shorttype {                       \
    extern type FLAGS_##name;                     \
  }                                               \
  using fL##shorttype::FLAGS_##name

#define DEFINE_bool(name, value, help) \
  TAVRO_DEFINE_FLAG(bool, B, "bool", name, value, help)
#define DEFINE_int32(name, value, help) \
  TAVRO_DEFINE_FLAG(int32, I, "int32", name, value, help)
#define DEFINE_int64(name, value, help) \
  TAVRO_DEFINE_FLAG(int64, I64, "int64", name, value, help)
#define DEFINE_uint64(name, value, help) \
  TAVRO_DEFINE_FLAG(uint64, U64, "uint64", name, value, help)
#define DEFINE_double(name, value, help) \
  TAVRO_DEFINE_FLAG(double, D, "double", name, value, help)

// A string flag keeps its current and default strings in one static block
// s_<name>: the current string is constructed in the first half (its address
// kept in FLAGS_no<name>), the default copied from it into the second half.
// FLAGS_<name> is a reference to the current string, bound when the file's
// static initialization runs: unlike the other types, a string flag cannot
// be read from another file's static initializers. The strings are never
// destroyed, so a flag stays readable during other objects' destruction.
namespace fLS {
// Named so that a null default (which would crash here) shows in the trace.
inline std::string* dont_pass0toDEFINE_string(char* stringspot,
                                              const char* value) {
  return new (stringspot) std::string(value);
}
}  // namespace fLS

#define DEFINE_string(name, value, help)                              \
  namespace fLS {                                                     \
  alignas(std::string) static char s_##name[2 * sizeof(std::string)]; \
  static std::string* const FLAGS_no##name =                          \
      dont_pass0toDEFINE_string(s_##name, (value));                   \
  static FlagRegisterer o_##name(#name, "string", (help), __FILE__,   \
                                 FLAGS_no##name,                      \
                                 new (s_##name + sizeof(std::string)) \
                                     std::string(*FLAGS_no##name));   \
  std::string& FLAGS_##name = *FLAGS_no##name;                        \
  }                                                                   \
  using fLS::FLAGS_##name

#define DECLARE_bool(name) TAVRO_DECLARE_FLAG(bool, B, name)
#define DECLARE_int32(name) TAVRO_DECLARE_FLAG(int32, I, name)
#define DECLARE_int64(name) TAVRO_DECLARE_FLAG(int64, I64, name)
#define DECLARE_uint64(name) TAVRO_DECLARE_FLAG(uint64, U64, name)
#define DECLARE_double(name) TAVRO_DECLARE_FLAG(double, D, name)
#define DECLARE_string(name) TAVRO_DECLARE_FLAG(std::string&, S, name)

#endif  // BASE_COMMANDLINEFLAGS_H_
