// The vector sine of the probability loop, four lanes at a time with AVX2
// and FMA: the sum of weight x sin^2 over prepared blocks of four events
// (frozen mode), also beside the sum of weight x q x sin cos that the
// gradient's slope by dm2 needs (or that sum alone), and the per-bin sums of a stream of events
// read straight from a container (exact mode).  Only the functions marked for those
// instructions use them; the caller checks the CPU first.
//
// The phase in quarter turns, y = dm2 x q, is split into the nearest integer
// n and the rest f = dm2 x q - n in [-1/2, 1/2], formed with one rounding
// from the exact product.  sin^2(pi/2 y) is sin^2(pi/2 f) for even n and
// 1 - sin^2(pi/2 f) for odd n; sin(pi/2 f) is its Taylor polynomial to f^15,
// whose first omitted term is below 5e-17 of the value.  With a quarter turn
// of exactly pi/2 the reduction loses nothing, however long the phase.

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "FastPath.h"

// GCC schedules instructions before register allocation only when asked;
// without it the long chains of dependent vector steps of consecutive
// groups stay in program order and wait for each other.  Scheduling moves
// instructions, never changes what they compute.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("schedule-insns", "sched-pressure")
#endif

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

// Blocks of one step of the frozen sum, an even number.
constexpr int kUnrolledBlocks = 8;

// The reduced phase of four events: f = dm2 q - n, n the nearest integer
// (its lowest bit the lowest mantissa bit of `shifted`), f^2 and sin(pi/2 f).
struct ReducedPhase {
  __m256d shifted, f2, sine;
};

__attribute__((target("avx2,fma"), always_inline)) inline ReducedPhase ReducedQuarterTurns(__m256d q, __m256d dm2) {
  const __m256d shifted = _mm256_add_pd(_mm256_mul_pd(q, dm2), _mm256_set1_pd(kRoundingShift));
  const __m256d n = _mm256_sub_pd(shifted, _mm256_set1_pd(kRoundingShift));
  const __m256d f = _mm256_fmsub_pd(q, dm2, n);
  const __m256d f2 = _mm256_mul_pd(f, f);
  // Estrin's scheme: four independent pairs, then two levels, so that the
  // chain of dependent steps is short.
  const __m256d f4 = _mm256_mul_pd(f2, f2);
  const __m256d f8 = _mm256_mul_pd(f4, f4);
  const __m256d p01 = _mm256_fmadd_pd(_mm256_set1_pd(kSine[1]), f2, _mm256_set1_pd(kSine[0]));
  const __m256d p23 = _mm256_fmadd_pd(_mm256_set1_pd(kSine[3]), f2, _mm256_set1_pd(kSine[2]));
  const __m256d p45 = _mm256_fmadd_pd(_mm256_set1_pd(kSine[5]), f2, _mm256_set1_pd(kSine[4]));
  const __m256d p67 = _mm256_fmadd_pd(_mm256_set1_pd(kSine[7]), f2, _mm256_set1_pd(kSine[6]));
  const __m256d p = _mm256_fmadd_pd(_mm256_fmadd_pd(p67, f4, p45), f8, _mm256_fmadd_pd(p23, f4, p01));
  return {shifted, f2, _mm256_mul_pd(f, p)};
}

// sin^2(pi/2 dm2 q) of four events from their reduced phase.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d SineSquaredOfReduced(const ReducedPhase& phase) {
  const __m256d square = _mm256_mul_pd(phase.sine, phase.sine);
  // The blend looks at the sign bit only: n's lowest bit moved there marks
  // the odd lanes.
  const __m256i odd = _mm256_slli_epi64(_mm256_castpd_si256(phase.shifted), 63);
  const __m256d complement = _mm256_sub_pd(_mm256_set1_pd(1.0), square);
  return _mm256_blendv_pd(square, complement, _mm256_castsi256_pd(odd));
}

