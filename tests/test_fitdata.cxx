// The fit-data operations and the Gaussian CLs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Sterfit.h"
#include "TestSupport.h"

namespace {

// Maps N rows onto M columns as six groups of u = N / 6 rows, the first three summing into columns
// 0 to u - 1 and the last three into u to 2u - 1. With N = 12, u is 2, and row 9 is in group 9 / 2
// = 4, so it goes to column 2 + 9 % 2 = 3. M must be at least 2u; rows past 6u stay zero.
TMatrixD GroupCollapse(int N, int M) {
  const int u = N / 6;
  TMatrixD collapse(N, M);
  for (int r = 0; r < 6 * u; ++r) collapse(r, (r / u < 3 ? 0 : u) + r % u) = 1;
  return collapse;
}

TMatrixD Row(std::initializer_list<double> values) {
  TMatrixD row(1, static_cast<int>(values.size()));
  int k = 0;
  for (double v : values) row(0, k++) = v;
  return row;
}

// N = 12, M = 4; the measurement is 1, 2, 3, 4.
class FitData : public ::testing::Test {
 protected:
  // The switches are cleared before Set_default_cv_cov() runs, and the central value file is the
  // one input written. A test that needs a systematic source would have to provide its file as
  // well.
  void SetUp() override {
    fit.flag_syst_dirt = fit.flag_syst_mcstat = fit.flag_syst_flux = false;
    fit.flag_syst_geant = fit.flag_syst_Xs = fit.flag_syst_det = false;
    const std::string cv = dir.Path("cv.root");
    // A histogram of n bins takes n + 1 entries: 3 bins give the 4 measured entries and 11 bins
    // the 12 predicted ones, which must match the shape of the collapse matrix.
    testsupport::WriteCentralValueFile(cv, GroupCollapse(12, 4), {{3, 0, 1, {}, ""}}, {{11, 0, 1, {}, ""}});
    fit.Set_default_cv_cov(cv, "", "", "", "");
  }

