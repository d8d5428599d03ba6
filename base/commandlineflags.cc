// The flag registry.
//
// Sections, in reading order:
//   1. Flags of this module
//   2. Values: the six types, parsing and printing
//   3. Flags and the registry (registration, duplicates, look-ups)
//   4. Setting values (modes, validation, messages)
//   5. Flag-file text
//   6. Helpers of the public functions
//   7. Registration, look-ups, setters and validators
//   8. Saving, writing and reading all flags
//   9. Environment defaults and error reports
//  10. The program's command line
//
// The registry is built by pthread_once on the first registration, which
// happens during some file's static initialization; the once-control and
// the registry pointer are constant-initialized, so registration works
// whatever order the files' initializers run in.

#include "base/commandlineflags.h"

#include <errno.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "base/init_tavro.h"
#include "base/logging.h"
#include "base/synchronization.h"
#include "base/thread_annotations.h"

// ---- 1. Flags of this module -----------------------------------------------

DEFINE_bool(ignore_races_on_flags, BoolFromEnv("IGNORE_RACES_ON_FLAGS", true),
            "annotate data races on flags as benign");
DEFINE_string(flagfile, "", "load flags from file");
DEFINE_string(fromenv, "",
              "set flags from the environment [use 'export "
              "FLAGS_flag1=value']");
DEFINE_string(tryfromenv, "", "set flags from the environment if present");
DEFINE_string(undefok, "",
              "comma-separated list of flag names that it is okay to specify "
              "on the command line even if the program does not define a "
              "flag with that name.  IMPORTANT: flags in this list that have "
              "arguments MUST use the flag=value format");

#ifdef TAVRO_TSAN
extern "C" void AnnotateBenignRaceSized(const char* file, int line,
                                        const volatile void* mem,
                                        unsigned long size,
                                        const char* description);
#endif

namespace {

void StringAppendV(std::string* out, const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return;
  const size_t old_size = out->size();
  out->resize(old_size + length + 1);
  vsnprintf(&(*out)[old_size], length + 1, format, ap);
  out->resize(old_size + length);
}

__attribute__((format(printf, 2, 3))) void StringAppendF(std::string* out,
                                                         const char* format,
                                                         ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(out, format, ap);
  va_end(ap);
}

// Tells the race detector that unsynchronized reads of a flag variable
// racing with a setter are expected.
void AnnotateBenignRaceOnFlag(const void* storage, size_t size) {
#ifdef TAVRO_TSAN
  AnnotateBenignRaceSized(__FILE__, __LINE__, storage, size,
                          "This is a FLAGS value");
#endif
}

// ---- 2. Values: the six types, parsing and printing ------------------------

enum ValueType {
  FV_BOOL = 0,
  FV_INT32 = 1,
  FV_INT64 = 2,
  FV_UINT64 = 3,
  FV_DOUBLE = 4,
  FV_STRING = 5,
  FV_MAX_INDEX = 5,
};

const char* const kTypeNames[FV_MAX_INDEX + 1] = {"bool",   "int32",  "int64",
                                                  "uint64", "double", "string"};

const char* NameForType(int type) { return kTypeNames[type]; }

// The index of a type name (only the text after its last ':' counts), or
// FV_MAX_INDEX + 1 for an unknown name.
int TypeForName(const char* type_name) {
  const char* colon = strrchr(type_name, ':');
  if (colon != nullptr) type_name = colon + 1;
  int type = 0;
  while (type <= FV_MAX_INDEX && strcmp(type_name, kTypeNames[type]) != 0) {
    ++type;
  }
  return type;
}

template <typename T>
struct TypeTag {
  typedef T type;
};

// Calls fn(TypeTag<T>()) with the C++ type of a value type.
template <typename Fn>
decltype(auto) DispatchOnType(int type, Fn&& fn) {
  switch (type) {
    case FV_BOOL:
      return fn(TypeTag<bool>());
    case FV_INT32:
      return fn(TypeTag<int32>());
    case FV_INT64:
      return fn(TypeTag<int64>());
    case FV_UINT64:
      return fn(TypeTag<uint64>());
    case FV_DOUBLE:
      return fn(TypeTag<double>());
    case FV_STRING:
      return fn(TypeTag<std::string>());
  }
  LOG(FATAL) << "unknown flag value type " << type;
  abort();
}

bool ParseValue(const char* text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "true", "y", "yes"};
  static const char* const kFalse[] = {"0", "f", "false", "n", "no"};
  for (size_t i = 0; i < sizeof kTrue / sizeof kTrue[0]; ++i) {
    if (strcasecmp(text, kTrue[i]) == 0) {
      *out = true;
      return true;
    }
    if (strcasecmp(text, kFalse[i]) == 0) {
      *out = false;
      return true;
    }
  }
  return false;
}

// "0x" and "0X" mean hexadecimal; a leading 0 does not mean octal.
int NumberBase(const char* text) {
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
}

// A conversion is good when it consumed something, all of the text, and did
// not overflow.
bool WholeConversion(const char* start, const char* end) {
  return end != start && *end == '\0' && errno == 0;
}

bool ParseValue(const char* text, int64* out) {
  if (*text == '\0') return false;
  char* end;
  errno = 0;
  const long long value = strtoll(text, &end, NumberBase(text));
  if (!WholeConversion(text, end)) return false;
  *out = value;
  return true;
}

