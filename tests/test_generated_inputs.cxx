// The generated input set: the library loads it with every switch on, its
// oscillation base is never negative, no oscillation gives back the default,
// an Asimov fit recovers its point, the covariances are positive
// semi-definite with realistic sizes, the samples look like physics, and a
// seed repeats the set byte for byte.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "InputGenerator.h"
#include "Sterfit.h"
#include "TDecompChol.h"
#include "TError.h"
#include "TFile.h"
#include "TH1.h"
#include "TMatrixDSym.h"
#include "TMatrixDSymEigen.h"
#include "TTree.h"
#include "TestSupport.h"

namespace {

// Scale of the shared set. Tests on exposure ratios and event counts multiply or divide by it to
// carry their numbers over to another scale, so it must be the scale the set was generated with.
constexpr double kScale = 0.03;
constexpr unsigned int kSeed = 5;
// The parameters are in the order dm2_41, sin2_2theta_14, sin2_theta_24, the order FCN() takes
// throughout these tests.
const double kNull[3] = {0, 0, 0};

// Loads a set from inside its own folder, with paths built from ".". Set_oscillation_base() is
// given no folder, so the working directory is what ties it to this set, and in_folder has to stay
// alive until both loading calls are done.
std::unique_ptr<Sterfit> LoadFit(const std::string& folder) {
  testsupport::ScopedWorkingDir in_folder(folder);
  auto fit = std::make_unique<Sterfit>();
  // The switches are set before Set_default_cv_cov(), and Set_oscillation_base() follows it; keep
  // this order.
  for (bool Sterfit::*flag : {&Sterfit::flag_syst_dirt, &Sterfit::flag_syst_mcstat, &Sterfit::flag_syst_flux,
                              &Sterfit::flag_syst_geant, &Sterfit::flag_syst_Xs, &Sterfit::flag_syst_det}) {
    (*fit).*flag = true;
  }
  const sterfit::InputPaths paths = sterfit::InputPathsOf(".");
  testsupport::Quietly([&] {
    fit->Set_default_cv_cov(paths.cv_file, paths.dirtadd_file, paths.mcstat_file, paths.fluxXs_dir,
                            paths.detector_dir);
    fit->Set_oscillation_base();
  });
  return fit;
}

// First `oldworld` column of prediction channel c.
int ChannelBase(const Sterfit& fit, int channel) {
  // A channel takes one entry more than its number of bins. With 25 bins in channel 1, channel 2
  // starts at entry 26. Channels count from 1, and at() throws for a channel that was not loaded.
  int base = 0;
  for (int c = 1; c < channel; ++c) base += fit.map_default_h1d_pred_bins.at(c) + 1;
  return base;
}

// Cholesky decomposition needs strictly positive pivots, while a covariance may be singular.
// Adding 1e-9 of the largest diagonal element lets zero eigenvalues and rounding of that size
// through, but not a larger negative eigenvalue. An all-zero matrix gets no shift and is reported
// as false.
bool IsPositiveSemiDefinite(const TMatrixD& matrix) {
  double largest = 0;
  for (int i = 0; i < matrix.GetNrows(); ++i) largest = std::max(largest, matrix(i, i));
  TMatrixDSym shifted(matrix.GetNrows());
  for (int i = 0; i < matrix.GetNrows(); ++i) {
    for (int j = 0; j < matrix.GetNcols(); ++j) shifted(i, j) = matrix(i, j);
    shifted(i, i) += 1e-9 * largest;
  }
  TDecompChol cholesky(shifted);
  return cholesky.Decompose();
}

// One generated and loaded set shared by the tests of this program, made on
// first use and released when the program's tests end.  Plain globals hold
// it: a death test's child ends through exit(), and must neither remove the
// parent's folder on its way out nor leave the set unreachable.
testsupport::TempDir* shared_dir = nullptr;
Sterfit* shared_fit = nullptr;
sterfit::GeneratorReport shared_report;

// The suites derived from GeneratedInputs inherit its SetUpTestSuite() and so call this again; the
// early return lets one generated set serve them all. shared_fit marks the set as ready and is
// assigned last, after the files and the report exist.
void MakeSharedSet() {
  if (shared_fit) return;
  shared_dir = new testsupport::TempDir;
  sterfit::GeneratorOptions options;
  options.folder = shared_dir->Path("set");
  options.seed = kSeed;
  options.scale = kScale;
  shared_report = sterfit::GenerateInputs(options);
  shared_fit = LoadFit(options.folder).release();
}

// GoogleTest takes ownership of a registered environment, so the object below is created with new
// and is not deleted here.
class SharedSetRelease : public ::testing::Environment {
 public:
  // Setting shared_fit back to null matters beyond tidiness: it is what MakeSharedSet() tests, so
  // a later call builds a new set instead of using a deleted one.
  void TearDown() override {
    delete shared_fit;
    shared_fit = nullptr;
    delete shared_dir;
    shared_dir = nullptr;
  }
};

::testing::Environment* const shared_set_release = ::testing::AddGlobalTestEnvironment(new SharedSetRelease);

// SetUpTestSuite() runs before the first fixture object is constructed, so the constructor can
// copy shared_fit. The Sterfit behind fit_ is shared and mutable: a test that reads a prediction
// or an effective covariance must call FCN() itself first, since an earlier test may have left
// another oscillation point or other fit data.
class GeneratedInputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { MakeSharedSet(); }
  GeneratedInputs() : fit_(shared_fit), report_(shared_report) {}
  // Must name the same subfolder as MakeSharedSet().
  static std::string Folder() { return shared_dir->Path("set"); }

