/*
 * Exercises the command-line flag registry: per-type parsing and printing through
 * SetCommandLineOption, the three setting modes and the modified bit, look-ups, retired and
 * duplicate flags, validators, FlagSaver, flag files, environment helpers, shutdown and the kept
 * argv. Most tests open a FlagSaver so the six flags defined below start each case at their
 * defaults and are put back afterwards. Tests that need a fresh process, or that expect the
 * process to end, run their body inside EXPECT_EXIT or EXPECT_DEATH. Some expectations are checked
 * against outside programs: the Python interpreter named by TAVRO_PYTHON3 and the shared library
 * named by TAVRO_FLAGS_DUP_LIBRARY.
 */
#include "base/commandlineflags.h"

#include <dlfcn.h>
#include <errno.h>
#include <float.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

// One flag of each value type, all with a zero or empty default. DescribesAFlag checks that their
// recorded file is this file.
DEFINE_bool(test_bool, false, "a bool for the tests");
DEFINE_int32(test_int32, 0, "an int32 for the tests");
DEFINE_int64(test_int64, 0, "an int64 for the tests");
DEFINE_uint64(test_uint64, 0, "a uint64 for the tests");
DEFINE_double(test_double, 0, "a double for the tests");
DEFINE_string(test_string, "", "a string for the tests");

// LibraryFlagsAreRegisteredWithTheirFiles expects this flag to come from base/synchronization.cc.
// BadEnvironmentDefaultEndsTheHostProgram sets its environment variable in a child process.
DECLARE_int32(synch_deadlock_detection);