// sin^2(pi/2 dm2 q) of four events.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d SineSquaredOfQuarterTurns(__m256d q,
                                                                                              __m256d dm2) {
  return SineSquaredOfReduced(ReducedQuarterTurns(q, dm2));
}

// Coefficients of f^0, f^2, ..., f^10 in cos(pi/2 f): the first omitted
// term is below 2e-10 of the value, far below what a slope needs.
constexpr int kCosineTerms = 6;
constexpr std::array<double, kCosineTerms> CosineCoefficients() {
  std::array<double, kCosineTerms> c{};
  long double term = 1;
  for (int k = 0; k < kCosineTerms; ++k) {
    c[k] = static_cast<double>(term);
    term *= -kHalfPi * kHalfPi / ((2 * k + 1) * (2 * k + 2));
  }
  return c;
}
constexpr std::array<double, kCosineTerms> kCosine = CosineCoefficients();

// sin(pi/2 y) cos(pi/2 y) of four events from their reduced phase: s c for
// even n, -s c for odd n, s and c the sine and cosine of pi/2 f (n's lowest
// bit moved to the sign bit flips the sign).
__attribute__((target("avx2,fma"), always_inline)) inline __m256d SineCosineOfReduced(const ReducedPhase& phase) {
  const __m256d f2 = phase.f2;
  const __m256d f4 = _mm256_mul_pd(f2, f2);
  const __m256d c01 = _mm256_fmadd_pd(_mm256_set1_pd(kCosine[1]), f2, _mm256_set1_pd(kCosine[0]));
  const __m256d c23 = _mm256_fmadd_pd(_mm256_set1_pd(kCosine[3]), f2, _mm256_set1_pd(kCosine[2]));
  const __m256d c45 = _mm256_fmadd_pd(_mm256_set1_pd(kCosine[5]), f2, _mm256_set1_pd(kCosine[4]));
  const __m256d cosine = _mm256_fmadd_pd(_mm256_fmadd_pd(c45, f4, c23), f4, c01);
  const __m256d odd = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(phase.shifted), 63));
  return _mm256_xor_pd(_mm256_mul_pd(phase.sine, cosine), odd);
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256d AddBlock(const sterfit::EventBlock& block,
                                                                             __m256d dm2, __m256d sum) {
  const __m256d q = _mm256_load_pd(block.quarter_turns);
  return _mm256_fmadd_pd(_mm256_load_pd(block.weight), SineSquaredOfQuarterTurns(q, dm2), sum);
}

// The sum of four lanes, in the order every block sum here adds them.
__attribute__((target("avx2,fma"), always_inline)) inline double LaneSum(__m256d sum) {
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, sum);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// Adds every block to one of two accumulators (Sum::Add), in block order:
// blocks b, b + 2, ... to `even`, the others to `odd`; kUnrolledBlocks of
// them per step give the scheduler independent sines to interleave.
template <class Sum>
__attribute__((target("avx2,fma"), always_inline)) inline void SweepBlocks(const sterfit::EventBlock* blocks,
                                                                            std::size_t count, double dm2, Sum& even,
                                                                            Sum& odd) {
  const __m256d factor = _mm256_set1_pd(dm2);
  std::size_t b = 0;
  for (; b + kUnrolledBlocks <= count; b += kUnrolledBlocks) {
    // The hardware prefetcher alone falls behind the stream.  Prefetching
    // never faults, also past the end; the hint keeps the stream from
    // pushing the covariance inputs out of the shared cache.
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(blocks + b) + kPrefetchBlocks * sizeof(*blocks);
    for (int k = 0; k < kUnrolledBlocks; ++k)
      _mm_prefetch(reinterpret_cast<const char*>(ahead + k * sizeof(*blocks)), _MM_HINT_NTA);
    for (int k = 0; k < kUnrolledBlocks; k += 2) {
      even.Add(blocks[b + k], factor);
      odd.Add(blocks[b + k + 1], factor);
    }
  }
  for (; b + 2 <= count; b += 2) {
    even.Add(blocks[b], factor);
    odd.Add(blocks[b + 1], factor);
  }
  if (b < count) even.Add(blocks[b], factor);
}

