// The gradient of the chi-square with respect to the oscillation parameters.

#include <algorithm>

#include "Sterfit.h"

namespace {

constexpr double kRelativeStep = 1e-6;
constexpr double kMixingStep = 1e-7;

}  // namespace

// Central differences of FCN, one-sided at the mixings' bounds; the members
// are left as FCN leaves them at `par`.
double Sterfit::FCN_gradient(const double* par, double* grad) {
  for (int p = 0; p < 3; ++p) {
    double step = p == 0 ? std::max(kRelativeStep * par[0], 1e-9) : kMixingStep;
    double up[3] = {par[0], par[1], par[2]};
    double down[3] = {par[0], par[1], par[2]};
    up[p] += step;
    down[p] -= step;
    if (p > 0 && up[p] > 1) up[p] = par[p];
    if (down[p] < 0) down[p] = par[p];
    grad[p] = (FCN(up) - FCN(down)) / (up[p] - down[p]);
  }
  return FCN(par);
}

void Sterfit::Set_minimizer_gradient(bool on) { minimizer_gradient = on; }

bool Sterfit::Is_minimizer_gradient() const { return minimizer_gradient; }