namespace {

// Retired during static initialization, before any test runs. The result is kept so that
// RetiredFlagsAreReportedAndNotFound can assert that retiring succeeded.
const bool kRetired = base::RetiredFlag_int32("test_retired");

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// ---- Helpers ---------------------------------------------------------------

std::string Current(const char* name) {
  // Returns the value as the registry prints it. An unknown name is recorded as a test failure,
  // and the function then returns an empty string.
  std::string value;
  EXPECT_TRUE(GetCommandLineOption(name, &value)) << name;
  return value;
}

bool IsDefault(const char* name) {
  // The OrDie look-up ends the process on an unknown name, so pass only registered names.
  return GetCommandLineFlagInfoOrDie(name).is_default;
}

// A fresh directory under the test temporary folder.
std::string MakeTempDir() {
  // mkdtemp replaces the six trailing X's in place, so the pattern string itself becomes the new
  // directory's name. On failure the test is marked failed, but the unchanged pattern is still
  // returned.
  std::string pattern = testing::TempDir() + "flags_test_XXXXXX";
  EXPECT_NE(mkdtemp(&pattern[0]), nullptr);
  return pattern;
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps bytes such as '\r' exactly as written, which the flag-file tests compare.
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
  // Truncates any existing file, so the file holds exactly the given contents.
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

// Runs a command through the shell; returns its standard output (with
// standard error when the command says 2>&1) and its wait status.
std::string RunCommand(const std::string& command, int* status) {
  // popen runs the command through the shell, so callers may use redirections such as 2>&1 and
  // environment prefixes. The loop reads until fread returns 0.
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  *status = pclose(pipe);
  return output;
}

// Runs a Python program with the input on its standard input.
std::string RunPython(const std::string& program, const std::string& input) {
  // The program and its input are written to files in a fresh directory, and the input is fed by
  // shell redirection, so nothing has to write into a pipe. Only standard output is returned. A
  // nonzero exit fails the test with that output attached.
  const std::string dir = MakeTempDir();
  WriteFile(dir + "/program.py", program);
  WriteFile(dir + "/input", input);
  int status;
  const std::string output = RunCommand(std::string(TAVRO_PYTHON3) + " " + dir +
                                            "/program.py < " + dir + "/input",
                                        &status);
  EXPECT_EQ(status, 0) << output;
  return output;
}

// Escapes the characters that a death test's regular expression would read
// as operators.
std::string RegexQuote(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    // Each operator character gets a backslash before it, so "f(a.b)" becomes "f\(a\.b\)". The
    // expected messages contain dots, parentheses and quotes that must match literally.
    if (strchr(".[]()*+?{}|^$\\", c) != nullptr) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// ---- Parsing and printing values -------------------------------------------

struct ParseCase {
  // The name of the flag that the case sets.
  const char* flag;
  // The type name exactly as it appears in the registry's "illegal value" message.
  const char* type;
  // The text handed to the setter or placed after '=' in a flag line.
  const char* text;
  const char* printed;  // null: refused
};

// Rules the table pins down. Bools accept only the listed words and digits, and refuse any
// surrounding space. Integers accept leading whitespace, a '+' sign and 0x hex, but read "010" as
// decimal ten, not octal. Negative hex and values one past either end of the type's range are
// refused, never wrapped. uint64 refuses a minus sign even after spaces or a tab. Doubles print
// with enough digits to read back exactly. Strings take any text, including empty text and leading
// dashes.
const ParseCase kParseCases[] = {
    {"test_bool", "bool", "1", "true"},
    {"test_bool", "bool", "t", "true"},
    {"test_bool", "bool", "YES", "true"},
    {"test_bool", "bool", "True", "true"},
    {"test_bool", "bool", "y", "true"},
    {"test_bool", "bool", "0", "false"},
    {"test_bool", "bool", "F", "false"},
    {"test_bool", "bool", "no", "false"},
    {"test_bool", "bool", "", nullptr},
    {"test_bool", "bool", "on", nullptr},
    {"test_bool", "bool", "2", nullptr},
    {"test_bool", "bool", " 1", nullptr},
    {"test_bool", "bool", "yes ", nullptr},
    {"test_int32", "int32", "0x10", "16"},
    {"test_int32", "int32", "0X1f", "31"},
    {"test_int32", "int32", "010", "10"},
    {"test_int32", "int32", " 5", "5"},
    {"test_int32", "int32", "+7", "7"},
    {"test_int32", "int32", "5 ", nullptr},
    {"test_int32", "int32", "", nullptr},
    {"test_int32", "int32", "0x", nullptr},
    {"test_int32", "int32", "-0x10", nullptr},
    {"test_int32", "int32", "abc", nullptr},
    {"test_int32", "int32", "2147483647", "2147483647"},
    {"test_int32", "int32", "-2147483648", "-2147483648"},
    {"test_int32", "int32", "2147483648", nullptr},
    {"test_int32", "int32", "-2147483649", nullptr},
    {"test_int32", "int32", "0x80000000", nullptr},
    {"test_int64", "int64", "9223372036854775807", "9223372036854775807"},
    {"test_int64", "int64", "-9223372036854775808", "-9223372036854775808"},
    {"test_int64", "int64", "0x7fffffffffffffff", "9223372036854775807"},
    {"test_int64", "int64", "9223372036854775808", nullptr},
    {"test_int64", "int64", "-9223372036854775809", nullptr},
    {"test_int64", "int64", "0x8000000000000000", nullptr},
    {"test_int64", "int64", "99999999999999999999", nullptr},
    {"test_int64", "int64", "", nullptr},
    {"test_int64", "int64", " ", nullptr},
    {"test_uint64", "uint64", "18446744073709551615", "18446744073709551615"},
    {"test_uint64", "uint64", "9223372036854775808", "9223372036854775808"},
    {"test_uint64", "uint64", "0x10", "16"},
    {"test_uint64", "uint64", " 5", "5"},
    {"test_uint64", "uint64", "18446744073709551616", nullptr},
    {"test_uint64", "uint64", "0x10000000000000000", nullptr},
    {"test_uint64", "uint64", "-1", nullptr},
    {"test_uint64", "uint64", "  -1", nullptr},
    {"test_uint64", "uint64", "\t-1", nullptr},
    {"test_uint64", "uint64", " ", nullptr},
    {"test_uint64", "uint64", "", nullptr},
    {"test_double", "double", "0.1", "0.10000000000000001"},
    {"test_double", "double", "-0", "-0"},
    {"test_double", "double", "1e23", "9.9999999999999992e+22"},
    {"test_double", "double", "0x10", "16"},
    {"test_double", "double", "inf", "inf"},
    {"test_double", "double", "", nullptr},
    {"test_double", "double", "1.5x", nullptr},
    {"test_double", "double", "1.5 ", nullptr},
    {"test_string", "string", "", ""},
    {"test_string", "string", " a b ", " a b "},
    {"test_string", "string", "--x=1", "--x=1"},
};

TEST(CommandLineFlagsTest, SetCommandLineOptionParsesEachType) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(std::string(c.flag) + " <- '" + c.text + "'");
    // A fresh saver per case, so each refused case can also check that the flag is still at its
    // default.
    FlagSaver saver;
    const std::string before = Current(c.flag);
    // A sentinel that no parse would set, to check that the setter leaves errno as it found it,
    // out-of-range texts included.
    errno = 1234;
    const std::string result = SetCommandLineOption(c.flag, c.text);
    EXPECT_EQ(errno, 1234);
    if (c.printed != nullptr) {
      // Success returns "<flag> set to <printed>" plus a newline, and marks the flag modified.
      EXPECT_EQ(result, std::string(c.flag) + " set to " + c.printed + "\n");
      EXPECT_EQ(Current(c.flag), c.printed);
      EXPECT_FALSE(IsDefault(c.flag));
    } else {
      // Refusal returns an empty string and leaves both the value and the default bit untouched.
      EXPECT_EQ(result, "");
      EXPECT_EQ(Current(c.flag), before);
      EXPECT_TRUE(IsDefault(c.flag));
    }
  }
}

// The refusal messages are reported when flag-file text sets the value.
TEST(CommandLineFlagsTest, RefusedValuesAreReportedAsIllegal) {
  // Only the refused texts are used. They go through flag-file text with errors not fatal (last
  // argument false): the reader returns false and prints one ERROR line quoting the raw text, the
  // type name and the flag name.
  for (const ParseCase& c : kParseCases) {
    if (c.printed != nullptr) continue;
    SCOPED_TRACE(std::string(c.flag) + " <- '" + c.text + "'");
    FlagSaver saver;
    CaptureStderr();
    EXPECT_FALSE(ReadFlagsFromString(
        std::string("--") + c.flag + "=" + c.text + "\n", nullptr, false));
    EXPECT_EQ(GetCapturedStderr(), std::string("ERROR: illegal value '") +
                                       c.text + "' specified for " + c.type +
                                       " flag '" + c.flag + "'\n");
    EXPECT_TRUE(IsDefault(c.flag));
  }
}

TEST(CommandLineFlagsTest, PrintedDoublesReadBackToTheSameBits) {
  FlagSaver saver;
  // The fixed values cover a tie-breaking decimal, signed zero, the smallest subnormal, the
  // extremes, a value whose decimal form needs more than 17 significant digits, a negative
  // subnormal and both infinities.
  std::vector<double> values = {
      0.1,       1.0 / 3,  -0.0,     5e-324,
      DBL_MIN,   DBL_MAX,  1e23,     9007199254740993.0,
      -2.5e-310, INFINITY, -INFINITY};
  // The fixed seed gives the same 2000 values on every run. Random 64-bit patterns become doubles
  // through memcpy, and NaNs are skipped because the checks compare bits.
  std::mt19937_64 random(42);
  while (values.size() < 2000) {
    const uint64_t bits = random();
    double value;
    memcpy(&value, &bits, sizeof value);
    if (!std::isnan(value)) values.push_back(value);
  }
  std::string texts;
  std::string expected_bits;
  for (double value : values) {
    // The variable is assigned directly, and the text comes back from the registry's printer.
    FLAGS_test_double = value;
    const std::string text = Current("test_double");
    // The registry reads its own text back exactly, too.
    ASSERT_NE(SetCommandLineOption("test_double", text.c_str()), "");
    // memcmp compares bits, so 0.0 and -0.0 count as different, unlike with ==.
    ASSERT_EQ(memcmp(&FLAGS_test_double, &value, sizeof value), 0) << text;
    texts += text + "\n";
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    char hex[20];
    // Sixteen hex digits plus a newline take 17 bytes of the 20-byte buffer, leaving room for the
    // terminator. This matches the format the Python side prints.
    snprintf(hex, sizeof hex, "%016llx\n",
             static_cast<unsigned long long>(bits));
    expected_bits += hex;
  }
  // Python parses each printed line with float() and prints its 64-bit pattern. Packing as '<d'
  // and unpacking as '<Q' keeps the byte order consistent, so the integer equals the bits of the
  // parsed double.
  EXPECT_EQ(RunPython("import struct, sys\n"
                      "for line in sys.stdin:\n"
                      "    bits = struct.unpack('<Q', struct.pack('<d', "
                      "float(line)))[0]\n"
                      "    print('%016x' % bits)\n",
                      texts),
            expected_bits);
}

// ---- Modes and the modified bit --------------------------------------------

TEST(CommandLineFlagsTest, SetIfDefaultSetsOnlyUnmodifiedFlags) {
  FlagSaver saver;
  // The flag is still at its default, so SET_IF_DEFAULT applies the text and returns the usual
  // message with a newline.
  EXPECT_EQ(SetCommandLineOptionWithMode("test_int32", "5", SET_IF_DEFAULT),
            "test_int32 set to 5\n");
  EXPECT_EQ(FLAGS_test_int32, 5);
  EXPECT_FALSE(IsDefault("test_int32"));
  // Modified now: nothing changes, and the message has no newline.
  EXPECT_EQ(SetCommandLineOptionWithMode("test_int32", "6", SET_IF_DEFAULT),
            "test_int32 set to 5");
  EXPECT_EQ(FLAGS_test_int32, 5);
}

TEST(CommandLineFlagsTest, AssigningTheVariableCountsAsModified) {
  FlagSaver saver;
  EXPECT_TRUE(IsDefault("test_int64"));
  // A direct assignment, with no setter call, is enough for the registry to report the flag as
  // modified. SET_IF_DEFAULT then keeps 3 and reports the current value.
  FLAGS_test_int64 = 3;
  EXPECT_FALSE(IsDefault("test_int64"));
  EXPECT_EQ(SetCommandLineOptionWithMode("test_int64", "4", SET_IF_DEFAULT),
            "test_int64 set to 3");
  EXPECT_EQ(FLAGS_test_int64, 3);
}

TEST(CommandLineFlagsTest, SetDefaultMovesAnUnmodifiedValueAlong) {
  FlagSaver saver;
  // With SET_DEFAULT on an unmodified flag, the default and the current value both move, and the
  // flag still counts as default.
  EXPECT_EQ(SetCommandLineOptionWithMode("test_string", "new", SET_DEFAULT),
            "test_string set to new\n");
  const CommandLineFlagInfo info = GetCommandLineFlagInfoOrDie("test_string");
  EXPECT_EQ(info.default_value, "new");
  EXPECT_EQ(info.current_value, "new");
  EXPECT_TRUE(info.is_default);
}

TEST(CommandLineFlagsTest, SetDefaultOfAModifiedFlagChangesOnlyTheDefault) {
  FlagSaver saver;
  // The flag is modified first, so the later SET_DEFAULT changes only the stored default.
  SetCommandLineOption("test_uint64", "1");
  EXPECT_EQ(SetCommandLineOptionWithMode("test_uint64", "2", SET_DEFAULT),
            "test_uint64 set to 2\n");
  const CommandLineFlagInfo info = GetCommandLineFlagInfoOrDie("test_uint64");
  EXPECT_EQ(info.current_value, "1");
  EXPECT_EQ(info.default_value, "2");
  EXPECT_FALSE(info.is_default);
}

TEST(CommandLineFlagsTest, RefusedDefaultChangesNothing) {
  FlagSaver saver;
  // A text that does not parse under SET_DEFAULT returns an empty string and changes neither value
  // nor the default bit.
  EXPECT_EQ(SetCommandLineOptionWithMode("test_int32", "x", SET_DEFAULT), "");
  const CommandLineFlagInfo info = GetCommandLineFlagInfoOrDie("test_int32");
  EXPECT_EQ(info.current_value, "0");
  EXPECT_EQ(info.default_value, "0");
  EXPECT_TRUE(info.is_default);
}

TEST(CommandLineFlagsDeathTest, UnknownModeIsFatal) {
  // The valid modes are 0 through 2, which is why RandomChange takes its mode modulo 3. The value
  // 3 ends the process with this message.
  EXPECT_DEATH(SetCommandLineOptionWithMode("test_int32", "1",
                                            static_cast<FlagSettingMode>(3)),
               "invalid flag setting mode");
}

// ---- Look-ups
// ----------------------------------------------------------------

TEST(CommandLineFlagsTest, UnknownNamesAreNotFound) {
  std::string value = "unchanged";
  CommandLineFlagInfo info;
  // A null name, an unknown name, an empty name and a name with a trailing space all fail. Names
  // must match exactly, and null is accepted as input.
  for (const char* name :
       {static_cast<const char*>(nullptr), "no_such_flag", "", "test_int32 "}) {
    EXPECT_FALSE(GetCommandLineOption(name, &value));
    EXPECT_FALSE(GetCommandLineFlagInfo(name, &info));
    EXPECT_EQ(SetCommandLineOption(name, "1"), "");
  }
  // Failed look-ups never write to the output string.
  EXPECT_EQ(value, "unchanged");
}

TEST(CommandLineFlagsDeathTest, InfoOrDieOfAnUnknownFlagIsFatal) {
  EXPECT_DEATH(GetCommandLineFlagInfoOrDie("no_such_flag"),
               ": flag no_such_flag does not exist");
}

TEST(CommandLineFlagsTest, DescribesAFlag) {
  // The flag is set away from its default, so current_value and default_value differ and
  // is_default is false.
  FlagSaver saver;
  SetCommandLineOption("test_int32", "9");
  const CommandLineFlagInfo info = GetCommandLineFlagInfoOrDie("test_int32");
  EXPECT_EQ(info.name, "test_int32");
  EXPECT_EQ(info.type, "int32");
  EXPECT_EQ(info.description, "an int32 for the tests");
  EXPECT_EQ(info.current_value, "9");
  EXPECT_EQ(info.default_value, "0");
  // The recorded file is relative to the project root, not the compiler's path for this file.
  EXPECT_EQ(info.filename, "base/commandlineflags_test.cc");
  EXPECT_FALSE(info.has_validator_fn);
  EXPECT_FALSE(info.is_default);
  // flag_ptr is the address of the FLAGS_ variable itself.
  EXPECT_EQ(info.flag_ptr, &FLAGS_test_int32);
}

TEST(CommandLineFlagsTest, LibraryFlagsAreRegisteredWithTheirFiles) {
  struct Expected {
    const char* name;
    const char* type;
    const char* filename;
    // Only a prefix of the help text is compared. An empty prefix checks just the type and file.
    const char* help_start;
  };
  const Expected kFlags[] = {
      {"ignore_races_on_flags", "bool", "base/commandlineflags.cc",
       "annotate data races on flags as benign"},
      {"flagfile", "string", "base/commandlineflags.cc",
       "load flags from file"},
      {"fromenv", "string", "base/commandlineflags.cc",
       "set flags from the environment [use 'export FLAGS_flag1=value']"},
      {"tryfromenv", "string", "base/commandlineflags.cc",
       "set flags from the environment if present"},
      {"undefok", "string", "base/commandlineflags.cc",
       "comma-separated list of flag names that it is okay to specify on "
       "the command line even if the program does not define a flag with "
       "that name.  IMPORTANT: flags in this list that have arguments MUST "
       "use the flag=value format"},
      {"silent_init", "bool", "base/init_tavro.cc",
       "No log message on initialization"},
      {"synch_deadlock_detection", "int32", "base/synchronization.cc", "0 "},
      {"spinlock_delay_cooperative_wait_loops", "int32",
       "base/spinlock_wait.cc", ""},
      {"procfs_prefix", "string", "base/sysinfo.cc", ""},
      {"sprock_dump_decompression_table", "bool", "util/sprock/sprock.cc", ""},
  };
  for (const Expected& e : kFlags) {
    SCOPED_TRACE(e.name);
    CommandLineFlagInfo info;
    ASSERT_TRUE(GetCommandLineFlagInfo(e.name, &info));
    EXPECT_EQ(info.type, e.type);
    EXPECT_EQ(info.filename, e.filename);
    // compare(0, n, prefix) is 0 exactly when the description starts with the prefix.
    EXPECT_EQ(info.description.compare(0, strlen(e.help_start), e.help_start),
              0);
  }
  // The default of ignore_races_on_flags is checked only when the IGNORE_RACES_ON_FLAGS
  // environment variable is unset.
  if (getenv("IGNORE_RACES_ON_FLAGS") == nullptr) {
    EXPECT_EQ(
        GetCommandLineFlagInfoOrDie("ignore_races_on_flags").default_value,
        "true");
  }
}

// Every flag names an existing source file, relative to the project root.
TEST(CommandLineFlagsTest, EveryFlagNamesItsSourceFile) {
  // Each flag's file, joined to TAVRO_SOURCE_DIR, must exist.
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  for (const CommandLineFlagInfo& flag : flags) {
    // Flags of made-up files, registered by the tests.
    if (flag.name.rfind("order_", 0) == 0) continue;
    if (flag.name.rfind("test_clean_", 0) == 0) continue;
    struct stat st;
    EXPECT_EQ(
        stat((std::string(TAVRO_SOURCE_DIR) + "/" + flag.filename).c_str(),
             &st),
        0)
        << flag.name << " in " << flag.filename;
  }
}

// Flags registered from made-up files, to put bytes that order differently
// under other comparisons (case, '_', a prefix, bytes above 0x7f) through
// the sort.
struct OrderingFlag {
  // A made-up path, chosen for where it sorts.
  const char* file;
  const char* name;
};
// The pairs separate byte order from other orders. "b" vs "B" and "order" vs "Order" test case
// sensitivity. '_' sits between the upper- and lower-case letters. "order.cc" is a prefix of
// "order.cc2". "order_b.cc" vs "order.cc" puts '_' against '.'. Bytes of 0x80 and above would sort
// first if compared as signed char.
const OrderingFlag kOrderingFlags[] = {
    {"zz/order.cc", "order_b"},
    {"zz/order.cc", "order_B"},
    {"zz/order.cc", "order__"},
    {"zz/order.cc", "order_\x7f"},
    {"zz/Order.cc", "order_x"},
    {"zz/order.cc2", "order_y"},
    {"zz/order_b.cc", "order_a"},
    {"zz/order\xc3\xa9.cc", "order_z"},
    {"zz/order\xc3\xa9.cc", "order_\xc3\xa9"},
};
// One current slot and one default slot per ordering flag. Namespace-scope storage outlives every
// test, since the registry keeps the pointers.
int32 ordering_storage[sizeof kOrderingFlags / sizeof kOrderingFlags[0]][2];

// Registers each ordering flag as an int32 with empty help. It returns true so that its call can
// initialize a namespace-scope constant during static initialization.
bool RegisterOrderingFlags() {
  int i = 0;
  for (const OrderingFlag& flag : kOrderingFlags) {
    FlagRegisterer(flag.name, "int32", "", flag.file, &ordering_storage[i][0],
                   &ordering_storage[i][1]);
    ++i;
  }
  return true;
}
// Initializing this constant forces registration before any test runs, so every GetAllFlags call
// in this file sees these flags.
const bool kOrderingFlagsRegistered = RegisterOrderingFlags();

// GetAllFlags is expected to order by file and then by name, comparing unsigned bytes. That is how
// Python compares bytes rows. The output must equal the input listing unchanged.
TEST(CommandLineFlagsTest, GetAllFlagsSortsAsPythonSortsBytes) {
  ASSERT_TRUE(kOrderingFlagsRegistered);
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  std::string listing;
  for (const CommandLineFlagInfo& flag : flags) {
    // Tabs and newlines separate the fields and rows sent to Python, so a file name containing
    // them would break the listing.
    ASSERT_EQ(flag.filename.find_first_of("\t\n"), std::string::npos);
    listing += flag.filename + "\t" + flag.name + "\n";
  }
  // Shuffled first, so that the comparison is Python's own.
  EXPECT_EQ(RunPython("import random, sys\n"
                      "rows = [l.split(b'\\t') for l in "
                      "sys.stdin.buffer.read().splitlines()]\n"
                      "random.Random(1).shuffle(rows)\n"
                      "for file, name in sorted(rows):\n"
                      "    sys.stdout.buffer.write(file + b'\\t' + name + "
                      "b'\\n')\n",
                      listing),
            listing);
}

// The cases show how registered paths are shortened. Leading slashes go. A tavro3 directory that
// follows another directory is cut together with everything before it, and with two such
// directories the later one counts. A path that starts with tavro3 keeps it.
TEST(CommandLineFlagsTest, DescriptionsCleanFileNames) {
  const struct {
    const char* name;
    const char* file;
    const char* cleaned;
  } kCases[] = {
      {"test_clean_1", "/src/tavro3/base/a.cc", "base/a.cc"},
      {"test_clean_2", "x/tavro3/y/tavro3/b.cc", "b.cc"},
      {"test_clean_3", "/tavro3/c.cc", "tavro3/c.cc"},
      {"test_clean_4", "//d.cc", "d.cc"},
      {"test_clean_5", "base/e.cc", "base/e.cc"},
  };
  // Static, because the registry keeps these pointers after the test returns. The test_clean_
  // flags stay registered, which EveryFlagNamesItsSourceFile allows for.
  static int32 storage[5][2];
  int i = 0;
  for (const auto& c : kCases) {
    FlagRegisterer(c.name, "int32", "", c.file, &storage[i][0], &storage[i][1]);
    ++i;
    EXPECT_EQ(GetCommandLineFlagInfoOrDie(c.name).filename, c.cleaned);
  }
}

TEST(CommandLineFlagsTest, TypeNamesCountAfterTheLastColon) {
  static std::string current = "x", defvalue = "x";
  // Only the text after the last colon selects the value type, so "std::string" registers as a
  // string flag. Its storage must therefore be std::string objects.
  FlagRegisterer("test_qualified_type", "std::string", "", __FILE__, &current,
                 &defvalue);
  EXPECT_EQ(GetCommandLineFlagInfoOrDie("test_qualified_type").type, "string");
  EXPECT_EQ(Current("test_qualified_type"), "x");
}

TEST(CommandLineFlagsDeathTest, UnknownTypeNameIsFatal) {
  static int storage[2];
  // "int" is not one of the accepted type names, so registration fails its internal check and the
  // process ends.
  EXPECT_DEATH(FlagRegisterer("test_bad_type", "int", "", __FILE__, &storage[0],
                              &storage[1]),
               "type_ <= FV_MAX_INDEX");
}

// ---- Retired flags
// -----------------------------------------------------------

TEST(CommandLineFlagsTest, RetiredFlagsAreReportedAndNotFound) {
  ASSERT_TRUE(kRetired);
  std::string value;
  CommandLineFlagInfo info;
  CaptureStderr();
  // A look-up of a retired name fails and prints one ERROR line naming the flag.
  EXPECT_FALSE(GetCommandLineOption("test_retired", &value));
  EXPECT_EQ(GetCapturedStderr(),
            "ERROR: accessing retired flag 'test_retired'\n");
  CaptureStderr();
  EXPECT_FALSE(GetCommandLineFlagInfo("test_retired", &info));
  // The info look-up and the setter refuse the retired name too; the setter returns an empty
  // string.
  EXPECT_EQ(SetCommandLineOption("test_retired", "1"), "");
  EXPECT_NE(GetCapturedStderr().find("accessing retired flag"),
            std::string::npos);
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  // Retired flags are left out of the full listing.
  for (const CommandLineFlagInfo& flag : flags) {
    EXPECT_NE(flag.name, "test_retired");
  }
}

TEST(CommandLineFlagsTest, RetiringANameTwiceIsHarmless) {
  // Retiring an already retired name succeeds both times.
  EXPECT_TRUE(base::RetiredFlag_string("test_retired_twice"));
  EXPECT_TRUE(base::RetiredFlag_string("test_retired_twice"));
}

// ---- Duplicate definitions
// ---------------------------------------------------

void LoadLibrary(const std::string& path) {
  // RTLD_NOW resolves every symbol at load time. RTLD_LOCAL keeps each loaded copy's symbols to
  // itself. A load failure exits with code 2, which never matches the exit code 1 that the
  // duplicate cases expect.
  if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    exit(2);
  }
}

