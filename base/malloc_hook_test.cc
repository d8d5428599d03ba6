/*
 * Tests the malloc hook machinery through its public entry points and some of its internals.
 * HookList tests cover slot reuse, the end marker and concurrent invoke, add and remove. Mapping
 * tests check that the overriding mmap, munmap, mremap and sbrk give the same results and errno as
 * raw system calls, pass each call's arguments to registered hooks, and defer to replacement
 * functions. Further tests cover caller stack traces, the default MallocExtension and heap sample
 * formatting, and the removal of the initial hooks in a fresh process. The hook lists are
 * process-wide, so each test removes every hook and replacement it adds before it ends.
 */
#include "base/malloc_hook.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/malloc_extension.h"
#include "base/thread_annotations.h"
#include "gtest/gtest.h"

namespace {

using base::internal::HookList;

// Seven distinct hooks for the list tests.
template <int N>
void NumberedHook(const void *) {}
// Eight distinct function pointers, one per template instance. Seven fill the list and the eighth
// probes the full case.
const MallocHook_DeleteHook kHooks[] = {
    &NumberedHook<0>, &NumberedHook<1>, &NumberedHook<2>, &NumberedHook<3>,
    &NumberedHook<4>, &NumberedHook<5>, &NumberedHook<6>, &NumberedHook<7>};

// Traverse copies the live hooks into the fixed array and returns how many it copied. The result
// keeps slot order: with kHooks[7] in slot 2, the list reads {0, 1, 7}.
std::vector<MallocHook_DeleteHook> Contents(
    const HookList<MallocHook_DeleteHook> &list) {
  MallocHook_DeleteHook out[base::internal::kHookListMaxValues];
  int n = list.Traverse(out, base::internal::kHookListMaxValues);
  return std::vector<MallocHook_DeleteHook>(out, out + n);
}

TEST(HookListTest, SevenSlotsReusedInOrder) {
  // Aggregate initialization: priv_end starts at 0 and every slot starts zeroed, which the list
  // reads as empty.
  HookList<MallocHook_DeleteHook> list = {0, {}};
  EXPECT_TRUE(list.empty());
  // A null hook is refused and leaves the list unchanged.
  EXPECT_FALSE(list.Add(nullptr));
  for (int i = 0; i < 7; i++) EXPECT_TRUE(list.Add(kHooks[i])) << i;
  // Seven adds fill the list, so the eighth add is refused.
  EXPECT_FALSE(list.Add(kHooks[7]));  // full
  // priv_end is one past the highest used slot: slots 0 to 6 give 7.
  EXPECT_EQ(list.priv_end, 7);

  // Removing a middle hook leaves a hole. A second removal of the same hook, or removing null,
  // reports false.
  EXPECT_TRUE(list.Remove(kHooks[2]));
  EXPECT_FALSE(list.Remove(kHooks[2]));  // no longer there
  EXPECT_FALSE(list.Remove(nullptr));
  // A hole below the top does not lower priv_end.
  EXPECT_EQ(list.priv_end, 7);
  // Add fills the lowest free slot, here the hole at index 2, rather than appending.
  EXPECT_TRUE(list.Add(kHooks[7]));  // takes the freed slot 2
  EXPECT_EQ(list.priv_data[2], kHooks[7]);
  // GetSingular returns the hook in slot 0 here, even though several hooks are present.
  EXPECT_EQ(list.GetSingular(), kHooks[0]);

  // Removing the top hook lowers end past the empty slots below it.
  for (int i : {3, 4, 5}) EXPECT_TRUE(list.Remove(kHooks[i]));
  // Slots 2 to 5 now hold only kHooks[7] in slot 2, yet the end stays 7 because slot 6 is still
  // used.
  EXPECT_EQ(list.priv_end, 7);
  EXPECT_TRUE(list.Remove(kHooks[6]));
  // Once slot 6 is cleared, the end drops past the empty slots 5, 4 and 3, landing just above slot
  // 2: 3.
  EXPECT_EQ(list.priv_end, 3);
  EXPECT_EQ(Contents(list), (std::vector<MallocHook_DeleteHook>{
                                kHooks[0], kHooks[1], kHooks[7]}));
  for (int i : {0, 1, 7}) EXPECT_TRUE(list.Remove(kHooks[i]));
  EXPECT_TRUE(list.empty());
  // With every slot cleared, GetSingular reports no hook.
  EXPECT_EQ(list.GetSingular(), nullptr);
}

// Readers run the hooks while writers add and remove them; every call must
// reach a live hook and removal must not lose other hooks.
std::atomic<int> race_calls[4];
// Each instance counts its own calls in race_calls[N], so the test can tell which hooks were
// reached.
template <int N>
void RaceHook(const void *) {
  race_calls[N]++;
}

// Uses the global delete hook list, so it must leave that list empty for later tests.
TEST(HookListTest, ConcurrentInvokeAddAndRemove) {
  const MallocHook_DeleteHook hooks[] = {&RaceHook<0>, &RaceHook<1>,
                                         &RaceHook<2>, &RaceHook<3>};
  // hooks[0] is never removed, so its counter shows the readers still reach it after all the
  // writers' churn.
  ASSERT_TRUE(MallocHook::AddDeleteHook(hooks[0]));  // stays throughout
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Two readers invoke the delete hooks with a null pointer in a loop until stop is set.
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&stop] {
      while (!stop) MallocHook::InvokeDeleteHook(nullptr);
    });
  }
  // Three writers each add and remove their own hook 2000 times. At most four hooks are present at
  // once, below the seven slots, so every add must succeed.
  for (int w = 1; w < 4; w++) {
    threads.emplace_back([&hooks, w] {
      for (int i = 0; i < 2000; i++) {
        ASSERT_TRUE(MallocHook::AddDeleteHook(hooks[w]));
        ASSERT_TRUE(MallocHook::RemoveDeleteHook(hooks[w]));
      }
    });
  }
  // threads[2..4] are the writers. They are joined first so the list is settled before the readers
  // are checked.
  for (int i = 2; i < 5; i++) threads[i].join();
  // Waiting for 100 more calls to hooks[0] after the writers finish shows that no removal dropped
  // the hook that stayed.
  int before = race_calls[0];
  while (race_calls[0] < before + 100) std::this_thread::yield();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_TRUE(MallocHook::RemoveDeleteHook(hooks[0]));
  // The global list must be empty again, or later delete-hook tests would see leftovers.
  EXPECT_TRUE(base::internal::delete_hooks_.empty());
}

