// The chi-square of the fit data against the prediction with the full
// covariance and combined Neyman-Pearson statistical terms.
//
// The total covariance (systematic plus statistical) is symmetric positive
// definite in normal use; it is then solved by a Cholesky factorisation,
// chi2 = |L^-1 delta|^2 with C = L L^T, which agrees with the general
// inversion to rounding.  A large factorisation works in tiles spread over
// the evaluation threads, with the same bits for any thread count; all of it
// works in buffers that the object keeps from call to call.  When the Cholesky
// factorisation fails (not symmetric, not positive definite, undefined
// entries), the general inversion (TMatrixD::Invert) is used instead.  A
// covariance that the general inversion also finds singular, or any result
// that is not finite, gives Sterfit's singular chi-square 1e30 (see
// kSingularChi2 below): a value that no real fit reaches and that steers the
// minimiser away from the point, instead of a meaningless number.  The first
// such answer of an object is explained by one warning line.

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "CallOrder.h"
#include "ChiSquare.h"
#include "FastPath.h"
#include "Gradient.h"
#include "RootInput.h"
#include "Sterfit.h"
#include "TString.h"

namespace {

using sterfit::CholeskyScratch;

// Chi-square returned when the total covariance cannot be inverted or the
// result is not finite.
constexpr double kSingularChi2 = 1e30;

// Asymmetry up to which the covariance counts as symmetric, relative to the
// larger of |C(i, j)| + |C(j, i)| and sqrt(|C(i, i) C(j, j)|): the group sums
// of Set_apply_POT add the terms of (i, j) and (j, i) in different orders, so
// the total is symmetric only to rounding (also where terms cancel).
constexpr double kSymmetryTolerance = 1e-12;

// A pivot of the Cholesky factorisation at or below this fraction of its
// diagonal element counts as a failure (the matrix is singular to working
// precision); the general inversion then decides.
constexpr double kPivotTolerance = 1e-14;

// Combined Neyman-Pearson variance of one bin, floored at 1e-6 when it is 0.
double StatVariance(double val_data, double val_pred) {
  double val_stat_cov;
  if (val_data == 0) {
    val_stat_cov = val_pred / 2;
  } else if (val_pred != 0) {
    val_stat_cov = 3 / (1 / val_data + 2 / val_pred);
  } else {
    val_stat_cov = val_data;
  }
  if (val_stat_cov == 0) val_stat_cov = 0.000001;
  return val_stat_cov;
}

// Sum of a[k] * b[k] for k < n, in four interleaved partial sums so that the
// additions do not wait for each other.
double Dot(const double* a, const double* b, int n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    s0 += a[k] * b[k];
    s1 += a[k + 1] * b[k + 1];
    s2 += a[k + 2] * b[k + 2];
    s3 += a[k + 3] * b[k + 3];
  }
  for (; k < n; ++k) s0 += a[k] * b[k];
  return (s0 + s1) + (s2 + s3);
}

// The sum of a[k] * b[k] for k < n with four-lane AVX2 partial sums.
__attribute__((target("avx2,fma"))) double DotAvx2(const double* a, const double* b, int n) {
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k), _mm256_loadu_pd(b + k), s0);
    s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k + 4), _mm256_loadu_pd(b + k + 4), s1);
  }
  if (k + 4 <= n) {
    s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k), _mm256_loadu_pd(b + k), s0);
    k += 4;
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(s0, s1));
  double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

// Pivot of row j: false when it is not clearly positive (or not finite)
// against the diagonal element before factorisation.
bool TakePivot(double* Lj, int j, double original_diagonal, double dot) {
  const double d = Lj[j] - dot;
  if (!(d > kPivotTolerance * original_diagonal) || !std::isfinite(d)) return false;
  Lj[j] = std::sqrt(d);
  return true;
}

// Pauses of a thread that waits for a tile before it gives its core away.
constexpr int kSpinsBeforeYield = 256;

// In-place Cholesky factor of the lower triangle of scratch.factor on the
// calling thread with the portable dot products, row by row.
bool RowFactor(sterfit::CholeskyScratch& scratch, int n) {
  double* L = scratch.factor.data();
  const double* diagonal = scratch.diagonal.data();
  for (int j = 0; j < n; ++j) {
    double* Lj = L + static_cast<size_t>(j) * n;
    if (!TakePivot(Lj, j, diagonal[j], Dot(Lj, Lj, j))) return false;
    const double pivot = Lj[j];
    for (int i = j + 1; i < n; ++i) {
      double* Li = L + static_cast<size_t>(i) * n;
      Li[j] = (Li[j] - Dot(Li, Lj, j)) / pivot;
    }
  }
  return true;
}

bool VectorUnitsAvailable() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

// Rows and columns of a tile of the factorisation, and columns of one block
// of an update.
constexpr int kTile = 48;
constexpr int kBlockColumns = 12;

// Row length of the transposed factor: n padded to whole update blocks.
int TransposedStride(int n) { return (n + kBlockColumns - 1) / kBlockColumns * kBlockColumns; }

// Columns of one panel of the single-thread factor, and rows of its blocks
// (the four lanes of a vector).
constexpr int kPanel = kBlockColumns;
constexpr int kPanelRows = 4;

