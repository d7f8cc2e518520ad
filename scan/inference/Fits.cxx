// The chi-square of a point (the library's, or with the total covariance
// held at one point) and Migrad fits of it.

#include "SterfitScan/Fits.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Math/Functor.h"
#include "Minuit2/Minuit2Minimizer.h"
#include "Sterfit.h"

namespace sterfit::scan {

namespace {

constexpr double kSteps[kNumParameters] = {0.01, 0.001, 0.001};
constexpr double kVarianceFloor = 1e-6;
// The start near no oscillation of a toy's global fit: small mixings at a
// dm2 in the middle of the sensitive range.
constexpr Point kNearNull = {1.0, 1e-3, 1e-3};

bool Finite(const FitResult& result) {
  if (!std::isfinite(result.chi2)) return false;
  for (double v : result.value)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

Objective::Objective(Sterfit& fit) : fit_(fit) {}

Objective::Objective(Sterfit& fit, const Point& anchor) : fit_(fit), fixed_(true) {
  fit_.FCN(anchor.data());
  const int bins = fit_.matrix_eff_newworld_pred.GetNcols();
  inverse_.ResizeTo(bins, bins);
  inverse_ = fit_.matrix_eff_newworld_abs_syst_total;
  for (int i = 0; i < bins; ++i) {
    inverse_(i, i) += fit_.matrix_eff_newworld_pred(0, i);
    // An empty bin without systematic variance gets the library's floor.
    if (inverse_(i, i) == 0) inverse_(i, i) = kVarianceFloor;
  }
  inverse_.Invert();
  const TMatrixD& transform = fit_.matrix_transform;
  for (int i = 0; i < transform.GetNrows(); ++i)
    for (int j = 0; j < transform.GetNcols(); ++j)
      if (transform(i, j) != 0) collapse_.push_back({i, j, transform(i, j)});
}

double Objective::operator()(const Point& point) {
  if (!fixed_) return fit_.FCN(point.data());
  fit_.Set_oscillation_pars(point[0], point[1], point[2], 0);
  fit_.Apply_oscillation();
  const TMatrixD& oscillated = fit_.matrix_oscillation_oldworld_pred;
  const TMatrixD& data = fit_.matrix_fitdata_newworld;
  const int bins = data.GetNcols();
  std::vector<double> delta(bins);
  for (const Entry& entry : collapse_) delta[entry.to] += oscillated(0, entry.from) * entry.weight;
  for (int i = 0; i < bins; ++i) delta[i] -= data(0, i);
  double chi2 = 0;
  for (int i = 0; i < bins; ++i) {
    double row = 0;
    for (int j = 0; j < bins; ++j) row += inverse_(i, j) * delta[j];
    chi2 += delta[i] * row;
  }
  return chi2;
}

void Objective::SetData(const TMatrixD& spectrum) {
  fit_.matrix_fitdata_newworld.ResizeTo(spectrum);
  fit_.matrix_fitdata_newworld = spectrum;
}

// Minuit2 status 1 (covariance forced positive definite) still marks a
// minimum; higher codes mark a fit that did not converge.
bool FitResult::Valid() const { return status >= 0 && status <= 1 && Finite(*this); }

FitResult Migrad(Objective& objective, const Point& start, const std::array<bool, kNumParameters>& free) {
  FitResult result;
  bool any_free = false;
  for (bool f : free) any_free = any_free || f;
  if (!any_free) {
    result.value = start;
    result.chi2 = objective(start);
    result.status = 0;
    return result;
  }
  ROOT::Minuit2::Minuit2Minimizer minimizer(ROOT::Minuit2::kMigrad);
  minimizer.SetPrintLevel(0);
  minimizer.SetStrategy(1);
  minimizer.SetMaxFunctionCalls(50000);
  minimizer.SetMaxIterations(50000);
  minimizer.SetTolerance(1e-4);
  ROOT::Math::Functor function([&objective](const double* x) { return objective({x[0], x[1], x[2]}); },
                               kNumParameters);
  minimizer.SetFunction(function);
  for (int p = 0; p < kNumParameters; ++p) {
    if (!free[p]) {
      minimizer.SetFixedVariable(p, kParameterNames[p], start[p]);
    } else if (p == 0) {
      minimizer.SetLowerLimitedVariable(p, kParameterNames[p], start[p], kSteps[p], 0);
    } else {
      minimizer.SetLimitedVariable(p, kParameterNames[p], start[p], kSteps[p], 0, 1);
    }
  }
  minimizer.Minimize();
  result.status = minimizer.Status();
  result.chi2 = minimizer.MinValue();
  for (int p = 0; p < kNumParameters; ++p) result.value[p] = minimizer.X()[p];
  return result;
}

FitResult BestFit(Objective& objective, const std::vector<Point>& starts,
                  const std::array<bool, kNumParameters>& free) {
  FitResult best;
  best.chi2 = std::numeric_limits<double>::infinity();
  bool best_valid = false;
  for (const Point& start : starts) {
    const FitResult result = Migrad(objective, start, free);
    const bool valid = result.Valid();
    const bool better = valid ? (!best_valid || result.chi2 < best.chi2)
                              : (!best_valid && Finite(result) && !(result.chi2 >= best.chi2));
    if (better) {
      best = result;
      best_valid = valid;
    }
  }
  return best;
}

std::vector<Point> GlobalStarts(Objective& objective, const std::vector<Point>& seeds,
                                const std::vector<double>& coarse_dm2, const std::array<bool, kNumParameters>& free) {
  std::vector<Point> starts = seeds;
  Point near_null = seeds.front();
  for (int p = 0; p < kNumParameters; ++p)
    if (free[p]) near_null[p] = kNearNull[p];
  starts.push_back(near_null);
  if (free[0]) {
    Point coarse_best = seeds.front();
    double coarse_chi2 = std::numeric_limits<double>::infinity();
    for (double dm2 : coarse_dm2) {
      Point trial = seeds.front();
      trial[0] = dm2;
      const double chi2 = objective(trial);
      if (chi2 < coarse_chi2) {
        coarse_chi2 = chi2;
        coarse_best = trial;
      }
    }
    starts.push_back(coarse_best);
  }
  Point best = starts.front();
  double best_chi2 = std::numeric_limits<double>::infinity();
  for (const Point& start : starts) {
    const double chi2 = objective(start);
    if (chi2 < best_chi2) {
      best_chi2 = chi2;
      best = start;
    }
  }
  // Every non-empty combination of mirrored free mixings.
  for (int mask = 1; mask < 4; ++mask) {
    Point mirror = best;
    bool changed = false;
    for (int p = 1; p < kNumParameters; ++p) {
      if (!(mask & (1 << (p - 1)))) continue;
      if (!free[p]) {
        changed = false;
        break;
      }
      mirror[p] = 1 - best[p];
      changed = changed || mirror[p] != best[p];
    }
    if (changed) starts.push_back(mirror);
  }
  std::vector<Point> unique;
  for (const Point& start : starts)
    if (std::find(unique.begin(), unique.end(), start) == unique.end()) unique.push_back(start);
  return unique;
}

}  // namespace sterfit::scan
