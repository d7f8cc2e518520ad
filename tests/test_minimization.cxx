// The Minuit2 fit of the oscillation parameters: recovery of an injected
// point, the fixing strings, the status codes of undefined results and the
// summary line.
//
// The fixture is built in memory: a small binning of four prediction channels
// (nueCC FC and PC, numuCC FC and PC of the BNB beam, the last one padding the
// six groups), a flat oscillation base, and two samples put straight into
// their containers, intrinsic electron neutrinos (nue2nue) and overlay muon
// neutrinos (numu2numu), so that all three parameters shape the prediction.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "SampleSwitches.h"
#include "Sterfit.h"
#include "TError.h"
#include "TString.h"
#include "TestSupport.h"

namespace {

constexpr int kGroup = 12;         // u
constexpr int kN = 6 * kGroup;     // oldworld entries
constexpr int kM = 2 * kGroup;     // newworld entries

// The injected point and the start of the fits.
constexpr double kTrue[3] = {2.0, 0.1, 0.05};
// Each coordinate differs from the injected one, by 0.4, 0.04 and 0.02, so a free parameter has to
// move; the fixing tests use this to tell a fitted value from a held one.
constexpr double kStart[3] = {1.6, 0.06, 0.03};

TMatrixD GroupCollapse() {
  TMatrixD collapse(kN, kM);
  // Groups 0 to 2 add up in columns 0 to 11 and groups 3 to 5 in columns 12 to 23. For example, r
  // = 40 lies in group 3 at offset 4 and goes to column 16.
  for (int r = 0; r < kN; ++r) collapse(r, (r / kGroup < 3 ? 0 : kGroup) + r % kGroup) = 1;
  return collapse;
}

// Events spread evenly in true energy over [0.2, 1.4), reconstructed at their
// true energy, at the BNB baseline 0.47 (km, energies in GeV).
std::vector<EventInfo> Events(int count, double weight) {
  std::vector<EventInfo> events;
  for (int k = 0; k < count; ++k) {
    // The half step puts each event at the middle of its slice, so none sits on an edge of the
    // range: with 400 events the energies run from 0.2015 to 1.3985 in steps of 0.003.
    const double energy = 0.2 + 1.2 * (k + 0.5) / count;
    events.push_back(EventInfo{12, 1, energy, energy, weight, 0.47});
  }
  return events;
}

// Loads `fit` with the binning, the base, the two samples and the Asimov
// data of the injected point.
void PrepareFit(Sterfit& fit, const testsupport::TempDir& dir) {
  fit.flag_syst_dirt = fit.flag_syst_mcstat = fit.flag_syst_flux = false;
  fit.flag_syst_geant = fit.flag_syst_Xs = fit.flag_syst_det = false;
  // The loop clears every listed switch through its member pointer, so the two samples the fixture
  // needs must be switched on after it.
  for (bool Sterfit::*sample_switch : sterfit::kSampleSwitches) fit.*sample_switch = false;
  fit.flag_BNB_nueCC_from_intnue = true;
  fit.flag_BNB_numuCC_from_overlaynumu = true;

  // Channels 1 to 3 fill group 1 (entries 0 to 11), channel 4 the rest.
  const std::string cv = dir.Path("cv.root");
  // Each channel takes one entry more than its bin count: 5 + 2 + 5 = 12 for the first three and
  // 59 + 1 = 60 for the last, which makes kN = 72. A change to one count has to be balanced in
  // another.
  testsupport::WriteCentralValueFile(cv, GroupCollapse(), {{kGroup - 1, 0, 1, {}, ""}, {kGroup - 1, 0, 1, {}, ""}},
                                     {{4, 0.2, 1.4, {}, ""},
                                      {1, 0.2, 1.4, {}, ""},
                                      {4, 0.2, 1.4, {}, ""},
                                      {kN - 13, 0, 1, {}, ""}});
  fit.Set_default_cv_cov(cv, "", "", "", "");

  TMatrixD base(1, kN);
  for (int k = 0; k < kN; ++k) base(0, k) = 20;
  // Assigned after the load, because a TMatrixD assignment needs both sides to have the same
  // shape, here 1 by kN.
  fit.matrix_oscillation_base_oldworld_pred = base;
  fit.vector_BNB_nueCC_from_intnue_scaleFPOT = {1.0};
  fit.vector_vector_BNB_nueCC_from_intnue_FC_eventinfo = {Events(400, 1.0)};
  fit.vector_BNB_numuCC_from_overlaynumu_scaleFPOT = {0.5};
  fit.vector_vector_BNB_numuCC_from_overlaynumu_FC_eventinfo = {Events(1600, 1.0)};

  // Asimov data of the injected point.
  fit.Set_oscillation_pars(kTrue[0], kTrue[1], kTrue[2], 0);
  // The order matters: the point is set first, the prediction is then formed from it, and
  // Set_asimov2fitdata copies that prediction. Later evaluations at other points leave the copied
  // data as they are.
  fit.Apply_oscillation();
  fit.Set_apply_POT();
  fit.Set_asimov2fitdata();
}

// GoogleTest builds a new fixture for each test, so results and switches changed in one test do
// not reach the next.
class Minimization : public ::testing::Test {
 protected:
  void SetUp() override { PrepareFit(fit, dir); }