// A second copy of the helper library, which dlopen loads as another one.
std::string CopyOfDupLibrary() {
  // The same bytes under another path count as a separate library, so both copies register
  // test_dup_flag from the same recorded file.
  const std::string copy = MakeTempDir() + "/libcopy.so";
  WriteFile(copy, ReadFile(TAVRO_FLAGS_DUP_LIBRARY));
  return copy;
}

// Storage for the competing int32 definition, registered as if from base/other.cc.
int other_storage[2];
// Storage for the competing bool definition.
bool other_bool_storage[2];

struct DuplicateCase {
  const char* what;
  // Runs inside the child process and makes the second registration of test_dup_flag.
  void (*define_both)();
  // The exact standard-error text, quoted as a literal before it is used as a regular expression.
  const char* message;
};

// Five ways for test_dup_flag to collide. Both orders of retiring and defining give the same
// message.
const DuplicateCase kDuplicateCases[] = {
    {"two copies of one file",
     [] {
       // The copy is made before either load, so both loads see identical bytes.
       const std::string copy = CopyOfDupLibrary();
       LoadLibrary(TAVRO_FLAGS_DUP_LIBRARY);
       LoadLibrary(copy);
     },
     "ERROR: something wrong with flag 'test_dup_flag' in file "
     "'base/commandlineflags_test_dup.cc'.  One possibility: file "
     "'base/commandlineflags_test_dup.cc' is being linked both statically "
     "and dynamically into this executable.\n"},
    {"another file",
     [] {
       // The in-process registration comes first, so the message names base/other.cc before the
       // library's file.
       FlagRegisterer("test_dup_flag", "int32", "", "base/other.cc",
                      &other_storage[0], &other_storage[1]);
       LoadLibrary(TAVRO_FLAGS_DUP_LIBRARY);
     },
     "ERROR: flag 'test_dup_flag' was defined more than once (in files "
     "'base/other.cc' and 'base/commandlineflags_test_dup.cc').\n"},
    {"another type",
     [] {
       // Both types appear in registration order: the bool defined here first, then the library's
       // int32.
       FlagRegisterer("test_dup_flag", "bool", "", "base/other.cc",
                      &other_bool_storage[0], &other_bool_storage[1]);
       LoadLibrary(TAVRO_FLAGS_DUP_LIBRARY);
     },
     "ERROR: flag 'test_dup_flag' was defined more than once but with "
     "differing types. Defined in files 'base/other.cc' and "
     "'base/commandlineflags_test_dup.cc' with types 'bool' and 'int32', "
     "respectively.\n"},
    {"retired, then defined",
     [] {
       // The name is retired before the library's normal definition registers.
       base::RetiredFlag_int32("test_dup_flag");
       LoadLibrary(TAVRO_FLAGS_DUP_LIBRARY);
     },
     "ERROR: retired flag 'test_dup_flag' was defined normally in file "
     "'base/commandlineflags_test_dup.cc'.\n"},
    {"defined, then retired",
     [] {
       // Here the normal definition exists first and the retirement comes after it.
       LoadLibrary(TAVRO_FLAGS_DUP_LIBRARY);
       base::RetiredFlag_int32("test_dup_flag");
     },
     "ERROR: retired flag 'test_dup_flag' was defined normally in file "
     "'base/commandlineflags_test_dup.cc'.\n"},
};

