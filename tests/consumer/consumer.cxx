// A user's driver in miniature: constructs the fit object from the installed
// library and evaluates the electron-neutrino survival probability at one
// point, which must match the 3+1 formula.

#include <cmath>
#include <cstdio>

#include "Sterfit.h"
#include "SterfitVersion.h"

int main() {
  Sterfit fit;
  fit.Set_quiet(true);
  const double dm2_41 = 1.5;
  const double s = 0.1;  // sin2_2theta_14, taken as sin^2(theta_14)
  fit.Set_oscillation_pars(dm2_41, s, 0, 0);
  const double energy = 800;    // MeV
  const double baseline = 470;  // m
  const double probability = fit.Prob_oscillaion(energy, baseline, 1);
  const double phase = std::sin(1.267 * dm2_41 * baseline / energy);
  const double expected = 1 - 4 * s * (1 - s) * phase * phase;
  std::printf("Sterfit %s: P(nue -> nue) = %.12f, expected %.12f\n", sterfit::LibraryVersion(), probability,
              expected);
  return std::fabs(probability - expected) < 1e-12 ? 0 : 1;
}