  Sterfit* const fit_;
  const sterfit::GeneratorReport& report_;
};

TEST_F(GeneratedInputs, LoadsAsSixGroupsOfSevenChannelsAndEveryCatalogueSample) {
  const int oldworld = fit_->matrix_transform.GetNrows();
  const int newworld = fit_->matrix_transform.GetNcols();
  // Six groups of 7 channels give 42 predicted histograms; two beams of 7 channels give 14
  // measured ones.
  EXPECT_EQ(fit_->map_default_h1d_pred.size(), 42u);
  EXPECT_EQ(fit_->map_default_h1d_meas.size(), 14u);
  ASSERT_EQ(oldworld % 6, 0);
  EXPECT_EQ(newworld, oldworld / 3);
  for (int c = 1; c <= 7; ++c) {
    for (int group = 1; group < 6; ++group) {
      // Channel c of the first group recurs at c + 7 * group, so channel 3 has the counterparts
      // 10, 17, 24, 31 and 38. Equal bin numbers are what allow the groups to be added entry by
      // entry.
      EXPECT_EQ(fit_->map_default_h1d_pred_bins.at(c + 7 * group), fit_->map_default_h1d_pred_bins.at(c));
    }
    EXPECT_EQ(fit_->map_default_h1d_meas_bins.at(c), fit_->map_default_h1d_pred_bins.at(c));
  }
  EXPECT_EQ(fit_->map_default_h1d_pred_bins.at(1), 25);
  EXPECT_DOUBLE_EQ(fit_->map_default_h1d_pred_xhgh.at(3), 2500);
  EXPECT_LT(fit_->map_default_h1d_pred_bins.at(5), 25);
  EXPECT_LT(fit_->map_default_h1d_pred_bins.at(7), 25);

  // BNB samples come as three files, one ratio or event list each, and NuMI samples as one.
  EXPECT_EQ(fit_->vector_BNB_nueCC_from_intnue_scaleFPOT.size(), 3u);
  EXPECT_EQ(fit_->vector_vector_BNB_NCpi0_from_overlaynumuNC_eventinfo.size(), 3u);
  EXPECT_EQ(fit_->vector_NuMI_CCpi0_from_appnue_scaleFPOT.size(), 1u);
  EXPECT_EQ(fit_->vector_vector_NuMI_nueCC_from_overlaynueNC_PC_eventinfo.size(), 1u);
  EXPECT_EQ(report_.trees, 120);
}

TEST_F(GeneratedInputs, CollapseAddsTheThreeGroupsOfABeamEntryByEntry) {
  const TMatrixD& collapse = fit_->matrix_transform;
  const int unit = collapse.GetNrows() / 6;
  for (int row = 0; row < collapse.GetNrows(); ++row) {
    // The first three units of rows belong to beam 0 and the rest to beam 1. With a unit of 100,
    // row 412 is beam 1, entry 12, and its single 1 must be in column 112.
    const int beam = row / (3 * unit);
    for (int column = 0; column < collapse.GetNcols(); ++column) {
      ASSERT_EQ(collapse(row, column), column == beam * unit + row % unit ? 1 : 0) << row << ", " << column;
    }
  }
}

