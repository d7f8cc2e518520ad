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

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FastPath.h"
#include "RootInput.h"
#include "Sterfit.h"
#include "TString.h"

namespace {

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

// Read-only view of the inputs of the covariance collapse.
struct CollapseInputs {
  int n = 0;                     // N, the row length of the matrices below
  int u = 0;                     // group length
  const double* pred = nullptr;  // P, 1 x N
  const double* frac[4] = {};    // selected fractional covariances, N x N, in the order of the sum
  int num_frac = 0;
  const double* dirt = nullptr;  // D, N x N, or null when the dirt is off
};

// Output rows of W per task, and output columns of the projection per task.
constexpr int kCollapseRows = 4;
constexpr int kProjectionColumns = 64;

// Elements of each input compared with the preparation before every use:
// all of them up to kFullyCheckedElements, else kSampledElements spread over
// the matrix.
constexpr long kFullyCheckedElements = 64 * 64;
constexpr long kSampledElements = 256;

// The first newworld column of oldworld group g.
int CollapsedBase(int g, int u) { return g >= 3 ? u : 0; }

// Start of row r in the packed lower triangle (row r holds columns 0 to r).
long PackedRow(int r) { return static_cast<long>(r) * (r + 1) / 2; }

std::vector<long> SamplePositions(int n) {
  const long elements = static_cast<long>(n) * n;
  std::vector<long> positions;
  if (elements <= kFullyCheckedElements) {
    for (long k = 0; k < elements; ++k) positions.push_back(k);
  } else {
    for (long k = 0; k < kSampledElements; ++k) positions.push_back(k * 1000003L % elements);
  }
  return positions;
}

// The selected inputs, in the order the preparation keeps them.
std::vector<const double*> Sources(const CollapseInputs& in) {
  std::vector<const double*> sources(in.frac, in.frac + in.num_frac);
  if (in.dirt) sources.push_back(in.dirt);
  return sources;
}

std::vector<double> Samples(const std::vector<const double*>& sources, int n) {
  std::vector<double> samples;
  for (const double* source : sources)
    for (long position : SamplePositions(n)) samples.push_back(source[position]);
  return samples;
}

bool Prepared(const sterfit::CollapsePreparation& prepared, const CollapseInputs& in) {
  if (!prepared.valid || prepared.n != in.n || prepared.num_frac != in.num_frac ||
      prepared.dirt != (in.dirt != nullptr) || prepared.sources != Sources(in))
    return false;
  const std::vector<double> samples = Samples(prepared.sources, in.n);
  // Compared bit for bit, so that a sampled NaN matches itself.
  return samples.empty() ||
         std::memcmp(samples.data(), prepared.samples.data(), samples.size() * sizeof(double)) == 0;
}

// The packed fractional sum of rows r < 6u, added from zero in the order
// flux, geant, Xs, det, and the dirt's share of W and V.
void Prepare(sterfit::CollapsePreparation& prepared, const CollapseInputs& in) {
  const int u = in.u;
  const int M = 2 * u;
  prepared.n = in.n;
  prepared.num_frac = in.num_frac;
  prepared.dirt = in.dirt != nullptr;
  prepared.sources = Sources(in);
  prepared.samples = Samples(prepared.sources, in.n);
  std::vector<double>(PackedRow(6 * u)).swap(prepared.fraction_rows);
  for (int r = 0; r < 6 * u; ++r) {
    double* packed = prepared.fraction_rows.data() + PackedRow(r);
    for (int c = 0; c <= r; ++c) {
      double f = 0;
      for (int k = 0; k < in.num_frac; ++k) f += in.frac[k][static_cast<long>(r) * in.n + c];
      packed[c] = f;
    }
  }
  prepared.dirt_sums.assign(in.dirt ? static_cast<std::size_t>(M) * M : 0, 0.0);
  prepared.dirt_blocks.assign(in.dirt ? static_cast<std::size_t>(2) * u * u : 0, 0.0);
  if (in.dirt) {
    for (int r = 0; r < 6 * u; ++r) {
      const int g = r / u;
      const int I = CollapsedBase(g, u) + r % u;
      const double* dirt_row = in.dirt + static_cast<long>(r) * in.n;
      double* v = prepared.dirt_blocks.data() + (static_cast<long>(g / 3) * u + r % u) * u;
      for (int y = 0; y < u; ++y) v[y] += dirt_row[g * u + y];
      double* w = prepared.dirt_sums.data() + static_cast<long>(I) * M;
      for (int h = g + 1; h < 6; ++h)
        for (int y = 0; y < u; ++y) w[CollapsedBase(h, u) + y] += dirt_row[h * u + y];
    }
  }
  prepared.valid = true;
}

// dst[c] += (pr P(c)) F(r, c) for c in [c0, c1).
__attribute__((target_clones("avx2", "default"))) void AddScaledFractions(const double* __restrict f,
                                                                          const double* __restrict pred, double pr,
                                                                          int c0, int c1, double* __restrict dst) {
  for (int c = c0; c < c1; ++c) dst[c] += (pr * pred[c]) * f[c];
}

// Scratch of one call: W (M x M) and d (M), with the dirt's V blocks.
struct CollapseSums {
  double* w;
  double* diagonal;
  const double* dirt_blocks;
};

// Row I of W and d(I).
void SumCollapsedRow(const CollapseInputs& in, const sterfit::CollapsePreparation& prepared, int I,
                     const CollapseSums& sums) {
  const int u = in.u;
  const int M = 2 * u;
  const int beam = I / u;
  const int x = I % u;
  double* w = sums.w + static_cast<long>(I) * M;
  if (in.dirt) {
    const double* dirt = prepared.dirt_sums.data() + static_cast<long>(I) * M;
    for (int j = 0; j < M; ++j) w[j] = dirt[j];
  } else {
    for (int j = 0; j < M; ++j) w[j] = 0;
  }
  double diagonal = 0;
  for (int g = 3 * beam; g < 3 * beam + 3; ++g) {
    const int r = g * u + x;
    const double* f = prepared.fraction_rows.data() + PackedRow(r);
    const double pr = in.pred[r];
    for (int h = 0; h < 6 && h * u < r; ++h) {
      const int c0 = h * u;
      const int c1 = std::min(c0 + u, r);
      AddScaledFractions(f, in.pred, pr, c0, c1, w + CollapsedBase(h, u) - c0);
    }
    diagonal += (pr * pr) * f[r];
  }
  sums.diagonal[I] = diagonal;
}

// Rows [I0, I1) of the total from W, d, V and the MC statistics.
void FinishTotalRows(int u, const CollapseSums& sums, bool dirt, const double* mcstat, int I0, int I1,
                     double* total) {
  const int M = 2 * u;
  for (int I = I0; I < I1; ++I) {
    const double* w_row = sums.w + static_cast<long>(I) * M;
    double* out = total + static_cast<long>(I) * M;
    for (int J = 0; J < M; ++J) out[J] = w_row[J] + sums.w[static_cast<long>(J) * M + I];
    out[I] += sums.diagonal[I];
    if (dirt) {
      const int beam = I / u;
      const double* v = sums.dirt_blocks + (static_cast<long>(beam) * u + I % u) * u;
      for (int y = 0; y < u; ++y) out[beam * u + y] += v[y];
    }
    if (mcstat) {
      const double* m_row = mcstat + static_cast<long>(I) * M;
      for (int J = 0; J < M; ++J) out[J] += m_row[J];
    }
  }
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

}  // namespace

void Sterfit::Set_apply_POT() {
  const int N = default_oldworld_rows;
  const int M = default_newworld_rows;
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

  // Step 1: the measurement.
  matrix_eff_newworld_meas.ResizeTo(1, M);
  matrix_eff_newworld_meas = matrix_default_newworld_meas;

  CollapseInputs in;
  in.n = N;
  in.u = u;
  in.pred = matrix_oscillation_oldworld_pred.GetMatrixArray();
  const struct {
    bool on;
    const TMatrixD* matrix;
    const char* name;
  } fractional[] = {
      {flag_syst_flux, &matrix_default_oldworld_rel_syst_flux, "matrix_default_oldworld_rel_syst_flux"},
      {flag_syst_geant, &matrix_default_oldworld_rel_syst_geant, "matrix_default_oldworld_rel_syst_geant"},
      {flag_syst_Xs, &matrix_default_oldworld_rel_syst_Xs, "matrix_default_oldworld_rel_syst_Xs"},
      {flag_syst_det, &matrix_default_oldworld_rel_syst_det, "matrix_default_oldworld_rel_syst_det"},
  };
  for (const auto& source : fractional) {
    if (!source.on) continue;
    RequireShape(*source.matrix, N, N, source.name);
    in.frac[in.num_frac++] = source.matrix->GetMatrixArray();
  }
  if (flag_syst_dirt) {
    RequireShape(matrix_default_oldworld_abs_syst_addi, N, N, "matrix_default_oldworld_abs_syst_addi");
    in.dirt = matrix_default_oldworld_abs_syst_addi.GetMatrixArray();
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

  sterfit::CollapsePreparation& prepared = fast_path->tail.collapse;
  if (!Prepared(prepared, in)) Prepare(prepared, in);
  fast_path->tail.collapse_sums.resize(static_cast<std::size_t>(M) * M);
  fast_path->tail.collapse_diagonal.resize(M);
  const CollapseSums sums{fast_path->tail.collapse_sums.data(), fast_path->tail.collapse_diagonal.data(),
                          prepared.dirt_blocks.data()};

  // Step 4, the projection, and the one-sided sums W, d, V of steps 5 to 12.
  const double* T = matrix_transform.GetMatrixArray();
  const int projection_tasks = (M + kProjectionColumns - 1) / kProjectionColumns;
  const int row_tasks = (M + kCollapseRows - 1) / kCollapseRows;
  fast_path->Run(projection_tasks + row_tasks, [&](int task) {
    if (task < projection_tasks) {
      const int j0 = task * kProjectionColumns;
      ProjectColumns(in.pred, T, N, M, j0, projected);
      return;
    }
    const int I0 = (task - projection_tasks) * kCollapseRows;
    for (int I = I0; I < std::min(M, I0 + kCollapseRows); ++I) SumCollapsedRow(in, prepared, I, sums);
  });

  // Steps 13 to 15: the total, with the MC statistics.
  fast_path->Run(row_tasks, [&](int task) {
    const int I0 = task * kCollapseRows;
    FinishTotalRows(u, sums, in.dirt != nullptr, mcstat, I0, std::min(M, I0 + kCollapseRows), total);
  });
}
