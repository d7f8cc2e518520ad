// The collapse step of the gradient: the slopes e(r) = d chi2 / d p(r) of the
// chi-square by the oldworld prediction p, from the chi-square step's slopes
// by the newworld prediction P = p T and the adjoint a.
//
// The systematic covariance is syst = G^T A G + constants, G the group sums
// (oldworld entry r < 6u into newworld entry c(r)) and A(r, c) = p(r) p(c)
// F(r, c) + dirt, F the selected fractional sum read from its lower
// triangle.  With b(r) = a(c(r)) (0 for r >= 6u), a^T d syst a = b^T dA b =
// 2 sum over r of dp(r) b(r) z(r), z = F (p o b).  So
//
//   e(r) = (T g)(r) - 2 b(r) z(r),  g = d chi2 / d P,
//
// one product with matrix_transform and one symmetric product with F, whatever
// the parameter.  An entry that the lower cut holds at zero has e(r) = 0: it
// does not move with the parameters there.
//
// Exact mode reads the fractional covariances and matrix_transform where they
// are.  Frozen mode reads the selected fractional sum packed by rows as the
// projection prepared it (or packs its own, once per freeze and set of
// switches) and the non-zero elements of matrix_transform (once per freeze);
// the projection's guard checks those matrices at every FCN.

#include <algorithm>
#include <vector>

#include "FastPath.h"
#include "Gradient.h"

namespace sterfit {

namespace {

// The selected fractional sources (flux, geant, Xs, det), bit k for source k.
struct FractionSources {
  const double* matrix[4] = {};
  unsigned selection = 0;
};

FractionSources SelectedFractions(const Sterfit& fit) {
  const struct {
    bool on;
    const TMatrixD* matrix;
  } sources[] = {{fit.flag_syst_flux, &fit.matrix_default_oldworld_rel_syst_flux},
                 {fit.flag_syst_geant, &fit.matrix_default_oldworld_rel_syst_geant},
                 {fit.flag_syst_Xs, &fit.matrix_default_oldworld_rel_syst_Xs},
                 {fit.flag_syst_det, &fit.matrix_default_oldworld_rel_syst_det}};
  FractionSources selected;
  for (int k = 0; k < 4; ++k) {
    if (!sources[k].on) continue;
    selected.matrix[k] = sources[k].matrix->GetMatrixArray();
    selected.selection |= 1u << k;
  }
  return selected;
}

// The fractional sum at (r, c) of sources N x N, added from zero in order.
double FractionAt(const FractionSources& sources, int n, int r, int c) {
  double sum = 0;
  for (const double* matrix : sources.matrix)
    if (matrix) sum += matrix[static_cast<std::size_t>(r) * n + c];
  return sum;
}

long PackedRow(int r) { return static_cast<long>(r) * (r + 1) / 2; }

// Row r of the lower triangle of F, columns 0 to r, into `row`.
void ExactFractionRow(const FractionSources& sources, int n, int r, double* row) {
  for (int c = 0; c <= r; ++c) row[c] = FractionAt(sources, n, r, c);
}

// One lower-triangle row r of F: z(c) += F(r, c) y(r) for c < r, and the
// sum of F(r, c) y(c) over c < r returned, in four partial sums.
__attribute__((target_clones("avx2", "default"))) double SymmetricRow(const double* __restrict f,
                                                                      const double* __restrict y, double yr, int r,
                                                                      double* __restrict z) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int c = 0;
  for (; c + 4 <= r; c += 4) {
    s0 += f[c] * y[c];
    s1 += f[c + 1] * y[c + 1];
    s2 += f[c + 2] * y[c + 2];
    s3 += f[c + 3] * y[c + 3];
    z[c] += f[c] * yr;
    z[c + 1] += f[c + 1] * yr;
    z[c + 2] += f[c + 2] * yr;
    z[c + 3] += f[c + 3] * yr;
  }
  for (; c < r; ++c) {
    s0 += f[c] * y[c];
    z[c] += f[c] * yr;
  }
  return (s0 + s1) + (s2 + s3);
}

// z += F y over rows [0, rows), F symmetric given by its lower-triangle rows:
// row r adds its columns c < r to z(r) and its mirror to z(c).
template <class RowOf>
void SymmetricProduct(int rows, const RowOf& row_of, const double* y, double* z) {
  for (int r = 0; r < rows; ++r) {
    const double* f = row_of(r);
    const double yr = y[r];
    const double acc = SymmetricRow(f, y, yr, r, z);
    z[r] += acc + f[r] * yr;
  }
}

// Frozen mode: the packed fractional sum of the current freeze and switches:
// the projection's own when it has prepared the same (then it is also still
// in the cache), else one of the gradient's.
const std::vector<double>& FrozenFraction(const Sterfit& fit, const SterfitFastPath& path, GradientState& state,
                                          const FractionSources& sources, int rows) {
  const sterfit::CollapsePreparation& projection = path.tail.collapse;
  constexpr unsigned kFractionSources = 0xF;
  if (projection.valid && projection.generation == path.freeze_generation &&
      (projection.selection & kFractionSources) == sources.selection &&
      projection.fraction_rows.size() == static_cast<std::size_t>(PackedRow(rows)))
    return projection.fraction_rows;
  if (state.fraction_valid && state.fraction_generation == path.freeze_generation &&
      state.fraction_selection == sources.selection && state.fraction_rows == rows)
    return state.fraction;
  const int n = fit.matrix_oscillation_oldworld_pred.GetNcols();
  std::vector<double>(PackedRow(rows)).swap(state.fraction);
  for (int r = 0; r < rows; ++r) ExactFractionRow(sources, n, r, state.fraction.data() + PackedRow(r));
  state.fraction_valid = true;
  state.fraction_generation = path.freeze_generation;
  state.fraction_selection = sources.selection;
  state.fraction_rows = rows;
  return state.fraction;
}

// out(r) = sum over J of T(r, J) g(J), T N x M by rows.
void TransformProduct(const double* T, int N, int M, const double* g, double* out) {
  for (int r = 0; r < N; ++r) {
    const double* row = T + static_cast<std::size_t>(r) * M;
    double sum = 0;
    for (int J = 0; J < M; ++J) sum += row[J] * g[J];
    out[r] = sum;
  }
}

// Frozen mode: the non-zero elements of matrix_transform by rows, made once
// per freeze.
const SparseRows& FrozenTransform(const Sterfit& fit, const SterfitFastPath& path, GradientState& state) {
  SparseRows& sparse = state.transform;
  const int N = fit.matrix_transform.GetNrows();
  const int M = fit.matrix_transform.GetNcols();
  if (sparse.valid && sparse.generation == path.freeze_generation && sparse.rows == N && sparse.columns == M)
    return sparse;
  const double* T = fit.matrix_transform.GetMatrixArray();
  sparse.starts.assign(1, 0);
  sparse.indices.clear();
  sparse.values.clear();
  for (int r = 0; r < N; ++r) {
    for (int J = 0; J < M; ++J) {
      const double t = T[static_cast<std::size_t>(r) * M + J];
      if (t == 0) continue;
      sparse.indices.push_back(J);
      sparse.values.push_back(t);
    }
    sparse.starts.push_back(static_cast<int>(sparse.indices.size()));
  }
  sparse.rows = N;
  sparse.columns = M;
  sparse.generation = path.freeze_generation;
  sparse.valid = true;
  return sparse;
}

// The same product from the non-zero elements.
void SparseTransformProduct(const SparseRows& T, const double* g, double* out) {
  for (int r = 0; r < T.rows; ++r) {
    double sum = 0;
    for (int k = T.starts[r]; k < T.starts[r + 1]; ++k) sum += T.values[k] * g[T.indices[k]];
    out[r] = sum;
  }
}

}  // namespace

