// The 3+1 oscillation probability of every mode: reference values, the
// limits without oscillation or mixing, and the fatal unknown mode.

#include <gtest/gtest.h>

#include <cmath>

#include "OscillationModes.h"
#include "Sterfit.h"
#include "TestSupport.h"

namespace {

// One point with its expected probability. The tables fill it by position, so the field order
// matters: in the first row of kReference the 0.5 is the baseline and the 1 after it the energy.
struct ProbabilityCase {
  const char* label;
  double dm2_41;
  double s;  // sin2_2theta_14, taken as the effective sin^2(theta_14)
  double t;  // sin2_theta_24
  double baseline;
  double Etrue;
  int mode;
  double expected;
};

// Builds a new Sterfit for each point, so no parameter of one row can reach the next.
double Probability(const ProbabilityCase& point) {
  Sterfit fit;
  fit.Set_oscillation_pars(point.dm2_41, point.s, point.t, 0.7);  // theta_34 is not used
  // Energy comes before baseline here, the reverse of the field order; with two doubles a swap
  // would still compile.
  return fit.Prob_oscillaion(point.Etrue, point.baseline, point.mode);
}

// dm2 = 1, s = 0.1, t = 0.05, baseline 0.5, energy 1: sin^2 of the phase is
// 0.350428.
const ProbabilityCase kReference[] = {
    {"nue2nue", 1, 0.1, 0.05, 0.5, 1, sterfit::nue2nue, 0.873846},
    {"numu2numu", 1, 0.1, 0.05, 0.5, 1, sterfit::numu2numu, 0.939761},
    {"numu2nue", 1, 0.1, 0.05, 0.5, 1, sterfit::numu2nue, 0.006308},
    {"nue2numu", 1, 0.1, 0.05, 0.5, 1, sterfit::nue2numu, 0},
    {"nueNC", 1, 0.1, 0.05, 0.5, 1, sterfit::nueNC, 0.880154},
    {"numuNC", 1, 0.1, 0.05, 0.5, 1, sterfit::numuNC, 0.946069},
};

TEST(Probability, ReferencePointToSixDigits) {
  for (const ProbabilityCase& point : kReference) {
    // 5e-7 is half a unit of the sixth decimal, the rounding error of the tabulated values.
    EXPECT_NEAR(Probability(point), point.expected, 5e-7) << point.label;
  }
}

// The labels of kReference double as the mode names looked up here, so they must stay exact; those
// of kLimits are free text.
TEST(Probability, ModeNumbersAreThoseOfTheModeNames) {
  for (const ProbabilityCase& point : kReference) {
    EXPECT_EQ(sterfit::OscillationModeFromName(point.label), point.mode) << point.label;
  }
}

// sin^2 of the phase 1.267 * 2 * 0.3 / 0.8, for the mixing limits.
const double kS = std::pow(std::sin(1.267 * 2 * 0.3 / 0.8), 2);

// kS has to be defined above this table, since the rows use its value. The phase is 0.95025, so kS
// is about 0.6619 and the s=0 muon rows expect 1 - 0.75 kS, about 0.504.
const ProbabilityCase kLimits[] = {
    // no phase: survival 1, appearance 0, whatever the mixing
    {"dm2=0 nue2nue", 0, 0.3, 0.4, 0.5, 1.2, sterfit::nue2nue, 1},
    {"dm2=0 numu2numu", 0, 0.3, 0.4, 0.5, 1.2, sterfit::numu2numu, 1},
    {"dm2=0 numu2nue", 0, 0.3, 0.4, 0.5, 1.2, sterfit::numu2nue, 0},
    {"dm2=0 nueNC", 0, 0.3, 0.4, 0.5, 1.2, sterfit::nueNC, 1},
    {"dm2=0 numuNC", 0, 0.3, 0.4, 0.5, 1.2, sterfit::numuNC, 1},
    {"L=0 nue2nue", 2, 0.3, 0.4, 0, 1.2, sterfit::nue2nue, 1},
    {"L=0 numu2numu", 2, 0.3, 0.4, 0, 1.2, sterfit::numu2numu, 1},
    {"L=0 numu2nue", 2, 0.3, 0.4, 0, 1.2, sterfit::numu2nue, 0},
    {"L=0 nueNC", 2, 0.3, 0.4, 0, 1.2, sterfit::nueNC, 1},
    {"L=0 numuNC", 2, 0.3, 0.4, 0, 1.2, sterfit::numuNC, 1},
    // s = 0: no electron mixing; muon modes keep 1 - S 4t(1-t)
    {"s=0 nue2nue", 2, 0, 0.25, 0.3, 0.8, sterfit::nue2nue, 1},
    {"s=0 nueNC", 2, 0, 0.25, 0.3, 0.8, sterfit::nueNC, 1},
    {"s=0 numu2nue", 2, 0, 0.25, 0.3, 0.8, sterfit::numu2nue, 0},
    {"s=0 numu2numu", 2, 0, 0.25, 0.3, 0.8, sterfit::numu2numu, 1 - kS * 4 * 0.25 * 0.75},
    {"s=0 numuNC", 2, 0, 0.25, 0.3, 0.8, sterfit::numuNC, 1 - kS * 4 * 0.25 * 0.75},
    // s = 1: c = 0 and a = 0
    {"s=1 nue2nue", 2, 1, 0.25, 0.3, 0.8, sterfit::nue2nue, 1},
    {"s=1 numu2numu", 2, 1, 0.25, 0.3, 0.8, sterfit::numu2numu, 1},
    {"s=1 numu2nue", 2, 1, 0.25, 0.3, 0.8, sterfit::numu2nue, 0},
    {"s=1 numuNC", 2, 1, 0.25, 0.3, 0.8, sterfit::numuNC, 1},
    // mode 4 has no formula
    {"nue2numu anywhere", 3, 0.4, 0.6, 0.7, 0.9, sterfit::nue2numu, 0},
};

TEST(Probability, LimitsWithoutPhaseOrMixing) {
  for (const ProbabilityCase& point : kLimits) {
    EXPECT_NEAR(Probability(point), point.expected, 1e-12) << point.label;
  }
}

// A zero energy makes the phase infinite, and the sine of infinity is NaN. nue2numu is left out of
// the list, as it has no formula that could turn NaN.
TEST(Probability, ZeroEnergyIsNotGuarded) {
  for (int mode : {sterfit::nue2nue, sterfit::numu2numu, sterfit::numu2nue, sterfit::nueNC, sterfit::numuNC}) {
    EXPECT_TRUE(std::isnan(Probability({"E=0", 1, 0.1, 0.05, 0.5, 0, mode, 0}))) << mode;
  }
}

// Four different values are set so that mixed-up parameters would show. Exact equality of the two
// results would expose state carried from one call to the next.
TEST(Probability, ReadsOnlyTheParameters) {
  Sterfit fit;
  fit.Set_oscillation_pars(1, 0.1, 0.05, 0.3);
  const double first = fit.Prob_oscillaion(1, 0.5, sterfit::nue2nue);
  EXPECT_EQ(fit.Prob_oscillaion(1, 0.5, sterfit::nue2nue), first);
  EXPECT_EQ(fit.dm2_41, 1);
  EXPECT_EQ(fit.sin2_2theta_14, 0.1);
  EXPECT_EQ(fit.sin2_theta_24, 0.05);
  EXPECT_EQ(fit.sin2_theta_34, 0.3);
}

TEST(ProbabilityDeathTest, UnknownModeIsFatal) {
  for (int mode : {0, 7, -1}) {
    // The object is made in the parent, but the fatal call runs in a child process, so the loop
    // goes on after each exit.
    Sterfit fit;
    fit.Set_oscillation_pars(1, 0.1, 0.05, 0);
    EXPECT_EXIT(fit.Prob_oscillaion(1, 0.5, mode), ::testing::ExitedWithCode(1),
                testsupport::ExactLine("ERROR: NAN flag_osc"))
        << "mode " << mode;
  }
}

}  // namespace
