// Projection of the oscillated prediction to the measurement binning and the
// rebuilt total systematic covariance.
//
// The covariance is defined by a chain of matrix steps: the N x N outer
// product of the prediction, the selected fractional sum scaled by it in
// place over its lower triangle (the upper triangle becomes the mirror), the
// dirt added, then the u x u group blocks of each beam cut out and added up.
// This file gives the same numbers without any N x N temporary: every element
// of the collapsed 2u x 2u total is a sum of nine elements of the absolute
// oldworld covariance A, added in the order of the block sums (AA, BB, CC,
// AB, AC, BC, BA, CA, CB), and each A element is formed on the fly as
//
//   A(r, c) = (P(hi) * P(lo)) * F(hi, lo)  [+ D(r, c) when the dirt is on],
//
// hi = max(r, c), lo = min(r, c), F the selected fractional sum added in the
// order flux, geant, Xs, det, D the dirt.  The block sums walk the blocks in
// term order, so each total element receives its terms in that same order
// (the result equals the matrix steps bit for bit on the tested inputs);
// within a block the walk goes in square tiles, so that the rows it reads
// stay in cache.  Only F's lower triangle is read, and across the whole call
// every element of it in the 6u x 6u part is visited once per block term
// that uses it: an O(N^2) pass.

#include <string>
#include <vector>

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
struct CovarianceInputs {
  int n = 0;                       // N, the row length of the matrices below
  const double* pred = nullptr;    // P, 1 x N
  const double* frac[4] = {};      // selected fractional covariances, N x N, in the order of the sum
  int num_frac = 0;
  const double* dirt = nullptr;    // D, N x N, or null when the dirt is off

  // The fractional sum at (hi, lo), hi >= lo, added from zero in the order
  // flux, geant, Xs, det, as the matrix sum adds it.
  double Frac(int hi, int lo) const {
    double sum = 0;
    const long offset = static_cast<long>(hi) * n + lo;
    for (int k = 0; k < num_frac; ++k) sum += frac[k][offset];
    return sum;
  }

  // The absolute oldworld covariance A(r, c): scaled fractional part plus dirt.
  double Abs(int r, int c) const {
    const int hi = r >= c ? r : c;
    const int lo = r >= c ? c : r;
    const double cv = pred[hi] * pred[lo];
    double value = cv * Frac(hi, lo);
    if (dirt) value += dirt[static_cast<long>(r) * n + c];
    return value;
  }
};

// One term of a block sum: total(out_row0 + i, out_col0 + j) += A(row0 + x, col0 + y)
// with (x, y) = (i, j), or (j, i) when `transposed` (the BA, CA, CB terms).
struct BlockTerm {
  int row_group;
  int col_group;
  bool transposed;
};

// Adds one block term into the u x u block of `total` (row-major, stride
// `total_cols`) whose top-left corner is (out_row0, out_col0).
void AddBlock(const CovarianceInputs& in, int u, const BlockTerm& term, double* total, int total_cols, int out_row0,
              int out_col0) {
  const int row0 = term.row_group * u;
  const int col0 = term.col_group * u;
  // The block of A at rows row0.., columns col0..; element (x, y) goes to the
  // output (x, y), or (y, x) for a transposed term.  Each output element
  // receives one value per term, so the walk order is free: the block is
  // walked in square tiles, in which the rows of F (read at (hi, lo)), of
  // the dirt (read at (r, c)) and of the output all stay in cache.
  constexpr int kTile = 32;
  for (int x0 = 0; x0 < u; x0 += kTile) {
    const int x1 = x0 + kTile < u ? x0 + kTile : u;
    for (int y0 = 0; y0 < u; y0 += kTile) {
      const int y1 = y0 + kTile < u ? y0 + kTile : u;
      for (int x = x0; x < x1; ++x) {
        for (int y = y0; y < y1; ++y) {
          const double a = in.Abs(row0 + x, col0 + y);
          const int oi = term.transposed ? y : x;
          const int oj = term.transposed ? x : y;
          total[static_cast<long>(out_row0 + oi) * total_cols + out_col0 + oj] += a;
        }
      }
    }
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

  // Step 4: the projection P x T, each element summed over k in increasing
  // order from 0 as the matrix product sums it, walking T by rows.
  const double* P = matrix_oscillation_oldworld_pred.GetMatrixArray();
  {
    std::vector<double> projected(M, 0.0);
    const double* T = matrix_transform.GetMatrixArray();
    for (int k = 0; k < N; ++k) {
      const double pk = P[k];
      const double* row = T + static_cast<long>(k) * M;
      for (int j = 0; j < M; ++j) projected[j] += pk * row[j];
    }
    matrix_eff_newworld_pred.ResizeTo(1, M);
    double* out = matrix_eff_newworld_pred.GetMatrixArray();
    for (int j = 0; j < M; ++j) out[j] = projected[j];
  }

  // Steps 5 to 13: the collapsed covariance.
  CovarianceInputs in;
  in.n = N;
  in.pred = P;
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

  matrix_eff_newworld_abs_syst_total.ResizeTo(M, M);
  double* total = matrix_eff_newworld_abs_syst_total.GetMatrixArray();
  for (long k = 0; k < static_cast<long>(M) * M; ++k) total[k] = 0;

  if (u > 0) {
    // Steps 10 and 11: a beam with itself; groups g, g + 1, g + 2 are A, B, C.
    // Step 12: BNB rows with NuMI columns, all nine blocks.
    auto beam_terms = [](int a, int b) {
      // The terms AA, BB, CC, AB, AC, BC, BA, CA, CB for row groups a..a+2
      // and column groups b..b+2; within one beam (a == b) BA, CA, CB are the
      // transposes of AB, AC, BC, across the beams they are blocks of their own.
      const bool same = a == b;
      return std::vector<BlockTerm>{
          {a + 0, b + 0, false},
          {a + 1, b + 1, false},
          {a + 2, b + 2, false},
          {a + 0, b + 1, false},
          {a + 0, b + 2, false},
          {a + 1, b + 2, false},
          same ? BlockTerm{a + 0, b + 1, true} : BlockTerm{a + 1, b + 0, false},
          same ? BlockTerm{a + 0, b + 2, true} : BlockTerm{a + 2, b + 0, false},
          same ? BlockTerm{a + 1, b + 2, true} : BlockTerm{a + 2, b + 1, false},
      };
    };
    for (const BlockTerm& term : beam_terms(0, 0)) AddBlock(in, u, term, total, M, 0, 0);
    for (const BlockTerm& term : beam_terms(3, 3)) AddBlock(in, u, term, total, M, u, u);
    for (const BlockTerm& term : beam_terms(0, 3)) AddBlock(in, u, term, total, M, 0, u);
    // NuMI with BNB is the transpose of BNB with NuMI.
    for (int i = 0; i < u; ++i)
      for (int j = 0; j < u; ++j) total[static_cast<long>(u + i) * M + j] = total[static_cast<long>(j) * M + u + i];
  }

  // Step 15: the MC statistics, absolute and already in the newworld binning.
  if (flag_syst_mcstat) {
    RequireShape(matrix_default_newworld_abs_syst_mcstat, M, M, "matrix_default_newworld_abs_syst_mcstat");
    const double* mcstat = matrix_default_newworld_abs_syst_mcstat.GetMatrixArray();
    for (long k = 0; k < static_cast<long>(M) * M; ++k) total[k] += mcstat[k];
  }
}