void CollapseStep(const Sterfit& fit, SterfitFastPath& path, GradientState& state, const ChiSquareSlopes& slopes,
                  std::vector<double>& e) {
  const int N = fit.matrix_oscillation_oldworld_pred.GetNcols();
  const int M = static_cast<int>(slopes.adjoint.size());
  const int u = N / 6;
  const double* p = fit.matrix_oscillation_oldworld_pred.GetMatrixArray();
  e.assign(N, 0.0);
  if (path.frozen)
    SparseTransformProduct(FrozenTransform(fit, path, state), slopes.prediction.data(), e.data());
  else
    TransformProduct(fit.matrix_transform.GetMatrixArray(), N, M, slopes.prediction.data(), e.data());

  const FractionSources sources = SelectedFractions(fit);
  if (sources.selection != 0) {
    const int rows = 6 * u;
    std::vector<double> b(rows), y(rows), z(rows, 0.0);
    for (int r = 0; r < rows; ++r) {
      b[r] = slopes.adjoint[(r < 3 * u ? 0 : u) + r % u];
      y[r] = p[r] * b[r];
    }
    if (path.frozen) {
      const double* packed = FrozenFraction(fit, path, state, sources, rows).data();
      SymmetricProduct(rows, [packed](int r) { return packed + PackedRow(r); }, y.data(), z.data());
    } else {
      std::vector<double> row(rows);
      SymmetricProduct(
          rows,
          [&](int r) {
            ExactFractionRow(sources, N, r, row.data());
            return row.data();
          },
          y.data(), z.data());
    }
    for (int r = 0; r < rows; ++r) e[r] -= 2 * b[r] * z[r];
  }
  for (int r = 0; r < N; ++r)
    if (p[r] == 0) e[r] = 0;
}

}  // namespace sterfit