// Each case runs in its own child process, so this process never registers test_dup_flag. The
// child must exit with code 1 after printing exactly the case's message.
TEST(CommandLineFlagsDeathTest, DuplicateDefinitionsEndTheProcess) {
  for (const DuplicateCase& c : kDuplicateCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(c.define_both(), testing::ExitedWithCode(1),
                RegexQuote(c.message));
  }
}

TEST(CommandLineFlagsDeathTest, LoadedLibraryRegistersItsFlag) {
  // In a child, loading the library once registers test_dup_flag with default "7". The child exits
  // 0 only in that case, 3 if the default differs, and 2 if the load fails.
  EXPECT_EXIT(
      {
        LoadLibrary(TAVRO_FLAGS_DUP_LIBRARY);
        exit(GetCommandLineFlagInfoOrDie("test_dup_flag").default_value == "7"
                 ? 0
                 : 3);
      },
      testing::ExitedWithCode(0), "");
}

// ---- Validators
// ----------------------------------------------------------------

bool IsEven(const char*, int32 value) { return value % 2 == 0; }
// A validator receives the flag's name and the parsed value, and returns whether the value is
// acceptable.
bool IsSmall(const char*, int32 value) { return value < 100; }

TEST(CommandLineFlagsTest, ValidatorRefusesValues) {
  FlagSaver saver;
  FLAGS_test_int32 = 3;  // attaching does not check the current value
  // After this, every setting path is checked. The setter refuses odd values and keeps 4,
  // SET_DEFAULT refuses 7 and keeps the old default, and a flag-file line reports the parsed value
  // in decimal, so 0x11 shows up as '17'.
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_test_int32, IsEven));
  EXPECT_TRUE(GetCommandLineFlagInfoOrDie("test_int32").has_validator_fn);
  EXPECT_EQ(SetCommandLineOption("test_int32", "4"), "test_int32 set to 4\n");
  EXPECT_EQ(SetCommandLineOption("test_int32", "5"), "");
  EXPECT_EQ(FLAGS_test_int32, 4);
  EXPECT_EQ(SetCommandLineOptionWithMode("test_int32", "7", SET_DEFAULT), "");
  EXPECT_EQ(GetCommandLineFlagInfoOrDie("test_int32").default_value, "0");
  CaptureStderr();
  EXPECT_FALSE(ReadFlagsFromString("--test_int32=0x11\n", nullptr, false));
  EXPECT_EQ(GetCapturedStderr(),
            "ERROR: failed validation of new value '17' for flag "
            "'test_int32'\n");
}

