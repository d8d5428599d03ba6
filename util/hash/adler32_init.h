// The process's Adler-32 routine, chosen once at start-up for the processor
// it runs on:
//
//   uint32 sum = FastAdler32Func(1, data, length);       // a new checksum
//   sum = FastAdler32Func(sum, more, more_length);       // continued
//
// Until FastAdler32Init has run, FastAdler32Func holds zlib's adler32 (fed
// in pieces, so any size_t length works). Afterwards it holds the first of
// these that the processor supports and CPU_FEATURE_MASK does not hide
// (see base/cpu_features.h):
//
//   adler32_avx2   kCPUFeatureAVX2 (mask bit 5, 0x20)
//   adler32_sse2   kCPUFeatureSSE2 (mask bit 2, 0x4)
//   zlib's adler32 otherwise
//
// All give the same checksums, and a null data pointer gives 1 with each.
#ifndef UTIL_HASH_ADLER32_INIT_H_
#define UTIL_HASH_ADLER32_INIT_H_

#include <cstddef>

#include "base/integral_types.h"

extern "C" {

// Continues the checksum `adler` over data[0, length).
typedef uint32 (*Adler32Function)(uint32 adler, const uint8* data,
                                  size_t length);

// The selected routine. Written only by FastAdler32Init, during start-up
// and before any caller reads it; read-only afterwards.
extern Adler32Function FastAdler32Func;

}  // extern "C"

// Stores the fastest routine the processor supports into FastAdler32Func.
// Run by the "adler32" module initializer; safe to call again (it stores the
// same value).
void FastAdler32Init();

#endif  // UTIL_HASH_ADLER32_INIT_H_