// ---- The mapping entry points ----

// What one mapping call returned: success and errno on failure.
struct Outcome {
  // True when the call returned -1. MAP_FAILED also reads as -1 once cast to long.
  bool failed;
  // errno after a failed call, and 0 after a success.
  int error;
};

// errno is cleared first so that a stale value cannot match by chance. The result value itself is
// discarded, because successful mappings land at different addresses on each path.
Outcome RunCall(const std::function<long()> &call) {
  errno = 0;
  long result = call();
  return {result == -1, result == -1 ? errno : 0};
}

TEST(MappingOverrideTest, ResultsAndErrnoMatchTheSystemCalls) {
  const long page = sysconf(_SC_PAGESIZE);
  const int prot = PROT_READ | PROT_WRITE;
  const int anon = MAP_PRIVATE | MAP_ANONYMOUS;
  auto as_long = [](void *p) { return reinterpret_cast<long>(p); };
  // ours goes through the library's overriding function and sys issues the raw system call. Each
  // case only compares failure and errno between the two.
  struct Case {
    const char *name;
    std::function<long()> ours, sys;
  };
  // A mapping each case may unmap or remap without disturbing the others.
  auto fresh = [&] {
    // Maps four pages with a raw system call, so no hook runs, and gives each call its own region
    // to unmap or remap.
    return syscall(SYS_mmap, nullptr, 4 * page, prot, anon, -1, 0);
  };
  const Case cases[] = {
      {"mmap anonymous",
       [&] { return as_long(mmap(nullptr, page, prot, anon, -1, 0)); },
       [&] { return syscall(SYS_mmap, nullptr, page, prot, anon, -1, 0); }},
      {"mmap64 anonymous",
       [&] { return as_long(mmap64(nullptr, page, prot, anon, -1, 0)); },
       [&] { return syscall(SYS_mmap, nullptr, page, prot, anon, -1, 0); }},
      {"mmap length 0",
       [&] { return as_long(mmap(nullptr, 0, prot, anon, -1, 0)); },
       [&] { return syscall(SYS_mmap, nullptr, 0, prot, anon, -1, 0); }},
      {"mmap bad descriptor",
       [&] {
         // Both paths get the same descriptor and flags. Whatever the kernel answers, the two
         // outcomes must match.
         return as_long(mmap(nullptr, page, prot, MAP_PRIVATE, 12345, 0));
       },
       [&] {
         return syscall(SYS_mmap, nullptr, page, prot, MAP_PRIVATE, 12345, 0);
       }},
      {"mmap unaligned offset",
       [&] { return as_long(mmap(nullptr, page, prot, MAP_PRIVATE, 0, 1)); },
       [&] {
         // Offset 1 is not a multiple of the page size.
         return syscall(SYS_mmap, nullptr, page, prot, MAP_PRIVATE, 0, 1);
       }},
      {"mmap no sharing type",
       [&] { return as_long(mmap(nullptr, page, prot, MAP_ANONYMOUS, -1, 0)); },
       [&] {
         // Neither MAP_PRIVATE nor MAP_SHARED is given.
         return syscall(SYS_mmap, nullptr, page, prot, MAP_ANONYMOUS, -1, 0);
       }},
      {"munmap mapped",
       [&] { return long{munmap(reinterpret_cast<void *>(fresh()), page)}; },
       [&] { return syscall(SYS_munmap, fresh(), page); }},
      {"munmap unaligned",
       [&] {
         // Adding 1 to a fresh mapping's address makes it unaligned.
         return long{munmap(reinterpret_cast<void *>(fresh() + 1), page)};
       },
       [&] { return syscall(SYS_munmap, fresh() + 1, page); }},
      {"munmap length 0",
       [&] { return long{munmap(reinterpret_cast<void *>(fresh()), 0)}; },
       [&] { return syscall(SYS_munmap, fresh(), 0); }},
      {"mremap grow may move",
       [&] {
         // Grows four pages to 64, letting the kernel move the mapping.
         return as_long(mremap(reinterpret_cast<void *>(fresh()), 4 * page,
                               64 * page, MREMAP_MAYMOVE));
       },
       [&] {
         return syscall(SYS_mremap, fresh(), 4 * page, 64 * page,
                        MREMAP_MAYMOVE, 0);
       }},
      {"mremap shrink",
       [&] {
         // Shrinks four pages to one with flags 0, which needs no move.
         return as_long(
             mremap(reinterpret_cast<void *>(fresh()), 4 * page, page, 0));
       },
       [&] { return syscall(SYS_mremap, fresh(), 4 * page, page, 0, 0); }},
      {"mremap bad flags",
       [&] {
         return as_long(mremap(reinterpret_cast<void *>(fresh()), 4 * page,
                               8 * page, 0x80));
       },
       [&] {
         return syscall(SYS_mremap, fresh(), 4 * page, 8 * page, 0x80, 0);
       }},
      {"mremap fixed without may-move",
       [&] {
         // The kernel requires MREMAP_MAYMOVE alongside MREMAP_FIXED, so both paths should report
         // the same failure. The target is another fresh mapping.
         return as_long(mremap(reinterpret_cast<void *>(fresh()), page, page,
                               MREMAP_FIXED,
                               reinterpret_cast<void *>(fresh())));
       },
       [&] {
         return syscall(SYS_mremap, fresh(), page, page, MREMAP_FIXED, fresh());
       }},
      {"mremap fixed",
       [&] {
         // Moves one page onto another fresh mapping. The fifth argument only counts with
         // MREMAP_FIXED.
         return as_long(mremap(reinterpret_cast<void *>(fresh()), page, page,
                               MREMAP_FIXED | MREMAP_MAYMOVE,
                               reinterpret_cast<void *>(fresh())));
       },
       [&] {
         return syscall(SYS_mremap, fresh(), page, page,
                        MREMAP_FIXED | MREMAP_MAYMOVE, fresh());
       }},
      {"mremap unaligned",
       [&] {
         // An address 8 bytes into a page.
         return as_long(mremap(reinterpret_cast<void *>(fresh() + 8), page,
                               page, MREMAP_MAYMOVE));
       },
       [&] {
         return syscall(SYS_mremap, fresh() + 8, page, page, MREMAP_MAYMOVE, 0);
       }},
  };
  // Failure flag and errno are compared separately, and the case name is printed on a mismatch.
  for (const Case &c : cases) {
    Outcome ours = RunCall(c.ours), sys = RunCall(c.sys);
    EXPECT_EQ(ours.failed, sys.failed) << c.name;
    EXPECT_EQ(ours.error, sys.error) << c.name;
  }
  // sbrk(0) reports the current break, as the kernel does.
  EXPECT_EQ(reinterpret_cast<long>(sbrk(0)), syscall(SYS_brk, 0));
}