  void Fit(const double* start, const char* fix, double theta34 = 0) {
    fit.Minimization_OscPars_FullCov(start[0], start[1], start[2], theta34, fix);
  }

  // Declared before the fit object, so it is destroyed after it.
  testsupport::TempDir dir;
  Sterfit fit;
};

TEST_F(Minimization, AsimovDataOfTheInjectedPointGiveItsChiSquareZero) {
  // Exact equality is meant: evaluating the injected point repeats the arithmetic that made the
  // data, so every difference cancels to zero.
  EXPECT_EQ(fit.FCN(kTrue), 0);
  EXPECT_GT(fit.FCN(kStart), 1);
}

TEST_F(Minimization, RecoversTheInjectedPoint) {
  Fit(kStart, "");
  EXPECT_EQ(fit.minimization_status, 0);
  EXPECT_LT(fit.minimization_chi2, 1e-4);
  // The start lies 40 tolerances away in dm2, 8 in the first mixing and 4 in the second, so a fit
  // that stays at its start fails here.
  EXPECT_NEAR(fit.minimization_dm2_41_val, kTrue[0], 0.01);
  EXPECT_NEAR(fit.minimization_sin2_2theta_14_val, kTrue[1], 0.005);
  EXPECT_NEAR(fit.minimization_sin2_theta_24_val, kTrue[2], 0.005);
  EXPECT_GT(fit.minimization_dm2_41_err, 0);
  EXPECT_GT(fit.minimization_sin2_2theta_14_err, 0);
  EXPECT_GT(fit.minimization_sin2_theta_24_err, 0);
}

TEST_F(Minimization, FixingStringsAreCaseSensitiveSubstrings) {
  struct Row {
    const char* fix;
    bool dm2, t14, t24;
  };
  // All rows run on one object, so they also check that fixing does not carry over: "DM2" must
  // free what "dm2_t24" held just before. "t1_4" holds the right characters but not the unbroken
  // word.
  const Row rows[] = {
      {"", false, false, false},   {"dm2_t24", true, false, true}, {"DM2", false, false, false},
      {"t1_4", false, false, false}, {"dm2t14t24", true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fix);
    Fit(kStart, row.fix);
    const double vals[3] = {fit.minimization_dm2_41_val, fit.minimization_sin2_2theta_14_val,
                            fit.minimization_sin2_theta_24_val};
    const double errs[3] = {fit.minimization_dm2_41_err, fit.minimization_sin2_2theta_14_err,
                            fit.minimization_sin2_theta_24_err};
    const bool fixed[3] = {row.dm2, row.t14, row.t24};
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      if (fixed[k]) {
        EXPECT_EQ(vals[k], kStart[k]);
        EXPECT_EQ(errs[k], 0);
      } else {
        EXPECT_NE(vals[k], kStart[k]);
        EXPECT_GT(errs[k], 0);
      }
    }
  }
}