bool ParseValue(const char* text, int32* out) {
  int64 value;
  if (!ParseValue(text, &value) || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *out = static_cast<int32>(value);
  return true;
}

// strtoull would take "-1" as 2^64 - 1; a sign after the leading white
// space is refused instead.
bool ParseValue(const char* text, uint64* out) {
  if (*text == '\0') return false;
  const char* digits = text;
  while (isspace(static_cast<unsigned char>(*digits))) ++digits;
  if (*digits == '-') return false;
  char* end;
  errno = 0;
  const unsigned long long value = strtoull(digits, &end, NumberBase(text));
  if (!WholeConversion(digits, end)) return false;
  *out = value;
  return true;
}

bool ParseValue(const char* text, double* out) {
  if (*text == '\0') return false;
  char* end;
  const double value = strtod(text, &end);
  if (end == text || *end != '\0') return false;
  *out = value;
  return true;
}

bool ParseValue(const char* text, std::string* out) {
  *out = text;
  return true;
}

std::string PrintValue(bool value) { return value ? "true" : "false"; }

// Numbers print through std::to_chars, which writes exactly what printf's
// "%d", "%lld", "%llu" and "%.17g" write, without parsing a format.
template <typename T, typename... Format>
std::string PrintNumber(T value, Format... format) {
  char text[64];
  std::to_chars_result result =
      std::to_chars(text, text + sizeof text, value, format...);
  return std::string(text, result.ptr);
}

std::string PrintValue(int32 value) { return PrintNumber(value); }
std::string PrintValue(int64 value) { return PrintNumber(value); }
std::string PrintValue(uint64 value) { return PrintNumber(value); }
// 17 significant digits read back to the same double.
std::string PrintValue(double value) {
  return PrintNumber(value, std::chars_format::general, 17);
}
std::string PrintValue(const std::string& value) { return value; }

// The type of a validator's value argument: strings by reference.
template <typename T>
struct ValidatorArg {
  typedef T type;
};
template <>
struct ValidatorArg<std::string> {
  typedef const std::string& type;
};

// Validators of all types are kept as one function-pointer type (one that
// converts to and from any other without warnings) and cast back to their
// own type when called.
typedef void (*ValidateFnProto)();

// A typed value in storage that is either a flag variable (not owned) or
// allocated here (owned, freed with the value).
class FlagValue {
 public:
  FlagValue(void* storage, int type, bool owns_storage)
      : value_buffer_(storage),
        type_(static_cast<int8>(type)),
        owns_value_(owns_storage) {
    CHECK(type_ <= FV_MAX_INDEX);
  }
  ~FlagValue();
  FlagValue(const FlagValue&) = delete;
  FlagValue& operator=(const FlagValue&) = delete;

  // A zero (or empty) value of the type, in storage of its own.
  static FlagValue* NewZero(int type);
  FlagValue* NewCopy() const;

  int type() const { return type_; }
  const char* TypeName() const { return NameForType(type_); }
  const void* storage() const { return value_buffer_; }
  size_t ValueSize() const;

  // Leaves the value and errno unchanged when the text does not parse.
  bool ParseFrom(const char* text);
  std::string ToString() const;
  bool Equal(const FlagValue& other) const;
  void CopyFrom(const FlagValue& other);
  bool Validate(const char* flag_name, ValidateFnProto validate_fn) const;

 private:
  template <typename T>
  T& Value() const {
    return *static_cast<T*>(value_buffer_);
  }

  void* value_buffer_;
  int8 type_;
  bool owns_value_;
};

FlagValue::~FlagValue() {
  if (!owns_value_) return;
  DispatchOnType(type_, [this](auto tag) {
    delete &Value<typename decltype(tag)::type>();
  });
}

FlagValue* FlagValue::NewZero(int type) {
  void* storage = DispatchOnType(type, [](auto tag) -> void* {
    return new typename decltype(tag)::type();
  });
  return new FlagValue(storage, type, true);
}

FlagValue* FlagValue::NewCopy() const {
  FlagValue* copy = NewZero(type_);
  copy->CopyFrom(*this);
  return copy;
}

size_t FlagValue::ValueSize() const {
  return DispatchOnType(
      type_, [](auto tag) { return sizeof(typename decltype(tag)::type); });
}

bool FlagValue::ParseFrom(const char* text) {
  const int saved_errno = errno;
  const bool parsed = DispatchOnType(type_, [this, text](auto tag) {
    typename decltype(tag)::type value{};
    if (!ParseValue(text, &value)) return false;
    Value<typename decltype(tag)::type>() = std::move(value);
    return true;
  });
  errno = saved_errno;
  return parsed;
}

std::string FlagValue::ToString() const {
  return DispatchOnType(type_, [this](auto tag) {
    return PrintValue(Value<typename decltype(tag)::type>());
  });
}

bool FlagValue::Equal(const FlagValue& other) const {
  if (type_ != other.type_) return false;
  return DispatchOnType(type_, [this, &other](auto tag) {
    typedef typename decltype(tag)::type T;
    return Value<T>() == other.Value<T>();
  });
}

void FlagValue::CopyFrom(const FlagValue& other) {
  CHECK_EQ(type_, other.type_);
  DispatchOnType(type_, [this, &other](auto tag) {
    typedef typename decltype(tag)::type T;
    Value<T>() = other.Value<T>();
  });
}

bool FlagValue::Validate(const char* flag_name,
                         ValidateFnProto validate_fn) const {
  return DispatchOnType(type_, [this, flag_name, validate_fn](auto tag) {
    typedef typename decltype(tag)::type T;
    typedef bool (*Fn)(const char*, typename ValidatorArg<T>::type);
    return reinterpret_cast<Fn>(validate_fn)(flag_name, Value<T>());
  });
}

// ---- 3. Flags and the registry ---------------------------------------------

struct CommandLineFlag {
  CommandLineFlag(const char* flag_name, const char* help_text,
                  const char* file, FlagValue* current_value,
                  FlagValue* default_value)
      : name(flag_name),
        help(help_text != nullptr ? help_text : ""),
        filename(file),
        defvalue(default_value),
        current(current_value) {}
  ~CommandLineFlag() {
    delete current;
    delete defvalue;
  }
  CommandLineFlag(const CommandLineFlag&) = delete;
  CommandLineFlag& operator=(const CommandLineFlag&) = delete;

  const char* type_name() const { return defvalue->TypeName(); }
  // A flag whose variable was assigned directly counts as modified.
  void UpdateModifiedBit() {
    if (!modified && !current->Equal(*defvalue)) modified = true;
  }
  bool Validate(const FlagValue& value) const;
  void FillInfo(CommandLineFlagInfo* info);
  // A copy with values of its own, for snapshots.
  CommandLineFlag* NewSnapshot() const;
  void RestoreFrom(const CommandLineFlag& saved);

  const char* const name;  // not copied
  const char* const help;
  const char* const filename;  // as the definition gave it
  bool modified = false;
  FlagValue* const defvalue;  // over the default's storage
  FlagValue* const current;   // over the flag variable
  ValidateFnProto validate_fn = nullptr;
  bool retired = false;
};

bool CommandLineFlag::Validate(const FlagValue& value) const {
  if (FLAGS_ignore_races_on_flags) {
    AnnotateBenignRaceOnFlag(current->storage(), current->ValueSize());
  }
  return validate_fn == nullptr || value.Validate(name, validate_fn);
}

// The file name after the last "/tavro3/" (never one at the very start),
// without leading '/'.
const char* CleanFileName(const char* filename) {
  static const char kSeparator[] = "/tavro3/";
  const char* clean = filename;
  for (const char* p = strstr(filename + 1, kSeparator); p != nullptr;
       p = strstr(p + 1, kSeparator)) {
    clean = p + strlen(kSeparator);
  }
  while (*clean == '/') ++clean;
  return clean;
}

void CommandLineFlag::FillInfo(CommandLineFlagInfo* info) {
  UpdateModifiedBit();
  info->name = name;
  info->type = type_name();
  info->description = help;
  info->current_value = current->ToString();
  info->default_value = defvalue->ToString();
  info->filename = CleanFileName(filename);
  info->has_validator_fn = validate_fn != nullptr;
  info->is_default = !modified;
  info->flag_ptr = current->storage();
}

CommandLineFlag* CommandLineFlag::NewSnapshot() const {
  CommandLineFlag* copy = new CommandLineFlag(
      name, help, filename, current->NewCopy(), defvalue->NewCopy());
  copy->modified = modified;
  copy->validate_fn = validate_fn;
  return copy;
}

void CommandLineFlag::RestoreFrom(const CommandLineFlag& saved) {
  const bool value_changed = current->ToString() != saved.current->ToString();
  modified = saved.modified;
  current->CopyFrom(*saved.current);
  defvalue->CopyFrom(*saved.defvalue);
  validate_fn = saved.validate_fn;
  // The validator sees the value again; it may have side effects.
  if (value_changed) Validate(*current);
}

struct StringCmp {
  bool operator()(const char* a, const char* b) const {
    return strcmp(a, b) < 0;
  }
};

class FlagRegistry {
 public:
  ~FlagRegistry();

  // The process's registry, made on first use.
  static FlagRegistry* GlobalRegistry();
  static void DeleteGlobalRegistry();

  Mutex* lock() { return &lock_; }

  // Takes ownership of the flag. A second flag of a known name ends the
  // process, unless both are retired.
  void RegisterFlag(CommandLineFlag* flag);

  // Null when unknown. Reports (but returns) a retired flag.
  CommandLineFlag* FindFlagLocked(const char* name)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Null for a null name and for unknown or retired flags.
  CommandLineFlag* FindUsableFlagLocked(const char* name)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);
  CommandLineFlag* FindFlagViaPtrLocked(const void* flag_ptr)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Sets the flag from text in the mode; the change message or the error
  // goes to *msg.
  bool SetFlagLocked(CommandLineFlag* flag, const char* value,
                     FlagSettingMode mode, std::string* msg)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);

  typedef std::map<const char*, CommandLineFlag*, StringCmp> FlagMap;
  const FlagMap& flags_locked() const EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    return flags_;
  }

 private:
  // The flag already registered under the name, or null after inserting.
  CommandLineFlag* InsertFlag(CommandLineFlag* flag);

  FlagMap flags_ GUARDED_BY(lock_);
  std::map<const void*, CommandLineFlag*> flags_by_ptr_ GUARDED_BY(lock_);
  Mutex lock_;
};