// Records the arguments the mapping hooks see.
struct MappingEvents {
  // Each event is a vector of longs holding the hook's arguments in the order the hook receives
  // them.
  std::vector<std::vector<long>> premmap, mmap, munmap, mremap, presbrk, sbrk;
};
// Non-capturing lambdas convert to the hook function pointer types, so they reach the test's local
// record through this global.
MappingEvents *events;

TEST(MappingOverrideTest, HooksSeeEveryCallWithItsArguments) {
  MappingEvents seen;
  events = &seen;
  auto L = [](const void *p) { return reinterpret_cast<long>(p); };
  // The pre-hook runs before the call and sees only the arguments, with no result yet.
  MallocHook::PreMmapHook premmap = [](const void *start, size_t size, int prot,
                                       int flags, int fd, off_t offset) {
    events->premmap.push_back({reinterpret_cast<long>(start), long(size), prot,
                               flags, fd, long(offset)});
  };
  MallocHook::MmapHook mmap_hook = [](const void *result, const void *start,
                                      size_t size, int prot, int flags, int fd,
                                      off_t offset) {
    events->mmap.push_back({reinterpret_cast<long>(result),
                            reinterpret_cast<long>(start), long(size), prot,
                            flags, fd, long(offset)});
  };
  MallocHook::MunmapHook munmap_hook = [](const void *p, size_t size) {
    events->munmap.push_back({reinterpret_cast<long>(p), long(size)});
  };
  MallocHook::MremapHook mremap_hook =
      [](const void *result, const void *old_addr, size_t old_size,
         size_t new_size, int flags, const void *new_addr) {
        events->mremap.push_back({reinterpret_cast<long>(result),
                                  reinterpret_cast<long>(old_addr),
                                  long(old_size), long(new_size), flags,
                                  reinterpret_cast<long>(new_addr)});
      };
  MallocHook::PreSbrkHook presbrk = [](ptrdiff_t increment) {
    events->presbrk.push_back({long(increment)});
  };
  MallocHook::SbrkHook sbrk_hook = [](const void *result, ptrdiff_t increment) {
    events->sbrk.push_back({reinterpret_cast<long>(result), long(increment)});
  };
  // Each of the six hook kinds gets one hook. All are removed at the end.
  ASSERT_TRUE(MallocHook::AddPreMmapHook(premmap));
  ASSERT_TRUE(MallocHook::AddMmapHook(mmap_hook));
  ASSERT_TRUE(MallocHook::AddMunmapHook(munmap_hook));
  ASSERT_TRUE(MallocHook::AddMremapHook(mremap_hook));
  ASSERT_TRUE(MallocHook::AddPreSbrkHook(presbrk));
  ASSERT_TRUE(MallocHook::AddSbrkHook(sbrk_hook));

  const int prot = PROT_READ | PROT_WRITE, flags = MAP_PRIVATE | MAP_ANONYMOUS;
  // p is a two-page mapping. The zero-length call that follows fails, and its hooks still run.
  void *p = mmap(nullptr, 8192, prot, flags, -1, 0);
  void *failed = mmap(nullptr, 0, prot, flags, -1, 0);
  // Grows p to four pages and may move it, so q can differ from p.
  void *q = mremap(p, 8192, 16384, MREMAP_MAYMOVE);
  munmap(q, 16384);
  // sbrk returns the old break. brk1 therefore equals brk0, and after the first call the break
  // sits at brk1 + 4096.
  void *brk0 = sbrk(0);  // no hooks for a zero increment
  void *brk1 = sbrk(4096);
  sbrk(-4096);

  // The pre-mmap hook sees both calls, the failing one included, with start 0 and the same
  // protection and flags.
  EXPECT_EQ(seen.premmap,
            (std::vector<std::vector<long>>{{0, 8192, prot, flags, -1, 0},
                                            {0, 0, prot, flags, -1, 0}}));
  // The mmap hook receives the result first, then the same six arguments the pre-hook saw.
  EXPECT_EQ(seen.mmap, (std::vector<std::vector<long>>{
                           {L(p), 0, 8192, prot, flags, -1, 0},
                           {L(failed), 0, 0, prot, flags, -1, 0}}));
  EXPECT_EQ(L(failed), -1);  // hooks see failures too
  EXPECT_EQ(seen.mremap, (std::vector<std::vector<long>>{
                             {L(q), L(p), 8192, 16384, MREMAP_MAYMOVE, 0}}));
  EXPECT_EQ(seen.munmap, (std::vector<std::vector<long>>{{L(q), 16384}}));
  // Only the two nonzero increments reach the sbrk hooks. sbrk(0) produces no entry.
  EXPECT_EQ(seen.presbrk, (std::vector<std::vector<long>>{{4096}, {-4096}}));
  // The second call starts from the raised break, so its old break is brk1 + 4096.
  EXPECT_EQ(seen.sbrk, (std::vector<std::vector<long>>{
                           {L(brk1), 4096}, {L(brk1) + 4096, -4096}}));
  EXPECT_EQ(brk0, brk1);

  // The hooks are removed before seen goes out of scope, so no later call writes through events
  // into a dead object.
  EXPECT_TRUE(MallocHook::RemovePreMmapHook(premmap));
  EXPECT_TRUE(MallocHook::RemoveMmapHook(mmap_hook));
  EXPECT_TRUE(MallocHook::RemoveMunmapHook(munmap_hook));
  EXPECT_TRUE(MallocHook::RemoveMremapHook(mremap_hook));
  EXPECT_TRUE(MallocHook::RemovePreSbrkHook(presbrk));
  EXPECT_TRUE(MallocHook::RemoveSbrkHook(sbrk_hook));
  events = nullptr;
}