// weight x sin^2 of the blocks.
struct SquareSum {
  __m256d squares;
  __attribute__((target("avx2,fma"), always_inline)) void Add(const sterfit::EventBlock& block, __m256d dm2) {
    squares = AddBlock(block, dm2, squares);
  }
};

__attribute__((target("avx2,fma"))) double SumWeightedSineSquaredAvx2(const sterfit::EventBlock* blocks,
                                                                       std::size_t count, double dm2) {
  SquareSum even{_mm256_setzero_pd()}, odd{_mm256_setzero_pd()};
  SweepBlocks(blocks, count, dm2, even, odd);
  return LaneSum(_mm256_add_pd(even.squares, odd.squares));
}

// The events of the stream are read as their four doubles, from Etrue on.
static_assert(sizeof(EventInfo) == 40 && offsetof(EventInfo, e2e_Etrue) == 8 && offsetof(EventInfo, e2e_Ereco) == 16 &&
                  offsetof(EventInfo, e2e_weight_xs) == 24 && offsetof(EventInfo, e2e_baseline) == 32,
              "EventInfo layout");

// Etrue, Ereco, weight and baseline of four events, one field per vector.
struct FourEvents {
  __m256d etrue, ereco, weight, baseline;
};

__attribute__((target("avx2,fma"), always_inline)) inline FourEvents LoadFourEvents(const EventInfo* events) {
  // Halves (Etrue, Ereco) and (weight, baseline) of events 0 and 2 in one
  // vector, of 1 and 3 in the other; unpacking gives one field per vector.
  const __m256d energies02 = _mm256_loadu2_m128d(&events[2].e2e_Etrue, &events[0].e2e_Etrue);
  const __m256d energies13 = _mm256_loadu2_m128d(&events[3].e2e_Etrue, &events[1].e2e_Etrue);
  const __m256d others02 = _mm256_loadu2_m128d(&events[2].e2e_weight_xs, &events[0].e2e_weight_xs);
  const __m256d others13 = _mm256_loadu2_m128d(&events[3].e2e_weight_xs, &events[1].e2e_weight_xs);
  return {_mm256_unpacklo_pd(energies02, energies13), _mm256_unpackhi_pd(energies02, energies13),
          _mm256_unpacklo_pd(others02, others13), _mm256_unpackhi_pd(others02, others13)};
}

// The product a x b rounded to a double on its own: the compiler may not
// fuse it with a following sum.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d RoundedProduct(__m256d a, __m256d b) {
  __m256d product = _mm256_mul_pd(a, b);
  asm("" : "+x"(product));
  return product;
}

// ChannelBinning::Bin of four values on an axis of equal bins.  The rule
// moves its first guess i by one when x lies outside the edges
// E(i) = i x width + xmin <= x < E(i + 1); these edges rise with i, so any
// guess within one of the bin gives the rule's bin, and the guess is taken
// with the reciprocal of the width instead of the division.  The edges are
// formed step by step as the scalar rule forms them (no fused steps).
__attribute__((target("avx2,fma"), always_inline)) inline __m128i FixedBins(__m256d x,
                                                                            const sterfit::ChannelBinning& binning) {
  const __m256d xmin = _mm256_set1_pd(binning.xmin);
  const __m256d width = _mm256_set1_pd(binning.width);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d index = _mm256_cvtepi32_pd(
      _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(x, xmin), _mm256_set1_pd(1.0 / binning.width))));
  const __m256d low_edge = _mm256_add_pd(RoundedProduct(index, width), xmin);
  const __m256d up_edge = _mm256_add_pd(RoundedProduct(_mm256_add_pd(index, one), width), xmin);
  __m256d bin = _mm256_add_pd(index, one);
  bin = _mm256_sub_pd(bin, _mm256_and_pd(_mm256_cmp_pd(low_edge, x, _CMP_GT_OQ), one));
  bin = _mm256_add_pd(bin, _mm256_and_pd(_mm256_cmp_pd(x, up_edge, _CMP_GE_OQ), one));
  bin = _mm256_blendv_pd(_mm256_set1_pd(binning.nbins + 1), bin, _mm256_cmp_pd(x, _mm256_set1_pd(binning.xmax), _CMP_LT_OQ));
  bin = _mm256_blendv_pd(bin, _mm256_setzero_pd(), _mm256_cmp_pd(x, xmin, _CMP_LT_OQ));
  return _mm256_cvtpd_epi32(bin);
}

