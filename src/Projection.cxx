// Projection of the oscillated prediction to the measurement binning and the
// rebuilt total systematic covariance.
//
// The covariance is defined by a chain of matrix steps: the N x N outer
// product of the prediction, the selected fractional sum scaled by it in
// place over its lower triangle (the upper triangle becomes the mirror), the
// dirt added, then the u x u group blocks of each beam cut out and added up.
// This file forms the same sums in one pass without any N x N temporary or
// block copy.  Entry r < 6u of the oldworld binning belongs to group r / u and
// is collapsed into newworld entry c(r) = (r < 3u ? 0 : u) + r % u.  With
// S(r, c) = (P(r) P(c)) F(r, c) for r >= c (F the selected fractional sum,
// added from zero in the order flux, geant, Xs, det) the block sums come to
//
//   total(I, J) = W(I, J) + W(J, I) + [I == J] d(I) + V(I, J) + mcstat(I, J),
//
//   W(I, J) = sum of S(r, c) over r > c with c(r) = I, c(c) = J
//           + sum of D(r, c) over group(r) < group(c), c(r) = I, c(c) = J,
//   d(I)    = sum of S(r, r) over c(r) = I,
//   V(I, J) = sum of D(r, c) over group(r) == group(c), c(r) = I, c(c) = J,
//
// D the dirt (when on): the lower triangle of F is read once, the dirt in
// the group blocks on and above the diagonal, as the block cuts read them.
// Each row of W is summed by one task in a fixed order, so the numbers do not
// depend on the thread count.  Only the order of the additions inside an
// element differs from the matrix steps.
//
// By default every call reads the covariances, the dirt and matrix_transform
// where they are, so any in-place edit is followed.  While the inputs are
// frozen, the parameter-independent parts (the packed fractional sum, the
// dirt's sums, the non-zero elements of matrix_transform) are prepared once
// per freeze and give the same bits; before every use the guard compares
// sampled elements of each of those matrices (all of matrix_transform's
// non-zero ones) and stops on a change.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "CallOrder.h"
#include "ChiSquare.h"
#include "FastPath.h"
#include "RootInput.h"
#include "Sterfit.h"
#include "TString.h"

namespace {

using sterfit::TailState;

// Stops when `matrix` does not have the shape rows x cols, or has it without
// its elements (a TMatrixD emptied by Clear keeps its shape).
void RequireShape(const TMatrixD& matrix, int rows, int cols, const char* name) {
  const bool stored = matrix.GetNoElements() == matrix.GetNrows() * matrix.GetNcols() &&
                      (matrix.GetNoElements() == 0 || matrix.GetMatrixArray() != nullptr);
  if (matrix.GetNrows() != rows || matrix.GetNcols() != cols || !stored) {
    sterfit::Fatal(TString::Format(" ERROR: Set_apply_POT, %s is %d x %d%s, expected %d x %d", name, matrix.GetNrows(),
                                   matrix.GetNcols(), stored ? "" : " without elements", rows, cols)
                       .Data());
  }
}

// Read-only view of the inputs of the covariance collapse.  A source that is
// off reads as N x N zeros (one row of zeros for every row): adding a zero to
// a sum that started from zero leaves its bits alone.
struct CollapseInputs {
  int n = 0;                     // N, the row length of the matrices below
  int u = 0;                     // group length
  const double* pred = nullptr;  // P, 1 x N
  const double* frac[4] = {};    // fractional covariances, N x N, in the order of the sum, or null when off
  const double* dirt = nullptr;  // D, N x N, or null when the dirt is off
  const double* zero_row = nullptr;
  unsigned selection = 0;  // bit k: source k of sterfit::GuardedMatrix enters

