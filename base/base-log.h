// BaseLog: a binary log in memory for code that must not block while it
// records. Each processor writes into its own block of 16 KiB, without locks
// on the common path; one reader takes the committed bytes out.
//
//   base::BaseLog log(16, /*overwrite=*/false);     // 16 MiB
//   if (void* p = log.StartWrite(n)) {               // on any thread
//     memcpy(p, record, n);
//     log.EndWrite(p, n);
//   }
//   log.InitReader();                                // one reader at a time
//   size_t length;
//   while (const void* span = log.ReadNext(&length)) Consume(span, length);
//
// Layout: one anonymous mapping holds a slot per possible processor id plus
// one shared "safe" slot (a cache line each, naming the slot's current
// block), then the block headers (a cache line each), then the block data.
// A block is always in exactly one place: the free list, a slot, or the full
// list (blocks that left their slot, oldest first). Free blocks keep both of
// their lock words held; taking one into a slot releases them.
//
// Thread safety: StartWrite/EndWrite may run on any thread at once; a writer
// holds its block's writer lock from StartWrite to EndWrite, so a second
// writer on the same slot (after a preemption) moves on to a fresh block.
// The reader methods and RemainingSpace serialize on an internal SpinLock.
//
// Order: spans are read in the order they were written by any writer that
// stays on one processor, or that writes only through StartWriteSafe.
// Spans written on different processors interleave by block.
#ifndef BASE_BASE_LOG_H_
#define BASE_BASE_LOG_H_

#include <cstddef>

#include "base/integral_types.h"

namespace base {

namespace base_log_internal {

// The processor ids a log must be ready for, and how it learns the caller's.
struct CpuIds {
  int max_id;        // the highest id the kernel may ever report
  int (*current)();  // the calling thread's processor id, -1 when unknown
};

// max_id from /sys/devices/system/cpu/possible (ids may be sparse, so the
// processor count is not enough), else sysconf(_SC_NPROCESSORS_CONF) - 1;
// current is sched_getcpu, until restartable sequences provide the id.
CpuIds SystemCpuIds();

// The highest id in a kernel processor list such as "0-3,8\n"; -1 when the
// text is not such a list.
int MaxIdInCpuList(const char* list);

}  // namespace base_log_internal

class BaseLog {
 public:
  static constexpr size_t kBlockSize = 16384;
  static constexpr int kBlocksPerMiB = (1 << 20) / kBlockSize;

  // A log of size_mb MiB. With overwrite, a full log reuses its oldest block
  // instead of refusing writes. A size of 0 (or one too large to index) or a
  // failed mapping is reported as a raw ERROR record and gives an empty log
  // that refuses every write.
  BaseLog(uint64 size_mb, bool overwrite);
  // The same with the given processor ids (tests use it to fake them).
  BaseLog(uint64 size_mb, bool overwrite,
          const base_log_internal::CpuIds& cpu_ids);
  ~BaseLog();

  BaseLog(const BaseLog&) = delete;
  BaseLog& operator=(const BaseLog&) = delete;

  // Reserves n bytes (1 to kBlockSize) in the calling processor's block and
  // returns their address, or null when refused (n out of range, log full).
  // Each refusal counts in OutOfSpaceCount(). The caller fills the space and
  // then calls EndWrite(p, n); nothing is visible to the reader before.
  void* StartWrite(size_t n);
  // The same in the shared safe slot, for callers that may not wait: it
  // refuses instead of waiting for the internal lock, and its refusals are
  // not counted.
  void* StartWriteSafe(size_t n);
  // Commits n bytes reserved at p and lets other writers use the block.
  // Does nothing for a null p.
  void EndWrite(void* p, size_t n);

  // Starts a pass over the log.
  void InitReader();
  // The next committed, unread span of the pass and its length in *length,
  // or null (with *length 0) when the pass is over. The span stays valid
  // until the next ReadNext or InitReader. A block that a writer is still
  // filling after it left its slot ends the pass early, since that writer's
  // later spans must not come first; a later call carries on from there.
  const void* ReadNext(size_t* length);

  // Bytes that writers can still take: the whole log when it overwrites,
  // otherwise the free blocks. 0 for an empty log.
  size_t RemainingSpace();
  // Writes refused by StartWrite.
  int64 OutOfSpaceCount();

 private:
  struct Rep;
  Rep* rep_;
};

}  // namespace base

#endif  // BASE_BASE_LOG_H_