// Per-bin sums of one lane of the stream: weight x S and weight of bin b at
// 2 b and 2 b + 1.  Each lane has its own, so that events of the same bin in
// a row do not wait for each other's sums.
using LaneSums = double*;

// What four events of the stream add to the sums: (weight x S, weight), or
// with kSlopes (weight x S, weight x q x sin cos), of lanes 0, 2, 1, 3, as
// unpacking leaves them.
struct FourTerms {
  alignas(32) double pairs[8];
  alignas(16) int bins[4];
  int vector_lanes;  // bit l: lane l is taken by the vector sine
};
constexpr int kPairOfLane[4] = {0, 4, 2, 6};

template <bool kVariableBins, bool kSlopes>
__attribute__((target("avx2,fma"), always_inline)) inline void TermsOfFour(const EventInfo* events, int lanes,
                                                                           const sterfit::ChannelBinning& binning,
                                                                           __m256d dm2, FourTerms& terms) {
  const FourEvents four = LoadFourEvents(events);
  const __m256d q = _mm256_mul_pd(_mm256_div_pd(four.baseline, four.etrue), _mm256_set1_pd(sterfit::kQuarterTurnsPerUnit));
  const __m256d magnitude = _mm256_set1_pd(-0.0);
  const __m256d limit = _mm256_set1_pd(sterfit::kMaxQuarterTurns);
  const __m256d in_range = _mm256_cmp_pd(_mm256_andnot_pd(magnitude, _mm256_mul_pd(q, dm2)), limit, _CMP_LT_OQ);
  const ReducedPhase phase = ReducedQuarterTurns(q, dm2);
  const __m256d weighted = _mm256_mul_pd(four.weight, SineSquaredOfReduced(phase));
  const __m256d second =
      kSlopes ? _mm256_mul_pd(_mm256_mul_pd(four.weight, q), SineCosineOfReduced(phase)) : four.weight;
  _mm256_store_pd(terms.pairs, _mm256_unpacklo_pd(weighted, second));
  _mm256_store_pd(terms.pairs + 4, _mm256_unpackhi_pd(weighted, second));
  if (kVariableBins) {
    for (int lane = 0; lane < lanes; ++lane) terms.bins[lane] = binning.Bin(events[lane].e2e_Ereco);
  } else {
    _mm_store_si128(reinterpret_cast<__m128i*>(terms.bins), FixedBins(four.ereco, binning));
  }
  terms.vector_lanes = _mm256_movemask_pd(in_range);
}

// Adds the first `lanes` terms, lane l to lane_sums[l]; the events that the
// vector sine does not take go to `others`.  Underflow events go to bin 0
// like the others, without a branch: the caller drops that bin.
__attribute__((target("avx2,fma"), always_inline)) inline void AddTerms(const FourTerms& terms, int lanes,
                                                                        std::uint32_t first_index,
                                                                        const LaneSums* lane_sums,
                                                                        std::vector<std::uint32_t>& others) {
  const int all = (1 << lanes) - 1;
  if ((terms.vector_lanes & all) == all) {
    for (int lane = 0; lane < lanes; ++lane) {
      double* sums = lane_sums[lane] + 2 * terms.bins[lane];
      _mm_storeu_pd(sums, _mm_add_pd(_mm_loadu_pd(sums), _mm_load_pd(terms.pairs + kPairOfLane[lane])));
    }
    return;
  }
  for (int lane = 0; lane < lanes; ++lane) {
    if (terms.vector_lanes >> lane & 1) {
      double* sums = lane_sums[lane] + 2 * terms.bins[lane];
      _mm_storeu_pd(sums, _mm_add_pd(_mm_loadu_pd(sums), _mm_load_pd(terms.pairs + kPairOfLane[lane])));
    } else {
      others.push_back(first_index + lane);
    }
  }
}