// acc[v] (lane b: row i0 + b) = sum over q < j0 of L(i0 + b, q) L(j0 + v, q)
// from the transposed factor LT, added in increasing q: twelve independent
// sums share each load of a row of LT.
__attribute__((target("avx2,fma"), always_inline)) inline void PanelProducts(const double* LT, int stride, int i0,
                                                                             int j0, __m256d acc[kPanel]) {
#pragma GCC unroll 12
  for (int v = 0; v < kPanel; ++v) acc[v] = _mm256_setzero_pd();
  for (int q = 0; q < j0; ++q) {
    const double* row = LT + static_cast<std::size_t>(q) * stride;
    const __m256d x = _mm256_loadu_pd(row + i0);
#pragma GCC unroll 12
    for (int v = 0; v < kPanel; ++v) acc[v] = _mm256_fmadd_pd(_mm256_broadcast_sd(row + j0 + v), x, acc[v]);
  }
}

// x[v] = A(i0 + b, j0 + v) - acc[v] for the elements of the lower triangle
// in the matrix (zero elsewhere), A the input in the factor's buffer.
__attribute__((target("avx2,fma"), always_inline)) inline void PanelRemainders(const double* L, int n, int i0,
                                                                               int j0, int width, const __m256d acc[kPanel],
                                                                               __m256d x[kPanel]) {
  alignas(32) double a[kPanel][kPanelRows] = {};
  for (int b = 0; b < kPanelRows && i0 + b < n; ++b) {
    const double* row = L + static_cast<std::size_t>(i0 + b) * n + j0;
    for (int v = 0; v < width && j0 + v <= i0 + b; ++v) a[v][b] = row[v];
  }
  for (int v = 0; v < kPanel; ++v) x[v] = _mm256_sub_pd(_mm256_load_pd(a[v]), acc[v]);
}

// The diagonal block of the panel at j0 in LT's rows j0 to j0 + width - 1,
// left-looking within the block; false at a failed pivot.
__attribute__((target("avx2,fma"))) bool FactorPanelDiagonal(double* LT, int stride, int j0, int width,
                                                              const double* diagonal, double* inverse_pivot) {
  const int j1 = j0 + width;
  for (int c = j0; c < j1; ++c) {
    double* Tc = LT + static_cast<std::size_t>(c) * stride;
    for (int q = j0; q < c; ++q) {
      const double* Tq = LT + static_cast<std::size_t>(q) * stride;
      const double l = Tq[c];
      for (int i = c; i < j1; ++i) Tc[i] = __builtin_fma(-l, Tq[i], Tc[i]);
    }
    const double d = Tc[c];
    if (!(d > kPivotTolerance * diagonal[c]) || !std::isfinite(d)) return false;
    Tc[c] = std::sqrt(d);
    inverse_pivot[c] = 1 / Tc[c];
    for (int i = c + 1; i < j1; ++i) Tc[i] *= inverse_pivot[c];
  }
  return true;
}

// x[v] = A(i0 + b, j0 + v) - acc[v] for rows i0 to i0 + 3 below the
// diagonal block (rows past n read as zeros): three 4 x 4 transposes of the
// rows' kPanel elements.
__attribute__((target("avx2,fma"), always_inline)) inline void BelowPanelRemainders(const double* L, int n, int i0,
                                                                                    int j0, const __m256d acc[kPanel],
                                                                                    __m256d x[kPanel]) {
  const double* rows[kPanelRows];
  for (int b = 0; b < kPanelRows; ++b) rows[b] = i0 + b < n ? L + static_cast<std::size_t>(i0 + b) * n + j0 : nullptr;
#pragma GCC unroll 3
  for (int t = 0; t < kPanel / 4; ++t) {
    __m256d r[kPanelRows];
    for (int b = 0; b < kPanelRows; ++b) r[b] = rows[b] ? _mm256_loadu_pd(rows[b] + 4 * t) : _mm256_setzero_pd();
    const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]);
    const __m256d t1 = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]);
    const __m256d t3 = _mm256_unpackhi_pd(r[2], r[3]);
    x[4 * t] = _mm256_sub_pd(_mm256_permute2f128_pd(t0, t2, 0x20), acc[4 * t]);
    x[4 * t + 1] = _mm256_sub_pd(_mm256_permute2f128_pd(t1, t3, 0x20), acc[4 * t + 1]);
    x[4 * t + 2] = _mm256_sub_pd(_mm256_permute2f128_pd(t0, t2, 0x31), acc[4 * t + 2]);
    x[4 * t + 3] = _mm256_sub_pd(_mm256_permute2f128_pd(t1, t3, 0x31), acc[4 * t + 3]);
  }
}

// Rows i0 to i0 + 3 below the diagonal block of the (full) panel at j0, from
// their remainders x: solved against the block's factor in the registers,
// then written to LT.
__attribute__((target("avx2,fma"), always_inline)) inline void SolvePanelRows(double* LT, int stride, int i0, int j0,
                                                                              const double* inverse_pivot,
                                                                              __m256d x[kPanel]) {
  const double* block = LT + static_cast<std::size_t>(j0) * stride + j0;
#pragma GCC unroll 12
  for (int c = 0; c < kPanel; ++c) {
#pragma GCC unroll 12
    for (int q = 0; q < c; ++q)
      x[c] = _mm256_fnmadd_pd(_mm256_broadcast_sd(block + static_cast<std::size_t>(q) * stride + c), x[q], x[c]);
    x[c] = _mm256_mul_pd(x[c], _mm256_broadcast_sd(inverse_pivot + j0 + c));
    _mm256_storeu_pd(LT + static_cast<std::size_t>(j0 + c) * stride + i0, x[c]);
  }
}