TEST_F(GeneratedInputs, OscillationBaseHasNoNegativeEntry) {
  const TMatrixD& base = fit_->matrix_oscillation_base_oldworld_pred;
  // No tolerance is allowed: a negative entry of rounding size fails as well.
  for (int i = 0; i < base.GetNcols(); ++i) ASSERT_GE(base(0, i), 0) << "entry " << i;
}

// Groups 1, 3, 4 and 6 are exactly the histogrammed samples (the base is
// what single precision rounded up), groups 2 and 5 no sample at all.
TEST_F(GeneratedInputs, DefaultIsTheHistogrammedSamplesAndTheBackgrounds) {
  const TMatrixD& base = fit_->matrix_oscillation_base_oldworld_pred;
  const TMatrixD& cv = fit_->matrix_default_oldworld_pred;
  const int unit = base.GetNcols() / 6;
  for (int i = 0; i < base.GetNcols(); ++i) {
    const int group = i / unit + 1;
    if (group == 2 || group == 5) {
      // No sample is taken out of these groups, so the base must keep the default's content
      // exactly, without a tolerance.
      ASSERT_EQ(base(0, i), cv(0, i)) << "entry " << i;
    } else {
      // ldexp(x, -22) is x / 4194304, so a default entry of 100 may leave at most about 2.4e-5 in
      // the base. An entry whose default is 0 may leave nothing.
      ASSERT_LE(base(0, i), std::ldexp(cv(0, i), -22)) << "entry " << i;
    }
  }
}

TEST_F(GeneratedInputs, NoOscillationGivesBackTheDefaultAndFitsItsAsimovSpectrumExactly) {
  // FCN() is also what fills the prediction matrices read below; its value is checked only for
  // being finite, as it depends on the fit data in place.
  const double chi2 = fit_->FCN(kNull);
  EXPECT_TRUE(std::isfinite(chi2));
  const TMatrixD& pred = fit_->matrix_oscillation_oldworld_pred;
  const TMatrixD& cv = fit_->matrix_default_oldworld_pred;
  const int unit = pred.GetNcols() / 6;
  for (int i = 0; i < pred.GetNcols(); ++i) {
    const int group = i / unit + 1;
    // Groups 3 and 6 have content in the default but must vanish without oscillation, so they are
    // compared with 0 and not with the default.
    const double expected = (group == 3 || group == 6) ? 0 : cv(0, i);
    // The tolerance has a part that scales with the entry, for single-precision rounding, and a
    // fixed part that covers entries close to 0.
    ASSERT_NEAR(pred(0, i), expected, std::ldexp(cv(0, i), -22) + 1e-4) << "entry " << i;
  }
  // The prediction of the FCN() call above goes to the no-oscillation spectrum and from there to
  // the fit data. In the reverse order the fit data would receive the spectrum held before. Data
  // and prediction then agree, so chi2 must be 0.
  fit_->Set_asimov2noosc();
  fit_->Set_noosc2fitdata();
  EXPECT_NEAR(fit_->FCN(kNull), 0, 1e-9);
}

TEST_F(GeneratedInputs, AsimovFitRecoversTheInjectedPointWithinItsErrors) {
  const double injected[3] = {1.5, 0.10, 0.02};
  // Called for its side effect: the prediction at the injected point, which the next line copies
  // into the fit data.
  fit_->FCN(injected);
  fit_->Set_asimov2fitdata();
  // The start values differ from the injected point in all three parameters, so the minimizer has
  // to move to pass.
  testsupport::Quietly([this] { fit_->Minimization_OscPars_FullCov(1.2, 0.07, 0.03, 0, ""); });
  EXPECT_EQ(fit_->minimization_status, 0);
  // The fit data are the model's own prediction, so chi2 is 0 at the injected point and a good
  // minimum has to come close to that.
  EXPECT_LT(fit_->minimization_chi2, 1e-3);
  const double values[3] = {fit_->minimization_dm2_41_val, fit_->minimization_sin2_2theta_14_val,
                            fit_->minimization_sin2_theta_24_val};
  const double errors[3] = {fit_->minimization_dm2_41_err, fit_->minimization_sin2_2theta_14_err,
                            fit_->minimization_sin2_theta_24_err};
  for (int k = 0; k < 3; ++k) {
    // A zero error would mean that no uncertainty was estimated, so it is rejected separately from
    // the distance check.
    EXPECT_GT(errors[k], 0) << "parameter " << k;
    EXPECT_LE(std::fabs(values[k] - injected[k]), errors[k]) << "parameter " << k;
  }
}

