// The vector sine of the probability loop: sum of weight x sin^2 over blocks
// of four events, four lanes at a time with AVX2 and FMA.  Only the functions
// marked for those instructions use them; the caller checks the CPU first.
//
// The phase in quarter turns, y = dm2 x q, is split into the nearest integer
// n and the rest f = dm2 x q - n in [-1/2, 1/2], formed with one rounding
// from the exact product.  sin^2(pi/2 y) is sin^2(pi/2 f) for even n and
// 1 - sin^2(pi/2 f) for odd n; sin(pi/2 f) is its Taylor polynomial to f^15,
// whose first omitted term is below 5e-17 of the value.  With a quarter turn
// of exactly pi/2 the reduction loses nothing, however long the phase.

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "FastPath.h"

namespace {

constexpr long double kHalfPi = 1.570796326794896619231321691639751442L;
constexpr int kTerms = 8;

// Coefficients of f, f^3, ..., f^15 in sin(pi/2 f).
constexpr std::array<double, kTerms> SineCoefficients() {
  std::array<double, kTerms> c{};
  long double term = kHalfPi;
  for (int k = 0; k < kTerms; ++k) {
    c[k] = static_cast<double>(term);
    term *= -kHalfPi * kHalfPi / ((2 * k + 2) * (2 * k + 3));
  }
  return c;
}
constexpr std::array<double, kTerms> kSine = SineCoefficients();

// 1.5 x 2^52: adding it rounds a double below 2^51 in magnitude to an
// integer, whose lowest bit then is the lowest mantissa bit.
constexpr double kRoundingShift = 6755399441055744.0;

// Blocks ahead of the one in work that are fetched into the cache.
constexpr int kPrefetchBlocks = 24;

// sin^2(pi/2 dm2 q) of four events.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d SineSquaredOfQuarterTurns(__m256d q,
                                                                                              __m256d dm2) {
  const __m256d shifted = _mm256_add_pd(_mm256_mul_pd(q, dm2), _mm256_set1_pd(kRoundingShift));
  const __m256d n = _mm256_sub_pd(shifted, _mm256_set1_pd(kRoundingShift));
  const __m256d f = _mm256_fmsub_pd(q, dm2, n);
  const __m256d f2 = _mm256_mul_pd(f, f);
  __m256d p = _mm256_set1_pd(kSine[7]);
  p = _mm256_fmadd_pd(p, f2, _mm256_set1_pd(kSine[6]));
  p = _mm256_fmadd_pd(p, f2, _mm256_set1_pd(kSine[5]));
  p = _mm256_fmadd_pd(p, f2, _mm256_set1_pd(kSine[4]));
  p = _mm256_fmadd_pd(p, f2, _mm256_set1_pd(kSine[3]));
  p = _mm256_fmadd_pd(p, f2, _mm256_set1_pd(kSine[2]));
  p = _mm256_fmadd_pd(p, f2, _mm256_set1_pd(kSine[1]));
  p = _mm256_fmadd_pd(p, f2, _mm256_set1_pd(kSine[0]));
  const __m256d sine = _mm256_mul_pd(f, p);
  const __m256d square = _mm256_mul_pd(sine, sine);
  const __m256i one_bit = _mm256_set1_epi64x(1);
  const __m256i odd = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(shifted), one_bit), one_bit);
  const __m256d complement = _mm256_sub_pd(_mm256_set1_pd(1.0), square);
  return _mm256_blendv_pd(square, complement, _mm256_castsi256_pd(odd));
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256d AddBlock(const sterfit::EventBlock& block,
                                                                             __m256d dm2, __m256d sum) {
  const __m256d q = _mm256_load_pd(block.quarter_turns);
  return _mm256_fmadd_pd(_mm256_load_pd(block.weight), SineSquaredOfQuarterTurns(q, dm2), sum);
}

__attribute__((target("avx2,fma"))) double SumWeightedSineSquaredAvx2(const sterfit::EventBlock* blocks,
                                                                       std::size_t count, double dm2) {
  const __m256d factor = _mm256_set1_pd(dm2);
  __m256d even = _mm256_setzero_pd();
  __m256d odd = _mm256_setzero_pd();
  std::size_t b = 0;
  for (; b + 2 <= count; b += 2) {
    // The hardware prefetcher alone falls behind the stream.  Prefetching
    // never faults, also past the end; the hint keeps the stream from
    // pushing the covariance inputs out of the shared cache.
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(blocks + b) + kPrefetchBlocks * sizeof(*blocks);
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(ahead + sizeof(*blocks)), _MM_HINT_NTA);
    even = AddBlock(blocks[b], factor, even);
    odd = AddBlock(blocks[b + 1], factor, odd);
  }
  if (b < count) even = AddBlock(blocks[b], factor, even);
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(even, odd));
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

}  // namespace

namespace sterfit {

bool VectorSineAvailable() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

double SumWeightedSineSquared(const EventBlock* blocks, std::size_t count, double dm2) {
  return SumWeightedSineSquaredAvx2(blocks, count, dm2);
}

}  // namespace sterfit
