// Sections, in reading order: processor ids; blocks and block lists; the
// representation and its set-up; writing; reading.
//
// Memory order. Writers and the reader meet on three words per block and one
// per slot:
//  - committed: release by EndWrite, acquire by the reader, so the bytes
//    below it are visible to whoever sees it.
//  - the writer lock: a writer re-reads the slot after taking it, and the
//    reader checks it on blocks that already left their slot. Both sides are
//    sequentially consistent (a store-load pair), so either the writer sees
//    that its block left the slot and backs off, or the reader sees the
//    write in flight.
//  - the reader lock: held by the reader while the caller uses a span, so
//    that the block is neither freed nor reused under it.
// Lists, read counts and slot replacement are guarded by the SpinLock.
#include "base/base-log.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <new>

#include "base/raw_logging.h"
#include "base/scheduling.h"
#include "base/spinlock.h"
#include "base/sysinfo.h"

namespace base {

// ---- Processor ids ----------------------------------------------------------

namespace base_log_internal {
namespace {

// Ids beyond this are not believed (the kernel's own limit is far below).
constexpr int kMaxCpuId = 1 << 20;

bool ParseId(const char** text, int* id) {
  const char* p = *text;
  if (*p < '0' || *p > '9') return false;
  int value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > kMaxCpuId) return false;
  }
  *text = p;
  *id = value;
  return true;
}

int MaxPossibleCpuId() {
  char text[4096];
  int max_id = -1;
  const int fd = open("/sys/devices/system/cpu/possible", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t len = read(fd, text, sizeof text - 1);
    close(fd);
    // A list that fills the buffer may be cut inside a number.
    if (len > 0 && static_cast<size_t>(len) < sizeof text - 1) {
      text[len] = '\0';
      max_id = MaxIdInCpuList(text);
    }
  }
  if (max_id < 0) max_id = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)) - 1;
  if (max_id < 0) max_id = NumCPUs() - 1;
  return max_id;
}

}  // namespace

int MaxIdInCpuList(const char* list) {
  const char* p = list;
  int max_id = -1;
  for (;;) {
    int first;
    if (!ParseId(&p, &first)) return -1;
    int last = first;
    if (*p == '-') {
      ++p;
      if (!ParseId(&p, &last) || last < first) return -1;
    }
    if (last > max_id) max_id = last;
    if (*p != ',') break;
    ++p;
  }
  if (*p == '\n') ++p;
  return *p == '\0' ? max_id : -1;
}

CpuIds SystemCpuIds() { return CpuIds{MaxPossibleCpuId(), sched_getcpu}; }

}  // namespace base_log_internal

namespace {

// ---- Blocks and block lists -------------------------------------------------

constexpr size_t kCacheLine = 64;

bool TryLock(std::atomic<int>* word) {
  int free_word = 0;
  return word->compare_exchange_strong(free_word, 1, std::memory_order_seq_cst,
                                       std::memory_order_relaxed);
}

void Unlock(std::atomic<int>* word) {
  word->store(0, std::memory_order_release);
}

// The header of one block of data.
struct alignas(kCacheLine) Block {
  char* data;
  std::atomic<int> writer_lock;  // 0 free, 1 held
  std::atomic<int> reader_lock;  // 0 free, 1 held
  std::atomic<int> committed;    // bytes ended by EndWrite
  int read;                      // bytes handed to the reader
  Block* prev;
  Block* next;

  bool HasUnread() const {
    return committed.load(std::memory_order_acquire) > read;
  }
};
static_assert(sizeof(Block) == kCacheLine, "a block header is a cache line");

// A processor's (or the safe) slot: the block its writers fill.
struct alignas(kCacheLine) Slot {
  std::atomic<Block*> block;
};
static_assert(sizeof(Slot) == kCacheLine, "a slot is a cache line");

// A doubly linked list of blocks with its length.
struct BlockList {
  Block* head = nullptr;
  Block* tail = nullptr;
  int count = 0;