// A munmap replacement that claims every call and reports 42.
int ClaimingMunmap(const void *, size_t, int *result) {
  *result = 42;
  // Returning 1 claims the call: munmap then returns the value stored in *result, here 42, without
  // the system call.
  return 1;
}
// A replacement that declines, so the system call still happens.
int DecliningMmap(const void *, size_t, int, int, int, off_t, void **) {
  // Returning 0 declines, and the real mapping call proceeds.
  return 0;
}

TEST(MappingOverrideTest, ReplacementsTakeOverOrDecline) {
  ASSERT_TRUE(MallocHook_SetMunmapReplacement(&ClaimingMunmap));
  // Address 4096 is never unmapped, because the replacement claims the call and munmap returns its
  // 42.
  EXPECT_EQ(munmap(reinterpret_cast<void *>(4096), 4096), 42);
  // UnhookedMUnmap consults the replacement as well.
  EXPECT_EQ(MallocHook::UnhookedMUnmap(reinterpret_cast<void *>(4096), 4096),
            42);
  // The replacement is removed so that later munmap calls reach the kernel.
  ASSERT_TRUE(MallocHook_RemoveMunmapReplacement(&ClaimingMunmap));

  ASSERT_TRUE(MallocHook_SetMmapReplacement(&DecliningMmap));
  // The declining replacement lets the real mapping happen, so p is a usable page that is then
  // unmapped normally.
  void *p = MallocHook::UnhookedMMap(nullptr, 4096, PROT_READ,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  EXPECT_EQ(MallocHook::UnhookedMUnmap(p, 4096), 0);
  ASSERT_TRUE(MallocHook_RemoveMmapReplacement(&DecliningMmap));
}

// Each block runs in a child process. Setting a second replacement while one is set fails a raw
// check, whose text is matched literally here, escaped for the regex.
TEST(MappingOverrideDeathTest, OnlyOneReplacementEach) {
  EXPECT_DEATH(
      {
        MallocHook_SetMunmapReplacement(&ClaimingMunmap);
        MallocHook_SetMunmapReplacement(&ClaimingMunmap);
      },
      "RAW: Check munmap_replacement_.empty\\(\\) failed: Only one "
      "MunmapReplacement is allowed\\.");
  EXPECT_DEATH(
      {
        MallocHook_SetMmapReplacement(&DecliningMmap);
        MallocHook_SetMmapReplacement(&DecliningMmap);
      },
      "RAW: Check mmap_replacement_.empty\\(\\) failed: Only one "
      "MMapReplacement is allowed\\.");
}

// Called directly from test code, with no hooked allocator frame on the stack, so it returns depth
// 0 and logs why.
TEST(CallerStackTraceTest, EmptyWithoutAHookedFrame) {
  void *stack[10];
  // The notice is written to standard error, so stderr is captured to find it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(MallocHook_GetCallerStackTrace(stack, 10), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Hooked allocator frame not found, returning empty "
                     "trace"),
            std::string::npos)
      << log;
}