pthread_once_t global_registry_once = PTHREAD_ONCE_INIT;
FlagRegistry* global_registry = nullptr;

void InitGlobalRegistry() { global_registry = new FlagRegistry; }

FlagRegistry* FlagRegistry::GlobalRegistry() {
  pthread_once(&global_registry_once, &InitGlobalRegistry);
  CHECK(global_registry != nullptr)
      << "flag registry used after ShutDownCommandLineFlags()";
  return global_registry;
}

void FlagRegistry::DeleteGlobalRegistry() {
  delete global_registry;
  global_registry = nullptr;
}

FlagRegistry::~FlagRegistry() {
  for (auto& entry : flags_) delete entry.second;
}

// Ends the process unless both flags are retired (then the new one is
// simply dropped).
void ReportDuplicateDefinition(const CommandLineFlag& old_flag,
                               const CommandLineFlag& new_flag) {
  const char* name = new_flag.name;
  if (old_flag.retired != new_flag.retired) {
    const CommandLineFlag& normal = old_flag.retired ? new_flag : old_flag;
    ReportError(REPORT_AND_DIE,
                "ERROR: retired flag '%s' was defined normally in file "
                "'%s'.\n",
                name, normal.filename);
  }
  if (strcmp(old_flag.type_name(), new_flag.type_name()) != 0) {
    ReportError(REPORT_AND_DIE,
                "ERROR: flag '%s' was defined more than once but with "
                "differing types. Defined in files '%s' and '%s' with types "
                "'%s' and '%s', respectively.\n",
                name, old_flag.filename, new_flag.filename,
                old_flag.type_name(), new_flag.type_name());
  }
  if (old_flag.retired) return;
  if (strcmp(old_flag.filename, new_flag.filename) != 0) {
    ReportError(REPORT_AND_DIE,
                "ERROR: flag '%s' was defined more than once (in files '%s' "
                "and '%s').\n",
                name, old_flag.filename, new_flag.filename);
  }
  ReportError(REPORT_AND_DIE,
              "ERROR: something wrong with flag '%s' in file '%s'.  One "
              "possibility: file '%s' is being linked both statically and "
              "dynamically into this executable.\n",
              name, new_flag.filename, new_flag.filename);
}