TEST_F(GeneratedInputs, MeasurementIsACountAndMcStatisticsAreVariances) {
  const TMatrixD& meas = fit_->matrix_default_newworld_meas;
  const TMatrixD& mcstat = fit_->matrix_default_newworld_abs_syst_mcstat;
  // Puts the shared fit back to no oscillation, because the prediction and the total covariance
  // read below belong to the last evaluated point.
  fit_->FCN(kNull);
  double total_meas = 0;
  double total_pred = 0;
  for (int i = 0; i < meas.GetNcols(); ++i) {
    ASSERT_GE(meas(0, i), 0);
    ASSERT_EQ(meas(0, i), std::round(meas(0, i)));
    ASSERT_GE(mcstat(i, i), 0);
    total_meas += meas(0, i);
    total_pred += fit_->matrix_eff_newworld_pred(0, i);
  }
  // The measurement is drawn at no oscillation with the set's systematic
  // and statistical fluctuations: the totals agree within a few standard
  // deviations of the total, whose variance is the sum of all elements of
  // the systematic covariance plus the Poisson variance.
  double total_syst_variance = 0;
  for (int i = 0; i < meas.GetNcols(); ++i) {
    for (int j = 0; j < meas.GetNcols(); ++j) total_syst_variance += fit_->matrix_eff_newworld_abs_syst_total(i, j);
  }
  // For example, a predicted total of 10000 with a systematic variance of 250000 allows a
  // difference of 5 * sqrt(260000), about 2550.
  EXPECT_NEAR(total_meas, total_pred, 5 * std::sqrt(total_pred + total_syst_variance));
  // Fewer simulated events than expected data: the simulation's variance of
  // the largest bin is comparable to its content.
  int largest = 0;
  for (int i = 0; i < meas.GetNcols(); ++i) {
    if (fit_->matrix_eff_newworld_pred(0, i) > fit_->matrix_eff_newworld_pred(0, largest)) largest = i;
  }
  // A bin with a prediction of 200 must have a simulation variance above 20. The diagonal of the
  // matrix holds variances, not standard deviations.
  EXPECT_GT(mcstat(largest, largest), 0.1 * fit_->matrix_eff_newworld_pred(0, largest));
}

// One row of the parameter table. The pointer to member selects the matrix, so a single test body
// covers the different sources; low and high bound the square root of a relative diagonal element.
struct CovarianceSize {
  const char* name;
  TMatrixD Sterfit::*member;
  double low;   // fractional uncertainty of a numuCC FC bin near 850 MeV
  double high;
  bool correlated_across_beams;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const CovarianceSize& size, std::ostream* out) { *out << size.name; }

// Deriving from GeneratedInputs as well as WithParamInterface gives the parameterized tests the
// same shared set.
class GeneratedCovariances : public GeneratedInputs, public ::testing::WithParamInterface<CovarianceSize> {};

TEST_P(GeneratedCovariances, ArePositiveSemiDefiniteWithRealisticSizes) {
  const CovarianceSize& size = GetParam();
  const TMatrixD& matrix = (*fit_).*size.member;
  EXPECT_TRUE(IsPositiveSemiDefinite(matrix));
  for (int i = 0; i < matrix.GetNrows(); ++i) {
    // Symmetry is compared exactly and on its own, because a Cholesky decomposition works from one
    // triangle and would not notice a difference in the other.
    for (int j = 0; j < i; ++j) ASSERT_EQ(matrix(i, j), matrix(j, i));
  }
  // Offset 8 is the ninth bin of the channel, the one the size limits are meant for.
  const int bnb = ChannelBase(*fit_, 3) + 8;
  // Channel 24 is 3 + 7 * 3, the counterpart of channel 3 in group 4, which is the first NuMI
  // group.
  const int numi = ChannelBase(*fit_, 24) + 8;
  EXPECT_GE(std::sqrt(matrix(bnb, bnb)), size.low);
  EXPECT_LE(std::sqrt(matrix(bnb, bnb)), size.high);
  EXPECT_GE(std::sqrt(matrix(numi, numi)), size.low);
  EXPECT_LE(std::sqrt(matrix(numi, numi)), size.high);
  // The covariance is divided by both standard deviations. With 0.15 for each beam and a
  // covariance of 0.02 the correlation is 0.02 / 0.0225, about 0.89, which passes as correlated.
  const double correlation = matrix(bnb, numi) / std::sqrt(matrix(bnb, bnb) * matrix(numi, numi));
  if (size.correlated_across_beams) {
    EXPECT_GT(correlation, 0.8);
  } else {
    // There is no lower limit, so an anticorrelation passes too.
    EXPECT_LT(correlation, 0.3);
  }
}