TEST_F(Minimization, AllFixedReportsTheStartingPoint) {
  Fit(kStart, "dm2t14t24");
  EXPECT_EQ(fit.minimization_dm2_41_val, kStart[0]);
  EXPECT_EQ(fit.minimization_sin2_2theta_14_val, kStart[1]);
  EXPECT_EQ(fit.minimization_sin2_theta_24_val, kStart[2]);
  // FCN evaluates the start afresh, and the comparison allows a few units of rounding in the last
  // place.
  EXPECT_DOUBLE_EQ(fit.minimization_chi2, fit.FCN(kStart));
}

TEST_F(Minimization, Theta34IsNotFittedAndEndsAtZero) {
  Fit(kStart, "t24");
  const double chi2 = fit.minimization_chi2;
  const double dm2 = fit.minimization_dm2_41_val;
  const double t14 = fit.minimization_sin2_2theta_14_val;
  // Puts a nonzero value in the object, so the zero found after the second fit must have been
  // written by that fit. The -7 and -8 below are markers that show whether the fit touches the two
  // result fields.
  fit.sin2_theta_34 = 0.2;
  fit.minimization_sin2_theta_34_val = -7;
  fit.minimization_sin2_theta_34_err = -8;
  Fit(kStart, "t24", 0.3);
  // The two fits differ only in the theta34 argument and the value left in the object, so exact
  // equality shows that neither enters the result.
  EXPECT_EQ(fit.minimization_chi2, chi2);
  EXPECT_EQ(fit.minimization_dm2_41_val, dm2);
  EXPECT_EQ(fit.minimization_sin2_2theta_14_val, t14);
  EXPECT_EQ(fit.sin2_theta_34, 0);
  EXPECT_EQ(fit.minimization_sin2_theta_34_val, -7);
  EXPECT_EQ(fit.minimization_sin2_theta_34_err, -8);
}

TEST_F(Minimization, SummaryLineAfterAnEmptyLine) {
  testing::internal::CaptureStdout();
  Fit(kStart, "dm2t14t24");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line =
      TString::Format(" ---> minimization, status %2d, chi2 %6.4f, dm2 %4.2f +/- %4.2f, s22t14 %5.3f +/- %5.3f",
                      fit.minimization_status, fit.minimization_chi2, fit.minimization_dm2_41_val,
                      fit.minimization_dm2_41_err, fit.minimization_sin2_2theta_14_val,
                      fit.minimization_sin2_2theta_14_err)
          .Data();
  const std::string tail = "\n" + line + "\n";
  // Stops the test when the output is too short, since the unsigned subtraction below would wrap
  // round and substr would throw.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // The line before it is empty.
  EXPECT_TRUE(out.size() == tail.size() || out[out.size() - tail.size() - 1] == '\n') << out;
  // The fields: the status right-aligned in two characters, two decimals for
  // dm2, three for the mixing.
  EXPECT_NE(line.find(" ---> minimization, status  " + std::to_string(fit.minimization_status) + ", chi2 "),
            std::string::npos);
  // With everything fixed the numbers are known: 1.6 prints as 1.60, 0.06 as 0.060, and both
  // errors are zero.
  EXPECT_NE(line.find(", dm2 1.60 +/- 0.00, s22t14 0.060 +/- 0.000"), std::string::npos) << line;
}

// Builds the expected line from the result fields, so it must be called after the fit it
// describes.
std::string SummaryLine(const Sterfit& fit) {
  return TString::Format(" ---> minimization, status %2d, chi2 %6.4f, dm2 %4.2f +/- %4.2f, s22t14 %5.3f +/- %5.3f",
                         fit.minimization_status, fit.minimization_chi2, fit.minimization_dm2_41_val,
                         fit.minimization_dm2_41_err, fit.minimization_sin2_2theta_14_val,
                         fit.minimization_sin2_2theta_14_err)
      .Data();
}