void FlagRegistry::RegisterFlag(CommandLineFlag* flag) {
  const CommandLineFlag* old_flag = InsertFlag(flag);
  if (old_flag == nullptr) return;
  // Reported without the lock: the process exits.
  ReportDuplicateDefinition(*old_flag, *flag);
  delete flag;
}

CommandLineFlag* FlagRegistry::InsertFlag(CommandLineFlag* flag) {
  MutexLock l(&lock_);
  auto inserted = flags_.insert(std::make_pair(flag->name, flag));
  if (!inserted.second) return inserted.first->second;
  flags_by_ptr_[flag->current->storage()] = flag;
  return nullptr;
}

CommandLineFlag* FlagRegistry::FindFlagLocked(const char* name) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return nullptr;
  if (it->second->retired) {
    ReportError(REPORT_ONLY, "ERROR: accessing retired flag '%s'\n", name);
  }
  return it->second;
}

CommandLineFlag* FlagRegistry::FindUsableFlagLocked(const char* name) {
  if (name == nullptr) return nullptr;
  CommandLineFlag* flag = FindFlagLocked(name);
  return flag == nullptr || flag->retired ? nullptr : flag;
}

CommandLineFlag* FlagRegistry::FindFlagViaPtrLocked(const void* flag_ptr) {
  auto it = flags_by_ptr_.find(flag_ptr);
  return it == flags_by_ptr_.end() ? nullptr : it->second;
}

void RegisterRetiredFlag(const char* name, int type) {
  CommandLineFlag* flag = new CommandLineFlag(
      name, "", "RETIRED", FlagValue::NewZero(type), FlagValue::NewZero(type));
  flag->retired = true;
  FlagRegistry::GlobalRegistry()->RegisterFlag(flag);
}

// ---- 4. Setting values -----------------------------------------------------

const char kError[] = "ERROR: ";

// A zero (or empty) value of a type on the stack, for parsing a text before
// it is known to be good.
class ScratchValue {
 public:
  explicit ScratchValue(int type) : value_(StorageFor(type), type, false) {}
  FlagValue* value() { return &value_; }

 private:
  void* StorageFor(int type) {
    return type == FV_STRING ? static_cast<void*>(&string_)
                             : static_cast<void*>(&number_);
  }

  union {
    uint64 u64;  // first, so that {} zeroes all eight bytes
    int64 i64;
    int32 i32;
    bool b;
    double d;
  } number_ = {};
  std::string string_;
  FlagValue value_;
};