// In-place Cholesky factor of the lower triangle of L (n x n by rows, its
// diagonal the total covariance's `diagonal`) on the calling thread, left-
// looking in panels of kPanel columns: a panel's remainders after the
// earlier columns come from the register-tiled PanelProducts over the
// transposed factor LT, its diagonal block is factored, and the rows below
// are solved against that block while still in the registers.  LT holds the
// factor's transpose and L its lower triangle afterwards; every element is
// formed by steps that depend on n alone.
// The diagonal block of the panel at j0 of the given width: its rows'
// remainders after the earlier columns, then its factor; false at a failed
// pivot.
__attribute__((target("avx2,fma"))) bool FactorPanelTop(sterfit::CholeskyScratch& scratch, int n, int j0,
                                                         int width) {
  const double* L = scratch.factor.data();
  double* LT = scratch.transposed.data();
  const int stride = TransposedStride(n);
  __m256d acc[kPanel], x[kPanel];
  for (int i0 = j0; i0 < j0 + width; i0 += kPanelRows) {
    PanelProducts(LT, stride, i0, j0, acc);
    PanelRemainders(L, n, i0, j0, width, acc, x);
    for (int v = 0; v < width; ++v) _mm256_storeu_pd(LT + static_cast<std::size_t>(j0 + v) * stride + i0, x[v]);
  }
  return FactorPanelDiagonal(LT, stride, j0, width, scratch.diagonal.data(), scratch.inverse_pivot.data());
}

// The finished panel at j0 from LT into the rows of L.
void CopyPanelToRows(sterfit::CholeskyScratch& scratch, int n, int j0, int j1) {
  double* L = scratch.factor.data();
  const double* LT = scratch.transposed.data();
  const int stride = TransposedStride(n);
  for (int i = j0; i < n; ++i) {
    double* row = L + static_cast<std::size_t>(i) * n;
    for (int c = j0; c < std::min(j1, i + 1); ++c) row[c] = LT[static_cast<std::size_t>(c) * stride + i];
  }
}

__attribute__((target("avx2,fma"))) bool PanelFactorAvx2(sterfit::CholeskyScratch& scratch, int n) {
  const double* L = scratch.factor.data();
  double* LT = scratch.transposed.data();
  const int stride = TransposedStride(n);
  for (int j0 = 0; j0 < n; j0 += kPanel) {
    const int j1 = std::min(n, j0 + kPanel);
    if (!FactorPanelTop(scratch, n, j0, j1 - j0)) return false;
    __m256d acc[kPanel], x[kPanel];
    for (int i0 = j1; i0 < n; i0 += kPanelRows) {  // only a full panel has rows below its diagonal block
      PanelProducts(LT, stride, i0, j0, acc);
      BelowPanelRemainders(L, n, i0, j0, acc, x);
      SolvePanelRows(LT, stride, i0, j0, scratch.inverse_pivot.data(), x);
    }
    CopyPanelToRows(scratch, n, j0, j1);
  }
  return true;
}

// The same factor with the rows below a panel's diagonal block eight at a
// time in the lanes of 512-bit vectors: twelve multiply-adds of eight lanes
// per load of a row of LT, so that the loads no longer limit them.
constexpr int kWideRows = 8;

// Lanes of a block of eight rows from i0 inside LT's rows.
__attribute__((target("avx512f"))) inline __mmask8 WideMask(int i0, int stride) {
  return i0 + kWideRows <= stride ? 0xFF : static_cast<__mmask8>((1u << (stride - i0)) - 1);
}

__attribute__((target("avx512f,avx2,fma"), always_inline)) inline void WidePanelProducts(const double* LT, int stride,
                                                                                         int i0, int j0, __mmask8 lanes,
                                                                                         __m512d acc[kPanel]) {
#pragma GCC unroll 12
  for (int v = 0; v < kPanel; ++v) acc[v] = _mm512_setzero_pd();
  for (int q = 0; q < j0; ++q) {
    const double* row = LT + static_cast<std::size_t>(q) * stride;
    const __m512d x = _mm512_maskz_loadu_pd(lanes, row + i0);
#pragma GCC unroll 12
    for (int v = 0; v < kPanel; ++v) acc[v] = _mm512_fmadd_pd(_mm512_set1_pd(row[j0 + v]), x, acc[v]);
  }
}

__attribute__((target("avx512f,avx2,fma"), always_inline)) inline void WideSolvePanelRows(
    double* LT, int stride, int i0, int j0, const double* inverse_pivot, __mmask8 lanes, __m512d x[kPanel]) {
  const double* block = LT + static_cast<std::size_t>(j0) * stride + j0;
#pragma GCC unroll 12
  for (int c = 0; c < kPanel; ++c) {
#pragma GCC unroll 12
    for (int q = 0; q < c; ++q)
      x[c] = _mm512_fnmadd_pd(_mm512_set1_pd(block[static_cast<std::size_t>(q) * stride + c]), x[q], x[c]);
    x[c] = _mm512_mul_pd(x[c], _mm512_set1_pd(inverse_pivot[j0 + c]));
    _mm512_mask_storeu_pd(LT + static_cast<std::size_t>(j0 + c) * stride + i0, lanes, x[c]);
  }
}

