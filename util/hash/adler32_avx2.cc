// Adler-32 with AVX2. Only this file is compiled with -mavx2, and its
// routine is selected only when the processor has AVX2 and the operating
// system saves the 256-bit registers (kCPUFeatureAVX2), so no other code
// in the library may come to depend on those instructions.
//
// For a run of N bytes starting with sums A0 and B0, byte i (from 0)
// contributes b[i] to A and (N - i) * b[i] to B:
//
//   A = A0 + sum b[i]
//   B = B0 + N * A0 + sum (N - i) * b[i]
//
// The run is read in 32-byte vectors. With i = 32v + k (vector v, position
// k in it), N - i = 32 * (vectors after v) + (32 - k), so
//
//   sum (N - i) * b[i] = 32 * sum over v of (the bytes before vector v)
//                      + sum over v of sum over k of (32 - k) * b[32v + k]
//
// The byte sums come from _mm256_sad_epu8 against zero (one total per 8
// bytes, in 64-bit lanes); the second term from _mm256_maddubs_epi16
// against the weights 32..1, which leaves 16-bit sums of adjacent pairs of
// at most (32 + 31) * 255 = 16065, so that two vectors' worth still fit in
// a signed 16-bit lane before _mm256_madd_epi16 with ones widens them to
// 32 bits.
//
// The main loop takes four vectors (a step of 128 bytes) at a time, with a
// byte total for each position in the step and a weighted total for each
// pair, so that the additions form short chains that run side by side.
// Sums are kept relative to the start of a run of at most kRunSize bytes,
// so that a run's vector work does not wait for the previous run's
// reduction; they are joined onto A and B in 64-bit scalar arithmetic and
// reduced modulo 65521 at the end of each run. Loads are unaligned:
// aligning the start measured no faster here, and costs a scalar head.
#include <immintrin.h>

#include "base/port.h"
#include "util/hash/adler32_internal.h"
#include "util/hash/adler32_lib.h"

#ifndef __AVX2__
#error "adler32_avx2.cc must be compiled with -mavx2"
#endif

namespace {

constexpr size_t kVectorSize = 32;
constexpr size_t kVectorsPerStep = 4;
constexpr size_t kStepSize = kVectorsPerStep * kVectorSize;
// Runs are at most 5552 bytes (the usual bound, under which even
// B0 + n * A0 + the sums of n bytes of 255 stays below 2^32), cut down to a
// whole number of steps: 43 * 128 = 5504. The lanes hold only the sums
// relative to the run, largest when every byte is 255: 255 * n for A and
// 255 * n * (n + 1) / 2 = 3863188800 for B, below 2^32 (they would reach it
// only past 5803 bytes). Every 32-bit lane holds a non-negative part of one
// of these, both in the loop and in the fold (32 * before + weighted), so
// none can wrap; B0 + n * A0 is added in 64 bits.
constexpr size_t kStepsPerRun = 43;
constexpr size_t kRunSize = kStepsPerRun * kStepSize;
// Below this the scalar code is faster than setting up the vectors.
constexpr size_t kMinVectorLength = 64;

// Vector sums over a run, relative to its start.
struct RunSums {
  // The bytes (in the low half of each 64-bit lane).
  __m256i bytes;
  // Over the vectors, the bytes of the run before each one (likewise).
  __m256i before;
  // Over the vectors, (32 - k) * b[32v + k] (in each 32-bit lane).
  __m256i weighted;
};

inline __m256i Load(const uint8* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline __m256i Weights() {
  return _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20,
                          19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5,
                          4, 3, 2, 1);
}

// The sums over `steps` steps (at most kStepsPerRun) from p. Vector k of a
// step has before it everything of the earlier steps and vectors 0..k-1 of
// its own step. The first part is added once per step, times four at the
// end; the second is worked out at the end from the per-position totals.
ATTRIBUTE_ALWAYS_INLINE inline RunSums SumSteps(const uint8* p, size_t steps) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i weights = Weights();
  __m256i bytes0 = zero, bytes1 = zero, bytes2 = zero, bytes3 = zero;
  __m256i earlier = zero;  // over the steps, the bytes of the steps before
  __m256i weighted01 = zero, weighted23 = zero;
  for (size_t s = 0; s < steps; s++) {
    const __m256i v0 = Load(p);
    const __m256i v1 = Load(p + kVectorSize);
    const __m256i v2 = Load(p + 2 * kVectorSize);
    const __m256i v3 = Load(p + 3 * kVectorSize);
    earlier = _mm256_add_epi32(
        earlier, _mm256_add_epi32(_mm256_add_epi32(bytes0, bytes1),
                                  _mm256_add_epi32(bytes2, bytes3)));
    bytes0 = _mm256_add_epi32(bytes0, _mm256_sad_epu8(v0, zero));
    bytes1 = _mm256_add_epi32(bytes1, _mm256_sad_epu8(v1, zero));
    bytes2 = _mm256_add_epi32(bytes2, _mm256_sad_epu8(v2, zero));
    bytes3 = _mm256_add_epi32(bytes3, _mm256_sad_epu8(v3, zero));
    const __m256i pairs01 = _mm256_add_epi16(_mm256_maddubs_epi16(v0, weights),
                                             _mm256_maddubs_epi16(v1, weights));
    const __m256i pairs23 = _mm256_add_epi16(_mm256_maddubs_epi16(v2, weights),
                                             _mm256_maddubs_epi16(v3, weights));
    weighted01 = _mm256_add_epi32(weighted01, _mm256_madd_epi16(pairs01, ones));
    weighted23 = _mm256_add_epi32(weighted23, _mm256_madd_epi16(pairs23, ones));
    p += kStepSize;
  }
  // Within its step, vector k has vectors 0..k-1 before it: over the
  // steps, 3 * bytes0 + 2 * bytes1 + bytes2.
  const __m256i bytes01 = _mm256_add_epi32(bytes0, bytes1);
  const __m256i bytes012 = _mm256_add_epi32(bytes01, bytes2);
  RunSums sums;
  sums.bytes = _mm256_add_epi32(bytes012, bytes3);
  sums.before = _mm256_add_epi32(
      _mm256_slli_epi32(earlier, 2),
      _mm256_add_epi32(bytes0, _mm256_add_epi32(bytes01, bytes012)));
  sums.weighted = _mm256_add_epi32(weighted01, weighted23);
  return sums;
}