// Parses the text into a scratch value, validates it and only then stores
// it in *value: a refused text leaves the flag as it was.
bool TryParseLocked(const CommandLineFlag* flag, FlagValue* value,
                    const char* text, std::string* msg) {
  ScratchValue scratch_value(value->type());
  FlagValue* scratch = scratch_value.value();
  if (!scratch->ParseFrom(text)) {
    if (msg != nullptr) {
      StringAppendF(msg, "%sillegal value '%s' specified for %s flag '%s'\n",
                    kError, text, flag->type_name(), flag->name);
    }
    return false;
  }
  if (!flag->Validate(*scratch)) {
    if (msg != nullptr) {
      StringAppendF(msg,
                    "%sfailed validation of new value '%s' for flag '%s'\n",
                    kError, scratch->ToString().c_str(), flag->name);
    }
    return false;
  }
  value->CopyFrom(*scratch);
  if (msg != nullptr) {
    msg->append(flag->name).append(" set to ").append(value->ToString());
    msg->push_back('\n');
  }
  return true;
}

bool FlagRegistry::SetFlagLocked(CommandLineFlag* flag, const char* value,
                                 FlagSettingMode mode, std::string* msg) {
  flag->UpdateModifiedBit();
  switch (mode) {
    case SET_VALUE:
      if (!TryParseLocked(flag, flag->current, value, msg)) return false;
      flag->modified = true;
      return true;
    case SET_IF_DEFAULT:
      if (flag->modified) {
        *msg = flag->name;
        *msg += " set to ";
        *msg += flag->current->ToString();
        return true;
      }
      if (!TryParseLocked(flag, flag->current, value, msg)) return false;
      flag->modified = true;
      return true;
    case SET_DEFAULT:
      if (!TryParseLocked(flag, flag->defvalue, value, msg)) return false;
      // An unmodified flag follows its default.
      if (!flag->modified) TryParseLocked(flag, flag->current, value, nullptr);
      return true;
  }
  LOG(FATAL) << "invalid flag setting mode " << mode;
  return false;
}

// Sets flags one option at a time and collects the errors, by flag name, to
// report them together.
class CommandLineFlagParser {
 public:
  explicit CommandLineFlagParser(FlagRegistry* registry)
      : registry_(registry) {}

  // Sets the flag from the value (nothing without one); returns the change
  // messages, or "" after recording an error.
  std::string ProcessSingleOptionLocked(CommandLineFlag* flag,
                                        const char* value, FlagSettingMode mode)
      EXCLUSIVE_LOCKS_REQUIRED(registry_->lock());
  // Applies the relevant flag lines of flag-file text.
  std::string ProcessOptionsFromStringLocked(const std::string& contents,
                                             FlagSettingMode mode)
      EXCLUSIVE_LOCKS_REQUIRED(registry_->lock());
  // Writes the recorded errors, in name order; true when there were any.
  bool ReportErrors() const;

 private:
  std::string ProcessFlagLineLocked(const char* line, FlagSettingMode mode)
      EXCLUSIVE_LOCKS_REQUIRED(registry_->lock());

  FlagRegistry* const registry_;
  std::map<std::string, std::string> error_flags_;
};

std::string CommandLineFlagParser::ProcessSingleOptionLocked(
    CommandLineFlag* flag, const char* value, FlagSettingMode mode) {
  std::string msg;
  if (value != nullptr && !registry_->SetFlagLocked(flag, value, mode, &msg)) {
    error_flags_[flag->name] = msg;
    return "";
  }
  return msg;
}

bool CommandLineFlagParser::ReportErrors() const {
  std::string found_errors;
  for (const auto& entry : error_flags_) found_errors += entry.second;
  if (found_errors.empty()) return false;
  ReportError(REPORT_ONLY, "%s", found_errors.c_str());
  return true;
}

// ---- 5. Flag-file text -----------------------------------------------------

bool PatternMatchesName(const std::string& pattern, const char* name) {
  return pattern == name || fnmatch(pattern.c_str(), name, FNM_NOESCAPE) == 0;
}

// A program-name pattern names this program when it matches the full or
// the short invocation name.
bool PatternMatchesProgram(const std::string& pattern) {
  return PatternMatchesName(pattern, ProgramInvocationName()) ||
         PatternMatchesName(pattern, ProgramInvocationShortName());
}

// A line of patterns separated by single spaces.
bool ProgramNameLineMatches(const std::string& line) {
  size_t start = 0;
  while (true) {
    const size_t space = line.find(' ', start);
    if (PatternMatchesProgram(line.substr(start, space - start))) return true;
    if (space == std::string::npos) return false;
    start = space + 1;
  }
}

std::string CommandLineFlagParser::ProcessOptionsFromStringLocked(
    const std::string& contents, FlagSettingMode mode) {
  std::string msg;
  bool flags_are_relevant = true;
  bool in_program_names = false;  // the last non-comment line named programs
  size_t start = 0;
  while (start <= contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    size_t first = start;
    while (first < end &&
           isspace(static_cast<unsigned char>(contents[first]))) {
      ++first;
    }
    const std::string line = contents.substr(first, end - first);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '-') {
      in_program_names = false;
      if (flags_are_relevant) msg += ProcessFlagLineLocked(line.c_str(), mode);
      continue;
    }
    // The first line of a section silences the flags that follow unless
    // some line of the section names this program.
    if (!in_program_names) flags_are_relevant = false;
    in_program_names = true;
    if (ProgramNameLineMatches(line)) flags_are_relevant = true;
  }
  return msg;
}