// GCC 12 takes the undefined upper half of _mm512_castpd256_pd512, which the
// insertion overwrites, for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx2,fma"))) bool PanelFactorAvx512(sterfit::CholeskyScratch& scratch, int n) {
  const double* L = scratch.factor.data();
  double* LT = scratch.transposed.data();
  const int stride = TransposedStride(n);
  for (int j0 = 0; j0 < n; j0 += kPanel) {
    const int j1 = std::min(n, j0 + kPanel);
    if (!FactorPanelTop(scratch, n, j0, j1 - j0)) return false;
    __m256d no_products[kPanel], low[kPanel], high[kPanel];
    for (__m256d& zero : no_products) zero = _mm256_setzero_pd();
    __m512d acc[kPanel], x[kPanel];
    for (int i0 = j1; i0 < n; i0 += kWideRows) {  // only a full panel has rows below its diagonal block
      const __mmask8 lanes = WideMask(i0, stride);
      WidePanelProducts(LT, stride, i0, j0, lanes, acc);
      BelowPanelRemainders(L, n, i0, j0, no_products, low);  // A itself: a - 0 is a
      BelowPanelRemainders(L, n, i0 + 4, j0, no_products, high);
#pragma GCC unroll 12
      for (int v = 0; v < kPanel; ++v)
        x[v] = _mm512_sub_pd(_mm512_insertf64x4(_mm512_castpd256_pd512(low[v]), high[v], 1), acc[v]);
      WideSolvePanelRows(LT, stride, i0, j0, scratch.inverse_pivot.data(), lanes, x);
    }
    CopyPanelToRows(scratch, n, j0, j1);
  }
  return true;
}
#pragma GCC diagnostic pop

// Tiles per row from which the factorisation is spread over the threads in
// tiles; smaller matrices are factored panel by panel on the calling thread,
// which is faster there.  Either way the choice depends on the size alone,
// so the bits do not depend on the thread count.  Measured: the factor of
// 282 bins takes 0.15 ms in panels on one thread (its FMA floor 0.14 ms),
// the whole chi-square in tiles 0.55 ms on one thread and no less on eight;
// in tiles on eight threads 400 rows take 1 / 1.3 and 600 rows 1 / 1.8 of
// their time on one.
constexpr int kThreadedTiles = 8;

// sums[b][v] = sum over q < length of A[b][q] LT(q, v), LT of row stride
// `stride`: four rows by kBlockColumns columns, each sum in increasing q.
void BlockProducts(const double* const A[4], const double* LT, int stride, int length,
                   double sums[4][kBlockColumns]) {
  double acc[4][kBlockColumns] = {};
  for (int q = 0; q < length; ++q) {
    const double* x = LT + static_cast<std::size_t>(q) * stride;
    for (int b = 0; b < 4; ++b)
      for (int v = 0; v < kBlockColumns; ++v) acc[b][v] += A[b][q] * x[v];
  }
  for (int b = 0; b < 4; ++b)
    for (int v = 0; v < kBlockColumns; ++v) sums[b][v] = acc[b][v];
}

__attribute__((target("avx2,fma"))) void BlockProductsAvx2(const double* const A[4], const double* LT, int stride,
                                                            int length, double sums[4][kBlockColumns]) {
  static_assert(kBlockColumns == 12, "three vectors of four columns");
  __m256d acc[4][3];
  for (int b = 0; b < 4; ++b) acc[b][0] = acc[b][1] = acc[b][2] = _mm256_setzero_pd();
  for (int q = 0; q < length; ++q) {
    const double* x = LT + static_cast<std::size_t>(q) * stride;
    const __m256d x0 = _mm256_loadu_pd(x);
    const __m256d x1 = _mm256_loadu_pd(x + 4);
    const __m256d x2 = _mm256_loadu_pd(x + 8);
    for (int b = 0; b < 4; ++b) {
      const __m256d a = _mm256_broadcast_sd(A[b] + q);
      acc[b][0] = _mm256_fmadd_pd(a, x0, acc[b][0]);
      acc[b][1] = _mm256_fmadd_pd(a, x1, acc[b][1]);
      acc[b][2] = _mm256_fmadd_pd(a, x2, acc[b][2]);
    }
  }
  for (int b = 0; b < 4; ++b) {
    _mm256_storeu_pd(sums[b], acc[b][0]);
    _mm256_storeu_pd(sums[b] + 4, acc[b][1]);
    _mm256_storeu_pd(sums[b] + 8, acc[b][2]);
  }
}

// Tile (rows [s0, s1), columns [k0, k1)) of the factor from the updated
// matrix and the factored diagonal tile of its columns: column by column,
// L(s, c) = (A(s, c) - sum over q in [k0, c) of L(s, q) L(c, q)) / L(c, c),
// the terms taken away in increasing q by `subtract`, for all rows of the
// tile at once in the transposed factor, then written to both.
template <class Subtract>
__attribute__((always_inline)) inline void SolveTileWith(const Subtract& subtract, double* L, double* LT, int n,
                                                         int stride, int s0, int s1, int k0, int k1,
                                                         const double* inverse_pivot) {
  double acc[kTile];
  const int rows = s1 - s0;
  for (int c = k0; c < k1; ++c) {
    for (int s = 0; s < rows; ++s) acc[s] = L[static_cast<std::size_t>(s0 + s) * n + c];
    const double* Lc = L + static_cast<std::size_t>(c) * n;
    for (int q = k0; q < c; ++q) {
      const double l = Lc[q];
      const double* x = LT + static_cast<std::size_t>(q) * stride + s0;
      for (int s = 0; s < rows; ++s) acc[s] = subtract(acc[s], l, x[s]);
    }
    double* out = LT + static_cast<std::size_t>(c) * stride + s0;
    for (int s = 0; s < rows; ++s) {
      out[s] = acc[s] * inverse_pivot[c];
      L[static_cast<std::size_t>(s0 + s) * n + c] = out[s];
    }
  }
}

void SolveTile(double* L, double* LT, int n, int stride, int s0, int s1, int k0, int k1,
               const double* inverse_pivot) {
  SolveTileWith([](double a, double l, double x) { return a - l * x; }, L, LT, n, stride, s0, s1, k0, k1,
                inverse_pivot);
}