  // Row r of fractional source k, or the zero row.
  const double* FractionRow(int k, int r) const {
    return frac[k] ? frac[k] + static_cast<long>(r) * n : zero_row;
  }
};

// Output rows of W per task, and output columns of the projection per task.
constexpr int kCollapseRows = 4;
constexpr int kProjectionColumns = 64;

// Elements of each frozen input compared before every use: all of them up to
// kFullyCheckedElements, else kSampledElements spread over the matrix.
constexpr long kFullyCheckedElements = 64 * 64;
constexpr long kSampledElements = 256;

// matrix_transform is used by its non-zero elements when at most this
// fraction of them is not zero.
constexpr double kSparseFraction = 0.25;

const char* const kGuardedNames[sterfit::kNumGuarded] = {
    "matrix_default_oldworld_rel_syst_flux", "matrix_default_oldworld_rel_syst_geant",
    "matrix_default_oldworld_rel_syst_Xs",   "matrix_default_oldworld_rel_syst_det",
    "matrix_default_oldworld_abs_syst_addi", "matrix_transform",
    "matrix_default_newworld_abs_syst_mcstat",
};

// The first newworld column of oldworld group g.
int CollapsedBase(int g, int u) { return g >= 3 ? u : 0; }

// Start of row r in the packed lower triangle (row r holds columns 0 to r).
long PackedRow(int r) { return static_cast<long>(r) * (r + 1) / 2; }

std::vector<long> SamplePositions(long elements) {
  std::vector<long> positions;
  if (elements <= kFullyCheckedElements) {
    for (long k = 0; k < elements; ++k) positions.push_back(k);
  } else {
    for (long k = 0; k < kSampledElements; ++k) positions.push_back(k * 1000003L % elements);
  }
  return positions;
}

// Frozen mode: records what `matrix` holds at its first use under the
// freeze, and stops when a later use finds another array or another value
// (bit for bit, so that a NaN matches itself) at a guarded position.
void Guard(TailState& tail, sterfit::GuardedMatrix which, const TMatrixD& matrix) {
  sterfit::MatrixGuard& guard = tail.guards[which];
  const double* data = matrix.GetMatrixArray();
  const long elements = matrix.GetNoElements();
  if (!guard.recorded) {
    guard.recorded = true;
    guard.data = data;
    guard.elements = elements;
    guard.positions = SamplePositions(elements);
    if (which == sterfit::kGuardTransform) {
      for (long k = 0; k < elements; ++k)
        if (data[k] != 0) guard.positions.push_back(k);
    }
    guard.values.clear();
    for (long position : guard.positions) guard.values.push_back(data[position]);
    return;
  }
  bool same = guard.data == data && guard.elements == elements;
  for (std::size_t k = 0; same && k < guard.positions.size(); ++k)
    same = std::memcmp(&data[guard.positions[k]], &guard.values[k], sizeof(double)) == 0;
  if (!same) sterfit::Fatal(std::string(" ERROR: ") + kGuardedNames[which] + " changed after the inputs were frozen");
}

// dst[c] += (pr P(c)) ((((0 + f0(c)) + f1(c)) + f2(c)) + f3(c)) for c in
// [c0, c1): the fractional sum added from zero, as the matrix steps add it.
__attribute__((target_clones("avx2", "default"))) void AddScaledSum(
    const double* __restrict f0, const double* __restrict f1, const double* __restrict f2,
    const double* __restrict f3, const double* __restrict pred, double pr, int c0, int c1, double* __restrict dst) {
  for (int c = c0; c < c1; ++c) dst[c] += (pr * pred[c]) * ((((0.0 + f0[c]) + f1[c]) + f2[c]) + f3[c]);
}

// dst[c] += (pr P(c)) f(c) for c in [c0, c1), f a row of the prepared sum:
// the same bits as AddScaledSum of its sources, since a sum added from zero
// is never -0 and adding zeros to it changes nothing.
__attribute__((target_clones("avx2", "default"))) void AddScaledPacked(const double* __restrict f,
                                                                       const double* __restrict pred, double pr,
                                                                       int c0, int c1, double* __restrict dst) {
  for (int c = c0; c < c1; ++c) dst[c] += (pr * pred[c]) * f[c];
}

// The fractional sum at (r, c).
double FractionAt(const CollapseInputs& in, int r, int c) {
  return (((0.0 + in.FractionRow(0, r)[c]) + in.FractionRow(1, r)[c]) + in.FractionRow(2, r)[c]) +
         in.FractionRow(3, r)[c];
}

// Scratch of one call: W (M x M), d (M) and the dirt's V rows (M x u).
struct CollapseSums {
  double* w;
  double* diagonal;
  const double* dirt_blocks;
};

// The dirt's share of row I of W, and row I of V, read from the dirt.
void SumDirtRow(const CollapseInputs& in, int I, double* w, double* v) {
  const int u = in.u;
  const int beam = I / u;
  const int x = I % u;
  for (int y = 0; y < u; ++y) v[y] = 0;
  for (int g = 3 * beam; g < 3 * beam + 3; ++g) {
    const double* dirt_row = in.dirt + static_cast<long>(g * u + x) * in.n;
    for (int y = 0; y < u; ++y) v[y] += dirt_row[g * u + y];
    for (int h = g + 1; h < 6; ++h)
      for (int y = 0; y < u; ++y) w[CollapsedBase(h, u) + y] += dirt_row[h * u + y];
  }
}

// The fractional share of row I of W, and d(I): `add(r, pr, c0, c1, dst)`
// adds (pr P(c)) F(r, c) for c in [c0, c1) to dst[c], `at(r)` is F(r, r).
template <class AddRow, class Diagonal>
void SumFractionRow(const CollapseInputs& in, int I, const AddRow& add, const Diagonal& at, double* w,
                    double* diagonal) {
  const int u = in.u;
  const int beam = I / u;
  const int x = I % u;
  double d = 0;
  for (int g = 3 * beam; g < 3 * beam + 3; ++g) {
    const int r = g * u + x;
    const double pr = in.pred[r];
    for (int h = 0; h < 6 && h * u < r; ++h) {
      const int c0 = h * u;
      add(r, pr, c0, std::min(c0 + u, r), w + CollapsedBase(h, u) - c0);
    }
    d += (pr * pr) * at(r);
  }
  *diagonal = d;
}

// Exact mode: row I of W, d(I) and row I of V from the inputs themselves.
void SumCollapsedRowExact(const CollapseInputs& in, int I, const CollapseSums& sums, double* v) {
  const int M = 2 * in.u;
  double* w = sums.w + static_cast<long>(I) * M;
  for (int j = 0; j < M; ++j) w[j] = 0;
  if (in.dirt) SumDirtRow(in, I, w, v);
  SumFractionRow(
      in, I,
      [&in](int r, double pr, int c0, int c1, double* dst) {
        AddScaledSum(in.FractionRow(0, r), in.FractionRow(1, r), in.FractionRow(2, r), in.FractionRow(3, r), in.pred,
                     pr, c0, c1, dst);
      },
      [&in](int r) { return FractionAt(in, r, r); }, w, sums.diagonal + I);
}

// Frozen mode: the packed fractional sum of rows r < 6u and the dirt's share
// of W and V, in the order of the exact mode's sums, so that both modes give
// the same bits.
void PrepareCollapse(sterfit::CollapsePreparation& prepared, const CollapseInputs& in) {
  const int u = in.u;
  const int M = 2 * u;
  std::vector<double>(PackedRow(6 * u)).swap(prepared.fraction_rows);
  for (int r = 0; r < 6 * u; ++r) {
    double* packed = prepared.fraction_rows.data() + PackedRow(r);
    for (int c = 0; c <= r; ++c) packed[c] = FractionAt(in, r, c);
  }
  prepared.dirt_sums.assign(in.dirt ? static_cast<std::size_t>(M) * M : 0, 0.0);
  prepared.dirt_blocks.assign(in.dirt ? static_cast<std::size_t>(M) * u : 0, 0.0);
  if (in.dirt) {
    for (int I = 0; I < M; ++I)
      SumDirtRow(in, I, prepared.dirt_sums.data() + static_cast<long>(I) * M,
                 prepared.dirt_blocks.data() + static_cast<long>(I) * u);
  }
  prepared.selection = in.selection;
  prepared.valid = true;
}

// Frozen mode: row I of W and d(I) from the preparation.
void SumCollapsedRowFrozen(const CollapseInputs& in, const sterfit::CollapsePreparation& prepared, int I,
                           const CollapseSums& sums) {
  const int M = 2 * in.u;
  double* w = sums.w + static_cast<long>(I) * M;
  if (in.dirt) {
    const double* dirt = prepared.dirt_sums.data() + static_cast<long>(I) * M;
    for (int j = 0; j < M; ++j) w[j] = dirt[j];
  } else {
    for (int j = 0; j < M; ++j) w[j] = 0;
  }
  const double* packed = prepared.fraction_rows.data();
  SumFractionRow(
      in, I,
      [&](int r, double pr, int c0, int c1, double* dst) {
        AddScaledPacked(packed + PackedRow(r), in.pred, pr, c0, c1, dst);
      },
      [&](int r) { return packed[PackedRow(r) + r]; }, w, sums.diagonal + I);
}

// Rows and columns of one tile of the total's formation.
constexpr int kTotalTile = 32;

// What the total is formed from: W, d and V of the collapse, and the MC
// statistics (null when off).
struct TotalInputs {
  int u;
  int M;
  const CollapseSums* sums;
  bool dirt;
  const double* mcstat;
};

// Element (I, J) of the total: (W(I, J) + W(J, I)) + [I == J] d(I) +
// [same beam] V(I, J) + MC(I, J), added in this order (as the matrix steps'
// sums, up to the order inside W).
double TotalAt(const TotalInputs& in, int I, int J) {
  double x = in.sums->w[static_cast<long>(I) * in.M + J] + in.sums->w[static_cast<long>(J) * in.M + I];
  if (I == J) x += in.sums->diagonal[I];
  if (in.dirt && I / in.u == J / in.u) x += in.sums->dirt_blocks[static_cast<long>(I) * in.u + J % in.u];
  if (in.mcstat) x += in.mcstat[static_cast<long>(I) * in.M + J];
  return x;
}

// The total's and the factor buffer's elements of the block of rows
// [I0, I1) and columns [J0, J1) and of its mirror, one pair at a time; on a
// block across the diagonal (I0 == J0) only the pairs with J <= I.  True when
// an element of the lower triangle differs from its mirror.
bool FormTotalPairs(const TotalInputs& in, int I0, int I1, int J0, int J1, double* total, double* lower) {
  const int M = in.M;
  bool asymmetric = false;
  for (int I = I0; I < I1; ++I) {
    for (int J = J0; J < (I0 == J0 ? std::min(J1, I + 1) : J1); ++J) {
      const double a = TotalAt(in, I, J);
      const double b = TotalAt(in, J, I);
      total[static_cast<long>(I) * M + J] = a;
      total[static_cast<long>(J) * M + I] = b;
      if (J == I) continue;
      asymmetric |= a != b;
      lower[static_cast<long>(I) * M + J] = a == b ? a : 0.5 * (a + b);
    }
  }
  return asymmetric;
}

__attribute__((target("avx2"), always_inline)) inline void Transpose4(__m256d r[4]) {
  const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]);
  const __m256d t1 = _mm256_unpackhi_pd(r[0], r[1]);
  const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]);
  const __m256d t3 = _mm256_unpackhi_pd(r[2], r[3]);
  r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// rows[k] += the terms after W of row R0 + k, columns C0 to C0 + 3: d on the