// "-name=value", "--name=value", "--boolname" or "--noboolname". Lines that
// name no usable flag, and non-bool flags without a value, are skipped.
std::string CommandLineFlagParser::ProcessFlagLineLocked(const char* line,
                                                         FlagSettingMode mode) {
  const char* arg = line + 1;
  if (*arg == '-') ++arg;
  const char* equals = strchr(arg, '=');
  std::string key = equals != nullptr ? std::string(arg, equals) : arg;
  std::string value = equals != nullptr ? equals + 1 : "";
  CommandLineFlag* flag = registry_->FindUsableFlagLocked(key.c_str());
  if (flag == nullptr && key.compare(0, 2, "no") == 0) {
    flag = registry_->FindUsableFlagLocked(key.c_str() + 2);
    if (flag == nullptr || flag->defvalue->type() != FV_BOOL) return "";
    value = "0";
  } else if (flag == nullptr) {
    return "";
  } else if (equals == nullptr) {
    if (flag->defvalue->type() != FV_BOOL) return "";
    value = "1";
  }
  return ProcessSingleOptionLocked(flag, value.c_str(), mode);
}

// ---- 6. Helpers of the public functions -----------------------------------

bool FilenameFlagnameCmp(const CommandLineFlagInfo& a,
                         const CommandLineFlagInfo& b) {
  const int file_order = strcmp(a.filename.c_str(), b.filename.c_str());
  if (file_order != 0) return file_order < 0;
  return strcmp(a.name.c_str(), b.name.c_str()) < 0;
}

std::string FlagLine(const CommandLineFlagInfo& flag) {
  return "--" + flag.name + "=" + flag.current_value + "\n";
}

// Reads the whole file; an unreadable file ends the process.
std::string ReadFileIntoString(const char* filename) {
  const int kBufSize = 8092;
  char buffer[kBufSize];
  std::string contents;
  FILE* fp = fopen(filename, "r");
  if (fp == nullptr) {
    perror(filename);
    exit(1);
  }
  size_t n;
  while ((n = fread(buffer, 1, kBufSize, fp)) > 0) contents.append(buffer, n);
  if (ferror(fp)) {
    perror(filename);
    exit(1);
  }
  fclose(fp);
  return contents;
}

template <typename T>
struct TypeIndex;
template <>
struct TypeIndex<bool> {
  static constexpr int value = FV_BOOL;
};
template <>
struct TypeIndex<int32> {
  static constexpr int value = FV_INT32;
};
template <>
struct TypeIndex<int64> {
  static constexpr int value = FV_INT64;
};
template <>
struct TypeIndex<uint64> {
  static constexpr int value = FV_UINT64;
};
template <>
struct TypeIndex<double> {
  static constexpr int value = FV_DOUBLE;
};

template <typename T>
T GetFromEnv(const char* varname, T defval) {
  const char* text = getenv(varname);
  if (text == nullptr) return defval;
  T value{};
  FlagValue parsed(&value, TypeIndex<T>::value, false);
  if (!parsed.ParseFrom(text)) {
    ReportError(REPORT_AND_DIE,
                "ERROR: error parsing env variable '%s' with value '%s'\n",
                varname, text);
  }
  return value;
}

template <typename T>
bool AddFlagValidator(const T* flag_ptr, ValidateFnProto validate_fn) {
  std::string warning;
  {
    FlagRegistry* registry = FlagRegistry::GlobalRegistry();
    MutexLock l(registry->lock());
    CommandLineFlag* flag = registry->FindFlagViaPtrLocked(flag_ptr);
    if (flag == nullptr) {
      StringAppendF(&warning,
                    "Ignoring RegisterValidateFunction() for flag pointer %p: "
                    "no flag found at that address",
                    static_cast<const void*>(flag_ptr));
    } else if (validate_fn == flag->validate_fn) {
      return true;
    } else if (validate_fn != nullptr && flag->validate_fn != nullptr) {
      StringAppendF(&warning,
                    "Ignoring RegisterValidateFunction() for flag '%s': "
                    "validate-fn already registered",
                    flag->name);
    } else {
      flag->validate_fn = validate_fn;
      return true;
    }
  }
  // Logged without the registry lock, so logging may look at flags.
  LOG(WARNING) << warning;
  return false;
}

}  // namespace

// ---- 7. Registration, look-ups, setters and validators ---------------------

FlagRegisterer::FlagRegisterer(const char* name, const char* type,
                               const char* help, const char* filename,
                               void* current_storage, void* defvalue_storage) {
  const int type_index = TypeForName(type);
  FlagValue* current = new FlagValue(current_storage, type_index, false);
  FlagValue* defvalue = new FlagValue(defvalue_storage, type_index, false);
  FlagRegistry::GlobalRegistry()->RegisterFlag(
      new CommandLineFlag(name, help, filename, current, defvalue));
}