// Adds `count` single vectors from p to the end of the run in *sums.
inline void AddVectors(const uint8* p, size_t count, RunSums* sums) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i weights = Weights();
  for (size_t i = 0; i < count; i++) {
    const __m256i v = Load(p + i * kVectorSize);
    sums->before = _mm256_add_epi32(sums->before, sums->bytes);
    sums->bytes = _mm256_add_epi32(sums->bytes, _mm256_sad_epu8(v, zero));
    sums->weighted = _mm256_add_epi32(
        sums->weighted,
        _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
  }
}

inline uint32 SumLanes(__m256i v) {
  __m128i x =
      _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_unpackhi_epi64(x, x));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32>(_mm_cvtsi128_si32(x));
}

// Joins the sums of a run of `length` bytes onto *a and *b, reduced.
inline void Join(const RunSums& sums, uint64 length, uint32* a, uint32* b) {
  const uint64 run_b = SumLanes(
      _mm256_add_epi32(_mm256_slli_epi32(sums.before, 5), sums.weighted));
  const uint64 run_a = SumLanes(sums.bytes);
  *b = static_cast<uint32>((*b + length * *a + run_b) % kAdler32Base);
  *a = static_cast<uint32>((*a + run_a) % kAdler32Base);
}

// length >= kMinVectorLength. Kept out of line so that short inputs do not
// pay for its stack frame and saved registers.
ATTRIBUTE_NOINLINE uint32 LongAdler(uint32 a, uint32 b, const uint8* p,
                                    size_t length) {
  size_t n = length;
  while (n >= kRunSize) {
    Join(SumSteps(p, kStepsPerRun), kRunSize, &a, &b);
    p += kRunSize;
    n -= kRunSize;
  }
  // The rest: fewer steps than a run, then up to three single vectors,
  // then fewer than 32 bytes for the scalar code.
  const size_t steps = n / kStepSize;
  const size_t vectors = n % kStepSize / kVectorSize;
  if (steps + vectors > 0) {
    RunSums sums = SumSteps(p, steps);
    AddVectors(p + steps * kStepSize, vectors, &sums);
    const size_t run = steps * kStepSize + vectors * kVectorSize;
    Join(sums, run, &a, &b);
    p += run;
    n -= run;
  }
  Adler32AddBytes(p, n, &a, &b);
  return (b % kAdler32Base) << 16 | (a % kAdler32Base);
}

}  // namespace

uint32 adler32_avx2(uint32 adler, const uint8* data, size_t length) {
  if (PREDICT_FALSE(data == nullptr)) return 1;
  if (length < kMinVectorLength) return Adler32Short(adler, data, length);
  return LongAdler(adler & 0xffff, adler >> 16, data, length);
}