// Flux is the one source listed as uncorrelated between the beams. The names become part of the
// test names, so they may hold only letters, digits and underscores, and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Sources, GeneratedCovariances,
    ::testing::Values(CovarianceSize{"flux", &Sterfit::matrix_default_oldworld_rel_syst_flux, 0.09, 0.16, false},
                      CovarianceSize{"Xs", &Sterfit::matrix_default_oldworld_rel_syst_Xs, 0.13, 0.22, true},
                      CovarianceSize{"det", &Sterfit::matrix_default_oldworld_rel_syst_det, 0.015, 0.06, true},
                      CovarianceSize{"geant", &Sterfit::matrix_default_oldworld_rel_syst_geant, 0.01, 0.03, true}),
    [](const ::testing::TestParamInfo<CovarianceSize>& info) { return std::string(info.param.name); });

TEST_F(GeneratedInputs, DirtAndTotalCovariancesArePositiveSemiDefinite) {
  EXPECT_TRUE(IsPositiveSemiDefinite(fit_->matrix_default_oldworld_abs_syst_addi));
  // The total covariance is read after an evaluation at no oscillation, so the result does not
  // depend on which test ran before.
  fit_->FCN(kNull);
  const TMatrixD& total = fit_->matrix_eff_newworld_abs_syst_total;
  TMatrixDSym symmetric(total.GetNrows());
  for (int i = 0; i < total.GetNrows(); ++i) {
    for (int j = 0; j < total.GetNcols(); ++j) symmetric(i, j) = total(i, j);
  }
  const TVectorD eigenvalues = TMatrixDSymEigen(symmetric).GetEigenValues();
  // The limit is relative to the largest eigenvalue: with a maximum of 1e6, a rounding error down
  // to -1e-3 is accepted.
  EXPECT_GE(eigenvalues.Min(), -1e-9 * eigenvalues.Max());
}

// One sample's list of exposure ratios and the number of files, one per run, that it must have.
struct SampleRatio {
  const char* name;
  std::vector<double> Sterfit::*member;
  std::size_t runs;
};

void PrintTo(const SampleRatio& sample, std::ostream* out) { *out << sample.name; }

class GeneratedExposures : public GeneratedInputs, public ::testing::WithParamInterface<SampleRatio> {};