TEST(CommandLineFlagsTest, AttachingValidators) {
  FlagSaver saver;
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_test_int32, IsEven));
  CaptureStderr();
  // Registering the same function again succeeds without a warning.
  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_test_int32, IsEven));
  EXPECT_EQ(GetCapturedStderr(), "");

  CaptureStderr();
  // A different function is refused with a warning while one is attached, and the first one stays
  // in force.
  EXPECT_FALSE(RegisterFlagValidator(&FLAGS_test_int32, IsSmall));
  EXPECT_NE(GetCapturedStderr().find(
                "Ignoring RegisterValidateFunction() for flag 'test_int32': "
                "validate-fn already registered"),
            std::string::npos);
  EXPECT_EQ(SetCommandLineOption("test_int32", "1"), "");  // still IsEven

  // Passing nullptr detaches the validator, after which odd values are accepted and a new function
  // can be attached.
  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_test_int32, nullptr));
  EXPECT_FALSE(GetCommandLineFlagInfoOrDie("test_int32").has_validator_fn);
  EXPECT_EQ(SetCommandLineOption("test_int32", "1"), "test_int32 set to 1\n");
  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_test_int32, IsSmall));

  static int32 not_a_flag;
  CaptureStderr();
  // An address that belongs to no flag is refused, with a warning that names the pointer.
  EXPECT_FALSE(RegisterFlagValidator(&not_a_flag, IsEven));
  const std::string warning = GetCapturedStderr();
  EXPECT_NE(warning.find("Ignoring RegisterValidateFunction() for flag "
                         "pointer "),
            std::string::npos);
  EXPECT_NE(warning.find(": no flag found at that address"), std::string::npos);
}

