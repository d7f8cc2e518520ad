// Operations called before a step of the object's life that they need: each
// stops with one line that names the missing step, instead of returning a
// number made from empty members.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "SampleSwitches.h"
#include "Sterfit.h"
#include "TestSupport.h"

namespace {

const double kPoint[3] = {1.0, 0.1, 0.05};

std::string NoInputs(const std::string& operation) {
  return " ERROR: " + operation + ": no inputs loaded, call Set_default_cv_cov first";
}

struct Call {
  const char* operation;
  std::function<void(Sterfit&)> call;
};

// Every operation that needs Set_default_cv_cov, on a fresh object.
const Call kCallsBeforeLoading[] = {
    {"FCN", [](Sterfit& fit) { fit.FCN(kPoint); }},
    {"FCN_preCal", [](Sterfit& fit) { fit.FCN_preCal(); }},
    {"Set_apply_POT", [](Sterfit& fit) { fit.Set_apply_POT(); }},
    {"Apply_oscillation", [](Sterfit& fit) { fit.Apply_oscillation(); }},
    {"Set_toy_variations", [](Sterfit& fit) { fit.Set_toy_variations(3); }},
    {"Set_meas2fitdata", [](Sterfit& fit) { fit.Set_meas2fitdata(); }},
    {"Set_asimov2fitdata", [](Sterfit& fit) { fit.Set_asimov2fitdata(); }},
    {"Set_noosc2fitdata", [](Sterfit& fit) { fit.Set_noosc2fitdata(); }},
    {"Set_asimov2noosc", [](Sterfit& fit) { fit.Set_asimov2noosc(); }},
    {"Set_toy2fitdata", [](Sterfit& fit) { fit.Set_toy2fitdata(1); }},
    {"Minimization_OscPars_FullCov",
     [](Sterfit& fit) { fit.Minimization_OscPars_FullCov(1.0, 0.1, 0.05, 0, ""); }},
};

TEST(MisuseBeforeLoadingDeathTest, OperationsNameSetDefaultCvCov) {
  for (const Call& call : kCallsBeforeLoading) {
    SCOPED_TRACE(call.operation);
    EXPECT_EXIT(
        {
          Sterfit fit;
          call.call(fit);
        },
        ::testing::ExitedWithCode(1), testsupport::ExactLine(NoInputs(call.operation)));
  }
}

TMatrixD GroupCollapse(int N, int M) {
  const int u = N / 6;
  TMatrixD collapse(N, M);
  for (int r = 0; r < 6 * u; ++r) collapse(r, (r / u < 3 ? 0 : u) + r % u) = 1;
  return collapse;
}

// An object with N = 12, M = 4 loaded, every switch off, no base formed.
class Misuse : public ::testing::Test {
 protected:
  void SetUp() override {
    fit.flag_syst_dirt = fit.flag_syst_mcstat = fit.flag_syst_flux = false;
    fit.flag_syst_geant = fit.flag_syst_Xs = fit.flag_syst_det = false;
    for (bool Sterfit::*sample_switch : sterfit::kSampleSwitches) fit.*sample_switch = false;
    const std::string cv = dir.Path("cv.root");
    testsupport::WriteCentralValueFile(cv, GroupCollapse(12, 4), {{3, 0, 1, {}, ""}}, {{11, 0, 1, {}, ""}});
    testsupport::Quietly([&] { fit.Set_default_cv_cov(cv, "", "", "", ""); });
  }

  // A base built by hand, as drivers without the sample files do.
  void FormBase() {
    for (int k = 0; k < 12; ++k) fit.matrix_oscillation_base_oldworld_pred(0, k) = 10 + k;
  }

  testsupport::TempDir dir;
  Sterfit fit;
};

using MisuseDeathTest = Misuse;

TEST_F(MisuseDeathTest, FitsAndEvaluationsBeforeTheBaseNameSetOscillationBase) {
  fit.Set_meas2fitdata();
  const Call calls[] = {
      {"FCN", [](Sterfit& f) { f.FCN(kPoint); }},
      {"Minimization_OscPars_FullCov", [](Sterfit& f) { f.Minimization_OscPars_FullCov(1.0, 0.1, 0.05, 0, ""); }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.operation);
    EXPECT_EXIT(call.call(fit), ::testing::ExitedWithCode(1),
                testsupport::ExactLine(std::string(" ERROR: ") + call.operation +
                                       ": no oscillation base, call Set_oscillation_base first"));
  }
}

TEST_F(MisuseDeathTest, TheDefaultPredictionAsItIsLoadedIsNoBase) {
  fit.Set_meas2fitdata();
  fit.matrix_oscillation_base_oldworld_pred = fit.matrix_default_oldworld_pred;
  EXPECT_EXIT(fit.FCN(kPoint), ::testing::ExitedWithCode(1),
              testsupport::ExactLine(" ERROR: FCN: no oscillation base, call Set_oscillation_base first"));
}

TEST_F(MisuseDeathTest, FitWithoutFitDataNamesTheFitDataOperations) {
  FormBase();
  EXPECT_EXIT(fit.Minimization_OscPars_FullCov(1.0, 0.1, 0.05, 0, ""), ::testing::ExitedWithCode(1),
              testsupport::ExactLine(" ERROR: Minimization_OscPars_FullCov: no fit data, call Set_meas2fitdata, "
                                     "Set_asimov2fitdata, Set_noosc2fitdata or Set_toy2fitdata first"));
}

TEST_F(Misuse, ABaseAndFitDataSetByHandCountAsFormedAndSet) {
  FormBase();
  fit.matrix_fitdata_newworld(0, 2) = 7;
  EXPECT_GT(fit.FCN(kPoint), 0);
}

TEST_F(Misuse, AFitDataOperationCountsEvenWhenItsSpectrumIsZero) {
  FormBase();
  fit.Set_asimov2fitdata();  // no evaluation yet: an all-zero spectrum
  fit.Set_minimizer_quiet(true);
  testsupport::Quietly([&] { fit.Minimization_OscPars_FullCov(1.0, 0.1, 0.05, 0, "dm2t14t24"); });
  EXPECT_EQ(fit.minimization_dm2_41_val, 1.0);
}

// An evaluation before any fit data forms the prediction that
// Set_asimov2fitdata copies, so it goes on; one warning per object says that
// its chi-square is against an all-zero spectrum.
TEST_F(Misuse, AnEvaluationBeforeFitDataWarnsOnceAndGoesOn) {
  FormBase();
  ::testing::internal::CaptureStderr();
  const double first = fit.FCN(kPoint);
  fit.FCN(kPoint);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::isfinite(first));
  EXPECT_EQ(warnings,
            " WARNING: FCN: no fit data yet, the chi-square is against an all-zero spectrum; call Set_meas2fitdata, "
            "Set_asimov2fitdata, Set_noosc2fitdata or Set_toy2fitdata first\n");
  fit.Set_asimov2fitdata();
  EXPECT_EQ(fit.FCN(kPoint), 0);
}

}  // namespace