  void PushBack(Block* b) {
    b->prev = tail;
    b->next = nullptr;
    (tail != nullptr ? tail->next : head) = b;
    tail = b;
    count++;
  }
  void PushFront(Block* b) {
    b->prev = nullptr;
    b->next = head;
    (head != nullptr ? head->prev : tail) = b;
    head = b;
    count++;
  }
  void Remove(Block* b) {
    (b->prev != nullptr ? b->prev->next : head) = b->next;
    (b->next != nullptr ? b->next->prev : tail) = b->prev;
    b->prev = b->next = nullptr;
    count--;
  }
  Block* PopFront() {
    Block* b = head;
    if (b != nullptr) Remove(b);
    return b;
  }
};

// Counts events per processor. Restartable sequences will give each
// processor its own counter; until then one shared word stands in, which
// costs nothing on the write path since only refusals count.
class PerCpuCounter {
 public:
  void Increment() { total_.fetch_add(1, std::memory_order_relaxed); }
  int64 Sum() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64> total_{0};
};

}  // namespace

// ---- The representation -----------------------------------------------------

// Hidden, so that calls between its methods are direct and may be inlined.
struct __attribute__((visibility("hidden"))) BaseLog::Rep {
  Rep(uint64 size_mb, bool overwrite, const base_log_internal::CpuIds& cpus);
  ~Rep();

  bool Initialized() const {
    return initialized.load(std::memory_order_acquire) != 0;
  }
  int SafeSlot() const { return slot_count - 1; }
  int CurrentSlot() const;

  void* StartWrite(size_t n, int slot, bool safe);
  void* Reserve(size_t n, Slot* slot, bool safe);
  void* TryReserveIn(Slot* slot, Block* b, size_t n);
  bool ReplaceBlock(Slot* slot, Block* seen);
  Block* TakeFreeBlock();
  Block* ReclaimOldestFull();
  void EndWrite(void* p, size_t n);

  void InitReader();
  const void* ReadNext(size_t* length);
  void StopReading();
  Block* NextBlockToRead();
  Block* NextInFullList(bool* held_back);
  void FreeIfUnused(Block* b);
  size_t RemainingSpace();

  // Set up once; every write reads them.
  const bool overwrite;
  int slot_count = 0;  // one per possible processor id, then the safe slot
  int block_count = 0;
  size_t mapping_length = 0;
  std::atomic<int> initialized{0};
  Slot* slots = nullptr;
  char* data = nullptr;
  Block* blocks = nullptr;
  int (*current_cpu)();
  // Written when a slot changes blocks and by the reader: a line of their
  // own, so that writers on other processors keep theirs.
  alignas(kCacheLine) SpinLock lock{base::scheduling::SCHEDULE_KERNEL_ONLY};
  BlockList free_list;
  BlockList full_list;
  int reader_cursor = 0;     // slots at and above it are done in this pass
  Block* reading = nullptr;  // its reader lock is held until the next call
  std::atomic<int> out_of_space{0};
  PerCpuCounter refused;
};

BaseLog::Rep::Rep(uint64 size_mb, bool overwrite,
                  const base_log_internal::CpuIds& cpus)
    : overwrite(overwrite), current_cpu(cpus.current) {
  if (size_mb == 0 || size_mb > static_cast<uint64>(INT_MAX / kBlocksPerMiB)) {
    RAW_LOG(ERROR, "BaseLog: Invalid log size: %llu",
            static_cast<unsigned long long>(size_mb));
    return;
  }
  block_count = static_cast<int>(size_mb) * kBlocksPerMiB;
  slot_count = (cpus.max_id < 0 ? 0 : cpus.max_id) + 2;
  reader_cursor = slot_count;
  mapping_length =
      static_cast<size_t>(block_count) * (sizeof(Block) + kBlockSize) +
      static_cast<size_t>(slot_count) * sizeof(Slot);
  void* mapping = mmap(nullptr, mapping_length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    const int error = errno;
    char text[128];
    RAW_LOG(ERROR, "BaseLog: mmap for %zu bytes failed with error: %d (%s)",
            mapping_length, error, strerror_r(error, text, sizeof text));
    return;
  }
  slots = static_cast<Slot*>(mapping);
  blocks = reinterpret_cast<Block*>(slots + slot_count);
  data = reinterpret_cast<char*>(blocks + block_count);
  for (int i = 0; i < slot_count; i++) new (&slots[i]) Slot{{nullptr}};
  for (int i = 0; i < block_count; i++) {
    Block* b = new (&blocks[i])
        Block{data + i * kBlockSize, {1}, {1}, {0}, 0, nullptr, nullptr};
    free_list.PushBack(b);
  }
  initialized.store(1, std::memory_order_release);
}

BaseLog::Rep::~Rep() {
  if (Initialized() && munmap(slots, mapping_length) != 0) {
    RAW_LOG(ERROR, "BaseLog: munmap failed");
  }
}

