#include "base/vlog_is_on.h"

#include <errno.h>
#include <fnmatch.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/get_current_time.h"
#include "base/logging.h"
#include "base/malloc_hook.h"
#include "base/raw_logging.h"
#include "gtest/gtest.h"

// The module initializer of the processor probe (base/tavroinit.h).
void tavro_init_module_atomicops_x86();

namespace {

using base::internal::kVLogSiteUninitialized;
using base::internal::VLogEnabled;

// Patterns are never removed, so every test uses module names of its own.
// Flags are put back after each test.
class VLogTest : public testing::Test {
 protected:
  FlagSaver saver_;
};

// Whether a fresh call site in `file` wants records of `level`.
bool On(const char* file, int level) {
  int32 site = kVLogSiteUninitialized;
  return VLogEnabled(&site, level, file);
}

// The level of a fresh call site in `file`, probed over [-100, 100].
int LevelAt(const char* file) {
  int level = -101;
  for (int l = -100; l <= 100; ++l) {
    if (On(file, l)) level = l;
  }
  return level;
}

// ---- Glob matching ----------------------------------------------------------

bool Match(const std::string& pattern, const std::string& text) {
  return SafeFNMatch_(pattern.data(), pattern.size(), text.data(),
                      text.size());
}

TEST(SafeFNMatchTest, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"a*c", "abc", true},      {"a*c", "ac", true},
      {"a*c", "abd", false},     {"a?c", "ac", false},
      {"a?c", "abc", true},      {"*", "", true},
      {"", "", true},            {"", "a", false},
      {"?", "", false},          {"*x*", "axb", true},
      {"foo", "foobar", false},  {"foo*", "foo", true},
      // A run of stars at the end does not match an empty rest of the
      // text, but matches a non-empty one.
      {"a**", "a", false},       {"**", "", false},
      {"a**", "ab", true},       {"a***", "ab", true},
      // A "*" in the pattern is a wildcard even against a "*" in the text.
      {"*b", "*ab", true},       {"sg*", "sg*x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.text), c.match)
        << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
  }
}

// The matching rules as stated: both used up matches; a pattern used up
// does not; a text used up matches when exactly "*" is left; "*" (checked
// first) takes everything when it ends the pattern, else the rest of the
// pattern must match some non-empty suffix of the text; "?" and an equal
// character advance both.
bool MatchByRules(const char* p, size_t plen, const char* s, size_t slen) {
  if (plen == 0) return slen == 0;
  if (slen == 0) return plen == 1 && p[0] == '*';
  if (p[0] == '*') {
    if (plen == 1) return true;
    for (size_t k = 0; k < slen; ++k) {
      if (MatchByRules(p + 1, plen - 1, s + k, slen - k)) return true;
    }
    return false;
  }
  if (p[0] == '?' || p[0] == s[0]) {
    return MatchByRules(p + 1, plen - 1, s + 1, slen - 1);
  }
  return false;
}

// Every string of up to six characters over a, b, * and ?.
std::vector<std::string> AllShortStrings() {
  std::vector<std::string> all = {""};
  for (size_t from = 0; all.back().size() < 6;) {
    const size_t to = all.size();
    for (size_t i = from; i < to; ++i) {
      for (char c : {'a', 'b', '*', '?'}) all.push_back(all[i] + c);
    }
    from = to;
  }
  return all;
}

// fnmatch (no flags) is the reference, except for patterns with "**",
// where the rules above differ from it at the end of the text.
TEST(SafeFNMatchTest, AgreesWithFnmatchAndTheRules) {
  const std::vector<std::string> all = AllShortStrings();
  int checked = 0;
  for (const std::string& pattern : all) {
    const bool double_star = pattern.find("**") != std::string::npos;
    for (const std::string& text : all) {
      const bool want =
          double_star
              ? MatchByRules(pattern.data(), pattern.size(), text.data(),
                             text.size())
              : fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
      if (Match(pattern, text) != want) {
        ADD_FAILURE() << "pattern \"" << pattern << "\" text \"" << text
                      << "\": want " << want;
        if (++checked > 20) return;
      }
    }
  }
}