// The same with fused multiply-adds.
__attribute__((target("avx2,fma"))) void SolveTileFma(double* L, double* LT, int n, int stride, int s0, int s1,
                                                       int k0, int k1, const double* inverse_pivot) {
  SolveTileWith([](double a, double l, double x) { return __builtin_fma(-l, x, a); }, L, LT, n, stride, s0, s1, k0,
                k1, inverse_pivot);
}

// The products of the factorisation, chosen once for the CPU.
struct Kernels {
  double (*dot)(const double*, const double*, int);
  bool (*single_thread_factor)(sterfit::CholeskyScratch&, int);
  void (*block)(const double* const[4], const double*, int, int, double[4][kBlockColumns]);
  void (*solve)(double*, double*, int, int, int, int, int, int, const double*);
};

const Kernels& KernelsOfThisCpu() {
  static const bool wide = VectorUnitsAvailable() && __builtin_cpu_supports("avx512f");
  static const Kernels kernels =
      VectorUnitsAvailable() ? Kernels{DotAvx2, wide ? PanelFactorAvx512 : PanelFactorAvx2, BlockProductsAvx2, SolveTileFma}
                             : Kernels{Dot, RowFactor, BlockProducts, SolveTile};
  return kernels;
}

// The in-place Cholesky factor of the lower triangle of an n x n row-major
// matrix, in tiles of kTile: for each tile column k, the diagonal tile is
// factored, the tiles below it are solved against it, and the tiles right of
// it and below are updated by the products of the solved tiles.  Each tile's
// arithmetic is a fixed sequence (an update by tile column k only after the
// one by k - 1), so the factor has the same bits for any number of threads;
// the threads only decide which tile is worked on when.
class TiledFactor {
 public:
  TiledFactor(sterfit::CholeskyScratch& scratch, int n)
      : L_(scratch.factor.data()),
        LT_(scratch.transposed.data()),
        n_(n),
        stride_(TransposedStride(n)),
        tiles_((n + kTile - 1) / kTile),
        diagonal_(scratch.diagonal.data()),
        inverse_pivot_(scratch.inverse_pivot.data()),
        progress_(scratch.progress.get()),
        kernels_(KernelsOfThisCpu()) {}

  // Runs `task` once the tasks it needs are done; after a failed pivot the
  // remaining tasks only pass.
  void Run(const sterfit::TileTask& task) {
    if (task.kind == sterfit::TileTask::kFactor) {
      WaitFor(task.k, task.k, task.k);
      if (!failed_.load(std::memory_order_relaxed) && !FactorDiagonal(task.k)) failed_.store(true);
    } else if (task.kind == sterfit::TileTask::kSolve) {
      WaitFor(task.k, task.k, task.k + 1);
      WaitFor(task.i, task.k, task.k);
      if (!failed_.load(std::memory_order_relaxed)) Solve(task.i, task.k);
    } else {
      WaitFor(task.i, task.k, task.k + 1);
      WaitFor(task.j, task.k, task.k + 1);
      WaitFor(task.i, task.j, task.k);
      if (!failed_.load(std::memory_order_relaxed)) Update(task.i, task.j, task.k);
    }
    const int i = task.kind == sterfit::TileTask::kFactor ? task.k : task.i;
    const int j = task.kind == sterfit::TileTask::kUpdate ? task.j : task.k;
    progress_[i * tiles_ + j].steps.store(task.k + 1, std::memory_order_release);
  }

  bool failed() const { return failed_.load(); }

 private:
  int Begin(int t) const { return t * kTile; }
  int End(int t) const { return std::min(n_, (t + 1) * kTile); }
  double* Row(int r) const { return L_ + static_cast<std::size_t>(r) * n_; }

  // Waits until tile (i, j) has had `steps` steps, or a pivot failed.
  void WaitFor(int i, int j, int steps) const {
    const std::atomic<int>& progress = progress_[i * tiles_ + j].steps;
    for (int spins = 0; progress.load(std::memory_order_acquire) < steps && !failed_.load(std::memory_order_relaxed);
         ++spins) {
      if (spins < kSpinsBeforeYield)
        _mm_pause();
      else
        std::this_thread::yield();  // the thread that holds the tile may be waiting for a core
    }
  }

  bool FactorDiagonal(int k) {
    const int k0 = Begin(k);
    for (int r = k0; r < End(k); ++r) {
      double* Lr = Row(r);
      for (int c = k0; c < r; ++c) Lr[c] = (Lr[c] - kernels_.dot(Lr + k0, Row(c) + k0, c - k0)) * inverse_pivot_[c];
      if (!TakePivot(Lr, r, diagonal_[r], kernels_.dot(Lr + k0, Lr + k0, r - k0))) return false;
      inverse_pivot_[r] = 1 / Lr[r];
      for (int c = k0; c <= r; ++c) LT_[static_cast<std::size_t>(c) * stride_ + r] = Lr[c];
    }
    return true;
  }

  void Solve(int i, int k) {
    kernels_.solve(L_, LT_, n_, stride_, Begin(i), End(i), Begin(k), End(k), inverse_pivot_);
  }