// The caller seen from inside an mmap hook is the function that called
// mmap: its first frame is a return address inside MapOnePage.
void *caller_frames[8];
int caller_depth = 0;
// Used as an mmap hook, it records the stack as seen from inside the hook.
void RecordCaller(const void *, const void *, size_t, int, int, int, off_t) {
  caller_depth = MallocHook_GetCallerStackTrace(caller_frames, 8);
}
// noinline gives MapOnePage a frame of its own. The barrier after mmap keeps the call out of tail
// position, so the return address lies inside MapOnePage.
__attribute__((noinline)) void *MapOnePage() {
  void *p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  __asm__ volatile("" ::: "memory");  // keep the call out of tail position
  return p;
}

TEST(CallerStackTraceTest, StartsAtTheCallerOfTheHookedFunction) {
#ifdef TAVRO_TSAN
  GTEST_SKIP() << "ThreadSanitizer's own mmap stands between caller and hook";
#endif
  // The hook is removed before munmap and before any assertion can return early.
  ASSERT_TRUE(MallocHook::AddMmapHook(&RecordCaller));
  void *p = MapOnePage();
  ASSERT_TRUE(MallocHook::RemoveMmapHook(&RecordCaller));
  munmap(p, 4096);
  ASSERT_GE(caller_depth, 2);
  // The first frame must be a return address just past MapOnePage's start, within 1024 bytes of
  // it.
  const char *first = static_cast<const char *>(caller_frames[0]);
  EXPECT_GT(first, reinterpret_cast<const char *>(&MapOnePage));
  // (Sanitizer builds make the function larger.)
  EXPECT_LT(first, reinterpret_cast<const char *>(&MapOnePage) + 1024);
}