// Groups of four events whose terms are formed before they are added, so
// that the sines of many groups are in flight at once.
constexpr std::size_t kGroups = 32;
// Bytes ahead of the group in work that are fetched into the cache.
constexpr std::size_t kPrefetchBytes = 2048;

template <bool kVariableBins, bool kSlopes>
__attribute__((target("avx2,fma"))) void StreamAvx2(const EventInfo* events, std::size_t count,
                                                    const sterfit::ChannelBinning& binning, double dm2,
                                                    const sterfit::StreamSums& sums,
                                                    std::vector<std::uint32_t>& others) {
  const std::size_t bins = binning.nbins + 2;
  std::vector<double> scratch(4 * 2 * bins, 0.0);
  const LaneSums lane_sums[4] = {scratch.data(), scratch.data() + 2 * bins, scratch.data() + 4 * bins,
                                 scratch.data() + 6 * bins};
  const __m256d factor = _mm256_set1_pd(dm2);
  FourTerms terms[kGroups];
  for (std::size_t first = 0; first < count; first += 4 * kGroups) {
    const std::size_t chunk = std::min(4 * kGroups, count - first);
    const std::size_t groups = (chunk + 3) / 4;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t at = first + 4 * g;
      const char* ahead = reinterpret_cast<const char*>(events + at) + kPrefetchBytes;
      _mm_prefetch(ahead, _MM_HINT_T0);
      _mm_prefetch(ahead + 64, _MM_HINT_T0);
      _mm_prefetch(ahead + 128, _MM_HINT_T0);
      if (at + 4 <= count) {
        TermsOfFour<kVariableBins, kSlopes>(events + at, 4, binning, factor, terms[g]);
      } else {
        // The last one to three events, padded with copies of the last one
        // whose lanes are not added.
        EventInfo group[4];
        for (std::size_t lane = 0; lane < 4; ++lane) group[lane] = events[std::min(at + lane, count - 1)];
        TermsOfFour<kVariableBins, kSlopes>(group, static_cast<int>(count - at), binning, factor, terms[g]);
      }
    }
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t at = first + 4 * g;
      AddTerms(terms[g], static_cast<int>(std::min<std::size_t>(4, count - at)), static_cast<std::uint32_t>(at),
               lane_sums, others);
    }
  }
  for (std::size_t b = 0; b < bins; ++b) {
    for (int field = 0; field < 2; ++field) {
      const std::size_t at = 2 * b + field;
      (field ? sums.weight : sums.sine)[b] +=
          (lane_sums[0][at] + lane_sums[1][at]) + (lane_sums[2][at] + lane_sums[3][at]);
    }
  }
}

// Adds one block: weight x sin^2 to `squares` as AddBlock does, weight x q x
// sin cos to `products`.
__attribute__((target("avx2,fma"), always_inline)) inline void AddBlockAndProduct(const sterfit::EventBlock& block,
                                                                                   __m256d dm2, __m256d& squares,
                                                                                   __m256d& products) {
  const __m256d q = _mm256_load_pd(block.quarter_turns);
  const __m256d w = _mm256_load_pd(block.weight);
  const ReducedPhase phase = ReducedQuarterTurns(q, dm2);
  squares = _mm256_fmadd_pd(w, SineSquaredOfReduced(phase), squares);
  products = _mm256_fmadd_pd(_mm256_mul_pd(w, q), SineCosineOfReduced(phase), products);
}