  // A(i, j) -= L(i, k) L(j, k)^T over the lower triangle, in blocks of four
  // rows by kBlockColumns columns read from the transposed factor (whose
  // rows are padded to whole blocks); only the elements of the triangle are
  // written.
  void Update(int i, int j, int k) {
    const int k0 = Begin(k);
    const int length = End(k) - k0;
    const double* LTk = LT_ + static_cast<std::size_t>(k0) * stride_;
    for (int r0 = Begin(i); r0 < End(i); r0 += 4) {
      const int rows = std::min(4, End(i) - r0);
      const double* A[4];
      for (int b = 0; b < 4; ++b) A[b] = Row(r0 + std::min(b, rows - 1)) + k0;
      const int s1 = i == j ? std::min(End(j), r0 + rows) : End(j);
      for (int s0 = Begin(j); s0 < s1; s0 += kBlockColumns) {
        double sums[4][kBlockColumns];
        kernels_.block(A, LTk + s0, stride_, length, sums);
        const int columns = std::min(kBlockColumns, s1 - s0);
        for (int b = 0; b < rows; ++b) {
          double* R = Row(r0 + b);
          const int last = i == j ? std::min(columns, r0 + b - s0 + 1) : columns;
          for (int v = 0; v < last; ++v) R[s0 + v] -= sums[b][v];
        }
      }
    }
  }

  double* L_;
  double* LT_;  // LT(q, s) = L(s, q) for the finished tiles, rows of stride_
  int n_;
  int stride_;
  int tiles_;
  const double* diagonal_;
  double* inverse_pivot_;
  sterfit::TileProgress* progress_;
  const Kernels& kernels_;
  std::atomic<bool> failed_{false};
};

// The tasks of the factorisation of an n x n matrix, each after the tasks it
// needs: per tile column k its factor, its solves, then its updates by
// column (the next tile column's first, so that it is ready early).
std::vector<sterfit::TileTask> TileTasks(int n) {
  const int tiles = (n + kTile - 1) / kTile;
  std::vector<sterfit::TileTask> tasks;
  for (int k = 0; k < tiles; ++k) {
    tasks.push_back({sterfit::TileTask::kFactor, k, k, k});
    for (int i = k + 1; i < tiles; ++i) tasks.push_back({sterfit::TileTask::kSolve, i, k, k});
    for (int j = k + 1; j < tiles; ++j)
      for (int i = j; i < tiles; ++i) tasks.push_back({sterfit::TileTask::kUpdate, i, j, k});
  }
  return tasks;
}

}  // namespace

void sterfit::PrepareCholeskyScratch(CholeskyScratch& scratch, int n) {
  ++scratch.uses;
  const std::size_t elements = static_cast<std::size_t>(n) * n;
  scratch.cov.resize(elements);
  scratch.factor.resize(elements);
  scratch.transposed.resize(static_cast<std::size_t>(n) * TransposedStride(n));
  scratch.diagonal.resize(n);
  scratch.inverse_pivot.resize(n);
  scratch.delta.resize(n);
  scratch.solved.resize(n);
  if (scratch.tasks_size != n) {
    scratch.tasks = TileTasks(n);
    scratch.tasks_size = n;
  }
  const int tiles = (n + kTile - 1) / kTile;
  if (scratch.progress_tiles < tiles * tiles) {
    scratch.progress.reset(new sterfit::TileProgress[tiles * tiles]);
    scratch.progress_tiles = tiles * tiles;
  }
}

bool sterfit::CholeskyFactor(CholeskyScratch& scratch, int n, SterfitFastPath& fast) {
  if ((n + kTile - 1) / kTile >= kThreadedTiles) {
    for (int t = 0; t < scratch.progress_tiles; ++t) scratch.progress[t].steps.store(0, std::memory_order_relaxed);
    TiledFactor factor(scratch, n);
    const std::vector<TileTask>& tasks = scratch.tasks;
    fast.Run(static_cast<int>(tasks.size()), [&](int task) { factor.Run(tasks[task]); });
    return !factor.failed();
  }
  return KernelsOfThisCpu().single_thread_factor(scratch, n);
}

bool sterfit::SingleThreadFactor(CholeskyScratch& scratch, int n, FactorUnits units) {
  switch (units) {
    case FactorUnits::kAvx512:
      return PanelFactorAvx512(scratch, n);
    case FactorUnits::kAvx2:
      return PanelFactorAvx2(scratch, n);
    case FactorUnits::kPortable:
      break;
  }
  return RowFactor(scratch, n);
}