int BaseLog::Rep::CurrentSlot() const {
  const int cpu = current_cpu();
  // An id the kernel should never report (or -1) shares slot 0.
  return static_cast<unsigned>(cpu) < static_cast<unsigned>(SafeSlot()) ? cpu
                                                                        : 0;
}

// ---- Writing ----------------------------------------------------------------

void* BaseLog::Rep::StartWrite(size_t n, int slot, bool safe) {
  // 0 bytes fit even a full block, at its end, which is the next block's
  // start: EndWrite would then release that block's lock, never taken.
  void* p = n == 0 || n > kBlockSize ? nullptr : Reserve(n, &slots[slot], safe);
  if (p == nullptr && !safe) refused.Increment();
  return p;
}

void* BaseLog::Rep::Reserve(size_t n, Slot* slot, bool safe) {
  for (int replaced = 0;;) {
    Block* seen = slot->block.load(std::memory_order_acquire);
    if (void* p = TryReserveIn(slot, seen, n)) return p;
    if (out_of_space.load(std::memory_order_relaxed) != 0) return nullptr;
    if (safe) {
      if (!lock.TryLock()) return nullptr;
    } else {
      lock.Lock();
    }
    const bool replaced_ok = ReplaceBlock(slot, seen);
    lock.Unlock();
    if (!replaced_ok || ++replaced > block_count) return nullptr;
  }
}

// Space in b, if b is still the slot's block and has n bytes left; b's
// writer lock stays held on success.
void* BaseLog::Rep::TryReserveIn(Slot* slot, Block* b, size_t n) {
  if (b == nullptr || !TryLock(&b->writer_lock)) return nullptr;
  // Since it was loaded, b may have left the slot (and even come back into
  // another one). Writing there would put this span behind spans the same
  // writer makes next in the slot's new block.
  if (slot->block.load(std::memory_order_seq_cst) == b) {
    const size_t used = b->committed.load(std::memory_order_relaxed);
    if (used + n <= kBlockSize) return b->data + used;
  }
  Unlock(&b->writer_lock);
  return nullptr;
}

// Gives the slot a fresh block, unless another writer already replaced the
// block `seen`. The old block goes to the full list. False when no block is
// left (the slot stays empty).
bool BaseLog::Rep::ReplaceBlock(Slot* slot, Block* seen) {
  Block* current = slot->block.load(std::memory_order_relaxed);
  if (current != seen) return true;
  if (current != nullptr) full_list.PushBack(current);
  Block* fresh = TakeFreeBlock();
  if (fresh != nullptr) {
    // Unlocked before it is published, so no writer finds it locked and
    // retires it unused.
    Unlock(&fresh->reader_lock);
    Unlock(&fresh->writer_lock);
  } else if (!overwrite) {
    // Writers refuse at once until the reader frees a block. An overwriting
    // log may have no reader, and its blocks come back when writers let go.
    out_of_space.store(1, std::memory_order_relaxed);
  }
  slot->block.store(fresh, std::memory_order_seq_cst);
  return fresh != nullptr;
}

// A block with both locks held and nothing in it, or null.
Block* BaseLog::Rep::TakeFreeBlock() {
  if (Block* b = free_list.PopFront()) return b;
  return overwrite ? ReclaimOldestFull() : nullptr;
}

// The oldest full block that neither a writer nor the reader is using, its
// content dropped.
Block* BaseLog::Rep::ReclaimOldestFull() {
  for (Block* b = full_list.head; b != nullptr; b = b->next) {
    if (!TryLock(&b->writer_lock)) continue;
    if (!TryLock(&b->reader_lock)) {
      Unlock(&b->writer_lock);
      continue;
    }
    full_list.Remove(b);
    b->committed.store(0, std::memory_order_relaxed);
    b->read = 0;
    return b;
  }
  return nullptr;
}

void BaseLog::Rep::EndWrite(void* p, size_t n) {
  const size_t index =
      static_cast<size_t>(static_cast<char*>(p) - data) / kBlockSize;
  RAW_DCHECK(index < static_cast<size_t>(block_count),
             "EndWrite of an address outside the log");
  Block* b = &blocks[index];
  const size_t end = b->committed.load(std::memory_order_relaxed) + n;
  RAW_DCHECK(end <= kBlockSize, "EndWrite of more than was reserved");
  b->committed.store(static_cast<int>(end), std::memory_order_release);
  Unlock(&b->writer_lock);
}