// Each type's validator is called with the parsed value of its own type.
TEST(CommandLineFlagsTest, ValidatorsOfEachType) {
  FlagSaver saver;
  ASSERT_TRUE(
      RegisterFlagValidator(&FLAGS_test_bool, [](const char* name, bool v) {
        return strcmp(name, "test_bool") == 0 && !v;
      }));
  ASSERT_TRUE(RegisterFlagValidator(
      &FLAGS_test_int64, [](const char*, int64 v) { return v != INT64_MIN; }));
  ASSERT_TRUE(RegisterFlagValidator(
      &FLAGS_test_uint64,
      [](const char*, uint64 v) { return v != UINT64_MAX; }));
  ASSERT_TRUE(RegisterFlagValidator(
      &FLAGS_test_double, [](const char*, double v) { return v != 0.25; }));
  ASSERT_TRUE(RegisterFlagValidator(
      &FLAGS_test_string,
      [](const char*, const std::string& v) { return v != "bad"; }));
  const struct {
    const char* flag;
    const char* accepted;
    const char* refused;
  } kCases[] = {
      {"test_bool", "no", "yes"},
      {"test_int64", "-9223372036854775807", "-9223372036854775808"},
      {"test_uint64", "18446744073709551614", "0xffffffffffffffff"},
      {"test_double", "0.5", "0.25"},
      {"test_string", "good", "bad"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flag);
    EXPECT_NE(SetCommandLineOption(c.flag, c.accepted), "");
    EXPECT_EQ(SetCommandLineOption(c.flag, c.refused), "");
  }
}

// ---- FlagSaver
// ---------------------------------------------------------------

std::vector<CommandLineFlagInfo> AllFlags() {
  // A fresh snapshot of every registered flag in the registry's sorted order.
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  return flags;
}

void ExpectSameFlags(const std::vector<CommandLineFlagInfo>& want,
                     const std::vector<CommandLineFlagInfo>& got) {
  // Entries are compared by position. This relies on GetAllFlags returning the same order on each
  // call.
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].current_value, want[i].current_value);
    EXPECT_EQ(got[i].default_value, want[i].default_value);
    EXPECT_EQ(got[i].is_default, want[i].is_default);
    EXPECT_EQ(got[i].has_validator_fn, want[i].has_validator_fn);
  }
}

// One random change: a setter call in a random mode with a text that may
// not parse, an assignment to a variable, or a validator.
void RandomChange(std::mt19937* random) {
  // Six flags and ten texts, several of which fail to parse for some types, such as "abc", "2.5"
  // or "" for integers.
  static const char* const kFlags[] = {"test_bool",   "test_int32",
                                       "test_int64",  "test_uint64",
                                       "test_double", "test_string"};
  static const char* const kTexts[] = {"0", "1",   "-1",  "7",   "0x20",
                                       "",  "yes", "2.5", "abc", "1e3"};
  // Actions 0 to 5 call the setter, so setter calls are six in eight. Action 6 assigns variables
  // directly, and action 7 attaches IsSmall or detaches with nullptr.
  const int action = (*random)() % 8;
  if (action == 6) {
    FLAGS_test_int32 = static_cast<int32>((*random)() % 5);
    FLAGS_test_string = "assigned";
  } else if (action == 7) {
    // The result is ignored. Attaching IsSmall while a validator is already attached is refused,
    // which is still a valid change to test.
    RegisterFlagValidator(&FLAGS_test_int32,
                          (*random)() % 2 ? IsSmall : nullptr);
  } else {
    SetCommandLineOptionWithMode(kFlags[(*random)() % 6],
                                 kTexts[(*random)() % 10],
                                 static_cast<FlagSettingMode>((*random)() % 3));
  }
}

TEST(CommandLineFlagsTest, FlagSaverRestoresEveryFlag) {
  // A fixed seed makes the 200 rounds repeatable.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Start each round from a different state, restored by the outer saver.
    FlagSaver outer;
    for (int i = 0; i < 3; ++i) RandomChange(&random);
    // The snapshot is taken after the outer changes, so the inner saver must restore a state that
    // is not just the defaults.
    const std::vector<CommandLineFlagInfo> before = AllFlags();
    {
      FlagSaver saver;
      const int changes = 1 + random() % 10;
      for (int i = 0; i < changes; ++i) RandomChange(&random);
    }
    // The inner saver's destructor must have brought back each flag's value, default, modified bit
    // and validator presence.
    ExpectSameFlags(before, AllFlags());
    // Stops at the first bad round, so one failure does not repeat across 200 rounds.
    if (HasFailure()) return;
  }
}

// ---- Writing and reading flags
// -----------------------------------------------

TEST(CommandLineFlagsTest, FlagsIntoStringListsEveryFlag) {
  FlagSaver saver;
  // A value with a space, to show that values are written without quoting.
  SetCommandLineOption("test_string", "a b");
  std::string expected;
  for (const CommandLineFlagInfo& flag : AllFlags()) {
    // One line per flag, in GetAllFlags order, of the form --name=value.
    expected += "--" + flag.name + "=" + flag.current_value + "\n";
  }
  const std::string text = CommandlineFlagsIntoString();
  EXPECT_EQ(text, expected);
  EXPECT_NE(text.find("\n--test_string=a b\n"), std::string::npos);
}

TEST(CommandLineFlagsTest, FlagsFileReadsBackWhatWasWritten) {
  const std::string file = MakeTempDir() + "/flags";
  FlagSaver saver;
  SetCommandLineOption("test_int32", "-12");
  SetCommandLineOption("test_double", "0.1");
  // A leading space and a trailing carriage return must survive the write and the read-back.
  SetCommandLineOption("test_string", " spaced\r");
  SetCommandLineOption("test_bool", "true");
  // A null program name writes no name line.
  ASSERT_TRUE(AppendFlagsIntoFile(file, nullptr));
  const std::vector<CommandLineFlagInfo> written = AllFlags();
  {
    FlagSaver inner;
    SetCommandLineOption("test_int32", "1");
    SetCommandLineOption("test_double", "1");
    SetCommandLineOption("test_string", "x");
    SetCommandLineOption("test_bool", "false");
    // Errors are fatal here (true), so any line the reader refused would end the process.
    EXPECT_TRUE(ReadFromFlagsFile(file, nullptr, true));
    const std::vector<CommandLineFlagInfo> read = AllFlags();
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].current_value, written[i].current_value)
          << read[i].name;
    }
  }
  // The written file is expected to contain no flagfile setting.
  EXPECT_EQ(ReadFile(file).find("--flagfile="), std::string::npos);
}