// diagonal (lane k of a block across it), V in the same beam block (`v`: its
// row R0 from column C0, with a row length of u; null in another beam or
// without the dirt), MC (`mc`: its row R0 from column C0; null when off).
__attribute__((target("avx2"), always_inline)) inline void AddTotalTerms(const TotalInputs& in, int R0, bool across,
                                                                        const double* v, const double* mc,
                                                                        __m256d rows[4]) {
  static const long long kLane[4][4] = {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -1}};
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    if (across) {
      const __m256d with_d = _mm256_add_pd(rows[k], _mm256_set1_pd(in.sums->diagonal[R0 + k]));
      rows[k] = _mm256_blendv_pd(rows[k], with_d,
                                 _mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLane[k]))));
    }
    if (v) rows[k] = _mm256_add_pd(rows[k], _mm256_loadu_pd(v + static_cast<long>(k) * in.u));
    if (mc) rows[k] = _mm256_add_pd(rows[k], _mm256_loadu_pd(mc + static_cast<long>(k) * in.M));
  }
}

// The same for a full 4 x 4 block that lies in one beam block of rows and
// one of columns (`same_beam`: the same one), in registers: W and its mirror
// by a transpose; the factor buffer's block is written whole (its part on
// and above the diagonal is not read).
__attribute__((target("avx2"))) bool FormTotalBlockAvx2(const TotalInputs& in, int I0, int J0, bool same_beam,
                                                        double* total, double* lower) {
  const int M = in.M;
  const int u = in.u;
  const double* w = in.sums->w;
  const bool across = I0 == J0;
  const bool dirt = in.dirt && same_beam;
  __m256d a[4], b[4];
  for (int k = 0; k < 4; ++k) b[k] = _mm256_loadu_pd(w + static_cast<long>(J0 + k) * M + I0);
  Transpose4(b);  // b[k] = W(J0 + c, I0 + k) in lane c
  for (int k = 0; k < 4; ++k) a[k] = _mm256_add_pd(_mm256_loadu_pd(w + static_cast<long>(I0 + k) * M + J0), b[k]);
  for (int k = 0; k < 4; ++k) b[k] = a[k];
  Transpose4(b);  // the same sums in the mirror's rows: W(J, I) + W(I, J) has the bits of W(I, J) + W(J, I)
  const double* v = in.sums->dirt_blocks;
  const double* mc = in.mcstat;
  AddTotalTerms(in, I0, across, dirt ? v + static_cast<long>(I0) * u + J0 % u : nullptr,
                mc ? mc + static_cast<long>(I0) * M + J0 : nullptr, a);
  for (int k = 0; k < 4; ++k) _mm256_storeu_pd(total + static_cast<long>(I0 + k) * M + J0, a[k]);
  if (across) {
    for (int k = 0; k < 4; ++k) b[k] = a[k];
  } else {
    AddTotalTerms(in, J0, false, dirt ? v + static_cast<long>(J0) * u + I0 % u : nullptr,
                  mc ? mc + static_cast<long>(J0) * M + I0 : nullptr, b);
    for (int k = 0; k < 4; ++k) _mm256_storeu_pd(total + static_cast<long>(J0 + k) * M + I0, b[k]);
  }
  Transpose4(b);  // b[k] = mirror of row I0 + k
  __m256d differ = _mm256_setzero_pd();
  for (int k = 0; k < 4; ++k) {
    const __m256d same = _mm256_cmp_pd(a[k], b[k], _CMP_EQ_OQ);
    const __m256d mean = _mm256_mul_pd(_mm256_set1_pd(0.5), _mm256_add_pd(a[k], b[k]));
    _mm256_storeu_pd(lower + static_cast<long>(I0 + k) * M + J0, _mm256_blendv_pd(mean, a[k], same));
    // on a block across the diagonal only the lanes left of it count
    const __m256d counted = across ? _mm256_cmp_pd(_mm256_set_pd(3, 2, 1, 0), _mm256_set1_pd(k), _CMP_LT_OQ)
                                   : _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    differ = _mm256_or_pd(differ, _mm256_andnot_pd(same, counted));
  }
  return _mm256_movemask_pd(differ) != 0;
}

