// The gradient of the chi-square with respect to the oscillation parameters
// (Gradient.h: the chi-square, collapse and prediction steps), and the switch
// that lets the minimiser use it.

#include <cmath>

#include "FastPath.h"
#include "Gradient.h"
#include "Sterfit.h"

void sterfit::GradientAfterFCN(Sterfit& fit, SterfitFastPath& path, std::shared_ptr<GradientState>& state,
                               double chi2, double grad[3]) {
  double slopes[3] = {0, 0, 0};
  const bool smooth =
      chi2 != kSingularChi2Value && std::isfinite(chi2) && fit.matrix_eff_newworld_abs_syst_total.GetNrows() > 0;
  if (state && !path.frozen) state->DropFrozen();
  if (smooth) {
    if (!state) state = std::make_shared<GradientState>();
    if (ChiSquareStep(fit, path, chi2, state->chi2)) {
      CollapseStep(fit, path, *state, state->chi2, state->oldworld_slopes);
      PredictionStep(fit, path, *state, state->oldworld_slopes.data(), slopes);
    }
  }
  const bool finite = std::isfinite(slopes[0]) && std::isfinite(slopes[1]) && std::isfinite(slopes[2]);
  for (int p = 0; p < 3; ++p) grad[p] = finite ? slopes[p] : 0;
}

// At the point of the last FCN, with nothing changed since (LastFcnServes),
// the object is already as FCN leaves it, and the gradient is formed from
// what that FCN left.
double Sterfit::FCN_gradient(const double* par, double* grad) {
  if (!gradient_state) gradient_state = std::make_shared<sterfit::GradientState>();
  double chi2 = 0;
  if (sterfit::LastFcnServes(*this, *fast_path, par)) {
    chi2 = fast_path->tail.last_fcn.chi2;
  } else {
    sterfit::PrepareSumsBeforeFCN(*this, *fast_path, *gradient_state, par[0]);
    chi2 = FCN(par);
  }
  sterfit::GradientAfterFCN(*this, *fast_path, gradient_state, chi2, grad);
  return chi2;
}

void Sterfit::Set_minimizer_gradient(bool on) { minimizer_gradient = on; }

bool Sterfit::Is_minimizer_gradient() const { return minimizer_gradient; }

int Sterfit::Minimization_fcn_calls() const { return minimization_fcn_calls; }