// Many stars against a long text that almost matches: a matcher that
// retries every star position takes exponential time here (the test's
// timeout catches it); this one passes over the text once per position.
TEST(SafeFNMatchTest, ManyStarsStayPolynomial) {
  std::string pattern;
  for (int i = 0; i < 100; ++i) pattern += "*a";
  pattern += "*b";
  std::string text(20000, 'a');
  EXPECT_FALSE(Match(pattern, text));
  text.back() = 'b';
  EXPECT_TRUE(Match(pattern, text));
}

// ---- Levels from v and vmodule ---------------------------------------------

TEST_F(VLogTest, VmoduleSetsModuleLevels) {
  FLAGS_v = 1;
  ASSERT_NE(SetCommandLineOption("vmodule", "foo=2,bar*=3"), "");
  struct Case {
    const char* file;
    int level;
  };
  const Case cases[] = {
      {"x/foo.cc", 2},     {"x/foo-inl.h", 2},  {"foo.cc", 2},
      {"x/foo.pb.cc", 2},  {"x/foo", 2},        {"x/barbaz.cc", 3},
      {"bar.h", 3},        {"x/other.cc", 1},   {"x/food.cc", 1},
      {"x/foo-in.h", 1},   {"x/xfoo.cc", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelAt(c.file), c.level) << c.file;
}

TEST_F(VLogTest, SlashPatternsMatchThePathUpToTheModuleName) {
  SetVLOGLevel("x/slashmod", 4);
  SetVLOGLevel("*/deep/slashmod2", 5);
  struct Case {
    const char* file;
    int level;
  };
  const Case cases[] = {
      {"x/slashmod.cc", 4},         {"x/slashmod-inl.h", 4},
      {"y/x/slashmod.cc", 0},       {"slashmod.cc", 0},
      {"a/b/deep/slashmod2.cc", 5}, {"deep/slashmod2.cc", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelAt(c.file), c.level) << c.file;
}

TEST_F(VLogTest, SetVLOGLevelReturnsTheLevelThatApplied) {
  FLAGS_v = 1;
  // A new pattern: the result is v, and the pattern applies.
  EXPECT_EQ(SetVLOGLevel("setnew", 3), 1);
  EXPECT_EQ(LevelAt("x/setnew.cc"), 3);
  EXPECT_EQ(SetVLOGLevel("setnew", 5), 3);
  EXPECT_EQ(LevelAt("x/setnew.cc"), 5);

  // A text that an existing pattern matches: that pattern's level, and
  // nothing is added.
  SetVLOGLevel("setglob*", 3);
  EXPECT_EQ(SetVLOGLevel("setglobx", 6), 3);
  EXPECT_EQ(LevelAt("x/setglobx.cc"), 3);
  EXPECT_EQ(SetVLOGLevel("setglobab*", 7), 3);
  EXPECT_EQ(LevelAt("x/setglobabc.cc"), 3);

  // The latest pattern is tried first.
  SetVLOGLevel("headab*", 1);
  EXPECT_EQ(SetVLOGLevel("head*", 4), 1);  // "headab*" does not match it
  EXPECT_EQ(LevelAt("x/headabc.cc"), 4);
  EXPECT_EQ(LevelAt("x/heady.cc"), 4);
}

// Site words hold 16-bit levels, and -32768 means "use v": larger levels
// must not wrap around into other levels.
TEST_F(VLogTest, LevelsAreClampedToSixteenBits) {
  FLAGS_v = 1;
  struct Case {
    const char* pattern;
    const char* file;
    int set;
    int stored;
  };
  const Case cases[] = {
      {"clamphi", "x/clamphi.cc", 99999, 32767},
      {"clamp32768", "x/clamp32768.cc", 32768, 32767},
      {"clamplo", "x/clamplo.cc", -99999, -32767},
      {"clampmin", "x/clampmin.cc", -32768, -32767},
      {"clampintmin", "x/clampintmin.cc", INT32_MIN, -32767},
      {"clampedge", "x/clampedge.cc", -32767, -32767},
  };
  for (const Case& c : cases) {
    SetVLOGLevel(c.pattern, c.set);
    EXPECT_TRUE(On(c.file, c.stored)) << c.pattern;
    EXPECT_FALSE(On(c.file, c.stored + 1)) << c.pattern;
    EXPECT_EQ(SetVLOGLevel(c.pattern, c.set), c.stored) << c.pattern;
  }
}

TEST_F(VLogTest, VmoduleTextsAreAppliedOrSkippedWithoutHarm) {
  FLAGS_v = 1;
  struct Case {
    const char* vmodule;
    const char* file;
    int level;
  };
  const Case cases[] = {
      {"=", "x/.cc", 1},
      {",,", "x/.cc", 1},
      {"", "x/.cc", 1},
      {"flaga=x", "x/flaga.cc", 1},
      {"flagbig=99999", "x/flagbig.cc", 32767},
      {"flagneg=-3", "x/flagneg.cc", -3},
      {"flagc,flagd=2", "x/flagd.cc", 1},
      {"flagc2,flagd2=2", "x/flagc2,flagd2.cc", 2},
      {"flage=4,flagf", "x/flage.cc", 4},
      {"flage2=4,flagf2", "x/flagf2.cc", 1},
      {" flagg=5", "x/flagg.cc", 1},
      {"flagh= 6", "x/flagh.cc", 6},
      {"flagi=7x,flagj=8", "x/flagi.cc", 7},
      {"flagi2=7x,flagj2=8", "x/flagj2.cc", 8},
      {"flagk=9,=,flagl=10", "x/flagl.cc", 10},
  };
  for (const Case& c : cases) {
    EXPECT_NE(SetCommandLineOption("vmodule", c.vmodule), "") << c.vmodule;
    if (c.level == 32767) {
      EXPECT_TRUE(On(c.file, 32767)) << c.vmodule;
      EXPECT_FALSE(On(c.file, 32768)) << c.vmodule;
    } else {
      EXPECT_EQ(LevelAt(c.file), c.level) << c.vmodule;
    }
  }
}

TEST_F(VLogTest, SitesFollowVAndLevelChanges) {
  int32 site = kVLogSiteUninitialized;
  const char* file = "x/followmod.cc";
  EXPECT_FALSE(VLogEnabled(&site, 1, file));
  FLAGS_v = 2;  // read at every check: no recomputation needed
  EXPECT_TRUE(VLogEnabled(&site, 2, file));
  SetVLOGLevel("followmod", 0);
  EXPECT_FALSE(VLogEnabled(&site, 1, file));
  SetVLOGLevel("followmod", 7);
  EXPECT_TRUE(VLogEnabled(&site, 7, file));
  EXPECT_FALSE(VLogEnabled(&site, 8, file));
}

TEST_F(VLogTest, ComputingALevelKeepsErrno) {
  SetVLOGLevel("errnomod", 1);
  int32 site = kVLogSiteUninitialized;
  errno = EDOM;
  EXPECT_TRUE(VLogEnabled(&site, 1, "x/errnomod.cc"));
  EXPECT_EQ(errno, EDOM);
}

// A site word that was never computed has epoch 0; the global epoch must
// never show 0 in its low 16 bits, or such a site would look current and
// use v instead of its pattern.
TEST_F(VLogTest, EpochSkipsZeroWhenItWraps) {
  SetVLOGLevel("wrapmod", 3);
  const int32 low = base::internal::GlobalEpoch();
  for (int32 n = (0x10000 - low) & 0xFFFF; n > 0; --n) {
    SetVLOGLevel("wrapmod", 3);
  }
  EXPECT_NE(base::internal::GlobalEpoch(), 0);
  EXPECT_EQ(LevelAt("x/wrapmod.cc"), 3);
}

TEST_F(VLogTest, BurstOneLetsRecordsThroughInOddMilliseconds) {
  SetVLOGLevel("burstmod", 1);
  FLAGS_vlog_burst = 1;
  bool seen[2] = {false, false};
  const int64 end = GetCurrentTimeMillis() + 200;
  while (GetCurrentTimeMillis() < end && !(seen[0] && seen[1])) {
    const int64 before = GetCurrentTimeMillis();
    const bool on = On("x/burstmod.cc", 1);
    if (GetCurrentTimeMillis() != before) continue;  // straddled a change
    EXPECT_EQ(on, (before & 1) == 1) << before;
    seen[on] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

// ---- The macros and the records that use them ------------------------------

struct VerboseSink : base_logging::LogSink {
  void send(const Entry& entry) override {
    verbose_level = entry.verbose_level;
  }
  int verbose_level = -1;
};

TEST_F(VLogTest, MacrosFollowTheLevelOfTheirFile) {
  SetVLOGLevel("vlog_is_on_test", 2);
  testing::internal::CaptureStderr();
  VLOG(2) << "two";
  VLOG(3) << "three";
  VLOG_IF(1, true) << "if-true";
  VLOG_IF(1, false) << "if-false";
  RAW_VLOG(2, "raw %s", "two");
  RAW_VLOG(3, "raw %s", "three");
  const std::string captured = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(VLOG_IS_ON(2));
  EXPECT_FALSE(VLOG_IS_ON(3));
  for (const char* want : {"] two\n", "] if-true\n", "] RAW: raw two\n"}) {
    EXPECT_NE(captured.find(want), std::string::npos) << want << captured;
  }
  for (const char* unwanted : {"three", "if-false"}) {
    EXPECT_EQ(captured.find(unwanted), std::string::npos) << captured;
  }
  VerboseSink sink;
  VLOG(2).OutputToSink(&sink, false) << "to the sink";
  EXPECT_EQ(sink.verbose_level, 2);
  SetVLOGLevel("vlog_is_on_test", 0);
}

TEST_F(VLogTest, SettingALevelIsReportedAtLevelOne) {
  SetVLOGLevel("vlog_is_on", 1);
  testing::internal::CaptureStderr();
  SetVLOGLevel("reportmod", 3);
  SetVLOGLevel("vlog_is_on", 0);
  SetVLOGLevel("reportmod2", 3);
  const std::string captured = testing::internal::GetCapturedStderr();
  EXPECT_NE(captured.find("vlog_is_on.cc:"), std::string::npos) << captured;
  EXPECT_NE(captured.find("] RAW: Set VLOG level for \"reportmod\" to 3\n"),
            std::string::npos)
      << captured;
  EXPECT_EQ(captured.find("reportmod2"), std::string::npos) << captured;
}

void NewHook(const void* ptr, size_t size) {}

TEST_F(VLogTest, OtherModulesWriteTheirVerboseRecords) {
  SetVLOGLevel("atomicops-internals-x86", 1);
  SetVLOGLevel("malloc_hook", 10);
  testing::internal::CaptureStderr();
  tavro_init_module_atomicops_x86();
  ASSERT_TRUE(MallocHook::AddNewHook(&NewHook));
  ASSERT_TRUE(MallocHook::RemoveNewHook(&NewHook));
  const std::string captured = testing::internal::GetCapturedStderr();
  SetVLOGLevel("atomicops-internals-x86", 0);
  SetVLOGLevel("malloc_hook", 0);
  for (const char* want :
       {"atomicops-internals-x86.cc:", "] vendor ", "  family ", "  model ",
        "  amd_lock_mb_bug ", "  sse2 true  cmpxchg16b ",
        "] RAW: AddNewHook(0x", "] RAW: RemoveNewHook(0x"}) {
    EXPECT_NE(captured.find(want), std::string::npos) << want << captured;
  }
}

// ---- Level changes racing verbose sites -------------------------------------

// Readers check sites while a writer re-levels a pattern and adds new ones
// ahead of it. Every level ever set lies in [1, 5], so each check of level
// 1 is true and each of level 6 false, whatever a reader sees; afterwards
// the sites show the last levels.
TEST_F(VLogTest, LevelChangesRaceVerboseSites) {
  constexpr int kFiles = 4;
  const char* const files[kFiles] = {"x/racemod0.cc", "x/racemod1.cc",
                                     "y/racemodx.cc", "racemod-inl.h"};
  int32 sites[kFiles];
  for (int32& site : sites) site = kVLogSiteUninitialized;
  SetVLOGLevel("racemod*", 1);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        for (int k = 0; k < kFiles; ++k) {
          if (!VLogEnabled(&sites[k], 1, files[k])) wrong++;
          if (VLogEnabled(&sites[k], 6, files[k])) wrong++;
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    SetVLOGLevel("racemod*", 1 + i % 5);
    // Patterns that "racemod*" does not match are added at the head.
    if (i == 500) SetVLOGLevel("*/racemod1", 2);
    if (i == 1000) SetVLOGLevel("x/racemod0", 3);
  }
  SetVLOGLevel("racemod*", 4);
  SetVLOGLevel("x/racemod0", 5);
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const int want[kFiles] = {5, 2, 4, 4};
  for (int k = 0; k < kFiles; ++k) {
    EXPECT_TRUE(VLogEnabled(&sites[k], want[k], files[k])) << files[k];
    EXPECT_FALSE(VLogEnabled(&sites[k], want[k] + 1, files[k])) << files[k];
  }
}

}  // namespace
