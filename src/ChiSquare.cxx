// The chi-square of the fit data against the prediction with the full
// covariance and combined Neyman-Pearson statistical terms .
//
// The total covariance (systematic plus statistical) is symmetric positive
// definite in normal use; it is then solved by a Cholesky factorisation,
// chi2 = |L^-1 delta|^2 with C = L L^T, which agrees with the general
// inversion to rounding.  When the Cholesky
// factorisation fails (not symmetric, not positive definite, undefined
// entries), the general inversion (TMatrixD::Invert) is used instead.  A
// covariance that the general inversion also finds singular, or any result
// that is not finite, gives Sterfit's singular chi-square 1e30 (see
// kSingularChi2 below): a value that no real fit reaches and that steers the
// minimiser away from the point, instead of a meaningless number.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ChiSquare.h"
#include "RootInput.h"
#include "Sterfit.h"
#include "TString.h"

namespace {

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

// Combined Neyman-Pearson variance of one bin with the floor of step 3.3.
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

// Pivot of row j: false when it is not clearly positive (or not finite).
bool TakePivot(double* Lj, int j, double dot) {
  const double diag = Lj[j];
  const double d = diag - dot;
  if (!(d > kPivotTolerance * diag) || !std::isfinite(d)) return false;
  Lj[j] = std::sqrt(d);
  return true;
}

// The four lane sums of (a0, a1, a2, a3) into s[0..3].
__attribute__((target("avx2,fma"), always_inline)) inline void LaneSums(__m256d a0, __m256d a1, __m256d a2,
                                                                          __m256d a3, double* s) {
  const __m256d h01 = _mm256_hadd_pd(a0, a1);
  const __m256d h23 = _mm256_hadd_pd(a2, a3);
  _mm256_storeu_pd(s, _mm256_add_pd(_mm256_permute2f128_pd(h01, h23, 0x20), _mm256_permute2f128_pd(h01, h23, 0x31)));
}

// Sets L(i, j) and L(i, j + 1) of the four rows R from the finished rows j
// and j + 1: eight independent sums share each load of the two rows.
__attribute__((target("avx2,fma"))) void ReduceByTwoRows(double* const R[4], const double* Lj, const double* Lk,
                                                         int j, int rows, const double* inverse_pivot) {
  __m256d a[4], c[4];
  for (int b = 0; b < 4; ++b) a[b] = c[b] = _mm256_setzero_pd();
  int k = 0;
  for (; k + 4 <= j; k += 4) {
    const __m256d lj = _mm256_loadu_pd(Lj + k);
    const __m256d lk = _mm256_loadu_pd(Lk + k);
    for (int b = 0; b < 4; ++b) {
      const __m256d r = _mm256_loadu_pd(R[b] + k);
      a[b] = _mm256_fmadd_pd(r, lj, a[b]);
      c[b] = _mm256_fmadd_pd(r, lk, c[b]);
    }
  }
  double s[4], t[4];
  LaneSums(a[0], a[1], a[2], a[3], s);
  LaneSums(c[0], c[1], c[2], c[3], t);
  for (; k < j; ++k) {
    for (int b = 0; b < 4; ++b) {
      s[b] += R[b][k] * Lj[k];
      t[b] += R[b][k] * Lk[k];
    }
  }
  for (int b = 0; b < rows; ++b) {
    R[b][j] = (R[b][j] - s[b]) * inverse_pivot[j];
    R[b][j + 1] = (R[b][j + 1] - (t[b] + R[b][j] * Lk[j])) * inverse_pivot[j + 1];
  }
}

// Sets L(i, j) of the four rows R from the finished row j.
__attribute__((target("avx2,fma"))) void ReduceByOneRow(double* const R[4], const double* Lj, int j, int rows,
                                                        const double* inverse_pivot) {
  __m256d a[4];
  for (int b = 0; b < 4; ++b) a[b] = _mm256_setzero_pd();
  int k = 0;
  for (; k + 4 <= j; k += 4) {
    const __m256d l = _mm256_loadu_pd(Lj + k);
    for (int b = 0; b < 4; ++b) a[b] = _mm256_fmadd_pd(_mm256_loadu_pd(R[b] + k), l, a[b]);
  }
  double s[4];
  LaneSums(a[0], a[1], a[2], a[3], s);
  for (; k < j; ++k)
    for (int b = 0; b < 4; ++b) s[b] += R[b][k] * Lj[k];
  for (int b = 0; b < rows; ++b) R[b][j] = (R[b][j] - s[b]) * inverse_pivot[j];
}

// In-place Cholesky factor of the lower triangle of L (n x n, row-major),
// four rows at a time, reduced by two finished rows at a time and divided
// through the pivots' reciprocals.
__attribute__((target("avx2,fma"))) bool FactorAvx2(double* L, int n) {
  std::vector<double> inverse_pivot(n);
  for (int i0 = 0; i0 < n; i0 += 4) {
    const int rows = n - i0 < 4 ? n - i0 : 4;
    double* R[4];
    for (int b = 0; b < 4; ++b) R[b] = L + static_cast<size_t>(i0 + (b < rows ? b : rows - 1)) * n;
    int j = 0;
    for (; j + 2 <= i0; j += 2) {
      ReduceByTwoRows(R, L + static_cast<size_t>(j) * n, L + static_cast<size_t>(j + 1) * n, j, rows,
                      inverse_pivot.data());
    }
    if (j < i0) ReduceByOneRow(R, L + static_cast<size_t>(j) * n, j, rows, inverse_pivot.data());
    for (int b = 0; b < rows; ++b) {
      const int i = i0 + b;
      for (int jj = i0; jj < i; ++jj) {
        const double* Lj = L + static_cast<size_t>(jj) * n;
        R[b][jj] = (R[b][jj] - DotAvx2(R[b], Lj, jj)) * inverse_pivot[jj];
      }
      if (!TakePivot(R[b], i, DotAvx2(R[b], R[b], i))) return false;
      inverse_pivot[i] = 1 / R[b][i];
    }
  }
  return true;
}

// The same factor with the portable dot products.
bool Factor(double* L, int n) {
  for (int j = 0; j < n; ++j) {
    double* Lj = L + static_cast<size_t>(j) * n;
    if (!TakePivot(Lj, j, Dot(Lj, Lj, j))) return false;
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

// chi2 = delta^T C^-1 delta by Cholesky; false when C (n x n, row-major) is
// not symmetric to rounding or not positive definite.
bool CholeskyChi2(const std::vector<double>& cov, const std::vector<double>& delta, int n, double* chi2) {
  std::vector<double> L(static_cast<size_t>(n) * n);
  // The lower triangle, walked in square tiles so that the mirrored
  // elements are read from cache.
  constexpr int kTile = 32;
  for (int i0 = 0; i0 < n; i0 += kTile) {
    for (int j0 = 0; j0 <= i0; j0 += kTile) {
      for (int i = i0; i < std::min(n, i0 + kTile); ++i) {
        for (int j = j0; j <= std::min(i, j0 + kTile - 1); ++j) {
          const double a = cov[static_cast<size_t>(i) * n + j];
          const double b = cov[static_cast<size_t>(j) * n + i];
          if (a != b) {
            const double scale = std::max(std::fabs(a) + std::fabs(b),
                                          std::sqrt(std::fabs(cov[static_cast<size_t>(i) * n + i] *
                                                              cov[static_cast<size_t>(j) * n + j])));
            if (!(std::fabs(a - b) <= kSymmetryTolerance * scale)) return false;
          }
          L[static_cast<size_t>(i) * n + j] = a == b ? a : 0.5 * (a + b);
        }
      }
    }
  }
  const bool vector = VectorUnitsAvailable();
  if (!(vector ? FactorAvx2(L.data(), n) : Factor(L.data(), n))) return false;
  std::vector<double> y(n);
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    const double* Li = &L[static_cast<size_t>(i) * n];
    y[i] = (delta[i] - (vector ? DotAvx2(Li, y.data(), i) : Dot(Li, y.data(), i))) / Li[i];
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

}  // namespace

double sterfit::EvaluateChi2(const Sterfit& fit) {
  const TMatrixD& matrix_cov_syst_total = fit.matrix_eff_newworld_abs_syst_total;
  const int rows = matrix_cov_syst_total.GetNrows();
  RequireShape(matrix_cov_syst_total, rows, rows, "matrix_eff_newworld_abs_syst_total");
  RequireShape(fit.matrix_fitdata_newworld, 1, rows, "matrix_fitdata_newworld");
  RequireShape(fit.matrix_eff_newworld_pred, 1, rows, "matrix_eff_newworld_pred");
  if (rows == 0) return 0;

  const double* data = fit.matrix_fitdata_newworld.GetMatrixArray();
  const double* pred = fit.matrix_eff_newworld_pred.GetMatrixArray();
  const double* syst = matrix_cov_syst_total.GetMatrixArray();

  // matrix_cov_total = floored systematic copy + diagonal statistical part.
  std::vector<double> cov(syst, syst + static_cast<size_t>(rows) * rows);
  std::vector<double> delta(rows);
  for (int idx = 0; idx < rows; ++idx) {
    const double val_data = data[idx];
    const double val_pred = pred[idx];
    const double val_stat_cov = StatVariance(val_data, val_pred);
    double& diag = cov[static_cast<size_t>(idx) * rows + idx];
    if (diag == 0) diag = 0.000001;
    diag = diag + val_stat_cov;
    delta[idx] = val_pred - val_data;
  }

  double chi2_final = 0;
  if (!CholeskyChi2(cov, delta, rows, &chi2_final)) chi2_final = GeneralInversionChi2(cov, delta, rows);
  if (!std::isfinite(chi2_final)) return kSingularChi2;
  return chi2_final;
}

double Sterfit::FCN(const double* par) {
  const double fit_dm2_41 = par[0];
  const double fit_sin2_2theta_14 = par[1];
  const double fit_sin2_theta_24 = par[2];
  Set_oscillation_pars(fit_dm2_41, fit_sin2_2theta_14, fit_sin2_theta_24, 0);
  Apply_oscillation();
  Set_apply_POT();
  return sterfit::EvaluateChi2(*this);
}

double Sterfit::FCN_preCal() {
  Set_apply_POT();
  return sterfit::EvaluateChi2(*this);
}