  // Declared before fit, so it is destroyed after it.
  testsupport::TempDir dir;
  Sterfit fit;
};

TEST_F(FitData, MeasurementIsAvailableBeforeAnyEvaluation) {
  // The effective measurement is still zero here, so the 1, 2, 3, 4 below must come from what was
  // loaded, not from this matrix.
  EXPECT_TRUE(fit.matrix_eff_newworld_meas == Row({0, 0, 0, 0}));
  fit.Set_meas2fitdata();
  EXPECT_TRUE(fit.matrix_fitdata_newworld == Row({1, 2, 3, 4}));
}

TEST_F(FitData, AsimovIsTheCurrentPrediction) {
  fit.matrix_eff_newworld_pred = Row({2.5, 0, 7, 1e-3});
  fit.Set_asimov2fitdata();
  EXPECT_TRUE(fit.matrix_fitdata_newworld == Row({2.5, 0, 7, 1e-3}));
  // The fit data alone changes; the no-oscillation spectrum keeps its initial zeros.
  EXPECT_TRUE(fit.matrix_eff_newworld_noosc == Row({0, 0, 0, 0}));
}

TEST_F(FitData, NoOscillationSpectrumAndAsimovToNoOscillation) {
  fit.matrix_eff_newworld_noosc = Row({9, 8, 7, 6});
  fit.Set_noosc2fitdata();
  EXPECT_TRUE(fit.matrix_fitdata_newworld == Row({9, 8, 7, 6}));

  fit.matrix_eff_newworld_pred = Row({1.5, 2.5, 3.5, 4.5});
  fit.Set_asimov2noosc();
  EXPECT_TRUE(fit.matrix_eff_newworld_noosc == Row({1.5, 2.5, 3.5, 4.5}));
  EXPECT_TRUE(fit.matrix_fitdata_newworld == Row({9, 8, 7, 6}));  // untouched
  fit.Set_noosc2fitdata();
  EXPECT_TRUE(fit.matrix_fitdata_newworld == Row({1.5, 2.5, 3.5, 4.5}));
}

TEST_F(FitData, ToyBecomesTheFitData) {
  fit.matrix_eff_newworld_pred = Row({10, 20, 30, 40});
  // Toys are numbered from 1, so the three toys have the keys 1, 2 and 3.
  fit.Set_toy_variations(3);
  fit.Set_toy2fitdata(2);
  EXPECT_TRUE(fit.matrix_fitdata_newworld == fit.map_matrix_toy_pred[2]);
  fit.Set_toy2fitdata(3);
  EXPECT_TRUE(fit.matrix_fitdata_newworld == fit.map_matrix_toy_pred[3]);
  // Selecting a toy must not add one, as operator[] on a map does for a missing key.
  EXPECT_EQ(fit.map_matrix_toy_pred.size(), 3u);
}

using FitDataDeathTest = FitData;

TEST_F(FitDataDeathTest, ToyThatDoesNotExistStops) {
  fit.matrix_eff_newworld_pred = Row({10, 20, 30, 40});
  fit.Set_toy_variations(3);
  // The statement runs in a child process, so the exit leaves fit usable for the second check.
  // Numbers 4 and 0 lie just outside either end of 1 to 3.
  EXPECT_EXIT(fit.Set_toy2fitdata(4), ::testing::ExitedWithCode(1),
              testsupport::ExactLine(" ERROR: Set_toy2fitdata, no toy 4 (toys 1 to 3)"));
  EXPECT_EXIT(fit.Set_toy2fitdata(0), ::testing::ExitedWithCode(1),
              testsupport::ExactLine(" ERROR: Set_toy2fitdata, no toy 0 (toys 1 to 3)"));
}

TEST_F(FitDataDeathTest, NoToysAtAll) {
  // With no toys the reported range is empty, written as 1 to 0.
  EXPECT_EXIT(fit.Set_toy2fitdata(1), ::testing::ExitedWithCode(1),
              testsupport::ExactLine(" ERROR: Set_toy2fitdata, no toy 1 (toys 1 to 0)"));
}

// Upper tail probabilities of the standard normal distribution, Q(z) = P(Z >= z).
constexpr double kQ1 = 0.158655253931457;      // Q(1)
constexpr double kQm1 = 0.841344746068543;     // Q(-1)
constexpr double kQ2 = 0.0227501319481792;     // Q(2)
constexpr double kQhalf = 0.308537538725987;   // Q(0.5)
constexpr double kQ45 = 3.39767312473006e-6;   // Q(4.5)
// One minus the cumulative probability would give 0 here, because doubles just below 1 are about
// 1.1e-16 apart. The tail has to be computed directly.
constexpr double kQ10 = 7.61985302416053e-24;  // Q(10)
constexpr double kQm125 = 0.894350226333145;   // Q(-1.25)

TEST(FuncCLs, GaussianTailsOfBothHypotheses) {
  Sterfit fit;
  struct Case {
    double obs, mu0, mu1, expected;
  };
  // The width is 2 sqrt(|mean|), so a mean of 16 has width 8. For 20, 16, -16 that gives (20 + 16)
  // / 8 = 4.5 over (20 - 16) / 8 = 0.5.
  const Case cases[] = {
      // widths 4 and 4: CLs+b = Q((0 + 4) / 4), CLb = Q((0 - 4) / 4)
      {0, 4, -4, kQ1 / kQm1},
      // widths 2 and 2: Q(2) / Q(1)
      {3, 1, -1, kQ2 / kQ1},
      // widths 8 and 8: Q(4.5) / Q(0.5)
      {20, 16, -16, kQ45 / kQhalf},
      // widths 20 and 20, deep in the tail: Q(10) / Q(0)
      {100, 100, -100, kQ10 / 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.obs << " " << c.mu0 << " " << c.mu1);
    // The tolerance is relative: the last expected value is about 1.5e-23, and a fixed tolerance
    // would accept 0 for it.
    EXPECT_NEAR(fit.func_CLs(c.obs, c.mu0, c.mu1), c.expected, 1e-12 * c.expected);
  }
}

TEST(FuncCLs, ZeroMeanIsAStepFunction) {
  Sterfit fit;
  // Null mean 0: CLb = 1 at or below 0.
  EXPECT_NEAR(fit.func_CLs(0, 0, -4), kQ1, 1e-14);
  EXPECT_NEAR(fit.func_CLs(-4, 0, -4), 0.5, 1e-14);
  // 3+1 mean 0: CLs+b = 1 at or below 0, 0 above.
  EXPECT_NEAR(fit.func_CLs(-1, 4, 0), 1 / kQm125, 1e-12);
  EXPECT_EQ(fit.func_CLs(0.5, 4, 0), 0);
  // The step includes 0 itself. The ratio is about 1.19, so results above 1 are returned without a
  // cap.
  EXPECT_NEAR(fit.func_CLs(0, 4, 0), 1 / kQm1, 1e-12);
}

TEST(FuncCLs, VanishingNullProbabilityMeansNoExclusion) {
  Sterfit fit;
  // Null mean 0 and an observation above it: CLb = 0.
  EXPECT_EQ(fit.func_CLs(1, 0, -4), 1);
  // Both means 0 and an observation above: 0 / 0, also no exclusion.
  EXPECT_EQ(fit.func_CLs(1, 0, 0), 1);
  // CLb underflows: 60 standard deviations above the null.
  EXPECT_EQ(fit.func_CLs(121, 1, -1), 1);
}

TEST(FuncCLs, BothMeansZeroAtOrBelowZeroGiveOne) {
  Sterfit fit;
  EXPECT_EQ(fit.func_CLs(0, 0, 0), 1);
  EXPECT_EQ(fit.func_CLs(-3, 0, 0), 1);
}

TEST(FuncCLs, UndefinedObservationGivesAnUndefinedResult) {
  Sterfit fit;
  // NaN fails every ordered comparison, so a branch on the observation could turn it into an
  // ordinary number; the result must stay NaN.
  EXPECT_TRUE(std::isnan(fit.func_CLs(std::numeric_limits<double>::quiet_NaN(), 4, -4)));
}

}  // namespace