// Tile (ti, tj), tj <= ti, of the total and its mirror tile (tj, ti) into
// `total`, and the tile's part of the lower triangle off the diagonal into
// the factor's buffer: an element where it equals its mirror, else the mean
// of the two, and the tile is then marked for the chi-square's symmetry
// check.  Blocks of 4 x 4 within one beam block go through the vector units.
void FormTotalTile(const TotalInputs& in, int ti, int tj, double* total, sterfit::CholeskyScratch& lower) {
  const int M = in.M;
  const int I0 = ti * kTotalTile, I1 = std::min(M, I0 + kTotalTile);
  const int J0 = tj * kTotalTile, J1 = std::min(M, J0 + kTotalTile);
  static const bool vector_units = __builtin_cpu_supports("avx2");
  double* L = lower.factor.data();
  bool asymmetric = false;
  for (int i = I0; i < I1; i += 4) {
    const int i1 = std::min(I1, i + 4);
    const int row_beam = i / in.u;
    const bool rows_whole = i1 - i == 4 && (i + 3) / in.u == row_beam;
    for (int j = J0; j < (ti == tj ? i + 1 : J1); j += 4) {
      const int j1 = std::min(J1, j + 4);
      const int column_beam = j / in.u;
      const bool whole = rows_whole && j1 - j == 4 && (j + 3) / in.u == column_beam;
      asymmetric |= vector_units && whole ? FormTotalBlockAvx2(in, i, j, row_beam == column_beam, total, L)
                                          : FormTotalPairs(in, i, i1, j, j1, total, L);
    }
  }
  lower.asymmetric_tiles[static_cast<std::size_t>(ti) * ((M + kTotalTile - 1) / kTotalTile) + tj] = asymmetric;
}

