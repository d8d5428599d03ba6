// Scalar Adler-32 code shared by the vector routines (adler32_sse2.cc and
// adler32_avx2.cc): inputs too short for vectors, and the bytes left over
// after the vector loops. Internal to util/hash.
//
// Everything here has internal linkage (static functions, constexpr
// constants). The including files are compiled for different instruction
// sets, and an ordinary inline function that one of them did not inline
// would be merged by the linker with the other's copy, so that the SSE2
// routine could end up calling code built for AVX2.
#ifndef UTIL_HASH_ADLER32_INTERNAL_H_
#define UTIL_HASH_ADLER32_INTERNAL_H_

#include <cstddef>

#include "base/integral_types.h"
#include "base/port.h"

constexpr uint32 kAdler32Base = 65521;  // the largest prime below 2^16

// Adds 16 bytes to the running sums, as two chains of 8 that run side by
// side: the second half is summed from zero and joined on after, each of
// its bytes adding A-after-the-first-half to B once more. Written out in
// full, since loop overhead would cost as much as the additions.
static inline ATTRIBUTE_ALWAYS_INLINE void Adler32Add16(const uint8* p,
                                                        uint32* a, uint32* b) {
  uint32 sa = *a, sb = *b;
  uint32 sa2 = 0, sb2 = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    sa += p[i];
    sb += sa;
    sa2 += p[8 + i];
    sb2 += sa2;
  }
  *b = sb + sb2 + 8 * sa;
  *a = sa + sa2;
}

// Adds `n` bytes to the running sums without reducing them: 16 at a time,
// then singly. The caller keeps n small enough for its sums to stay below
// 2^32.
static inline ATTRIBUTE_ALWAYS_INLINE void Adler32AddBytes(const uint8* p,
                                                           size_t n, uint32* a,
                                                           uint32* b) {
  while (n >= 16) {
    Adler32Add16(p, a, b);
    p += 16;
    n -= 16;
  }
  while (n > 0) {
    *a += *p++;
    *b += *a;
    n--;
  }
}

// The checksum `adler` continued over fewer than 64 bytes at `data`
// (non-null).
static inline ATTRIBUTE_ALWAYS_INLINE uint32 Adler32Short(uint32 adler,
                                                          const uint8* data,
                                                          size_t length) {
  uint32 a = adler & 0xffff;
  uint32 b = adler >> 16;
  if (length == 1) {
    a += data[0];
    if (a >= kAdler32Base) a -= kAdler32Base;
    b += a;
    if (b >= kAdler32Base) b -= kAdler32Base;
    return b << 16 | a;
  }
  // A grows by at most 63 * 255, so one subtraction reduces it.
  Adler32AddBytes(data, length, &a, &b);
  if (a >= kAdler32Base) a -= kAdler32Base;
  return (b % kAdler32Base) << 16 | a;
}

#endif  // UTIL_HASH_ADLER32_INTERNAL_H_