namespace base {
bool RetiredFlag_bool(const char* name) {
  RegisterRetiredFlag(name, FV_BOOL);
  return true;
}
bool RetiredFlag_int32(const char* name) {
  RegisterRetiredFlag(name, FV_INT32);
  return true;
}
bool RetiredFlag_int64(const char* name) {
  RegisterRetiredFlag(name, FV_INT64);
  return true;
}
bool RetiredFlag_uint64(const char* name) {
  RegisterRetiredFlag(name, FV_UINT64);
  return true;
}
bool RetiredFlag_double(const char* name) {
  RegisterRetiredFlag(name, FV_DOUBLE);
  return true;
}
bool RetiredFlag_string(const char* name) {
  RegisterRetiredFlag(name, FV_STRING);
  return true;
}
}  // namespace base

void GetAllFlags(std::vector<CommandLineFlagInfo>* output) {
  FlagRegistry* registry = FlagRegistry::GlobalRegistry();
  {
    MutexLock l(registry->lock());
    for (const auto& entry : registry->flags_locked()) {
      if (entry.second->retired) continue;
      output->emplace_back();
      entry.second->FillInfo(&output->back());
    }
  }
  std::sort(output->begin(), output->end(), FilenameFlagnameCmp);
}

bool GetCommandLineOption(const char* name, std::string* value) {
  if (name == nullptr) return false;
  CHECK(value != nullptr);
  FlagRegistry* registry = FlagRegistry::GlobalRegistry();
  MutexLock l(registry->lock());
  const CommandLineFlag* flag = registry->FindUsableFlagLocked(name);
  if (flag == nullptr) return false;
  *value = flag->current->ToString();
  return true;
}

bool GetCommandLineFlagInfo(const char* name, CommandLineFlagInfo* output) {
  if (name == nullptr) return false;
  CHECK(output != nullptr);
  FlagRegistry* registry = FlagRegistry::GlobalRegistry();
  MutexLock l(registry->lock());
  CommandLineFlag* flag = registry->FindUsableFlagLocked(name);
  if (flag == nullptr) return false;
  flag->FillInfo(output);
  return true;
}

CommandLineFlagInfo GetCommandLineFlagInfoOrDie(const char* name) {
  CommandLineFlagInfo info;
  if (!GetCommandLineFlagInfo(name, &info)) {
    LOG(FATAL) << ": flag " << (name != nullptr ? name : "(null)")
               << " does not exist";
  }
  return info;
}

std::string SetCommandLineOptionWithMode(const char* name, const char* value,
                                         FlagSettingMode mode) {
  std::string result;
  {
    FlagRegistry* registry = FlagRegistry::GlobalRegistry();
    MutexLock l(registry->lock());
    CommandLineFlag* flag = registry->FindUsableFlagLocked(name);
    if (flag == nullptr) return "";
    // Errors are dropped: an empty result says the value was refused.
    CommandLineFlagParser parser(registry);
    result = parser.ProcessSingleOptionLocked(flag, value, mode);
  }
  if (!result.empty() && !FLAGS_silent_init && FlagsParsed()) {
    VLOG(1) << (mode == SET_DEFAULT ? "default value of " : "") << "FLAGS_"
            << result;
  }
  return result;
}

std::string SetCommandLineOption(const char* name, const char* value) {
  return SetCommandLineOptionWithMode(name, value, SET_VALUE);
}

