// The chi-square step of the gradient: the adjoint a = C^-1 delta of the
// total covariance C that FCN solved, and the slopes of the chi-square by the
// newworld prediction.
//
// With chi2 = delta^T C^-1 delta, d chi2 = 2 a . d delta - a^T dC a.  The
// statistical variance of bin I depends on P(I) alone, so its part of
// a^T dC a is a(I)^2 stat'(I) dP(I); the systematic part is left to the
// collapse step.  The adjoint is solved with the Cholesky factor that the
// chi-square left in its scratch; a residual check confirms that the factor
// belongs to this covariance (it does not when the chi-square fell back to
// the general inversion), and the general inversion serves otherwise.

#include <cmath>
#include <vector>

#include "FastPath.h"
#include "Gradient.h"
#include "RootInput.h"
#include "TMatrixD.h"

namespace sterfit {

namespace {

// The residual of a solve, relative to the magnitudes that enter it, up to
// which the factor is taken as the factor of this covariance: a backward
// stable solve leaves some 1e-15, a factor of another matrix order 1.
constexpr double kResidualTolerance = 1e-9;
// The same for |L^-1 delta|^2 against the chi-square it was summed to.
constexpr double kChi2Tolerance = 1e-12;

// The statistical variance of one bin and its slope by the prediction, as
// the chi-square forms the variance (combined Neyman-Pearson, floored at
// 1e-6 when it is 0).
struct StatTerm {
  double variance;
  double slope;
};

StatTerm StatVarianceAndSlope(double val_data, double val_pred) {
  StatTerm term{0, 0};
  if (val_data == 0) {
    term = {val_pred / 2, 0.5};
  } else if (val_pred != 0) {
    const double q = 1 / val_data + 2 / val_pred;
    term = {3 / q, 6 / (val_pred * val_pred * q * q)};
  } else {
    term = {val_data, 0};
  }
  if (term.variance == 0) term = {0.000001, 0};
  return term;
}

// y = L^-1 delta by forward substitution, L the factor (lower triangle,
// n x n by rows).
void ForwardSubstitution(const double* L, int n, const std::vector<double>& delta, std::vector<double>& y) {
  y = delta;
  for (int i = 0; i < n; ++i) {
    const double* Li = L + static_cast<std::size_t>(i) * n;
    double sum = y[i];
    for (int j = 0; j < i; ++j) sum -= Li[j] * y[j];
    y[i] = sum / Li[i];
  }
}

// True when |y|^2 is the chi-square to rounding: then y = L^-1 delta of the
// factor of this covariance (a factor of another matrix, or the remains of a
// failed factorisation, give another number).
bool ReproducesChi2(const std::vector<double>& y, int n, double chi2) {
  if (static_cast<int>(y.size()) != n) return false;
  double sum = 0;
  for (double value : y) sum += value * value;
  return std::fabs(sum - chi2) <= kChi2Tolerance * chi2;
}

// a = L^-T y by backward substitution, in place.
void BackwardSubstitution(const double* L, int n, std::vector<double>& a) {
  for (int i = n - 1; i >= 0; --i) {
    const double* Li = L + static_cast<std::size_t>(i) * n;
    a[i] /= Li[i];
    for (int j = 0; j < i; ++j) a[j] -= Li[j] * a[i];
  }
}

// True when C a = delta to the residual tolerance; C is `syst` with the
// diagonal `diagonal`.
bool SolvesSystem(const double* syst, const std::vector<double>& diagonal, const std::vector<double>& delta,
                  const std::vector<double>& a, int n) {
  for (int i = 0; i < n; ++i) {
    const double* row = syst + static_cast<std::size_t>(i) * n;
    double sum = 0, scale = std::fabs(delta[i]);
    for (int j = 0; j < n; ++j) {
      const double c = j == i ? diagonal[i] : row[j];
      sum += c * a[j];
      scale += std::fabs(c * a[j]);
    }
    if (!(std::fabs(sum - delta[i]) <= kResidualTolerance * scale)) return false;
  }
  return true;
}

// a = C^-1 delta by the general inversion; false when it finds C singular.
bool SolveByInversion(const double* syst, const std::vector<double>& diagonal, const std::vector<double>& delta,
                      std::vector<double>& a, int n) {
  TMatrixD inverse(n, n, syst);
  for (int i = 0; i < n; ++i) inverse(i, i) = diagonal[i];
  Double_t det = 0;
  {
    detail::QuietRoot quiet;  // a singular matrix is reported by the result
    inverse.Invert(&det);
  }
  if (!inverse.IsValid() || det == 0) return false;
  const double* inv = inverse.GetMatrixArray();
  a.assign(n, 0.0);
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    for (int j = 0; j < n; ++j) sum += inv[static_cast<std::size_t>(i) * n + j] * delta[j];
    a[i] = sum;
  }
  return true;
}

}  // namespace

bool ChiSquareStep(const Sterfit& fit, SterfitFastPath& path, double chi2, ChiSquareSlopes& slopes) {
  const int n = fit.matrix_eff_newworld_abs_syst_total.GetNrows();
  const double* data = fit.matrix_fitdata_newworld.GetMatrixArray();
  const double* pred = fit.matrix_eff_newworld_pred.GetMatrixArray();
  const double* syst = fit.matrix_eff_newworld_abs_syst_total.GetMatrixArray();

  std::vector<double> delta(n), diagonal(n), stat_slope(n);
  for (int i = 0; i < n; ++i) {
    const StatTerm stat = StatVarianceAndSlope(data[i], pred[i]);
    double diag = syst[static_cast<std::size_t>(i) * n + i];
    if (diag == 0) diag = 0.000001;
    diagonal[i] = diag + stat.variance;
    stat_slope[i] = stat.slope;
    delta[i] = pred[i] - data[i];
  }

  // The factor and L^-1 delta that the chi-square left, when they give its
  // value; else the factor with a substitution of our own, checked by the
  // residual; else the general inversion.
  std::vector<double>& a = slopes.adjoint;
  const sterfit::CholeskyScratch& cholesky = path.tail.cholesky;
  const bool has_factor = cholesky.factor.size() == static_cast<std::size_t>(n) * n;
  bool solved = false;
  if (has_factor && ReproducesChi2(cholesky.solved, n, chi2)) {
    a = cholesky.solved;
    BackwardSubstitution(cholesky.factor.data(), n, a);
    solved = true;
  } else if (has_factor) {
    ForwardSubstitution(cholesky.factor.data(), n, delta, a);
    BackwardSubstitution(cholesky.factor.data(), n, a);
    solved = SolvesSystem(syst, diagonal, delta, a, n);
  }
  if (!solved && !SolveByInversion(syst, diagonal, delta, a, n)) return false;

  slopes.prediction.resize(n);
  for (int i = 0; i < n; ++i) {
    slopes.prediction[i] = 2 * a[i] - a[i] * a[i] * stat_slope[i];
    if (!std::isfinite(slopes.prediction[i])) return false;
  }
  return true;
}

}  // namespace sterfit
