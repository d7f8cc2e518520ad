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

#include <algorithm>
#include <cmath>
#include <vector>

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

// chi2 = delta^T C^-1 delta by Cholesky; false when C (n x n, row-major) is
// not symmetric to rounding or not positive definite.
bool CholeskyChi2(const std::vector<double>& cov, const std::vector<double>& delta, int n, double* chi2) {
  std::vector<double> L(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      const double a = cov[static_cast<size_t>(i) * n + j];
      const double b = cov[static_cast<size_t>(j) * n + i];
      const double scale = std::max(std::fabs(a) + std::fabs(b),
                                    std::sqrt(std::fabs(cov[static_cast<size_t>(i) * n + i] *
                                                        cov[static_cast<size_t>(j) * n + j])));
      if (!(std::fabs(a - b) <= kSymmetryTolerance * scale)) return false;
      L[static_cast<size_t>(i) * n + j] = a == b ? a : 0.5 * (a + b);
    }
  }
  for (int j = 0; j < n; ++j) {
    double* Lj = &L[static_cast<size_t>(j) * n];
    const double diag = Lj[j];
    const double d = diag - Dot(Lj, Lj, j);
    if (!(d > kPivotTolerance * diag) || !std::isfinite(d)) return false;
    const double pivot = std::sqrt(d);
    Lj[j] = pivot;
    for (int i = j + 1; i < n; ++i) {
      double* Li = &L[static_cast<size_t>(i) * n];
      Li[j] = (Li[j] - Dot(Li, Lj, j)) / pivot;
    }
  }
  std::vector<double> y(n);
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    const double* Li = &L[static_cast<size_t>(i) * n];
    y[i] = (delta[i] - Dot(Li, y.data(), i)) / Li[i];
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

// The chi-square evaluation shared by FCN and FCN_preCal.  Works on copies:
// the fit data, the prediction and the total covariance are not changed.
double EvaluateChi2(const Sterfit& fit) {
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

}  // namespace

double Sterfit::FCN(const double* par) {
  const double fit_dm2_41 = par[0];
  const double fit_sin2_2theta_14 = par[1];
  const double fit_sin2_theta_24 = par[2];
  Set_oscillation_pars(fit_dm2_41, fit_sin2_2theta_14, fit_sin2_theta_24, 0);
  Apply_oscillation();
  Set_apply_POT();
  return EvaluateChi2(*this);
}

double Sterfit::FCN_preCal() {
  Set_apply_POT();
  return EvaluateChi2(*this);
}