TEST_F(Minimization, QuietMinimizerLeavesOnlyTheSummaryLineAndRestoresTheThreshold) {
  const Int_t level = gErrorIgnoreLevel;
  fit.Set_minimizer_quiet(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Fit(kStart, "");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\n" + SummaryLine(fit) + "\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(gErrorIgnoreLevel, level);
  EXPECT_EQ(fit.minimization_status, 0);
}

// gErrorIgnoreLevel is one global for the process. If each fit saved and restored it alone, the
// one that started second could save the raised level and put it back last, so the level is
// compared only after both joins.
TEST_F(Minimization, QuietFitsInTwoThreadsRestoreTheThresholdTogether) {
  const Int_t level = gErrorIgnoreLevel;
  testsupport::TempDir other_dir;
  Sterfit other;
  PrepareFit(other, other_dir);
  for (Sterfit* object : {&fit, &other}) object->Set_minimizer_quiet(true);
  testing::internal::CaptureStdout();
  std::thread first([&] { Fit(kStart, ""); });
  std::thread second([&] { other.Minimization_OscPars_FullCov(kStart[0], kStart[1], kStart[2], 0, ""); });
  first.join();
  second.join();
  // The text is dropped unchecked, because the output of the two threads may interleave.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(gErrorIgnoreLevel, level);
  EXPECT_EQ(fit.minimization_chi2, other.minimization_chi2);
}

TEST_F(Minimization, MinimizerSpeaksByDefault) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Fit(kStart, "");
  const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  // The margin of 100 characters means the minimizer itself must have written something beyond the
  // summary line, on either stream.
  EXPECT_GT(said.size(), ("\n" + SummaryLine(fit) + "\n").size() + 100);
}

TEST_F(Minimization, FixStringThatFixesNothingIsNamedInOneWarning) {
  struct Row {
    const char* fix;
    const char* warning;
  };
  // "sin2_theta_24" looks like a parameter name but contains "_24", not "t24". Two failing strings
  // in a row on the same object show that the warning comes with each such call, not once per
  // object.
  const Row rows[] = {
      {"sin2_theta_24",
       " WARNING: Minimization_OscPars_FullCov: the fix string \"sin2_theta_24\" fixes no parameter; the words that "
       "fix parameters are \"dm2\", \"t14\" and \"t24\"\n"},
      {"DM2", " WARNING: Minimization_OscPars_FullCov: the fix string \"DM2\" fixes no parameter; the words that fix "
              "parameters are \"dm2\", \"t14\" and \"t24\"\n"},
      {"", ""},
      {"t24", ""},
  };
  // Keeps the minimizer's own messages off stderr, so the captured text can be compared whole.
  fit.Set_minimizer_quiet(true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fix);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Fit(kStart, row.fix);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.warning);
    testing::internal::GetCapturedStdout();
  }
}

TEST_F(Minimization, UndefinedFixedValueGivesStatus123) {
  // With all three parameters fixed the undefined start is reported back as the value, which is
  // the case status 123 stands for; status 124 below covers an undefined error.
  const double start[3] = {std::numeric_limits<double>::quiet_NaN(), kStart[1], kStart[2]};
  testing::internal::CaptureStdout();
  Fit(start, "dm2t14t24");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fit.minimization_status, 123);
  EXPECT_TRUE(std::isnan(fit.minimization_dm2_41_val));
  EXPECT_NE(out.find(" ---> minimization, status 123, "), std::string::npos) << out;
}

// An undefined start of a limited parameter leaves Minuit2 with an undefined
// error for it while the values stay defined.
TEST_F(Minimization, UndefinedErrorGivesStatus124) {
  const double start[3] = {kStart[0], std::numeric_limits<double>::quiet_NaN(), kStart[2]};
  testing::internal::CaptureStdout();
  Fit(start, "t24");
  const std::string out = testing::internal::GetCapturedStdout();
  const bool undefined_error = std::isnan(fit.minimization_dm2_41_err) ||
                               std::isnan(fit.minimization_sin2_2theta_14_err) ||
                               std::isnan(fit.minimization_sin2_theta_24_err);
  // Whether the error comes out undefined depends on the Minuit2 in use, so the test is skipped,
  // not failed, when its precondition does not arise.
  if (!undefined_error) GTEST_SKIP() << "this Minuit2 reports a defined error for an undefined start";
  EXPECT_EQ(fit.minimization_status, 124);
  EXPECT_NE(out.find(" ---> minimization, status 124, "), std::string::npos) << out;
}

}  // namespace