// out[j] = sum over k of P(k) T(k, j) for j in [j0, j0 + kProjectionColumns)
// (cut at M), summed over k in increasing order from 0 as the matrix product
// sums it.
__attribute__((target_clones("avx2", "default"))) void ProjectColumns(const double* __restrict P,
                                                                      const double* __restrict T, int N, int M,
                                                                      int j0, double* __restrict out) {
  double sums[kProjectionColumns] = {};
  const int columns = std::min(kProjectionColumns, M - j0);
  if (columns == kProjectionColumns) {
    for (int k = 0; k < N; ++k) {
      const double pk = P[k];
      const double* row = T + static_cast<long>(k) * M + j0;
      for (int j = 0; j < kProjectionColumns; ++j) sums[j] += pk * row[j];
    }
  } else {
    for (int k = 0; k < N; ++k) {
      const double pk = P[k];
      const double* row = T + static_cast<long>(k) * M + j0;
      for (int j = 0; j < columns; ++j) sums[j] += pk * row[j];
    }
  }
  for (int j = 0; j < columns; ++j) out[j0 + j] = sums[j];
}

// Frozen mode: matrix_transform by columns, when sparse enough.
void PrepareProjection(sterfit::ProjectionPreparation& prepared, const double* T, int N, int M) {
  long nonzero = 0;
  for (long k = 0; k < static_cast<long>(N) * M; ++k) nonzero += T[k] != 0;
  prepared.sparse = nonzero <= kSparseFraction * N * M;
  prepared.column_starts.assign(M + 1, 0);
  prepared.rows.clear();
  prepared.values.clear();
  if (prepared.sparse) {
    for (int j = 0; j < M; ++j) {
      for (int k = 0; k < N; ++k) {
        const double t = T[static_cast<long>(k) * M + j];
        if (t == 0) continue;
        prepared.rows.push_back(k);
        prepared.values.push_back(t);
      }
      prepared.column_starts[j + 1] = static_cast<int>(prepared.rows.size());
    }
  }
  prepared.valid = true;
}