namespace {

// Tile (i0, j0) of `tile` rows and columns of the lower triangle of the
// total covariance's systematic part `syst` off the diagonal into the
// factor's buffer; false when it is not symmetric to rounding.  A square
// tile reads the mirrored elements from cache.
bool CopyLowerTile(sterfit::CholeskyScratch& scratch, const double* syst, int n, int i0, int j0, int tile) {
  const double* diagonal = scratch.diagonal.data();
  double* L = scratch.factor.data();
  for (int i = i0; i < std::min(n, i0 + tile); ++i) {
    for (int j = j0; j <= std::min(i - 1, j0 + tile - 1); ++j) {
      const double a = syst[static_cast<size_t>(i) * n + j];
      const double b = syst[static_cast<size_t>(j) * n + i];
      if (a != b) {
        const double scale = std::max(std::fabs(a) + std::fabs(b), std::sqrt(std::fabs(diagonal[i] * diagonal[j])));
        if (!(std::fabs(a - b) <= kSymmetryTolerance * scale)) return false;
      }
      L[static_cast<size_t>(i) * n + j] = a == b ? a : 0.5 * (a + b);
    }
  }
  return true;
}

// The lower triangle of the total covariance (`syst` off the diagonal,
// scratch.diagonal on it) into the factor's buffer, one task of the
// evaluation threads per tile; false when it is not symmetric to rounding.
bool CopyLowerTriangle(sterfit::CholeskyScratch& scratch, const double* syst, int n, SterfitFastPath& fast) {
  const int tiles = (n + kTile - 1) / kTile;
  std::atomic<bool> symmetric{true};
  fast.Run(tiles * (tiles + 1) / 2, [&](int task) {
    int ti = 0;
    while ((ti + 1) * (ti + 2) / 2 <= task) ++ti;
    const int tj = task - ti * (ti + 1) / 2;
    if (!CopyLowerTile(scratch, syst, n, ti * kTile, tj * kTile, kTile))
      symmetric.store(false, std::memory_order_relaxed);
  });
  double* L = scratch.factor.data();
  for (int i = 0; i < n; ++i) L[static_cast<size_t>(i) * n + i] = scratch.diagonal[i];
  return symmetric.load(std::memory_order_relaxed);
}

// The lower triangle that Set_apply_POT formed in the factor's buffer,
// completed: the tiles whose elements differ from their mirrors checked
// against the tolerance (with the statistical terms known now), and the
// diagonal; false when not symmetric to rounding.
bool CompleteFormedLowerTriangle(sterfit::CholeskyScratch& scratch, const double* syst, int n) {
  const int tile = scratch.formed_tile;
  const int tiles = (n + tile - 1) / tile;
  for (int ti = 0; ti < tiles; ++ti) {
    for (int tj = 0; tj <= ti; ++tj) {
      if (scratch.asymmetric_tiles[static_cast<std::size_t>(ti) * tiles + tj] &&
          !CopyLowerTile(scratch, syst, n, ti * tile, tj * tile, tile))
        return false;
    }
  }
  double* L = scratch.factor.data();
  for (int i = 0; i < n; ++i) L[static_cast<size_t>(i) * n + i] = scratch.diagonal[i];
  return true;
}

// chi2 = delta^T C^-1 delta by the Cholesky factor, in tiles spread over the
// evaluation threads when C is large enough; false when C is not symmetric
// to rounding or not positive definite.
bool CholeskyChi2(sterfit::CholeskyScratch& scratch, const double* syst, int n, bool formed, SterfitFastPath& fast,
                  double* chi2) {
  const bool symmetric =
      formed ? CompleteFormedLowerTriangle(scratch, syst, n) : CopyLowerTriangle(scratch, syst, n, fast);
  if (!symmetric || !sterfit::CholeskyFactor(scratch, n, fast)) return false;
  const Kernels& kernels = KernelsOfThisCpu();
  double* y = scratch.solved.data();
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    const double* Li = &scratch.factor[static_cast<size_t>(i) * n];
    y[i] = (scratch.delta[i] - kernels.dot(Li, y, i)) / Li[i];
    sum += y[i] * y[i];
  }
  *chi2 = sum;
  return true;
}

// General inversion, then (delta C^-1) delta^T in that grouping.
// Returns kSingularChi2 when the inversion reports a singular matrix.
double GeneralInversionChi2(const std::vector<double>& cov, const std::vector<double>& delta, int n) {
  TMatrixD matrix_cov_total_inv(n, n, cov.data());
  Double_t det = 0;
  {
    sterfit::detail::QuietRoot quiet;  // the singular case is reported by the result
    matrix_cov_total_inv.Invert(&det);
  }
  if (!matrix_cov_total_inv.IsValid() || det == 0) return kSingularChi2;
  TMatrixD matrix_delta(1, n, delta.data());
  TMatrixD matrix_delta_T(TMatrixD::kTransposed, matrix_delta);
  TMatrixD matrix_chi2 = (matrix_delta * matrix_cov_total_inv) * matrix_delta_T;
  return matrix_chi2(0, 0);
}

// Stops when `matrix` does not have the shape rows x cols, or has it without
// its elements (a TMatrixD emptied by Clear keeps its shape).
void RequireShape(const TMatrixD& matrix, int rows, int cols, const char* name) {
  const bool stored = matrix.GetNoElements() == matrix.GetNrows() * matrix.GetNcols() &&
                      (matrix.GetNoElements() == 0 || matrix.GetMatrixArray() != nullptr);
  if (matrix.GetNrows() != rows || matrix.GetNcols() != cols || !stored) {
    sterfit::Fatal(TString::Format(" ERROR: chi-square, %s is %d x %d%s, expected %d x %d", name, matrix.GetNrows(),
                                   matrix.GetNcols(), stored ? "" : " without elements", rows, cols)
                       .Data());
  }
}

bool AllFinite(const double* values, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k)
    if (!std::isfinite(values[k])) return false;
  return true;
}

// Why the chi-square of the object's current matrices is kSingularChi2.
const char* SingularReason(const Sterfit& fit) {
  const TMatrixD& syst = fit.matrix_eff_newworld_abs_syst_total;
  if (!AllFinite(fit.matrix_eff_newworld_pred.GetMatrixArray(), fit.matrix_eff_newworld_pred.GetNoElements()))
    return "the prediction is not finite";
  if (!AllFinite(fit.matrix_fitdata_newworld.GetMatrixArray(), fit.matrix_fitdata_newworld.GetNoElements()))
    return "the fit data are not finite";
  if (!AllFinite(syst.GetMatrixArray(), syst.GetNoElements())) return "the total covariance is not finite";
  return "the total covariance is singular";
}

// The first kSingularChi2 of an object is explained on standard error; later
// ones are silent.
double ExplainedOnce(double chi2, const Sterfit& fit, sterfit::TailState& tail, const char* operation) {
  if (chi2 != kSingularChi2 || tail.warned_singular) return chi2;
  tail.warned_singular = true;
  std::fflush(stdout);
  sterfit::Warn(TString::Format(" WARNING: %s returns 1e30: %s at dm2_41 = %g, sin2_2theta_14 = %g, sin2_theta_24 = %g",
                                operation, SingularReason(fit), fit.dm2_41, fit.sin2_2theta_14, fit.sin2_theta_24)
                    .Data());
  return chi2;
}