bool RegisterFlagValidator(const bool* flag_ptr,
                           bool (*validate_fn)(const char*, bool)) {
  return AddFlagValidator(flag_ptr,
                          reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterFlagValidator(const int32* flag_ptr,
                           bool (*validate_fn)(const char*, int32)) {
  return AddFlagValidator(flag_ptr,
                          reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterFlagValidator(const int64* flag_ptr,
                           bool (*validate_fn)(const char*, int64)) {
  return AddFlagValidator(flag_ptr,
                          reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterFlagValidator(const uint64* flag_ptr,
                           bool (*validate_fn)(const char*, uint64)) {
  return AddFlagValidator(flag_ptr,
                          reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterFlagValidator(const double* flag_ptr,
                           bool (*validate_fn)(const char*, double)) {
  return AddFlagValidator(flag_ptr,
                          reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterFlagValidator(const std::string* flag_ptr,
                           bool (*validate_fn)(const char*,
                                               const std::string&)) {
  return AddFlagValidator(flag_ptr,
                          reinterpret_cast<ValidateFnProto>(validate_fn));
}

void ShutDownCommandLineFlags() { FlagRegistry::DeleteGlobalRegistry(); }

// ---- 8. Saving, writing and reading all flags ------------------------------

class FlagSaverImpl {
 public:
  explicit FlagSaverImpl(FlagRegistry* registry) : main_registry_(registry) {}
  ~FlagSaverImpl() {
    for (CommandLineFlag* saved : backup_registry_) delete saved;
  }
  FlagSaverImpl(const FlagSaverImpl&) = delete;
  FlagSaverImpl& operator=(const FlagSaverImpl&) = delete;

  // Copies every flag that is not retired.
  void SaveFromRegistry() {
    MutexLock l(main_registry_->lock());
    CHECK(backup_registry_.empty());
    for (const auto& entry : main_registry_->flags_locked()) {
      if (!entry.second->retired) {
        backup_registry_.push_back(entry.second->NewSnapshot());
      }
    }
  }

  void RestoreToRegistry() {
    MutexLock l(main_registry_->lock());
    for (const CommandLineFlag* saved : backup_registry_) {
      CommandLineFlag* flag = main_registry_->FindFlagLocked(saved->name);
      if (flag != nullptr) flag->RestoreFrom(*saved);
    }
  }

 private:
  FlagRegistry* const main_registry_;
  std::vector<CommandLineFlag*> backup_registry_;
};

FlagSaver::FlagSaver()
    : impl_(new FlagSaverImpl(FlagRegistry::GlobalRegistry())) {
  impl_->SaveFromRegistry();
}

FlagSaver::~FlagSaver() {
  impl_->RestoreToRegistry();
  delete impl_;
}

std::string CommandlineFlagsIntoString() {
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  size_t size = 0;
  for (const auto& flag : flags) {
    size += flag.name.size() + flag.current_value.size() + 5;
  }
  std::string result;
  result.reserve(size);
  for (const auto& flag : flags) result += FlagLine(flag);
  return result;
}

bool AppendFlagsIntoFile(const std::string& filename, const char* prog_name) {
  FILE* fp = fopen(filename.c_str(), "a");
  if (fp == nullptr) return false;
  if (prog_name != nullptr) fprintf(fp, "%s\n", prog_name);
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  // Reading "flagfile" back would read the files it names again.
  auto flagfile = std::find_if(flags.begin(), flags.end(), [](const auto& f) {
    return f.name == "flagfile";
  });
  if (flagfile != flags.end()) flags.erase(flagfile);
  for (const auto& flag : flags) {
    // The rest of such a value would read back as lines of their own.
    if (flag.current_value.find('\n') != std::string::npos) {
      LOG(WARNING) << "Not writing flag '" << flag.name << "' to " << filename
                   << ": its value contains a newline";
      continue;
    }
    fputs(FlagLine(flag).c_str(), fp);
  }
  fclose(fp);
  return true;
}

bool ReadFlagsFromString(const std::string& flagfilecontents,
                         const char* prog_name, bool errors_are_fatal) {
  FlagRegistry* const registry = FlagRegistry::GlobalRegistry();
  FlagSaverImpl saved_states(registry);
  saved_states.SaveFromRegistry();
  CommandLineFlagParser parser(registry);
  {
    MutexLock l(registry->lock());
    parser.ProcessOptionsFromStringLocked(flagfilecontents, SET_VALUE);
  }
  if (!parser.ReportErrors()) return true;
  if (errors_are_fatal) exit(1);
  saved_states.RestoreToRegistry();
  return false;
}

bool ReadFromFlagsFile(const std::string& filename, const char* prog_name,
                       bool errors_are_fatal) {
  return ReadFlagsFromString(ReadFileIntoString(filename.c_str()), prog_name,
                             errors_are_fatal);
}

// ---- 9. Environment defaults and error reports -----------------------------

bool BoolFromEnv(const char* varname, bool defval) {
  return GetFromEnv<bool>(varname, defval);
}
int32 Int32FromEnv(const char* varname, int defval) {
  return GetFromEnv<int32>(varname, defval);
}
int64 Int64FromEnv(const char* varname, long long defval) {
  return GetFromEnv<int64>(varname, defval);
}
uint64 Uint64FromEnv(const char* varname, unsigned long long defval) {
  return GetFromEnv<uint64>(varname, defval);
}
double DoubleFromEnv(const char* varname, double defval) {
  return GetFromEnv<double>(varname, defval);
}
const char* StringFromEnv(const char* varname, const char* defval) {
  const char* value = getenv(varname);
  return value != nullptr ? value : defval;
}

void ReportError(DieWhenReporting should_die, const char* format, ...) {
  char error_message[255];
  va_list ap;
  va_start(ap, format);
  vsnprintf(error_message, sizeof error_message, format, ap);
  va_end(ap);
  fprintf(stderr, "%s", error_message);
  PellStatusMessage(error_message);
  fflush(stderr);
  if (should_die == REPORT_AND_DIE) exit(1);
}

// ---- 10. The program's command line ----------------------------------------

namespace {

// Written once, by the first SetArgv; the claim makes a racing second call
// a no-op rather than a second writer.
std::atomic<bool> argv_claimed{false};
const char* argv0 = "UNKNOWN";
const char* cmdline = "";
uint32 argv_sum = 0;
std::vector<std::string>* argvs = nullptr;

}  // namespace

void SetArgv(int argc, const char** argv) {
  CHECK(argc > 0);
  if (argv_claimed.exchange(true)) return;
  auto* args = new std::vector<std::string>(argv, argv + argc);
  std::string joined;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) joined += ' ';
    joined += argv[i];
  }
  uint32 sum = 0;
  for (unsigned char c : joined) sum += c;
  argvs = args;
  argv0 = strdup(argv[0]);
  cmdline = strdup(joined.c_str());
  argv_sum = sum;
}

const std::vector<std::string>& GetArgvs() {
  static const std::vector<std::string> kNone;
  return argvs != nullptr ? *argvs : kNone;
}

const char* GetArgv() { return cmdline; }
const char* GetArgv0() { return argv0; }
uint32 GetArgvSum() { return argv_sum; }
const char* ProgramInvocationName() { return GetArgv0(); }

const char* ProgramInvocationShortName() {
  const char* slash = strrchr(argv0, '/');
  return slash != nullptr ? slash + 1 : argv0;
}