// ---- Reading ----------------------------------------------------------------
//
// A pass reads the full list, then each slot from the last to the first.
// The full list is walked again from its head on every call: a slot's block
// that fills while the pass is among the slots lands there, and its unread
// spans must come before those of the slot's next block.

void BaseLog::Rep::InitReader() {
  SpinLockHolder h(&lock);
  StopReading();
  reader_cursor = slot_count;
}

const void* BaseLog::Rep::ReadNext(size_t* length) {
  SpinLockHolder h(&lock);
  StopReading();
  Block* b = NextBlockToRead();
  if (b == nullptr) {
    *length = 0;
    return nullptr;
  }
  reading = b;
  const int end = b->committed.load(std::memory_order_acquire);
  const char* span = b->data + b->read;
  *length = static_cast<size_t>(end - b->read);
  b->read = end;
  return span;
}

void BaseLog::Rep::StopReading() {
  if (reading != nullptr) Unlock(&reading->reader_lock);
  reading = nullptr;
}

// The next block with unread spans, its reader lock taken; null when the
// pass is over or held back.
Block* BaseLog::Rep::NextBlockToRead() {
  bool held_back = false;
  if (Block* b = NextInFullList(&held_back)) return b;
  if (held_back) return nullptr;
  while (reader_cursor > 0) {
    Block* b = slots[--reader_cursor].block.load(std::memory_order_acquire);
    if (b != nullptr && b->HasUnread() && TryLock(&b->reader_lock)) return b;
  }
  return nullptr;
}

// Frees the read blocks at the head of the full list and returns the first
// with unread spans. Stops (null, *held_back) at a block still being
// written: its writer's next spans may already sit in a later block.
Block* BaseLog::Rep::NextInFullList(bool* held_back) {
  for (Block* b = full_list.head; b != nullptr;) {
    Block* next = b->next;
    // Loaded before committed: once the writer lock is seen free, no write
    // can enter a block that has left its slot, so committed is final.
    const bool writing = b->writer_lock.load(std::memory_order_seq_cst) != 0;
    if (b->HasUnread() && TryLock(&b->reader_lock)) return b;
    if (writing || b->HasUnread()) {
      *held_back = true;
      return nullptr;
    }
    FreeIfUnused(b);
    b = next;
  }
  return nullptr;
}

// Returns a read block to the free list unless a writer holds it (one that
// found it in its slot just before it left, and is about to back off).
void BaseLog::Rep::FreeIfUnused(Block* b) {
  if (!TryLock(&b->writer_lock)) return;
  if (!TryLock(&b->reader_lock)) {
    Unlock(&b->writer_lock);
    return;
  }
  full_list.Remove(b);
  b->committed.store(0, std::memory_order_relaxed);
  b->read = 0;
  free_list.PushFront(b);
  out_of_space.store(0, std::memory_order_relaxed);
}

size_t BaseLog::Rep::RemainingSpace() {
  SpinLockHolder h(&lock);
  return (overwrite ? block_count : free_list.count) * kBlockSize;
}

// ---- The interface ----------------------------------------------------------

BaseLog::BaseLog(uint64 size_mb, bool overwrite)
    : BaseLog(size_mb, overwrite, base_log_internal::SystemCpuIds()) {}

BaseLog::BaseLog(uint64 size_mb, bool overwrite,
                 const base_log_internal::CpuIds& cpu_ids)
    : rep_(new Rep(size_mb, overwrite, cpu_ids)) {}

BaseLog::~BaseLog() { delete rep_; }

void* BaseLog::StartWrite(size_t n) {
  if (!rep_->Initialized()) return nullptr;
  return rep_->StartWrite(n, rep_->CurrentSlot(), false);
}

void* BaseLog::StartWriteSafe(size_t n) {
  if (!rep_->Initialized()) return nullptr;
  return rep_->StartWrite(n, rep_->SafeSlot(), true);
}

void BaseLog::EndWrite(void* p, size_t n) {
  if (p != nullptr && rep_->Initialized()) rep_->EndWrite(p, n);
}

void BaseLog::InitReader() {
  if (rep_->Initialized()) rep_->InitReader();
}

const void* BaseLog::ReadNext(size_t* length) {
  *length = 0;
  return rep_->Initialized() ? rep_->ReadNext(length) : nullptr;
}

size_t BaseLog::RemainingSpace() {
  return rep_->Initialized() ? rep_->RemainingSpace() : 0;
}

int64 BaseLog::OutOfSpaceCount() { return rep_->refused.Sum(); }

}  // namespace base
