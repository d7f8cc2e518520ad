// The 3+1 oscillation probability in the short-baseline approximation, with
// theta_34 = 0: the factor by which one event's weight is multiplied.

#include <cmath>

#include "OscillationModes.h"
#include "RootInput.h"
#include "Sterfit.h"

namespace {
// Turns dm2 [eV^2] x baseline / energy [km/GeV, or m/MeV] into the phase in
// radians.
constexpr double kPhaseFactor = 1.267;
}  // namespace

double Sterfit::Prob_oscillaion(double Etrue, double baseline, int strflag_osc) {
  const double s = sin2_2theta_14;  // effective sin^2(theta_14)
  const double c = 1 - s;           // effective cos^2(theta_14)
  const double a = 4 * s * c;       // effective sin^2(2 theta_14)
  const double t = sin2_theta_24;
  const double sine = std::sin((kPhaseFactor * dm2_41) * baseline / Etrue);
  const double S = sine * sine;

  switch (strflag_osc) {
    case sterfit::nue2nue:
      return 1 - S * a;
    case sterfit::numu2numu:
      return 1 - S * (4 * c * t * (1 - c * t));
    case sterfit::numu2nue:
      return S * (a * t);
    case sterfit::nue2numu:
      return 0;
    case sterfit::nueNC:
      return 1 - S * ((1 - t) * a);
    case sterfit::numuNC:
      return 1 - S * (4 * t * (1 - t) * c * c);
    default:
      sterfit::Fatal("ERROR: NAN flag_osc");
  }
}