// weight x sin^2 of the blocks, as SquareSum adds them, and beside it
// weight x q x sin(phase) cos(phase).
struct SquareAndProductSum {
  __m256d squares, products;
  __attribute__((target("avx2,fma"), always_inline)) void Add(const sterfit::EventBlock& block, __m256d dm2) {
    AddBlockAndProduct(block, dm2, squares, products);
  }
};

// The sum of SumWeightedSineSquaredAvx2, with its bits (the same squares
// added in the same order), and beside it the sum of weight x q x
// sin(phase) cos(phase).
__attribute__((target("avx2,fma"))) void SumWeightedSineSquaredAndProductAvx2(const sterfit::EventBlock* blocks,
                                                                               std::size_t count, double dm2,
                                                                               double* sine_squared,
                                                                               double* product) {
  SquareAndProductSum even{_mm256_setzero_pd(), _mm256_setzero_pd()}, odd{_mm256_setzero_pd(), _mm256_setzero_pd()};
  SweepBlocks(blocks, count, dm2, even, odd);
  *sine_squared = LaneSum(_mm256_add_pd(even.squares, odd.squares));
  *product = LaneSum(_mm256_add_pd(even.products, odd.products));
}

// Adds weight x q x sin cos of one block to `products` as AddBlockAndProduct
// does.
__attribute__((target("avx2,fma"), always_inline)) inline void AddProduct(const sterfit::EventBlock& block,
                                                                           __m256d dm2, __m256d& products) {
  const __m256d q = _mm256_load_pd(block.quarter_turns);
  const __m256d w = _mm256_load_pd(block.weight);
  products = _mm256_fmadd_pd(_mm256_mul_pd(w, q), SineCosineOfReduced(ReducedQuarterTurns(q, dm2)), products);
}

// The products of SquareAndProductSum alone.
struct ProductSum {
  __m256d products;
  __attribute__((target("avx2,fma"), always_inline)) void Add(const sterfit::EventBlock& block, __m256d dm2) {
    AddProduct(block, dm2, products);
  }
};

// The product sum of SumWeightedSineSquaredAndProductAvx2 alone, with its
// bits (the same terms added in the same order).
__attribute__((target("avx2,fma"))) double SumWeightedProductAvx2(const sterfit::EventBlock* blocks, std::size_t count,
                                                                   double dm2) {
  ProductSum even{_mm256_setzero_pd()}, odd{_mm256_setzero_pd()};
  SweepBlocks(blocks, count, dm2, even, odd);
  return LaneSum(_mm256_add_pd(even.products, odd.products));
}

}  // namespace

namespace sterfit {

double SumWeightedProduct(const EventBlock* blocks, std::size_t count, double dm2) {
  return SumWeightedProductAvx2(blocks, count, dm2);
}

void SumWeightedSineSquaredAndProduct(const EventBlock* blocks, std::size_t count, double dm2, double* sine_squared,
                                      double* product) {
  SumWeightedSineSquaredAndProductAvx2(blocks, count, dm2, sine_squared, product);
}

void StreamWeightedSineSquared(const EventInfo* events, std::size_t count, const ChannelBinning& binning, double dm2,
                               const StreamSums& sums, std::vector<std::uint32_t>& others) {
  if (binning.variable_axis) {
    StreamAvx2<true, false>(events, count, binning, dm2, sums, others);
  } else {
    StreamAvx2<false, false>(events, count, binning, dm2, sums, others);
  }
}

void StreamWeightedSineSquaredAndProduct(const EventInfo* events, std::size_t count, const ChannelBinning& binning,
                                         double dm2, const StreamSums& sums, std::vector<std::uint32_t>& others) {
  if (binning.variable_axis) {
    StreamAvx2<true, true>(events, count, binning, dm2, sums, others);
  } else {
    StreamAvx2<false, true>(events, count, binning, dm2, sums, others);
  }
}

bool VectorSineAvailable() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

double SumWeightedSineSquared(const EventBlock* blocks, std::size_t count, double dm2) {
  return SumWeightedSineSquaredAvx2(blocks, count, dm2);
}

}  // namespace sterfit
