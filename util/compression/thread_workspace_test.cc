// Per-thread workspaces: leases, release at thread exit, and codec calls
// through the process-wide handles that take no memory once their thread is
// warm. Linked with the hooked test allocator, whose hooks count every
// allocation; in a sanitizer build, where the sanitizer's allocator runs no
// hooks, the counting test skips.
#include "util/compression/thread_workspace.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/malloc_hook.h"
#include "gtest/gtest.h"
#include "strings/bytestream.h"
#include "testing/test_streams.h"
#include "util/compression/interface/compression.h"
#include "util/compression/tessel/internal/tessel.h"
#include "util/sprock/sprock.h"

namespace util {
namespace compression {
namespace {

using testing_streams::FragmentingSource;
using testing_streams::Text;

// Both process-wide handles; the thread test below expects each thread to hold exactly one
// workspace per handle returned here, so its count of two per thread follows this list.
std::vector<Compressor*> Handles() {
  return {SprockCompressor(), TesselCompressor()};
}

// A type of its own, so its thread-local slot is separate from every codec's workspace slot and
// these leases cannot disturb them.
struct Scratch {
  char bytes[64];
};

TEST(ThreadWorkspaceTest, NestedLeaseGetsAWorkspaceOfItsOwn) {
  Scratch* first;
  {
    ThreadWorkspace<Scratch> outer;
    first = outer.get();
    // Taken while outer still holds the thread's slot, so it gets a freshly built object, freed
    // when inner goes out of scope.
    ThreadWorkspace<Scratch> inner;
    EXPECT_NE(first, inner.get());
  }
  // Both leases have ended, so the slot is free again and hands back the object outer had: the
  // slot kept it rather than freeing it.
  ThreadWorkspace<Scratch> again;
  EXPECT_EQ(first, again.get());
}

TEST(ThreadWorkspaceTest, ThreadsReleaseTheirWorkspacesWhenTheyEnd) {
  // Workspaces already alive, such as this thread's from earlier tests, are counted here, so the
  // checks below compare against this baseline.
  const int64_t before = LiveThreadWorkspaces();
  constexpr int kThreads = 8;
  std::atomic<int> warm{0};
  std::atomic<bool> finish{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string data = Text(200000 + 997 * t, t);
      for (Compressor* codec : Handles()) {
        std::string compressed, restored;
        codec->Compress(data, &compressed);
        if (!codec->Uncompress(compressed, &restored) || restored != data) {
          ++failures;
        }
      }
      // Each thread stays alive after warming up, so its workspaces still count when the main
      // thread checks; it exits only once finish is set.
      ++warm;
      while (!finish) std::this_thread::yield();
    });
  }
  while (warm < kThreads) std::this_thread::yield();
  // Each thread holds one workspace per codec.
  EXPECT_EQ(before + 2 * kThreads, LiveThreadWorkspaces());
  finish = true;
  // A thread's thread-local slots are destroyed when it exits, and each lowers the count, so after
  // joining every thread the count is back at before.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures);
  EXPECT_EQ(before, LiveThreadWorkspaces());
}

// ---- No allocation once warm ------------------------------------------------

thread_local int* allocations = nullptr;
// Counts only on a thread whose allocations pointer is set, so other threads' allocations and this
// thread's outside RunCall's window are ignored.
void CountNew(const void*, size_t) {
  if (allocations != nullptr) ++*allocations;
}
void CountDelete(const void* p) {
  if (allocations != nullptr && p != nullptr) ++*allocations;
}

// One way of calling a codec: the direction, the source, and the output.
struct Call {
  const char* name;
  bool compress;
  bool fragmented_source;
  enum Output { kString, kStringSink, kArrayOfTheBound, kArrayOfTheResult };
  Output output;
};

const Call kCalls[] = {
    {"Compress into a string", true, false, Call::kString},
    {"CompressStream into an array of the bound", true, false,
     Call::kArrayOfTheBound},
    // Too small for a block's worst case: blocks go through scratch.
    {"CompressStream into an array of the result's size", true, false,
     Call::kArrayOfTheResult},
    {"CompressStream from fragments", true, true, Call::kArrayOfTheBound},
    {"CompressStream into a string sink", true, false, Call::kStringSink},
    {"Uncompress into a string", false, false, Call::kString},
    {"UncompressStream into an array", false, false, Call::kArrayOfTheResult},
    {"UncompressStream from fragments", false, true, Call::kArrayOfTheResult},
    {"UncompressStream into a string sink", false, false, Call::kStringSink},
};

// Runs the call on input with every stream and buffer made beforehand, so
// that only the codec runs while *count counts allocations and frees.
std::string RunCall(Compressor* codec, const Call& call, const std::string& input,
                size_t result_size, int* count) {
  // An array of the result's size gets exactly the expected bytes; otherwise the bound plus the
  // result size is reserved, enough for either direction, so that a string output never has to
  // grow.
  const size_t capacity = call.output == Call::kArrayOfTheResult
                              ? result_size
                              : codec->MaxCompressedLength(input.size()) +
                                    result_size;
  std::string out;
  out.reserve(capacity);
  if (call.output == Call::kArrayOfTheBound ||
      call.output == Call::kArrayOfTheResult) {
    // The array sink writes into existing bytes, so those outputs are sized now; string outputs
    // stay empty with only capacity reserved.
    out.resize(capacity);
  }
  strings::ArrayByteSource flat(input);
  FragmentingSource fragments(input, {7, 40000, 1, 65536});
  strings::ByteSource* source =
      call.fragmented_source ? static_cast<strings::ByteSource*>(&fragments)
                             : &flat;
  strings::CheckedArrayByteSink array_sink(&out[0], out.size());
  strings::StringByteSink string_sink(&out);
  strings::ByteSink* sink = call.output == Call::kStringSink
                                ? static_cast<strings::ByteSink*>(&string_sink)
                                : &array_sink;
  // If the string's buffer moved by the end, the codec reallocated it inside the counted window.
  const char* storage = out.data();
  bool ok = true;
  // Allocations and frees count only from here to the reset below, around the codec call alone.
  allocations = count;
  if (call.output == Call::kString) {
    if (call.compress) {
      codec->Compress(input, &out);
    } else {
      ok = codec->Uncompress(input, &out);
    }
  } else if (call.compress) {
    codec->CompressStream(source, sink);
  } else {
    ok = codec->UncompressStream(source, sink);
  }
  // Reset before the EXPECT macros, whose messages may allocate.
  allocations = nullptr;
  EXPECT_TRUE(ok) << call.name;
  EXPECT_EQ(storage, out.data()) << call.name << ": output moved";
  if (call.output == Call::kArrayOfTheBound ||
      call.output == Call::kArrayOfTheResult) {
    EXPECT_FALSE(array_sink.Overflowed()) << call.name;
    // Trims the array to what was written, so the comparison with expected also checks the exact
    // length.
    out.resize(array_sink.NumberOfBytesWritten());
  }
  return out;
}

bool AllocatorRunsHooks() {
  int count = 0;
  allocations = &count;
  delete new volatile int(1);
  allocations = nullptr;
  // One new and one delete must give exactly two hook calls, one per hook.
  return count == 2;
}

TEST(ThreadWorkspaceTest, WarmCodecCallsAllocateNothing) {
  ASSERT_TRUE(MallocHook::AddNewHook(&CountNew));
  ASSERT_TRUE(MallocHook::AddDeleteHook(&CountDelete));
  if (!AllocatorRunsHooks()) {
    // Removed before skipping, so the hooks do not stay registered for later tests.
    MallocHook::RemoveNewHook(&CountNew);
    MallocHook::RemoveDeleteHook(&CountDelete);
    GTEST_SKIP() << "this build's allocator runs no hooks (sanitizer build)";
  }
  const std::string data = Text(300000, 11);
  for (Compressor* codec : Handles()) {
    std::string compressed;
    // Made outside any counted window; it is the input of the decompressing calls and the exact
    // bytes each compressing call must reproduce.
    codec->Compress(data, &compressed);
    for (const Call& call : kCalls) {
      const std::string& input = call.compress ? data : compressed;
      const std::string& expected = call.compress ? compressed : data;
      int warm_up = 0;
      // The first run warms this thread's workspace for the call and its count is ignored; only
      // the second run must allocate nothing.
      EXPECT_TRUE(expected ==
                  RunCall(codec, call, input, expected.size(), &warm_up))
          << call.name;
      int count = 0;
      EXPECT_TRUE(expected ==
                  RunCall(codec, call, input, expected.size(), &count))
          << call.name;
      EXPECT_EQ(0, count) << call.name << ": allocations and frees once warm";
    }
  }
  MallocHook::RemoveNewHook(&CountNew);
  MallocHook::RemoveDeleteHook(&CountDelete);
}

}  // namespace
}  // namespace compression
}  // namespace util