// The projection from the non-zero elements: the same sums as the full
// product, since the left-out terms P(k) x 0 are zeros when P is finite.
void ProjectSparse(const sterfit::ProjectionPreparation& prepared, const double* P, int j0, int j1, double* out) {
  for (int j = j0; j < j1; ++j) {
    double sum = 0;
    for (int e = prepared.column_starts[j]; e < prepared.column_starts[j + 1]; ++e)
      sum += P[prepared.rows[e]] * prepared.values[e];
    out[j] = sum;
  }
}

// True when the M x M matrix is zero off its diagonal.
bool ZeroOffTheDiagonal(const double* matrix, int M) {
  for (int I = 0; I < M; ++I)
    for (int J = 0; J < M; ++J)
      if (I != J && matrix[static_cast<long>(I) * M + J] != 0) return false;
  return true;
}

bool AllFinite(const double* values, int count) {
  for (int k = 0; k < count; ++k)
    if (!std::isfinite(values[k])) return false;
  return true;
}

}  // namespace

void Sterfit::Set_apply_POT() {
  const int N = default_oldworld_rows;
  const int M = default_newworld_rows;
  sterfit::RequireInputsLoaded(sterfit::InputsLoaded(*fast_path, N, M), "Set_apply_POT");
  const int u = N / 6;
  if (M != 2 * u) {
    sterfit::Fatal(TString::Format(" ERROR: Set_apply_POT, default_newworld_rows(%d) != 2 x (default_oldworld_rows(%d) / 6)",
                                   M, N)
                       .Data());
  }

  // Inputs are read through their arrays, so their shapes are checked first.
  RequireShape(matrix_oscillation_oldworld_pred, 1, N, "matrix_oscillation_oldworld_pred");
  RequireShape(matrix_transform, N, M, "matrix_transform");
  RequireShape(matrix_default_newworld_meas, 1, M, "matrix_default_newworld_meas");

  // The measurement, as loaded.
  matrix_eff_newworld_meas.ResizeTo(1, M);
  matrix_eff_newworld_meas = matrix_default_newworld_meas;

  TailState& tail = fast_path->tail;
  tail.zero_row.assign(N, 0.0);
  CollapseInputs in;
  in.n = N;
  in.u = u;
  in.pred = matrix_oscillation_oldworld_pred.GetMatrixArray();
  in.zero_row = tail.zero_row.data();
  const struct {
    bool on;
    const TMatrixD* matrix;
  } sources[] = {
      {flag_syst_flux, &matrix_default_oldworld_rel_syst_flux}, {flag_syst_geant, &matrix_default_oldworld_rel_syst_geant},
      {flag_syst_Xs, &matrix_default_oldworld_rel_syst_Xs},     {flag_syst_det, &matrix_default_oldworld_rel_syst_det},
      {flag_syst_dirt, &matrix_default_oldworld_abs_syst_addi},
  };
  for (int k = 0; k < 5; ++k) {
    if (!sources[k].on) continue;
    RequireShape(*sources[k].matrix, N, N, kGuardedNames[k]);
    in.selection |= 1u << k;
    if (k < 4)
      in.frac[k] = sources[k].matrix->GetMatrixArray();
    else
      in.dirt = sources[k].matrix->GetMatrixArray();
  }
  const double* mcstat = nullptr;
  if (flag_syst_mcstat) {
    RequireShape(matrix_default_newworld_abs_syst_mcstat, M, M, "matrix_default_newworld_abs_syst_mcstat");
    mcstat = matrix_default_newworld_abs_syst_mcstat.GetMatrixArray();
  }

  matrix_eff_newworld_pred.ResizeTo(1, M);
  matrix_eff_newworld_abs_syst_total.ResizeTo(M, M);
  if (M == 0) return;
  double* projected = matrix_eff_newworld_pred.GetMatrixArray();
  double* total = matrix_eff_newworld_abs_syst_total.GetMatrixArray();
  const double* T = matrix_transform.GetMatrixArray();

  const bool frozen = fast_path->frozen;
  const unsigned long generation = fast_path->freeze_generation;
  if (frozen) {
    if (tail.guard_generation != generation) {
      for (sterfit::MatrixGuard& guard : tail.guards) guard.recorded = false;
      tail.guard_generation = generation;
      tail.guard_uses = 0;
    }
    const bool guard_due = tail.guard_uses++ % sterfit::kGuardPeriod == 0;
    const auto guard = [&](sterfit::GuardedMatrix which, const TMatrixD& matrix) {
      if (guard_due || !tail.guards[which].recorded) Guard(tail, which, matrix);
    };
    for (int k = 0; k < 5; ++k)
      if (sources[k].on) guard(static_cast<sterfit::GuardedMatrix>(k), *sources[k].matrix);
    guard(sterfit::kGuardTransform, matrix_transform);
    if (mcstat) {
      guard(sterfit::kGuardMcstat, matrix_default_newworld_abs_syst_mcstat);
      sterfit::McStatPreparation& prepared = tail.mcstat;
      if (!prepared.valid || prepared.generation != generation) {
        prepared.diagonal = ZeroOffTheDiagonal(mcstat, M);
        prepared.generation = generation;
        prepared.valid = true;
      }
    }
    sterfit::CollapsePreparation& collapse = tail.collapse;
    if (!collapse.valid || collapse.generation != generation || collapse.selection != in.selection) {
      PrepareCollapse(collapse, in);
      collapse.generation = generation;
    }
    sterfit::ProjectionPreparation& projection = tail.projection;
    if (!projection.valid || projection.generation != generation) {
      PrepareProjection(projection, T, N, M);
      projection.generation = generation;
    }
  } else {
    // Nothing prepared outlives a freeze.
    tail.collapse = sterfit::CollapsePreparation();
    tail.projection = sterfit::ProjectionPreparation();
    tail.mcstat = sterfit::McStatPreparation();
  }
  const bool gather = frozen && tail.projection.sparse && AllFinite(in.pred, N);

  tail.collapse_sums.resize(static_cast<std::size_t>(M) * M);
  tail.collapse_diagonal.resize(M);
  tail.collapse_blocks.resize(static_cast<std::size_t>(M) * u);
  const CollapseSums sums{tail.collapse_sums.data(), tail.collapse_diagonal.data(),
                          frozen ? tail.collapse.dirt_blocks.data() : tail.collapse_blocks.data()};

  // The projection of the prediction, and the one-sided sums W, d, V.
  const int projection_tasks = (M + kProjectionColumns - 1) / kProjectionColumns;
  const int row_tasks = (M + kCollapseRows - 1) / kCollapseRows;
  fast_path->Run(projection_tasks + row_tasks, [&](int task) {
    if (task < projection_tasks) {
      const int j0 = task * kProjectionColumns;
      if (gather)
        ProjectSparse(tail.projection, in.pred, j0, std::min(M, j0 + kProjectionColumns), projected);
      else
        ProjectColumns(in.pred, T, N, M, j0, projected);
      return;
    }
    const int I0 = (task - projection_tasks) * kCollapseRows;
    for (int I = I0; I < std::min(M, I0 + kCollapseRows); ++I) {
      if (frozen)
        SumCollapsedRowFrozen(in, tail.collapse, I, sums);
      else
        SumCollapsedRowExact(in, I, sums, tail.collapse_blocks.data() + static_cast<long>(I) * u);
    }
  });

  // The total from the sums, with the MC statistics, and its lower triangle
  // in the chi-square's factor buffer.
  sterfit::CholeskyScratch& lower = tail.cholesky;
  sterfit::PrepareCholeskyScratch(lower, M);
  const int tiles = (M + kTotalTile - 1) / kTotalTile;
  lower.asymmetric_tiles.assign(static_cast<std::size_t>(tiles) * tiles, 0);
  // A diagonal MC-statistics matrix of frozen inputs is added to the
  // diagonal alone, last as in every element: its zeros would change no bit
  // of a total, which is never -0.
  const bool diagonal_mcstat = frozen && mcstat && tail.mcstat.diagonal;
  const TotalInputs total_inputs{u, M, &sums, in.dirt != nullptr, diagonal_mcstat ? nullptr : mcstat};
  fast_path->Run(tiles * (tiles + 1) / 2, [&](int task) {
    int ti = 0;
    while ((ti + 1) * (ti + 2) / 2 <= task) ++ti;
    FormTotalTile(total_inputs, ti, task - ti * (ti + 1) / 2, total, lower);
  });
  if (diagonal_mcstat)
    for (int I = 0; I < M; ++I) total[static_cast<long>(I) * M + I] += mcstat[static_cast<long>(I) * M + I];
  lower.formed_tile = kTotalTile;
  lower.formed_size = M;
  lower.lower_formed = true;
}