// Without an allocator installing its own extension, every query gives a neutral answer.
TEST(MallocExtensionTest, DefaultInstanceKnowsNothing) {
  // Ownership reported for a global's address is 0.
  EXPECT_EQ(MallocExtension_GetOwnership(&caller_depth), 0);
  // The estimate echoes the requested size.
  EXPECT_EQ(MallocExtension_GetEstimatedAllocatedSize(100), 100u);
  EXPECT_EQ(MallocExtension_VerifyAllMemory(), 1);
  EXPECT_EQ(MallocExtension::instance()->GetMemoryReleaseRate(), -1.0);
  // The outputs are seeded with nonzero values so the test can show the call overwrites them with
  // zero.
  int blocks = 7, histogram[64];
  size_t total = 7;
  histogram[10] = 3;
  EXPECT_TRUE(MallocExtension_MallocMemoryStats(&blocks, &total, histogram));
  EXPECT_EQ(blocks, 0);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(histogram[10], 0);
  size_t value;
  // An unknown property yields 0, the failure result.
  EXPECT_EQ(MallocExtension_GetNumericProperty("generic.heap_size", &value), 0);
  // The buffer starts with text so the test can show GetStats writes an empty string into it.
  char stats[8] = "garbage";
  MallocExtension_GetStats(stats, sizeof stats);
  EXPECT_STREQ(stats, "");

  // Collects everything the extension appends into one string.
  struct StringWriter : MallocExtensionWriter {
    void append(const char *data, int n) override { text.append(data, n); }
    std::string text;
  } writer;
  MallocExtension::instance()->GetHeapGrowthStacks(&writer);
  // rfind with position 0 tests whether the text begins with this sentence.
  EXPECT_EQ(writer.text.rfind("growthz profiles not supported by this malloc "
                              "implementation.\n",
                              0),
            0u);
}