TEST(CommandLineFlagsTest, AppendFlagsIntoFileStartsWithTheProgramName) {
  const std::string file = MakeTempDir() + "/flags";
  // Existing content comes first in the file, since the function appends.
  WriteFile(file, "# kept\n");
  ASSERT_TRUE(AppendFlagsIntoFile(file, "my_program"));
  const std::string contents = ReadFile(file);
  // After the kept line comes the program-name line, then the first flag line.
  EXPECT_EQ(contents.rfind("# kept\nmy_program\n--", 0), 0u);
  // A path whose directory does not exist cannot be opened, so the function returns false.
  EXPECT_FALSE(AppendFlagsIntoFile(MakeTempDir() + "/no/such/dir", nullptr));
}

// A value with a newline would read back as a line of its own; the flag is
// left out, with a warning.
TEST(CommandLineFlagsTest, AppendFlagsIntoFileLeavesOutMultilineValues) {
  const std::string file = MakeTempDir() + "/flags";
  FlagSaver saver;
  // Written out, this value would add a --test_int32=99 line of its own.
  SetCommandLineOption("test_string", "x\n--test_int32=99");
  CaptureStderr();
  ASSERT_TRUE(AppendFlagsIntoFile(file, nullptr));
  const std::string warning = GetCapturedStderr();
  EXPECT_NE(warning.find("test_string"), std::string::npos);
  EXPECT_EQ(ReadFile(file).find("test_string"), std::string::npos);
  {
    FlagSaver inner;
    EXPECT_TRUE(ReadFromFlagsFile(file, nullptr, true));
    // Reading the file back leaves test_int32 at 0, so the embedded line never reached the file.
    EXPECT_EQ(FLAGS_test_int32, 0);
  }
}

struct FlagFileCase {
  // A label for the case.
  const char* what;
  // Flag-file text passed to ReadFlagsFromString.
  const char* text;
  // The expected values of the four flags after reading.
  int32 int32_value;
  int64 int64_value;
  bool bool_value;
  const char* string_value;
};

// The program's invocation name is "UNKNOWN" until the command line is
// kept.
const FlagFileCase kFlagFileCases[] = {
    {"dashes, spaces, comments",
     "  -test_int32=1\n\n# --test_int64=5\n"
     "\t--test_int64=2\n",
     1, 2, false, ""},
    {"bool forms", "--test_bool\n", 0, 0, true, ""},
    {"no-prefix", "--test_bool=1\n--notest_bool\n", 0, 0, false, ""},
    {"no-prefix ignores the value", "--test_bool\n--notest_bool=1\n", 0, 0,
     false, ""},
    {"unknown and valueless lines are skipped",
     "--no_such_flag=1\n--test_int32\n--notest_int32\n---test_int64=3\n", 0, 0,
     false, ""},
    {"the rest of the line is the value", "--test_string=a=b \r\n", 0, 0, false,
     "a=b \r"},
    {"the last setting wins", "--test_int32=1\n--test_int32=2", 2, 0, false,
     ""},
    {"sections for other programs",
     "-test_int32=1\nprog_*\n-test_int64=2\nother\n-test_bool\n", 1, 0, false,
     ""},
    {"a pattern of the section matches", "other UNK*\n-test_int64=2\n", 0, 2,
     false, ""},
    {"any line of the section matches",
     "other\nUNKNOWN\n# comment\n-test_int64=2\n", 0, 2, false, ""},
    {"a flag line ends the section",
     "UNKNOWN\n-test_int32=1\nother\n-test_int64=2\n", 1, 0, false, ""},
    {"a backslash is no escape", "UNKNOW\\N\n-test_int32=1\n", 0, 0, false, ""},
};

TEST(CommandLineFlagsTest, ReadFlagsFromStringAppliesFlagLines) {
  for (const FlagFileCase& c : kFlagFileCases) {
    SCOPED_TRACE(c.what);
    FlagSaver saver;
    // Errors are fatal, so any refused line would end the process. The second argument is
    // "ignored", yet the table expects sections to match UNKNOWN.
    EXPECT_TRUE(ReadFlagsFromString(c.text, "ignored", true));
    EXPECT_EQ(FLAGS_test_int32, c.int32_value);
    EXPECT_EQ(FLAGS_test_int64, c.int64_value);
    EXPECT_EQ(FLAGS_test_bool, c.bool_value);
    EXPECT_EQ(FLAGS_test_string, c.string_value);
  }
}

TEST(CommandLineFlagsTest, ReadFlagsFromStringUndoesEverythingOnError) {
  FlagSaver saver;
  CaptureStderr();
  // The first line parses and the other two do not. The whole read fails and test_string goes back
  // to its default.
  EXPECT_FALSE(ReadFlagsFromString(
      "--test_string=set\n--test_uint64=-1\n--test_int32=x\n", nullptr, false));
  // Reported together, in the order of the flag names.
  EXPECT_EQ(GetCapturedStderr(),
            "ERROR: illegal value 'x' specified for int32 flag "
            "'test_int32'\n"
            "ERROR: illegal value '-1' specified for uint64 flag "
            "'test_uint64'\n");
  EXPECT_EQ(FLAGS_test_string, "");
  EXPECT_TRUE(IsDefault("test_string"));
}

TEST(CommandLineFlagsDeathTest, FatalFlagStringErrorsExit) {
  // With errors fatal, the same message is printed and the process exits with code 1.
  EXPECT_EXIT(ReadFlagsFromString("--test_int32=x\n", nullptr, true),
              testing::ExitedWithCode(1),
              "ERROR: illegal value 'x' specified for int32 flag "
              "'test_int32'");
}

TEST(CommandLineFlagsDeathTest, UnreadableFlagsFileExits) {
  // The directory is new, so the file surely does not exist. The process exits with code 1 even
  // with errors not fatal (false), and the message gives the path and the system's error text.
  const std::string missing = MakeTempDir() + "/missing";
  EXPECT_EXIT(ReadFromFlagsFile(missing, nullptr, false),
              testing::ExitedWithCode(1),
              RegexQuote(missing) + ": No such file or directory");
}

// ---- Environment defaults
// ----------------------------------------------------

const char kVar[] = "TAVRO_FLAGS_TEST_VARIABLE";

struct EnvCase {
  // The value the variable is set to before reading.
  const char* value;                 // null: unset
  // Reads the variable through one helper and prints the result as text.
  std::string (*read)(const char*);  // the helper's result, printed
  // The expected printed result.
  const char* expected;              // null: the process ends
};

// Each reader passes a default it can be told apart by: true, -5, 5, 0.5 or "dflt". An unset
// variable must return that default.
std::string ReadBool(const char* var) {
  return BoolFromEnv(var, true) ? "true" : "false";
}
std::string ReadInt32(const char* var) {
  return std::to_string(Int32FromEnv(var, -5));
}
std::string ReadInt64(const char* var) {
  return std::to_string(Int64FromEnv(var, -5));
}
std::string ReadUint64(const char* var) {
  return std::to_string(Uint64FromEnv(var, 5));
}
std::string ReadDouble(const char* var) {
  char text[32];
  // %g prints 1e3 as "1000" and 0.5 as "0.5".
  snprintf(text, sizeof text, "%g", DoubleFromEnv(var, 0.5));
  return text;
}
std::string ReadString(const char* var) { return StringFromEnv(var, "dflt"); }

