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

// The first newworld column of oldworld group g.
int CollapsedBase(int g, int u) { return g >= 3 ? u : 0; }

// dst[c] += (pr P(c)) F(r, c) for c in [c0, c1), F summed from zero in order.
template <int kFractions>
void AddScaledFractions(const CollapseInputs& in, long row_offset, double pr, int c0, int c1, double* dst) {
  const double* pred = in.pred;
  for (int c = c0; c < c1; ++c) {
    double f = 0;
    for (int k = 0; k < kFractions; ++k) f += in.frac[k][row_offset + c];
    dst[c] += (pr * pred[c]) * f;
  }
}

void AddScaledFractions(const CollapseInputs& in, long row_offset, double pr, int c0, int c1, double* dst) {
  switch (in.num_frac) {
    case 0:
      return AddScaledFractions<0>(in, row_offset, pr, c0, c1, dst);
    case 1:
      return AddScaledFractions<1>(in, row_offset, pr, c0, c1, dst);
    case 2:
      return AddScaledFractions<2>(in, row_offset, pr, c0, c1, dst);
    case 3:
      return AddScaledFractions<3>(in, row_offset, pr, c0, c1, dst);
    default:
      return AddScaledFractions<4>(in, row_offset, pr, c0, c1, dst);
  }
}

double ScaledFraction(const CollapseInputs& in, long offset, double pr) {
  double f = 0;
  for (int k = 0; k < in.num_frac; ++k) f += in.frac[k][offset];
  return (pr * pr) * f;
}

// Scratch of one call: W (M x M), d (M) and the two same-beam V blocks (u x u).
struct CollapseSums {
  double* w;
  double* diagonal;
  double* dirt_blocks;
};

// Row I of W, d(I) and row I % u of the V block of I's beam.
void SumCollapsedRow(const CollapseInputs& in, int I, const CollapseSums& sums) {
  const int u = in.u;
  const int M = 2 * u;
  const int beam = I / u;
  const int x = I % u;
  double* w = sums.w + static_cast<long>(I) * M;
  double* v = in.dirt ? sums.dirt_blocks + (static_cast<long>(beam) * u + x) * u : nullptr;
  for (int j = 0; j < M; ++j) w[j] = 0;
  if (v)
    for (int j = 0; j < u; ++j) v[j] = 0;
  double diagonal = 0;
  for (int g = 3 * beam; g < 3 * beam + 3; ++g) {
    const int r = g * u + x;
    const long row_offset = static_cast<long>(r) * in.n;
    const double pr = in.pred[r];
    for (int h = 0; h < 6 && h * u < r; ++h) {
      const int c0 = h * u;
      const int c1 = std::min(c0 + u, r);
      AddScaledFractions(in, row_offset, pr, c0, c1, w + CollapsedBase(h, u) - c0);
    }
    diagonal += ScaledFraction(in, row_offset + r, pr);
    if (!in.dirt) continue;
    const double* dirt_row = in.dirt + row_offset;
    for (int c = g * u, y = 0; y < u; ++c, ++y) v[y] += dirt_row[c];
    for (int h = g + 1; h < 6; ++h) {
      double* dst = w + CollapsedBase(h, u) - h * u;
      for (int c = h * u; c < (h + 1) * u; ++c) dst[c] += dirt_row[c];
    }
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

// out[j] = sum over k of P(k) T(k, j) for j in [j0, j1), summed over k in
// increasing order from 0 as the matrix product sums it.
void ProjectColumns(const double* P, const double* T, int N, int M, int j0, int j1, double* out) {
  for (int j = j0; j < j1; ++j) out[j] = 0;
  for (int k = 0; k < N; ++k) {
    const double pk = P[k];
    const double* row = T + static_cast<long>(k) * M;
    for (int j = j0; j < j1; ++j) out[j] += pk * row[j];
  }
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

  fast_path->collapse_sums.resize(static_cast<std::size_t>(M) * M);
  fast_path->collapse_diagonal.resize(M);
  fast_path->collapse_dirt_blocks.resize(static_cast<std::size_t>(2) * u * u);
  const CollapseSums sums{fast_path->collapse_sums.data(), fast_path->collapse_diagonal.data(),
                          fast_path->collapse_dirt_blocks.data()};

  // Step 4, the projection, and the one-sided sums W, d, V of steps 5 to 12.
  const double* T = matrix_transform.GetMatrixArray();
  const int projection_tasks = (M + kProjectionColumns - 1) / kProjectionColumns;
  const int row_tasks = (M + kCollapseRows - 1) / kCollapseRows;
  fast_path->Run(projection_tasks + row_tasks, [&](int task) {
    if (task < projection_tasks) {
      const int j0 = task * kProjectionColumns;
      ProjectColumns(in.pred, T, N, M, j0, std::min(M, j0 + kProjectionColumns), projected);
      return;
    }
    const int I0 = (task - projection_tasks) * kCollapseRows;
    for (int I = I0; I < std::min(M, I0 + kCollapseRows); ++I) SumCollapsedRow(in, I, sums);
  });

  // Steps 13 to 15: the total, with the MC statistics.
  fast_path->Run(row_tasks, [&](int task) {
    const int I0 = task * kCollapseRows;
    FinishTotalRows(u, sums, in.dirt != nullptr, mcstat, I0, std::min(M, I0 + kCollapseRows), total);
  });
}
