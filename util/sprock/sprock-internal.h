// Internals of the Sprock compressor shared between its source files and
// tests: the per-call hash table and the block compressor.
#ifndef UTIL_SPROCK_SPROCK_INTERNAL_H_
#define UTIL_SPROCK_SPROCK_INTERNAL_H_

#include <cstddef>

#include "base/integral_types.h"
#include "base/logging.h"
#include "base/port.h"

namespace quern {
namespace internal {

// The working memory of compression: the hash table, 16-bit block offsets
// sized to the block, and the scratch buffers for gathering a block from a
// fragmented source and for output the sink does not lend room for. Tables
// of up to kSmallTableSize entries live in the object; the larger table and
// the buffers are allocated on first need and kept, so that an object reused
// from call to call (one per thread) allocates nothing after its first call:
// at most 2 KiB + 32 KiB + 64 KiB + 75 KiB.
class WorkingMemory {
 public:
  static constexpr int kSmallTableSize = 1 << 10;
  static constexpr int kMaxTableSize = 1 << 14;

  WorkingMemory() = default;
  ~WorkingMemory();
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;

  // A zeroed table for a block of input_size bytes; its size (a power of two
  // from 256 to kMaxTableSize) goes to *table_size.
  uint16* GetHashTable(size_t input_size, int* table_size);
  // A buffer for one gathered input block (at most kBlockSize bytes).
  char* GetInputScratch();
  // A buffer for one compressed block, MaxCompressedLength(kBlockSize) bytes.
  char* GetOutputScratch();

 private:
  uint16 small_table_[kSmallTableSize];
  uint16* large_table_ = nullptr;
  char* input_scratch_ = nullptr;
  char* output_scratch_ = nullptr;
};

// Compresses one block of at most kBlockSize bytes into elements (no
// preamble) at op, which must have room for MaxCompressedLength(input_size)
// bytes; returns the end of what was written.
char* CompressFragment(const char* input, size_t input_size, char* op,
                       uint16* table, int table_size);

// Returns how many bytes from s2 (stopping at s2_limit) equal those from s1.
static inline ATTRIBUTE_ALWAYS_INLINE size_t
FindMatchLength(const char* s1, const char* s2, const char* s2_limit) {
  DCHECK_GE(s2_limit, s2);
  size_t matched = 0;
  // Compare a word at a time; at the first difference the number of equal
  // leading bytes is the position of the lowest differing bit over eight.
  while (PREDICT_TRUE(s2 <= s2_limit - 8)) {
    uint64 x = UNALIGNED_LOAD64(s2) ^ UNALIGNED_LOAD64(s1 + matched);
    if (PREDICT_FALSE(x != 0)) {
      return matched + (bits::FindLSBSetNonZero64(x) >> 3);
    }
    s2 += 8;
    matched += 8;
  }
  while (s2 < s2_limit && s1[matched] == *s2) {
    ++s2;
    ++matched;
  }
  return matched;
}

}  // namespace internal
}  // namespace quern

#endif  // UTIL_SPROCK_SPROCK_INTERNAL_H_