// The ratios grow as the scale shrinks; at the default scale they lie
// between 0.01 and 0.5.
TEST_P(GeneratedExposures, RatiosAreRealisticAtTheDefaultScale) {
  const std::vector<double>& ratios = (*fit_).*GetParam().member;
  // Stops the test on a wrong count; with an empty list the loop below would pass without checking
  // anything.
  ASSERT_EQ(ratios.size(), GetParam().runs);
  for (double ratio : ratios) {
    // The ratio is inversely proportional to the scale, so the product is the ratio at scale 1. At
    // 0.03 the accepted raw values run from about 0.33 to 16.7, and a ratio of 5 counts as 0.15.
    EXPECT_GE(ratio * kScale, 0.01);
    EXPECT_LE(ratio * kScale, 0.5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileSets, GeneratedExposures,
    ::testing::Values(SampleRatio{"BNB_intrinsic", &Sterfit::vector_BNB_nueCC_from_intnue_scaleFPOT, 3},
                      SampleRatio{"BNB_overlay", &Sterfit::vector_BNB_numuCC_from_overlaynumu_scaleFPOT, 3},
                      SampleRatio{"BNB_appearance", &Sterfit::vector_BNB_nueCC_from_appnue_scaleFPOT, 3},
                      SampleRatio{"NuMI_intrinsic", &Sterfit::vector_NuMI_nueCC_from_intnue_scaleFPOT, 1},
                      SampleRatio{"NuMI_overlay", &Sterfit::vector_NuMI_NCpi0_from_overlaynumuNC_scaleFPOT, 1},
                      SampleRatio{"NuMI_appearance", &Sterfit::vector_NuMI_numuCC_from_appnue_scaleFPOT, 1}),
    [](const ::testing::TestParamInfo<SampleRatio>& info) { return std::string(info.param.name); });

// The member is a list of files, each a list of events. The baseline limits are inclusive, so
// equal limits demand one exact value.
struct SampleShape {
  const char* name;
  std::vector<std::vector<EventInfo>> Sterfit::*member;
  double baseline_low;
  double baseline_high;
};

void PrintTo(const SampleShape& sample, std::ostream* out) { *out << sample.name; }

class GeneratedSamples : public GeneratedInputs, public ::testing::WithParamInterface<SampleShape> {};

TEST_P(GeneratedSamples, EnergiesBaselinesAndWeightsLookLikePhysics) {
  const SampleShape& shape = GetParam();
  double weights = 0;
  double etrue = 0;
  long long events = 0;
  for (const std::vector<EventInfo>& file : (*fit_).*shape.member) {
    for (const EventInfo& event : file) {
      ASSERT_GE(event.e2e_baseline, shape.baseline_low);
      ASSERT_LE(event.e2e_baseline, shape.baseline_high);
      ASSERT_GT(event.e2e_Etrue, 50);
      ASSERT_GT(event.e2e_Ereco, 0);
      // Single weights may vary between 0.5 and 2, while their mean is held to within 0.05 of 1
      // after the loop.
      ASSERT_GT(event.e2e_weight_xs, 0.5);
      ASSERT_LT(event.e2e_weight_xs, 2);
      weights += event.e2e_weight_xs;
      etrue += event.e2e_Etrue;
      ++events;
    }
  }
  // Has to precede the averages: it rules out a division by zero and means taken over a handful of
  // events.
  ASSERT_GT(events, 10);
  EXPECT_NEAR(weights / events, 1, 0.05);
  EXPECT_GT(etrue / events, 400);
  EXPECT_LT(etrue / events, 3000);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, GeneratedSamples,
    ::testing::Values(
        SampleShape{"BNB_intnue", &Sterfit::vector_vector_BNB_nueCC_from_intnue_FC_eventinfo, 445, 495},
        SampleShape{"BNB_numuCC", &Sterfit::vector_vector_BNB_numuCC_from_overlaynumu_PC_eventinfo, 445, 495},
        SampleShape{"BNB_appnue", &Sterfit::vector_vector_BNB_nueCC_from_appnue_FC_eventinfo, 445, 495},
        SampleShape{"NuMI_NCpi0", &Sterfit::vector_vector_NuMI_NCpi0_from_overlaynumuNC_eventinfo, 80, 680},
        // The library replaces the baselines of the NuMI appearance files.
        SampleShape{"NuMI_appnue", &Sterfit::vector_vector_NuMI_nueCC_from_appnue_FC_eventinfo, 680, 680}),
    [](const ::testing::TestParamInfo<SampleShape>& info) { return std::string(info.param.name); });

// Reads the ROOT file directly, since the library's event list holds the replaced baselines and
// could not show what was written.
TEST_F(GeneratedInputs, NuMIAppearanceFilesKeepTheirOwnBaselines) {
  TFile file((Folder() + "/" + sterfit::kEventSampleDir + "roofile_obj_NuMI_run1_FHC_appnue.root").c_str(), "read");
  auto* tree = file.Get<TTree>("tree_nueCC_from_appnue_FC");
  ASSERT_NE(tree, nullptr);
  Double_t baseline = 0;
  // GetEntry() writes into this local variable, which must outlive the loop and have the type of
  // the branch.
  tree->SetBranchAddress("e2e_baseline", &baseline);
  double sum = 0;
  for (Long64_t i = 0; i < tree->GetEntries(); ++i) {
    tree->GetEntry(i);
    ASSERT_LE(baseline, 680);
    sum += baseline;
  }
  ASSERT_GT(tree->GetEntries(), 10);
  // If the stored baselines were all 680, the mean would be 680; a mean below 600 shows that they
  // vary.
  EXPECT_LT(sum / tree->GetEntries(), 600);
}

TEST_F(GeneratedInputs, LargeScaleHoldsAtLeastThreeMillionEvents) {
  // Event counts are proportional to the scale (up to rounding per tree).
  EXPECT_GE(report_.events / kScale * sterfit::kLargeScale, 3.0e6);
  EXPECT_LE(report_.events / kScale * sterfit::kDefaultScale, 1.0e6);
}

// Every file of a set, by its path relative to the folder, with its bytes.
std::map<std::string, std::string> FilesOf(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode prevents newline translation, so the comparison sees the bytes as stored.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The relative path as key lets sets in different folders be compared name by name.
    files[std::filesystem::relative(entry.path(), folder).string()] = bytes.str();
  }
  return files;
}

// Sets only folder, seed and scale; the other options keep their defaults. The scale is below that
// of the shared set because the tests using it generate whole sets again.
sterfit::GeneratorOptions SmallSet(const std::string& folder, unsigned int seed) {
  sterfit::GeneratorOptions options;
  options.folder = folder;
  options.seed = seed;
  options.scale = 0.01;
  return options;
}

// Two runs with one seed into two folders write the same bytes in every
// file (ROOT's reproducible mode, no folder path in any file); another seed
// changes the measurement and the events.
TEST(GeneratedInputSeeds, SameSeedWritesTheSameBytesIntoAnyFolder) {
  testsupport::TempDir dir;
  std::vector<std::map<std::string, std::string>> sets;
  // The second folder is nested and its path has another length, so a folder path leaking into a
  // file would show up as a difference. The third run changes the seed.
  const std::pair<const char*, unsigned int> runs[] = {{"first", 21}, {"second/deeper", 21}, {"other", 22}};
  for (const auto& [folder, seed] : runs) {
    sterfit::GenerateInputs(SmallSet(dir.Path(folder), seed));
    sets.push_back(FilesOf(dir.Path(folder)));
  }
  // Equal sizes together with each name of the first set being found in the second mean that both
  // hold the same files.
  ASSERT_EQ(sets[0].size(), sets[1].size());
  for (const auto& [name, bytes] : sets[0]) {
    ASSERT_EQ(sets[1].count(name), 1u) << name;
    // Compared with == inside EXPECT_TRUE so that a failure prints the file name and not the
    // binary contents.
    EXPECT_TRUE(bytes == sets[1].at(name)) << name << " differs between two runs of one seed";
  }
  for (const std::string name : {"cv/central_value.root", "data_inputs/ktmb_BNBplusNuMI_OSC/roofile_obj_BNB_run2_nu_overlay.root"}) {
    EXPECT_FALSE(sets[0].at(name) == sets[2].at(name)) << name << " is the same for another seed";
  }
}

// The stamp, written last, tells a complete set of this generator version
// and these options from any other.
TEST(GeneratedInputSeeds, StampRecognisesOnlyTheSetOfTheSameOptions) {
  testsupport::TempDir dir;
  const sterfit::GeneratorOptions options = SmallSet(dir.Path("set"), 3);
  // Before generation there is no stamp, and the set must count as not current.
  EXPECT_FALSE(sterfit::InputSetIsCurrent(options));
  sterfit::GenerateInputs(options);
  EXPECT_TRUE(sterfit::InputSetIsCurrent(options));

  // Each copy differs from the generated options in exactly one field, so a field left out of the
  // stamp comparison makes its own case fail.
  sterfit::GeneratorOptions other_seed = options, other_scale = options, other_truth = options, other_draw = options;
  other_seed.seed = 4;
  other_scale.scale = 0.02;
  other_truth.truth.dm2_41 = 1;
  other_draw.systematic_shift = false;
  for (const auto& other : {other_seed, other_scale, other_truth, other_draw}) {
    EXPECT_FALSE(sterfit::InputSetIsCurrent(other));
  }

  // The stamp is that of the same options with only the version number lowered by one. If the
  // version text were not found, replace() would throw, so the check cannot pass on an unchanged
  // stamp.
  std::string earlier = sterfit::StampOf(options);
  const std::string version = "version " + std::to_string(sterfit::kGeneratorVersion);
  earlier.replace(earlier.find(version), version.size(), "version " + std::to_string(sterfit::kGeneratorVersion - 1));
  // Overwrites the stamp of the set on disk, so any check that expects the set to be current has
  // to come before this.
  testsupport::WriteText(options.folder + "/" + sterfit::kStampFile, earlier);
  EXPECT_FALSE(sterfit::InputSetIsCurrent(options)) << "a set of an earlier generator version";
}

// A measurement drawn at a 3+1 point prefers that point to no oscillation.
TEST(GeneratedInputTruth, MeasurementIsDrawnAtTheTruePoint) {
  testsupport::TempDir dir;
  sterfit::GeneratorOptions options;
  options.folder = dir.Path("truth");
  options.scale = 0.03;
  options.truth = {1.5, 0.10, 0.02};
  sterfit::GenerateInputs(options);
  std::unique_ptr<Sterfit> fit = LoadFit(options.folder);
  // The fit data must be the drawn measurement, not a prediction, for the two chi2 values below to
  // compare the points against it.
  fit->Set_meas2fitdata();
  const double truth[3] = {options.truth.dm2_41, options.truth.sin2_2theta_14, options.truth.sin2_theta_24};
  // The margin is 4 units of chi2: with 40 at the true point, no oscillation must give more than
  // 44. The measurement includes fluctuations, so the true point need not be the minimum.
  EXPECT_LT(fit->FCN(truth) + 4, fit->FCN(kNull));
}

TEST(GeneratedInputOptions, ScaleIsANameOrAPositiveNumber) {
  struct Case {
    const char* text;
    bool valid;
    double scale;
  };
  // The rejected texts cover zero, a negative number, trailing characters, empty text, a NaN that
  // number parsing would accept, and a name in the wrong case.
  const Case cases[] = {{"default", true, sterfit::kDefaultScale},
                        {"large", true, sterfit::kLargeScale},
                        {"0.25", true, 0.25},
                        {"3", true, 3},
                        {"0", false, 0},
                        {"-1", false, 0},
                        {"2x", false, 0},
                        {"", false, 0},
                        {"nan", false, 0},
                        {"Large", false, 0}};
  for (const Case& c : cases) {
    // A value that no case expects, which shows that a rejected text leaves the output argument
    // unchanged.
    double scale = -7;
    EXPECT_EQ(sterfit::ParseScale(c.text, scale), c.valid) << c.text;
    EXPECT_EQ(scale, c.valid ? c.scale : -7) << c.text;
  }
}

TEST(GeneratedInputPaths, FiveArgumentsOfTheDefaultsLieInTheFolder) {
  const sterfit::InputPaths paths = sterfit::InputPathsOf("/data/set");
  EXPECT_EQ(paths.cv_file, "/data/set/cv/central_value.root");
  EXPECT_EQ(paths.dirtadd_file, "/data/set/cv/dirt_cov.root");
  EXPECT_EQ(paths.mcstat_file, "/data/set/cv/mc_stat.txt");
  EXPECT_EQ(paths.fluxXs_dir, "/data/set/cov_flux_xs/");
  EXPECT_EQ(paths.detector_dir, "/data/set/cov_detector/");
  // A trailing slash on the folder must not be doubled. The two directory paths above end in a
  // slash, unlike the three file paths.
  EXPECT_EQ(sterfit::InputPathsOf("/data/set/").cv_file, "/data/set/cv/central_value.root");
}

TEST(GeneratedInputDeathTest, FolderThatCannotBeCreatedIsFatal) {
  testsupport::TempDir dir;
  // A regular file in the place of a parent folder makes creating the folder below it fail,
  // whatever the user's permissions.
  testsupport::WriteText(dir.Path("file"), "not a folder");
  sterfit::GeneratorOptions options;
  options.folder = dir.Path("file/set");
  EXPECT_EXIT(sterfit::GenerateInputs(options), ::testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: cannot write " + options.folder + "/data_inputs/ktmb_BNBplusNuMI_OSC/"));
}

// ROOT would read what follows a '?' or '#' of a file name as URL options
// and write elsewhere.
TEST(GeneratedInputDeathTest, FileNameThatRootReadsAsAUrlIsFatal) {
  testsupport::TempDir dir;
  for (const char* folder : {"set?x=1", "set#part"}) {
    sterfit::GeneratorOptions options;
    // Each name is tried in its own options, and the expected message repeats the folder
    // unchanged, including the '?' or '#'.
    options.folder = dir.Path(folder);
    EXPECT_EXIT(sterfit::GenerateInputs(options), ::testing::ExitedWithCode(1),
                testsupport::ExactLine("ERROR: cannot write " + options.folder +
                                       "/data_inputs/ktmb_BNBplusNuMI_OSC/run1_data_bnb.root (a ROOT file name holds "
                                       "no '?' or '#')"));
  }
}

}  // namespace