// An allocator's extension that hands out a two-entry profile.
class ProfilingExtension : public MallocExtension {
 public:
  // A fixed profile: three allocations and 300 bytes in two entries.
  class Profile : public MallocExtensionProfile {
   public:
    int64 TotalCount() const override { return 3; }
    int64 TotalBytes() const override { return 300; }
    const char *Description() const override { return "heap_v2/524288"; }
    int NumEntries() const override { return 2; }
    // Entry fields are count, bytes, stack depth and frames, as the expected text shows. Entry 0
    // has both frames and entry 1 has only the second.
    Entry GetEntry(int i) const override {
      static void *const stack[] = {reinterpret_cast<void *>(0x1234),
                                    reinterpret_cast<void *>(0x5678)};
      return i == 0 ? Entry{2, 256, 2, stack} : Entry{1, 44, 1, stack + 1};
    }
  };
  // Only the heap kind yields a profile. Other kinds get nullptr.
  MallocExtensionProfile *ReadProfile(ProfileKind kind) override {
    return kind == kHeapProfile ? new Profile : nullptr;
  }
};

// GetHeapSample prints a header with the totals and description, then one line per entry as count:
// bytes [count: bytes] @ frames, then the memory map.
TEST(MallocExtensionTest, HeapSampleFormat) {
  ProfilingExtension extension;
  struct StringWriter : MallocExtensionWriter {
    void append(const char *data, int n) override { text.append(data, n); }
    std::string text;
  } writer;
  extension.GetHeapSample(&writer);
  // Compares only the text before the memory map, which varies from run to run.
  EXPECT_EQ(writer.text.substr(0, writer.text.find("--- Memory map: ---\n")),
            "heap profile:      3:      300 [     3:      300] @ "
            "heap_v2/524288\n"
            "     2:      256 [     2:      256] @ 0x1234 0x5678\n"
            "     1:       44 [     1:       44] @ 0x5678\n");
  // The map lists executable mappings only, this program among them.
  EXPECT_NE(writer.text.find("r-xp"), std::string::npos);
}

}  // namespace

namespace {

// Counts pre-mmap hook calls. It is read inside the child process.
int premmap_calls = 0;
void CountPreMmap(const void *, size_t, int, int, int, off_t) {
  premmap_calls++;
}

// In a fresh process the first mapping call removes the initial hooks; a
// hook added before it sees that first call exactly once.
TEST(InitialHooksDeathTest, FirstEventReachesEarlierHooksOnce) {
#ifdef TAVRO_TSAN
  // Under ThreadSanitizer the first Mutex lock (the flag registry's, while
  // the library loads) allocates the thread's wait record, and with it the
  // first event: no process starts fresh.
  GTEST_SKIP() << "the library's load already consumed the first event";
#endif
  // The threadsafe style re-runs the test binary, so the child starts with the initial hooks still
  // in place.
  testing::FLAGS_gtest_death_test_style = "threadsafe";  // a fresh process
  // The child checks that both lists hold only the initial hook, lets one mmap run, then exits
  // with 0 only if the added hook ran exactly once and the initial new hook is gone. The printed
  // line shows which check failed.
  EXPECT_EXIT(
      {
        // The list starts with the initial hook until the first event.
        bool fresh = base::internal::premmap_hooks_.priv_end == 1 &&
                     base::internal::new_hooks_.priv_end == 1;
        MallocHook::AddPreMmapHook(&CountPreMmap);
        void *p =
            mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        munmap(p, 4096);
        bool initial_gone = base::internal::new_hooks_.empty();
        fprintf(stderr, "fresh=%d calls=%d initial_gone=%d\n", fresh,
                premmap_calls, initial_gone);
        _exit(premmap_calls == 1 && initial_gone ? 0 : 1);
      },
      testing::ExitedWithCode(0), "fresh=1 calls=1 initial_gone=1");
}

}  // namespace
