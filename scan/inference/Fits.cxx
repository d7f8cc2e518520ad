// The chi-square of a point (the library's, or with the total covariance
// held at one point) and Migrad fits of it.

#include "SterfitScan/Fits.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Minuit2/FCNBase.h"
#include "Minuit2/FunctionMinimum.h"
#include "Minuit2/MnStrategy.h"
#include "Minuit2/MnUserParameterState.h"
#include "Minuit2/VariableMetricMinimizer.h"
#include "Sterfit.h"

namespace sterfit::scan {

namespace {

constexpr double kSteps[kNumParameters] = {0.01, 0.001, 0.001};
constexpr double kVarianceFloor = 1e-6;
// Migrad's strategy and tolerance in every fit: with the gradient given,
// strategy 0 reaches the same minima as 1 with fewer calls (no final Hesse);
// tolerance 0.01 stops at an estimated distance to the minimum of 2e-5 in
// chi-square, far below any difference a result shows.  The seed forms its
// first metric from numerical second derivatives even with the gradient
// given; one cycle of them (instead of strategy 0's two) reaches the same
// minima with six fewer calls.
constexpr int kStrategy = 0;
constexpr unsigned kSeedCycles = 1;
constexpr double kTolerance = 0.01;
constexpr unsigned kMaxCalls = 50000;
// Central-difference steps of the held chi-square's gradient: relative in
// dm2_41, absolute in the mixings.
constexpr double kRelativeDm2Step = 1e-5;
constexpr double kMixingStep = 1e-6;

bool Finite(const FitResult& result) {
  if (!std::isfinite(result.chi2)) return false;
  for (double v : result.value)
    if (!std::isfinite(v)) return false;
  return true;
}

// The objective as Migrad sees it, its value and gradient; every call is
// counted and every finite value shown to `seen`.
class MigradObjective : public ROOT::Minuit2::FCNBase {
 public:
  MigradObjective(Objective& objective, FitResult& result, LowestSeen* seen)
      : objective_(objective), result_(result), seen_(seen) {}

  double operator()(const std::vector<double>& x) const override {
    ++result_.calls;
    const Point point = {x[0], x[1], x[2]};
    const double chi2 = objective_(point);
    if (seen_) seen_->See(point, chi2);
    return chi2;
  }
  double Up() const override { return 1; }
  bool HasGradient() const override { return true; }
  std::vector<double> Gradient(const std::vector<double>& x) const override {
    ++result_.calls;
    const Point point = {x[0], x[1], x[2]};
    Point gradient;
    const double chi2 = objective_.Gradient(point, gradient);
    if (seen_) seen_->See(point, chi2);
    return {gradient.begin(), gradient.end()};
  }

 private:
  Objective& objective_;
  FitResult& result_;
  LowestSeen* seen_;
};

// Minuit2's status of a minimum, as its Minuit2Minimizer reports it: 1 the
// covariance was forced positive definite, 2 Hesse failed, 3 the estimated
// distance to the minimum is above the tolerance, 4 the call limit was
// reached, 5 another failure of a minimum that is not valid.
int StatusOf(const ROOT::Minuit2::FunctionMinimum& minimum) {
  int status = 0;
  if (minimum.HasMadePosDefCovar()) status = 1;
  if (minimum.HesseFailed()) status = 2;
  if (minimum.IsAboveMaxEdm()) status = 3;
  if (minimum.HasReachedCallLimit()) status = 4;
  if (!minimum.IsValid() && status == 0) status = 5;
  return status;
}

}  // namespace

TMatrixD HeldInverse(Sterfit& fit, const Point& anchor) {
  fit.FCN(anchor.data());
  const int bins = fit.matrix_eff_newworld_pred.GetNcols();
  TMatrixD inverse(fit.matrix_eff_newworld_abs_syst_total);
  for (int i = 0; i < bins; ++i) {
    inverse(i, i) += fit.matrix_eff_newworld_pred(0, i);
    // An empty bin without systematic variance gets the library's floor.
    if (inverse(i, i) == 0) inverse(i, i) = kVarianceFloor;
  }
  inverse.Invert();
  return inverse;
}

Objective::Objective(Sterfit& fit) : fit_(fit) {}

Objective::Objective(Sterfit& fit, const Point& anchor) : fit_(fit), fixed_(true), inverse_(HeldInverse(fit, anchor)) {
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

double Objective::Gradient(const Point& point, Point& gradient) {
  if (!fixed_) return fit_.FCN_gradient(point.data(), gradient.data());
  for (int p = 0; p < kNumParameters; ++p) {
    const double step = p == 0 ? std::max(kRelativeDm2Step * point[0], 1e-9) : kMixingStep;
    Point up = point;
    Point down = point;
    up[p] += step;
    down[p] -= step;
    if (p > 0 && up[p] > 1) up[p] = point[p];
    if (down[p] < 0) down[p] = point[p];
    gradient[p] = ((*this)(up) - (*this)(down)) / (up[p] - down[p]);
  }
  return (*this)(point);
}

void Objective::SetData(const TMatrixD& spectrum) {
  fit_.matrix_fitdata_newworld.ResizeTo(spectrum);
  fit_.matrix_fitdata_newworld = spectrum;
}

// Minuit2 status 1 (covariance forced positive definite) still marks a
// minimum; higher codes mark a fit that did not converge.
bool FitResult::Valid() const { return status >= 0 && status <= 1 && Finite(*this); }

void LowestSeen::See(const Point& point, double value) {
  if (!std::isfinite(value) || (any && value >= chi2)) return;
  this->value = point;
  chi2 = value;
  any = true;
}

bool Better(const FitResult& candidate, const FitResult& best) {
  if (candidate.Valid()) return !best.Valid() || candidate.chi2 < best.chi2;
  return !best.Valid() && Finite(candidate) && !(candidate.chi2 >= best.chi2);
}

FitResult Migrad(Objective& objective, const Point& start, const std::array<bool, kNumParameters>& free,
                 LowestSeen* seen) {
  FitResult result;
  bool any_free = false;
  for (bool f : free) any_free = any_free || f;
  if (!any_free) {
    result.value = start;
    result.chi2 = objective(start);
    result.status = 0;
    result.calls = 1;
    if (seen) seen->See(start, result.chi2);
    return result;
  }
  MigradObjective function(objective, result, seen);
  ROOT::Minuit2::MnUserParameterState parameters;
  for (int p = 0; p < kNumParameters; ++p) {
    parameters.Add(kParameterNames[p], start[p], kSteps[p]);
    if (!free[p])
      parameters.Fix(p);
    else if (p == 0)
      parameters.SetLowerLimit(p, 0);
    else
      parameters.SetLimits(p, 0, 1);
  }
  ROOT::Minuit2::MnStrategy strategy(kStrategy);
  strategy.SetGradientNCycles(kSeedCycles);
  ROOT::Minuit2::VariableMetricMinimizer migrad;
  const ROOT::Minuit2::FunctionMinimum minimum = migrad.Minimize(function, parameters, strategy, kMaxCalls, kTolerance);
  result.status = StatusOf(minimum);
  result.chi2 = minimum.UserState().Fval();
  for (int p = 0; p < kNumParameters; ++p) result.value[p] = minimum.UserState().Value(p);
  return result;
}

}  // namespace sterfit::scan