// Drivers call FCN before any fit data to form the prediction that
// Set_asimov2fitdata copies, so the call goes on; its chi-square, against an
// all-zero spectrum, is flagged once per object.
void WarnOnceWithoutFitData(const SterfitFastPath& fast, sterfit::TailState& tail, const TMatrixD& fitdata,
                            const char* operation) {
  if (tail.warned_without_fit_data || sterfit::FitDataSet(fast, fitdata)) return;
  tail.warned_without_fit_data = true;
  std::fflush(stdout);
  sterfit::Warn(TString::Format(" WARNING: %s: no fit data yet, the chi-square is against an all-zero spectrum; call "
                                "Set_meas2fitdata, Set_asimov2fitdata, Set_noosc2fitdata or Set_toy2fitdata first",
                                operation)
                    .Data());
}

// The chi-square of the object's current matrices; `formed`: the lower
// triangle of the total that Set_apply_POT has just formed in the factor's
// buffer is used, when it is there for this size.
double Evaluate(const Sterfit& fit, SterfitFastPath& fast, bool formed) {
  const TMatrixD& matrix_cov_syst_total = fit.matrix_eff_newworld_abs_syst_total;
  const int rows = matrix_cov_syst_total.GetNrows();
  RequireShape(matrix_cov_syst_total, rows, rows, "matrix_eff_newworld_abs_syst_total");
  RequireShape(fit.matrix_fitdata_newworld, 1, rows, "matrix_fitdata_newworld");
  RequireShape(fit.matrix_eff_newworld_pred, 1, rows, "matrix_eff_newworld_pred");
  if (rows == 0) return 0;

  const double* data = fit.matrix_fitdata_newworld.GetMatrixArray();
  const double* pred = fit.matrix_eff_newworld_pred.GetMatrixArray();
  const double* syst = matrix_cov_syst_total.GetMatrixArray();

  // The diagonal of matrix_cov_total: the floored systematic diagonal plus
  // the statistical part; off the diagonal it is the systematic part.
  CholeskyScratch& scratch = fast.tail.cholesky;
  formed = formed && scratch.lower_formed && scratch.formed_size == rows;
  scratch.lower_formed = false;
  sterfit::PrepareCholeskyScratch(scratch, rows);
  for (int idx = 0; idx < rows; ++idx) {
    const double val_data = data[idx];
    const double val_pred = pred[idx];
    const double val_stat_cov = StatVariance(val_data, val_pred);
    double diag = syst[static_cast<size_t>(idx) * rows + idx];
    if (diag == 0) diag = 0.000001;
    scratch.diagonal[idx] = diag + val_stat_cov;
    scratch.delta[idx] = val_pred - val_data;
  }

  double chi2_final = 0;
  if (!CholeskyChi2(scratch, syst, rows, formed, fast, &chi2_final)) {
    std::copy(syst, syst + static_cast<size_t>(rows) * rows, scratch.cov.begin());
    for (int idx = 0; idx < rows; ++idx) scratch.cov[static_cast<size_t>(idx) * rows + idx] = scratch.diagonal[idx];
    chi2_final = GeneralInversionChi2(scratch.cov, scratch.delta, rows);
  }
  if (!std::isfinite(chi2_final)) return kSingularChi2;
  return chi2_final;
}

}  // namespace

double sterfit::EvaluateChi2(const Sterfit& fit, SterfitFastPath& fast) { return Evaluate(fit, fast, false); }

double sterfit::EvaluateChi2OfFormedTotal(const Sterfit& fit, SterfitFastPath& fast) {
  return Evaluate(fit, fast, true);
}

double sterfit::EvaluateChi2(const Sterfit& fit) {
  thread_local SterfitFastPath scratch;
  return EvaluateChi2(fit, scratch);
}

double Sterfit::FCN(const double* par) {
  sterfit::RequireInputsLoaded(sterfit::InputsLoaded(*fast_path, default_oldworld_rows, default_newworld_rows), "FCN");
  sterfit::RequireOscillationBase(
      sterfit::OscillationBaseFormed(*fast_path, matrix_oscillation_base_oldworld_pred, matrix_default_oldworld_pred),
      "FCN");
  const double fit_dm2_41 = par[0];
  const double fit_sin2_2theta_14 = par[1];
  const double fit_sin2_theta_24 = par[2];
  Set_oscillation_pars(fit_dm2_41, fit_sin2_2theta_14, fit_sin2_theta_24, 0);
  Apply_oscillation();
  Set_apply_POT();
  const double evaluated = sterfit::EvaluateChi2OfFormedTotal(*this, *fast_path);
  WarnOnceWithoutFitData(*fast_path, fast_path->tail, matrix_fitdata_newworld, "FCN");
  const double chi2 = ExplainedOnce(evaluated, *this, fast_path->tail, "FCN");
  // Once the object forms gradients, a frozen FCN is kept for a gradient at
  // its point.
  fast_path->tail.last_fcn.valid = false;
  if (fast_path->frozen && gradient_state) sterfit::RecordLastFcn(*this, *fast_path, par, chi2);
  return chi2;
}

double Sterfit::FCN_preCal() {
  sterfit::RequireInputsLoaded(sterfit::InputsLoaded(*fast_path, default_oldworld_rows, default_newworld_rows),
                               "FCN_preCal");
  Set_apply_POT();
  const double chi2 = sterfit::EvaluateChi2OfFormedTotal(*this, *fast_path);
  WarnOnceWithoutFitData(*fast_path, fast_path->tail, matrix_fitdata_newworld, "FCN_preCal");
  return ExplainedOnce(chi2, *this, fast_path->tail, "FCN_preCal");
}