// Parsing follows the flag rules. The bool word "on" is refused, hex is accepted, and values
// outside the type's range or followed by junk end the process. An empty value ends the process
// for the numeric and bool helpers, but the string helper returns empty and keeps spaces and
// newlines as they are.
const EnvCase kEnvCases[] = {
    {nullptr, ReadBool, "true"},
    {"no", ReadBool, "false"},
    {"on", ReadBool, nullptr},
    {"", ReadBool, nullptr},
    {nullptr, ReadInt32, "-5"},
    {"0x10", ReadInt32, "16"},
    {"-2147483648", ReadInt32, "-2147483648"},
    {"2147483648", ReadInt32, nullptr},
    {"", ReadInt32, nullptr},
    {"12abc", ReadInt32, nullptr},
    {nullptr, ReadInt64, "-5"},
    {"-9223372036854775808", ReadInt64, "-9223372036854775808"},
    {"9223372036854775808", ReadInt64, nullptr},
    {nullptr, ReadUint64, "5"},
    {"18446744073709551615", ReadUint64, "18446744073709551615"},
    {"18446744073709551616", ReadUint64, nullptr},
    {" -1", ReadUint64, nullptr},
    {nullptr, ReadDouble, "0.5"},
    {"1e3", ReadDouble, "1000"},
    {"1e3x", ReadDouble, nullptr},
    {nullptr, ReadString, "dflt"},
    {" taken as is\n", ReadString, " taken as is\n"},
    {"", ReadString, ""},
};

TEST(CommandLineFlagsDeathTest, EnvironmentHelpers) {
  for (const EnvCase& c : kEnvCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      // Set in this process before the child is forked, so EXPECT_EXIT's child sees it too.
      setenv(kVar, c.value, 1);
    } else {
      unsetenv(kVar);
    }
    if (c.expected != nullptr) {
      EXPECT_EQ(c.read(kVar), c.expected);
    } else {
      EXPECT_EXIT(
          c.read(kVar), testing::ExitedWithCode(1),
          RegexQuote(std::string("ERROR: error parsing env variable '") + kVar +
                     "' with value '" + c.value + "'\n"));
    }
  }
  // Removed so that later tests and children do not see the variable.
  unsetenv(kVar);
}

std::string SelfPath() {
  char path[PATH_MAX];
  // readlink does not add a terminator, so the returned count alone gives the length. On failure
  // an empty path is returned and the test fails.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  EXPECT_GT(n, 0);
  return std::string(path, n > 0 ? n : 0);
}

// A library flag takes its default from the environment while the library
// loads; a value that does not parse ends any program that loads it.
TEST(CommandLineFlagsTest, BadEnvironmentDefaultEndsTheHostProgram) {
  // "2x" has trailing junk, and 2147483648 is one past the int32 maximum.
  for (const char* value : {"2x", "2147483648"}) {
    SCOPED_TRACE(value);
    int status;
    // The test binary runs again with the variable set. --gtest_list_tests runs no tests, so the
    // failure comes while the program starts up, and 2>&1 captures the message with standard
    // output.
    const std::string output =
        RunCommand(std::string("TAVRO_SYNCH_DEADLOCK_DETECTION=") + value +
                       " " + SelfPath() + " --gtest_list_tests 2>&1",
                   &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(output.find(std::string("ERROR: error parsing env variable "
                                      "'TAVRO_SYNCH_DEADLOCK_DETECTION' "
                                      "with value '") +
                          value + "'\n"),
              std::string::npos)
        << output;
  }
}

// ---- Shutting down
// -------------------------------------------------------------

// Under the leak checker, anything the shutdown leaves behind fails this.
TEST(CommandLineFlagsDeathTest, ShutDownFreesTheRegistry) {
  // In a child, a retired flag and a FlagSaver that has come and gone are added to the registry.
  // The shutdown must free all of them before the child exits with code 0.
  EXPECT_EXIT(
      {
        base::RetiredFlag_double("test_retired_at_shutdown");
        { FlagSaver saver; }
        ShutDownCommandLineFlags();
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CommandLineFlagsDeathTest, RegistryIsGoneAfterShutDown) {
  // In a child, any look-up after shutdown ends the process with a message naming
  // ShutDownCommandLineFlags.
  EXPECT_DEATH(
      {
        ShutDownCommandLineFlags();
        std::string value;
        GetCommandLineOption("test_int32", &value);
      },
      "ShutDownCommandLineFlags");
}

// Runs in a child: the command line is kept once per process.
bool ArgvIsKeptOnce() {
  // Before SetArgv, every getter reports "UNKNOWN", an empty string, an empty vector or a zero
  // sum.
  bool ok = strcmp(GetArgv0(), "UNKNOWN") == 0 &&
            strcmp(ProgramInvocationShortName(), "UNKNOWN") == 0 &&
            strcmp(GetArgv(), "") == 0 && GetArgvs().empty() &&
            GetArgvSum() == 0;
  // "two words" checks that arguments are joined with single spaces and no quoting. The byte 0xff
  // checks the checksum.
  const char* argv[] = {"/usr/bin/prog", "-v=2", "two words", "\xff"};
  SetArgv(4, argv);
  const char* later[] = {"other"};
  SetArgv(1, later);  // ignored
  const std::string joined = "/usr/bin/prog -v=2 two words \xff";
  uint32 sum = 0;
  // Counting the last byte as unsigned adds 255 rather than -1.
  for (unsigned char c : joined) sum += c;  // bytes taken as unsigned
  // The full name is argv[0], and the short name is the part after its last slash.
  ok = ok && GetArgv() == joined && GetArgvSum() == sum &&
       GetArgvs() == std::vector<std::string>(argv, argv + 4) &&
       strcmp(GetArgv0(), "/usr/bin/prog") == 0 &&
       strcmp(ProgramInvocationName(), "/usr/bin/prog") == 0 &&
       strcmp(ProgramInvocationShortName(), "prog") == 0;
  // Flag-file sections now name this program, by either name.
  FLAGS_test_int32 = 0;
  // The program now has a real name, so a section for UNKNOWN no longer matches and test_int32
  // stays 0.
  ReadFlagsFromString("UNKNOWN\n-test_int32=1\n", nullptr, true);
  ok = ok && FLAGS_test_int32 == 0;
  // '?' matches one character of the short name "prog".
  ReadFlagsFromString("pr?g\n-test_int32=2\n", nullptr, true);
  ok = ok && FLAGS_test_int32 == 2;
  // '*' lets a pattern match the full invocation name.
  ReadFlagsFromString("/usr/*/prog\n-test_int32=3\n", nullptr, true);
  return ok && FLAGS_test_int32 == 3;
}

bool ShortNameOfADirectoryIsEmpty() {
  const char* argv[] = {"dir/"};
  // With a trailing slash nothing follows the last slash, so the short name is empty.
  SetArgv(1, argv);
  return strcmp(ProgramInvocationShortName(), "") == 0;
}

TEST(ArgvTest, KeptOnceWithInvocationNamesAndChecksum) {
  // Each helper runs in its own child, since a process keeps only its first SetArgv. The child
  // exits 0 only if every check held.
  EXPECT_EXIT(exit(ArgvIsKeptOnce() ? 0 : 1), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit(ShortNameOfADirectoryIsEmpty() ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

}  // namespace
