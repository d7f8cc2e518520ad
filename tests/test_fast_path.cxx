// The evaluation path in both modes against the literal reference of the
// evaluation (a cloned TH1D per file, TMatrixD products, block cuts, the
// general inversion) on a small generated input set: the same chi-square
// over the oscillation plane, the same bits for every thread count, inputs
// edited in place after the first evaluation (followed in exact mode, the
// guard's line in frozen mode), the reuse at a repeated dm2 against
// recomputing, thread counts, a container of the driver's own, events beyond
// the vector sine, and the same fit with one and four threads and with the
// literal reference.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FastPath.h"
#include "InputGenerator.h"
#include "LiteralReference.h"
#include "Math/Functor.h"
#include "Minuit2/Minuit2Minimizer.h"
#include "SampleCatalogue.h"
#include "SampleFixtures.h"
#include "Sterfit.h"
#include "TError.h"
#include "TH1D.h"
#include "TRandom3.h"
#include "TString.h"
#include "TestSupport.h"

namespace {

using testsupport::SameBits;

// Scale and seed of the one generated set. They are fixed, so tests that load several objects
// start them all from the same inputs.
constexpr double kScale = 0.05;
constexpr unsigned int kSeed = 7;
// dm2 first, then the two mixing parameters, in the order in which FCN and Set_oscillation_pars
// take them. Used as the common point of the tests that change something between two evaluations.
const double kPoint[3] = {1.3, 0.06, 0.03};

// One generated set for the whole program, made on first use; plain globals,
// so that a death test's child leaves the parent's folder alone.
testsupport::TempDir* shared_dir = nullptr;
std::string shared_folder;

// Removes the generated folder once, after the last test has run. GoogleTest takes ownership of
// the registered object, so nothing here deletes it. A death test's child leaves through exit,
// which does not run TearDown, and a plain pointer has no destructor that could remove the folder
// at that moment.
class SharedSetRelease : public ::testing::Environment {
 public:
  // If no test called LoadFit the pointer is still null, and deleting null does nothing.
  void TearDown() override {
    delete shared_dir;
    shared_dir = nullptr;
  }
};
::testing::Environment* const shared_set_release = ::testing::AddGlobalTestEnvironment(new SharedSetRelease);

// A fresh object loaded from the shared set, fit data set to the measurement.
std::unique_ptr<Sterfit> LoadFit() {
  // The set is generated by whichever test comes first, and later calls only read it. Tests edit
  // the loaded object and never the files, so their order does not matter.
  if (!shared_dir) {
    shared_dir = new testsupport::TempDir;
    sterfit::GeneratorOptions options;
    options.folder = shared_dir->Path("set");
    options.seed = kSeed;
    options.scale = kScale;
    sterfit::GenerateInputs(options);
    shared_folder = options.folder;
  }
  // The input paths below are built relative to ".", so the working directory has to be the set's
  // folder until loading is done. The guard is declared before the paths are used and ends with
  // the function.
  testsupport::ScopedWorkingDir in_folder(shared_folder);
  auto fit = std::make_unique<Sterfit>();
  const sterfit::InputPaths paths = sterfit::InputPathsOf(".");
  testsupport::Quietly([&] {
    fit->Set_default_cv_cov(paths.cv_file, paths.dirtadd_file, paths.mcstat_file, paths.fluxXs_dir,
                            paths.detector_dir);
    fit->Set_oscillation_base();
    // An object therefore starts with the measurement as its fit data. The fit tests replace that
    // with Set_asimov2fitdata after an evaluation at their injected point.
    fit->Set_meas2fitdata();
  });
  return fit;
}

// Draws log-uniform points: dm2 between 0.1 and 100, both mixing parameters between 0.0005 and
// 0.5. A draw of -1 for a mixing parameter gives 0.1 * 0.5 = 0.05. The same seed gives the same
// points, which lets the two fifty-point tests of the two modes cover identical ground.
std::vector<std::array<double, 3>> PlanePoints(int count, UInt_t seed) {
  TRandom3 random(seed);
  std::vector<std::array<double, 3>> points;
  for (int i = 0; i < count; ++i) {
    // The elements of a braced list are evaluated from left to right, so the three draws always go
    // to dm2, the first and the second mixing parameter in that order.
    points.push_back({std::pow(10.0, random.Uniform(-1, 2)), std::pow(10.0, random.Uniform(-3, 0)) * 0.5,
                      std::pow(10.0, random.Uniform(-3, 0)) * 0.5});
  }
  return points;
}

// Relative to b, so the reference goes second. The floor avoids dividing by zero: two zeros give
// 0, while any sizeable a against b = 0 gives a huge number and fails the caller's limit.
double RelativeDifference(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

// Entry by entry within `relative` of the larger magnitude of the two rows.
void ExpectRowsClose(const TMatrixD& actual, const TMatrixD& expected, double relative) {
  // A failed ASSERT leaves this helper but not the calling test. Here it keeps the loop from
  // reading past the shorter row.
  ASSERT_EQ(actual.GetNcols(), expected.GetNcols());
  for (int i = 0; i < expected.GetNcols(); ++i) {
    // With both entries zero the test is 0 <= 0 and passes. An entry that is zero on one side only
    // differs by the full scale and fails, so an entry missing from one prediction is caught
    // however small it is.
    const double scale = std::max(std::fabs(actual(0, i)), std::fabs(expected(0, i)));
    EXPECT_LE(std::fabs(actual(0, i) - expected(0, i)), relative * scale) << "entry " << i;
  }
}

void ExpectSameBits(const TMatrixD& actual, const TMatrixD& expected) {
  // The shapes are checked first so that the indexing below stays in range. The first differing
  // element then ends the comparison, which keeps a failure from printing the whole matrix.
  ASSERT_EQ(actual.GetNrows(), expected.GetNrows());
  ASSERT_EQ(actual.GetNcols(), expected.GetNcols());
  for (int i = 0; i < expected.GetNrows(); ++i)
    for (int j = 0; j < expected.GetNcols(); ++j)
      ASSERT_TRUE(SameBits(actual(i, j), expected(i, j))) << i << "," << j;
}

// Apply_oscillation the direct way: every enabled call through
// Set_oscillation_base_added, then the lower cut.
TMatrixD DirectApply(Sterfit& fit) {
  // The sum is built in the object's own prediction matrix, starting again from the base. This
  // overwrites what Apply_oscillation left there, so a caller has to copy the fast result before
  // calling this function.
  fit.matrix_oscillation_oldworld_pred = fit.matrix_oscillation_base_oldworld_pred;
  for (const sterfit::SampleRow* row : sterfit::AdditionOrder()) {
    // The row holds a pointer to the switch member, so the switch is read from this object at the
    // time of the call.
    if (!(fit.*row->flag)) continue;
    sterfit::ForEachChannelCall(fit, *row, [&fit](const sterfit::ChannelCall& call) {
      fit.Set_oscillation_base_added(call.ratios, call.events, call.channel, sterfit::ModeName(call.mode));
    });
  }
  // The cut is applied to a copy, and the member keeps the uncut sum. An entry of 0.00005 or any
  // negative one becomes 0, while 0.0001 itself stays.
  TMatrixD pred = fit.matrix_oscillation_oldworld_pred;
  for (int i = 0; i < pred.GetNcols(); ++i)
    if (pred(0, i) < 0.0001) pred(0, i) = 0;
  return pred;
}

void SetPoint(Sterfit& fit, const double* par) { fit.Set_oscillation_pars(par[0], par[1], par[2], 0); }

// ---- the chi-square over the plane ------------------------------------------

TEST(FastPath, FcnAgreesWithTheLiteralReferenceAtFiftyPointsOfThePlane) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  double largest = 0;
  for (const auto& point : PlanePoints(50, 2024)) {
    const double fast = fit->FCN(point.data());
    // The reference runs on the same object as the fast path, so both see the same inputs,
    // switches and fit data.
    const double reference = literal::FCN(*fit, point.data());
    largest = std::max(largest, RelativeDifference(fast, reference));
    EXPECT_LE(RelativeDifference(fast, reference), 1e-10) << point[0] << " " << point[1] << " " << point[2];
  }
  RecordProperty("largest_relative_difference", std::to_string(largest));
}

TEST(FastPath, OscillatedPredictionAndCovarianceAgreeWithTheLiteralSteps) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  for (const auto& point : PlanePoints(5, 77)) {
    // FCN moves the object to the point and leaves its intermediate matrices in the members. The
    // literal steps take no point of their own and work at the one set here.
    fit->FCN(point.data());
    const TMatrixD reference_pred = literal::ApplyOscillation(*fit);
    ExpectRowsClose(fit->matrix_oscillation_oldworld_pred, reference_pred, 1e-12);
    TMatrixD eff_pred, total;
    // Fed with the reference prediction rather than the fast one, so the projected row and the
    // covariance are checked against a chain that is literal from start to end.
    literal::SetApplyPOT(*fit, reference_pred, eff_pred, total);
    ExpectRowsClose(fit->matrix_eff_newworld_pred, eff_pred, 1e-12);
    for (int i = 0; i < total.GetNrows(); ++i) {
      // The tolerance of an element comes from the two diagonal elements of its row and column,
      // not from its own size, since an off-diagonal element may nearly cancel. Diagonals of 4 and
      // 9 allow 1e-12 * 2 * 3 = 6e-12.
      const double scale = std::sqrt(std::fabs(total(i, i)));
      for (int j = 0; j < total.GetNcols(); ++j)
        ASSERT_NEAR(fit->matrix_eff_newworld_abs_syst_total(i, j), total(i, j),
                    1e-12 * scale * std::sqrt(std::fabs(total(j, j))))
            << i << "," << j;
    }
  }
}

// ---- threads -----------------------------------------------------------------

TEST(FastPath, FcnAndItsMatricesHaveTheSameBitsForEveryThreadCount) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  const auto points = PlanePoints(4, 5);
  struct Result {
    double chi2;
    TMatrixD oscillated, projected, total;
  };
  // The matrices are copied after each point because the next FCN overwrites the members. All
  // counts run on the same object, so the change from one count to another is exercised too.
  auto evaluate = [&](int threads) {
    fit->Set_num_threads(threads);
    std::vector<Result> results;
    for (const auto& point : points) {
      const double chi2 = fit->FCN(point.data());
      results.push_back({chi2, fit->matrix_oscillation_oldworld_pred, fit->matrix_eff_newworld_pred,
                         fit->matrix_eff_newworld_abs_syst_total});
    }
    return results;
  };
  const std::vector<Result> one = evaluate(1);
  // A count below one counts as one.
  for (int threads : {2, 3, 8, 0, -2, 1}) {
    // The list ends with 1 to show that going back to a single thread after larger counts still
    // gives the first result.
    SCOPED_TRACE(threads);
    const std::vector<Result> other = evaluate(threads);
    for (std::size_t p = 0; p < points.size(); ++p) {
      EXPECT_TRUE(SameBits(other[p].chi2, one[p].chi2));
      ExpectSameBits(other[p].oscillated, one[p].oscillated);
      ExpectSameBits(other[p].projected, one[p].projected);
      ExpectSameBits(other[p].total, one[p].total);
    }
  }
}

std::string SummaryLine(const std::string& output) {
  const std::string start = "\n ---> minimization, status";
  // The last match is taken, so earlier output does not matter. The search text begins with a
  // newline that the result drops: with the match at 10 and the next newline at 60, characters 11
  // to 59 are returned. Without a closing newline the length becomes very large and substr stops
  // at the end of the text.
  const std::size_t at = output.rfind(start);
  if (at == std::string::npos) return "";
  return output.substr(at + 1, output.find('\n', at + 1) - at - 1);
}

TEST(FastPath, FitPrintsTheSameSummaryLineWithOneAndFourThreads) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  const double injected[3] = {2.0, 0.12, 0.02};
  auto fit_line = [&](int threads) {
    fit->Set_num_threads(threads);
    // Set_asimov2fitdata takes no point, so the object has to be evaluated at the injected one
    // first. This is repeated for each thread count because the fit in between moves the object
    // elsewhere.
    fit->FCN(injected);
    fit->Set_asimov2fitdata();
    // ROOT messages below the warning level are held back during the fit. The level is global to
    // the program, so the old value is put back afterwards.
    const Int_t saved = gErrorIgnoreLevel;
    gErrorIgnoreLevel = kWarning;
    testing::internal::CaptureStdout();
    fit->Minimization_OscPars_FullCov(1.5, 0.08, 0.03, 0, "");
    const std::string output = testing::internal::GetCapturedStdout();
    gErrorIgnoreLevel = saved;
    return SummaryLine(output);
  };
  const std::string one = fit_line(1);
  // Kept before the second fit overwrites the member. The printed line rounds chi2 to four
  // decimals, so the bits are compared as well.
  const double chi2 = fit->minimization_chi2;
  // SummaryLine returns an empty string when it finds no line, and two empty strings would compare
  // equal.
  ASSERT_NE(one, "");
  EXPECT_EQ(fit_line(4), one);
  EXPECT_TRUE(SameBits(fit->minimization_chi2, chi2));
}

// The summary line of a fit made as Minimization_OscPars_FullCov makes it,
// with the literal reference as the function.
std::string LiteralFitLine(Sterfit& fit, const double* start) {
  ROOT::Minuit2::Minuit2Minimizer minimizer(ROOT::Minuit2::kMigrad);
  minimizer.SetPrintLevel(0);
  minimizer.SetStrategy(1);
  minimizer.SetMaxFunctionCalls(50000);
  minimizer.SetMaxIterations(50000);
  minimizer.SetTolerance(0.0001);
  minimizer.SetPrecision(1e-18);
  // The functor holds a reference to the object and evaluates it at the minimizer's trial points,
  // so the fit data set on the object before the call are the ones fitted.
  ROOT::Math::Functor function([&fit](const double* par) { return literal::FCN(fit, par); }, 3);
  minimizer.SetFunction(function);
  minimizer.SetVariable(0, "dm2_41", start[0], 0.01);
  minimizer.SetVariable(1, "sin2_theta_14", start[1], 0.001);
  minimizer.SetVariable(2, "sin2_theta_24", start[2], 0.001);
  // These three calls name the same indices and parameters again and add the limits: dm2 from 0
  // upwards, the mixing parameters between 0 and 1. The step of dm2 becomes 0.001 instead of 0.01.
  minimizer.SetLowerLimitedVariable(0, "dm2_41", start[0], 0.001, 0);
  minimizer.SetLimitedVariable(1, "sin2_theta_14", start[1], 0.001, 0, 1);
  minimizer.SetLimitedVariable(2, "sin2_theta_24", start[2], 0.001, 0, 1);
  minimizer.Minimize();
  const double* x = minimizer.X();
  const double* e = minimizer.Errors();
  // Compared as text with the line that SummaryLine cuts out, so spaces, widths and digits have to
  // match the driver's format. It has no leading newline because SummaryLine drops that one.
  return TString::Format(" ---> minimization, status %2d, chi2 %6.4f, dm2 %4.2f +/- %4.2f, s22t14 %5.3f +/- %5.3f",
                         minimizer.Status(), minimizer.MinValue(), x[0], e[0], x[1], e[1])
      .Data();
}

TEST(FastPath, FitPrintsTheSameSummaryLineAsAFitOfTheLiteralReference) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  const double injected[3] = {2.0, 0.12, 0.02};
  const double start[3] = {1.5, 0.08, 0.03};
  fit->FCN(injected);
  fit->Set_asimov2fitdata();
  const Int_t saved = gErrorIgnoreLevel;
  gErrorIgnoreLevel = kWarning;
  testing::internal::CaptureStdout();
  fit->Minimization_OscPars_FullCov(start[0], start[1], start[2], 0, "");
  const std::string fast = SummaryLine(testing::internal::GetCapturedStdout());
  // Runs after the driver's fit on the same object, with the same start values and the same asimov
  // data. The two fits can therefore differ only through the function being minimized, and
  // equality is asked for at the printed precision.
  const std::string reference = LiteralFitLine(*fit, start);
  gErrorIgnoreLevel = saved;
  EXPECT_EQ(fast, reference);
}

// ---- containers changed after the first evaluation -------------------------

struct ContainerChange {
  const char* what;
  std::function<void(Sterfit&)> change;
};

// The cases vary what an edit leaves visible: some change the number of events or files, others
// keep sizes and change contents only. Each is applied to a freshly loaded object, so they do not
// add up.
const ContainerChange kContainerChanges[] = {
    {"events appended to a file",
     [](Sterfit& fit) {
       auto& file = fit.vector_vector_BNB_nueCC_from_intnue_FC_eventinfo.at(0);
       // The events to append, at most 41, are copied out first, because a vector may not insert a
       // range of its own elements.
       const std::vector<EventInfo> more(file.begin(), file.begin() + std::min<std::size_t>(file.size(), 41));
       file.insert(file.end(), more.begin(), more.end());
     }},
    {"a POT ratio changed", [](Sterfit& fit) { fit.vector_NuMI_numuCC_from_overlaynumu_scaleFPOT.at(0) *= 1.7; }},
    {"a container cleared", [](Sterfit& fit) { fit.vector_vector_BNB_numuCC_from_overlaynumu_PC_eventinfo.clear(); }},
    {"a file emptied", [](Sterfit& fit) { fit.vector_vector_NuMI_CCpi0_from_appnue_FC_eventinfo.at(0).clear(); }},
    {"a file rewritten in place",
     [](Sterfit& fit) {
       // The number of events and their storage stay as they were, so nothing but the event values
       // shows this edit.
       for (EventInfo& event : fit.vector_vector_BNB_nueCC_from_overlaynumu_FC_eventinfo.at(1)) {
         event.e2e_weight_xs *= 1.5;
         event.e2e_Ereco *= 0.9;
       }
     }},
    {"a file replaced by one of the same length",
     [](Sterfit& fit) {
       auto& files = fit.vector_vector_NuMI_nueCC_from_intnue_PC_eventinfo;
       std::vector<EventInfo> copy = files.at(0);
       std::reverse(copy.begin(), copy.end());
       // Assigning a copy of equal length leaves the size unchanged and need not move the storage.
       // The events are the same in reverse order, so each one now sits at another index.
       files.at(0) = copy;
     }},
    {"a file added with its ratio",
     [](Sterfit& fit) {
       fit.vector_vector_BNB_CCpi0_from_overlaynumu_FC_eventinfo.push_back(
           fit.vector_vector_BNB_CCpi0_from_overlaynumu_FC_eventinfo.at(0));
       // The FC files, the PC files and the ratios run in parallel by file index, so all three
       // grow by one. The new file has no PC events, but its empty entry is still needed to keep
       // the lengths equal.
       fit.vector_vector_BNB_CCpi0_from_overlaynumu_PC_eventinfo.push_back({});
       fit.vector_BNB_CCpi0_from_overlaynumu_scaleFPOT.push_back(0.25);
     }},
};

TEST(FastPath, ContainersChangedAfterTheFirstEvaluationGiveTheLiteralPrediction) {
  for (const ContainerChange& change : kContainerChanges) {
    SCOPED_TRACE(change.what);
    std::unique_ptr<Sterfit> fit = LoadFit();
    // This first evaluation gives the object something to hold on to. Without it the change would
    // come before anything was prepared, and the test would show nothing about following changes.
    fit->FCN(kPoint);
    change.change(*fit);
    SetPoint(*fit, kPoint);
    // The prediction is checked through Apply_oscillation alone before FCN is called again, so a
    // failure tells whether the prediction or a later step went wrong.
    fit->Apply_oscillation();
    ExpectRowsClose(fit->matrix_oscillation_oldworld_pred, literal::ApplyOscillation(*fit), 1e-12);
    EXPECT_LE(RelativeDifference(fit->FCN(kPoint), literal::FCN(*fit, kPoint)), 1e-10);
  }
}

TEST(FastPath, SwitchesChangedAfterTheFirstEvaluationAreFollowed) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  fit->FCN(kPoint);
  // Two sample switches affect the prediction, and two systematics switches affect the covariance,
  // so both sides of the evaluation have to notice.
  fit->flag_NuMI_nueCC_from_intnue = false;
  fit->flag_BNB_numuCC_from_overlaynumu = false;
  fit->flag_syst_det = false;
  fit->flag_syst_dirt = false;
  EXPECT_LE(RelativeDifference(fit->FCN(kPoint), literal::FCN(*fit, kPoint)), 1e-10);
  ExpectRowsClose(fit->matrix_oscillation_oldworld_pred, literal::ApplyOscillation(*fit), 1e-12);
}

TEST(FastPath, CovarianceReplacedAfterTheFirstEvaluationIsUsed) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  const double before = fit->FCN(kPoint);
  // Scaling multiplies the elements where they are, so the matrices keep their size while their
  // contents change.
  fit->matrix_default_oldworld_rel_syst_flux *= 2.0;
  fit->matrix_default_oldworld_abs_syst_addi *= 3.0;
  const double after = fit->FCN(kPoint);
  EXPECT_NE(after, before);
  EXPECT_LE(RelativeDifference(after, literal::FCN(*fit, kPoint)), 1e-10);
}

// ---- inputs edited in place after the first evaluation ----------------------

// What frozen mode does with an edit: follow it (it reads the input anew at
// every call), stop with the guard's line, or leave it to the covariance
// side's own table.
enum class Frozen { kFollows, kStops, kNotHere };

// One edit and what frozen mode is expected to make of it. The unfrozen test runs every entry, the
// two frozen tests pick theirs by the frozen field, and kNotHere entries are skipped by both. An
// edit is applied to an evaluated object and to a fresh one, so it must not depend on earlier
// evaluations.
struct InPlaceEdit {
  const char* what;
  std::function<void(Sterfit&)> edit;
  Frozen frozen;
  const char* line;  // the guard's line for Frozen::kStops
};

const InPlaceEdit kInPlaceEdits[] = {
    {"the weights of the events below 500 MeV of one file",
     [](Sterfit& fit) {
       for (EventInfo& event : fit.vector_vector_BNB_nueCC_from_intnue_FC_eventinfo.at(0))
         if (event.e2e_Etrue < 500) event.e2e_weight_xs *= 1.8;
     },
     Frozen::kStops, " ERROR: vector_vector_BNB_nueCC_from_intnue_FC_eventinfo changed after the inputs were frozen"},
    {"the true energy of one event",
     [](Sterfit& fit) { fit.vector_vector_NuMI_numuCC_from_overlaynumu_FC_eventinfo.at(0).at(0).e2e_Etrue *= 0.3; },
     Frozen::kStops,
     " ERROR: vector_vector_NuMI_numuCC_from_overlaynumu_FC_eventinfo changed after the inputs were frozen"},
    {"the binning template of a channel",
     [](Sterfit& fit) {
       TH1D* channel = fit.map_default_h1d_pred.at(1);
       // The histogram is changed through the pointer in the map, which stays the same. The bin
       // count and lower edge are kept and the upper edge moves in: an axis from 0 to 1000 would
       // end at 800, with narrower bins.
       channel->SetBins(channel->GetNbinsX(), channel->GetXaxis()->GetXmin(), 0.8 * channel->GetXaxis()->GetXmax());
     },
     Frozen::kStops, " ERROR: map_default_h1d_pred[1] changed after the inputs were frozen"},
    {"a POT ratio", [](Sterfit& fit) { fit.vector_BNB_numuCC_from_overlaynumu_scaleFPOT.at(1) *= 1.6; },
     Frozen::kFollows, nullptr},
    {"a sample switch", [](Sterfit& fit) { fit.flag_NuMI_nueCC_from_intnue = false; }, Frozen::kFollows, nullptr},
    {"one element of the flux covariance",
     [](Sterfit& fit) { fit.matrix_default_oldworld_rel_syst_flux(10, 10) += 0.04; }, Frozen::kNotHere, nullptr},
    {"one element of the geant covariance",
     [](Sterfit& fit) { fit.matrix_default_oldworld_rel_syst_geant(12, 3) += 0.01; }, Frozen::kNotHere, nullptr},
    {"one element of the cross-section covariance",
     [](Sterfit& fit) { fit.matrix_default_oldworld_rel_syst_Xs(30, 30) += 0.05; }, Frozen::kNotHere, nullptr},
    {"one element of the detector covariance",
     [](Sterfit& fit) { fit.matrix_default_oldworld_rel_syst_det(7, 7) += 0.03; }, Frozen::kNotHere, nullptr},
    {"one element of the dirt", [](Sterfit& fit) { fit.matrix_default_oldworld_abs_syst_addi(5, 5) += 2.0; },
     Frozen::kNotHere, nullptr},
    {"one element of the simulation-statistics diagonal",
     [](Sterfit& fit) { fit.matrix_default_newworld_abs_syst_mcstat(3, 3) *= 4; }, Frozen::kNotHere, nullptr},
    {"one element of matrix_transform", [](Sterfit& fit) { fit.matrix_transform(2, 1) += 0.5; }, Frozen::kNotHere,
     nullptr},
};

// Differs from kPoint in all three parameters, so an evaluation at the two points in turn changes
// dm2 as well as the mixing.
const double kSecondPoint[3] = {0.4, 0.2, 0.01};

// Prediction, total covariance and chi-square at two points.
struct Evaluation {
  std::vector<double> chi2;
  std::vector<TMatrixD> oscillated, total;
};

// Leaves the object at kSecondPoint. The matrices are copied because the second FCN overwrites
// those of the first.
Evaluation EvaluateAtTwoPoints(Sterfit& fit) {
  Evaluation evaluation;
  for (const double* point : {kPoint, kSecondPoint}) {
    evaluation.chi2.push_back(fit.FCN(point));
    evaluation.oscillated.push_back(fit.matrix_oscillation_oldworld_pred);
    evaluation.total.push_back(fit.matrix_eff_newworld_abs_syst_total);
  }
  return evaluation;
}

void ExpectSameEvaluation(const Evaluation& actual, const Evaluation& expected) {
  for (std::size_t p = 0; p < expected.chi2.size(); ++p) {
    SCOPED_TRACE(p == 0 ? "first point" : "second point");
    EXPECT_TRUE(SameBits(actual.chi2[p], expected.chi2[p])) << actual.chi2[p] << " vs " << expected.chi2[p];
    ExpectSameBits(actual.oscillated[p], expected.oscillated[p]);
    ExpectSameBits(actual.total[p], expected.total[p]);
  }
}

// The object evaluated once, edited in place and evaluated again gives the
// numbers of an object loaded afresh with the same edit.
TEST(InPlaceEdits, AreFollowedAtTheNextEvaluationAsByAFreshObject) {
  for (const InPlaceEdit& edit : kInPlaceEdits) {
    SCOPED_TRACE(edit.what);
    std::unique_ptr<Sterfit> fit = LoadFit();
    const double before = fit->FCN(kPoint);
    // Both points are evaluated before the edit, so anything kept from either of them would show
    // up as a stale value afterwards.
    fit->FCN(kSecondPoint);
    edit.edit(*fit);
    const Evaluation edited = EvaluateAtTwoPoints(*fit);
    std::unique_ptr<Sterfit> fresh = LoadFit();
    edit.edit(*fresh);
    ExpectSameEvaluation(edited, EvaluateAtTwoPoints(*fresh));
    // An edit without effect on chi2 would pass the comparison above without testing anything, so
    // the number is required to move.
    EXPECT_FALSE(SameBits(edited.chi2[0], before));
  }
}

TEST(InPlaceEdits, FrozenModeFollowsWhatItReadsAtEveryCall) {
  for (const InPlaceEdit& edit : kInPlaceEdits) {
    if (edit.frozen != Frozen::kFollows) continue;
    SCOPED_TRACE(edit.what);
    std::unique_ptr<Sterfit> fit = LoadFit();
    fit->Freeze_inputs();
    EvaluateAtTwoPoints(*fit);
    edit.edit(*fit);
    const Evaluation edited = EvaluateAtTwoPoints(*fit);
    std::unique_ptr<Sterfit> fresh = LoadFit();
    edit.edit(*fresh);
    // The fresh object is edited before it is frozen, so its frozen state is made from the edited
    // inputs. The first object was frozen and evaluated before its edit.
    fresh->Freeze_inputs();
    ExpectSameEvaluation(edited, EvaluateAtTwoPoints(*fresh));
  }
}

TEST(InPlaceEditsDeathTest, FrozenModeStopsOnAnEditItsGuardSees) {
  for (const InPlaceEdit& edit : kInPlaceEdits) {
    if (edit.frozen != Frozen::kStops) continue;
    SCOPED_TRACE(edit.what);
    std::unique_ptr<Sterfit> fit = LoadFit();
    // The statement runs in a child process, so the freeze and the edit do not touch the parent's
    // object. The evaluation before the edit has to succeed, and the one after it has to end the
    // child with status 1 and the expected line; a statement that runs through to its end fails
    // the test.
    EXPECT_EXIT(
        {
          fit->Freeze_inputs();
          fit->FCN(kPoint);
          edit.edit(*fit);
          fit->FCN(kPoint);
        },
        ::testing::ExitedWithCode(1), testsupport::ExactLine(edit.line));
  }
}

// The caller's contract: an edit of an event the guard does not sample is
// not seen, and frozen mode keeps serving the values it froze.
TEST(InPlaceEdits, FrozenModeKeepsTheFrozenEventsOfAnEditItsGuardCannotSee) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  fit->Freeze_inputs();
  const Evaluation frozen = EvaluateAtTwoPoints(*fit);
  // The second event is edited, not the first: an edit of a file's first event is among the cases
  // where the guard is expected to stop. The file keeps its length and storage.
  fit->vector_vector_BNB_nueCC_from_intnue_FC_eventinfo.at(0).at(1).e2e_weight_xs *= 5;
  ExpectSameEvaluation(EvaluateAtTwoPoints(*fit), frozen);
  // A thaw ends the freeze, and the edit is followed again.
  fit->Thaw_inputs();
  EXPECT_FALSE(fit->Inputs_frozen());
  // The weight changed while frozen now enters the sum, so chi2 has to move away from the frozen
  // value.
  EXPECT_FALSE(SameBits(fit->FCN(kPoint), frozen.chi2[0]));
}

// ---- frozen mode: the same numbers, and the reuse at a repeated dm2 ------------

TEST(FrozenMode, AgreesWithTheLiteralReferenceAtFiftyPointsOfThePlane) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  fit->Freeze_inputs();
  EXPECT_TRUE(fit->Inputs_frozen());
  for (const auto& point : PlanePoints(50, 2024)) {
    EXPECT_LE(RelativeDifference(fit->FCN(point.data()), literal::FCN(*fit, point.data())), 1e-10)
        << point[0] << " " << point[1] << " " << point[2];
  }
}

// Points of a profiled scan: dm2 repeats while the angles change.
std::vector<std::array<double, 3>> RepeatedDm2Points() {
  std::vector<std::array<double, 3>> points;
  // Fifteen points, three for each dm2 entry, with the third parameter half of the second, such as
  // 0.3 and 0.15. The values 0.7 and 2.5 come back after others have been used, so reuse is tested
  // both for neighbouring points and for a return to an earlier dm2.
  for (double dm2 : {0.7, 2.5, 0.7, 9.0, 2.5})
    for (double s14 : {0.01, 0.08, 0.3}) points.push_back({dm2, s14, 0.5 * s14});
  return points;
}

struct Outcome {
  std::vector<double> chi2;
  std::vector<TMatrixD> oscillated;
};

Outcome Evaluate(Sterfit& fit, const std::vector<std::array<double, 3>>& points) {
  Outcome outcome;
  for (const auto& point : points) {
    outcome.chi2.push_back(fit.FCN(point.data()));
    outcome.oscillated.push_back(fit.matrix_oscillation_oldworld_pred);
  }
  return outcome;
}

void ExpectSameOutcome(const Outcome& actual, const Outcome& expected) {
  ASSERT_EQ(actual.chi2.size(), expected.chi2.size());
  for (std::size_t p = 0; p < expected.chi2.size(); ++p) {
    EXPECT_TRUE(SameBits(actual.chi2[p], expected.chi2[p])) << "point " << p;
    ExpectSameBits(actual.oscillated[p], expected.oscillated[p]);
  }
}

TEST(FrozenMode, ReuseAtARepeatedDm2GivesTheBitsOfRecomputingWithOneTwoAndEightThreads) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  fit->Freeze_inputs();
  // The baseline is taken with reuse off on the same object, so the later runs differ from it only
  // in the reuse switch and the thread count.
  fit->Set_dm2_reuse(false);
  const Outcome recomputed = Evaluate(*fit, RepeatedDm2Points());
  fit->Set_dm2_reuse(true);
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    fit->Set_num_threads(threads);
    ExpectSameOutcome(Evaluate(*fit, RepeatedDm2Points()), recomputed);
  }
}

// The result of a Minuit fit: status, minimum, values and errors.
std::vector<double> FitResult(Sterfit& fit, const char* fix) {
  const Int_t saved = gErrorIgnoreLevel;
  gErrorIgnoreLevel = kWarning;
  testing::internal::CaptureStdout();
  fit.Minimization_OscPars_FullCov(1.5, 0.08, 0.03, 0, fix);
  // The captured text is thrown away; fetching it is what ends the capture, and a second capture
  // cannot start before that.
  testing::internal::GetCapturedStdout();
  gErrorIgnoreLevel = saved;
  // A failure in the calling test names an entry by its index here: 0 is the status, 1 chi2, 2 to
  // 4 the values of dm2 and the two mixing parameters, 5 to 7 their errors in the same order.
  return {static_cast<double>(fit.minimization_status), fit.minimization_chi2,
          fit.minimization_dm2_41_val, fit.minimization_sin2_2theta_14_val,
          fit.minimization_sin2_theta_24_val, fit.minimization_dm2_41_err,
          fit.minimization_sin2_2theta_14_err, fit.minimization_sin2_theta_24_err};
}

TEST(FrozenMode, FitsWithReuseGiveTheBitsOfFitsWithoutItWithOneAndEightThreads) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  const double injected[3] = {2.0, 0.12, 0.02};
  fit->FCN(injected);
  fit->Set_asimov2fitdata();
  // The asimov data are set before the freeze, from an evaluation in exact mode, so all the fits
  // below work against one set of fit data.
  fit->Freeze_inputs();
  for (const char* fix : {"", "dm2"}) {
    SCOPED_TRACE(fix);
    fit->Set_dm2_reuse(false);
    fit->Set_num_threads(1);
    // Each setting of the fix argument gets its own baseline, since the two kinds of fit need not
    // end at the same result.
    const std::vector<double> recomputed = FitResult(*fit, fix);
    fit->Set_dm2_reuse(true);
    for (int threads : {1, 8}) {
      fit->Set_num_threads(threads);
      const std::vector<double> reused = FitResult(*fit, fix);
      for (std::size_t i = 0; i < recomputed.size(); ++i)
        EXPECT_TRUE(SameBits(reused[i], recomputed[i])) << threads << " threads, entry " << i;
    }
  }
}

TEST(FrozenMode, KeptSumsDoNotOutliveAThaw) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  fit->Freeze_inputs();
  // Fills the sums for dm2 0.7, 2.5 and 9.0. The second pass after the thaw asks for the same
  // three values, so a sum that survived would be served with the old baselines and break the
  // comparison with the fresh object.
  Evaluate(*fit, RepeatedDm2Points());
  fit->Thaw_inputs();
  for (EventInfo& event : fit->vector_vector_BNB_numuCC_from_overlaynumu_FC_eventinfo.at(0)) event.e2e_baseline *= 1.1;
  fit->Freeze_inputs();
  const Outcome after = Evaluate(*fit, RepeatedDm2Points());
  std::unique_ptr<Sterfit> fresh = LoadFit();
  for (EventInfo& event : fresh->vector_vector_BNB_numuCC_from_overlaynumu_FC_eventinfo.at(0))
    event.e2e_baseline *= 1.1;
  fresh->Freeze_inputs();
  ExpectSameOutcome(after, Evaluate(*fresh, RepeatedDm2Points()));
}

TEST(FrozenMode, FcnAndItsMatricesHaveTheSameBitsForEveryThreadCount) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  fit->Freeze_inputs();
  const auto points = PlanePoints(4, 5);
  // Taken before any call of Set_num_threads, so the baseline is the object's default thread
  // count.
  const Outcome one = Evaluate(*fit, points);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    fit->Set_num_threads(threads);
    ExpectSameOutcome(Evaluate(*fit, points), one);
  }
}

// ---- thread counts -------------------------------------------------------------

TEST(ThreadCount, AHugeCountIsClampedWithOneWarningLine) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  const double one = fit->FCN(kPoint);
  testing::internal::CaptureStderr();
  fit->Set_num_threads(100000);
  // The whole captured text is compared, so a second warning or any other output on stderr would
  // fail the test as well.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " WARNING: Set_num_threads(100000): clamped to 256 threads\n");
  EXPECT_TRUE(SameBits(fit->FCN(kPoint), one));
}

#ifndef __SANITIZE_ADDRESS__
// Under an address-space limit that leaves room for only a few thread stacks
// the pool cannot start all its threads.  (The sanitizers reserve far more
// address space than such a limit allows, so the sanitized build skips it.)
void LimitAddressSpaceToCurrentPlus(long megabytes) {
  // Reads the file word by word up to the "VmSize:" label; the next word is the current address
  // space in kB. The limit is that plus the allowance: 500000 kB and 64 MB give (500000 + 65536) *
  // 1024 = 579108864 bytes.
  std::ifstream status("/proc/self/status");
  std::string key;
  long kilobytes = 0;
  while (status >> key && key != "VmSize:") {
  }
  status >> kilobytes;
  rlimit address_space;
  // The hard limit is lowered together with the soft one, and an ordinary process cannot raise it
  // again. This may therefore be called only in the child of a death test, or the rest of the
  // program would run under the limit.
  address_space.rlim_cur = address_space.rlim_max = static_cast<rlim_t>(kilobytes + megabytes * 1024) * 1024;
  setrlimit(RLIMIT_AS, &address_space);
}

TEST(ThreadCountDeathTest, AThreadThatCannotStartIsOneErrorLine) {
  // Loaded before the limit is set, so loading has all the memory it needs and only the thread
  // start meets the limit. With the common Linux stack of 8 MB, 64 MB is used up after about eight
  // threads, far from 200.
  std::unique_ptr<Sterfit> fit = LoadFit();
  EXPECT_EXIT(
      {
        LimitAddressSpaceToCurrentPlus(64);
        fit->Set_num_threads(200);
      },
      ::testing::ExitedWithCode(1), "^ ERROR: Set_num_threads, cannot start thread [0-9]+ of 200: [^\n]+\n$");
}
#endif

// ---- the driver's own container ---------------------------------------------

TEST(FastPath, OwnContainerPassedToSetOscillationBaseAddedIsAddedAsTheWorkingHistogramWould) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  // Sets the oscillation point and leaves a complete prediction in the member. Both ways of adding
  // start from that prediction.
  fit->FCN(kPoint);
  std::vector<double> ratios = {0.4, 1.5};
  // A copy, so the events passed in lie outside the object's own containers. It is resized to two
  // files to match the two ratios, and the second file gets half weights so that it differs from
  // the object's.
  std::vector<std::vector<EventInfo>> events = fit->vector_vector_BNB_numuCC_from_overlaynumu_FC_eventinfo;
  events.resize(2);
  for (EventInfo& event : events[1]) event.e2e_weight_xs *= 0.5;
  // Copied before Set_oscillation_base_added adds to the member; the helper adds the same events
  // to this copy one by one.
  TMatrixD expected = fit->matrix_oscillation_oldworld_pred;
  testsupport::AccumulateWithWorkingHistogram(
      *fit, ratios, events, 3, true,
      [&fit](const EventInfo& e) {
        return fit->Prob_oscillaion(e.e2e_Etrue, e.e2e_baseline, sterfit::numu2numu) * e.e2e_weight_xs;
      },
      expected);
  fit->Set_oscillation_base_added(&ratios, &events, 3, "numu2numu");
  ExpectSameBits(fit->matrix_oscillation_oldworld_pred, expected);
  // The catalogue's own calls are still prepared and right afterwards.
  SetPoint(*fit, kPoint);
  fit->Apply_oscillation();
  ExpectRowsClose(fit->matrix_oscillation_oldworld_pred, literal::ApplyOscillation(*fit), 1e-12);
}

// ---- beyond the vector sine ---------------------------------------------------

TEST(FastPath, EventsWithoutAFinitePhaseInRangeGoThroughTheProbability) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  auto& file = fit->vector_vector_BNB_nueCC_from_intnue_FC_eventinfo.at(0);
  for (int i = 0; i < 7; ++i) {
    // Copied into a local event before the push_back, which may move the file's storage. The file
    // needs at least seven events, or at() throws.
    EventInfo event = file.at(i);
    event.e2e_Etrue = 1e-12 * (i + 1);  // some 1e14 quarter turns per eV^2
    file.push_back(event);
  }
  for (const auto& point : PlanePoints(5, 9)) {
    SetPoint(*fit, point.data());
    fit->Apply_oscillation();
    ExpectRowsClose(fit->matrix_oscillation_oldworld_pred, literal::ApplyOscillation(*fit), 1e-12);
  }
}

TEST(FastPath, FrozenPhasesBeyondTheVectorSineGoTheDirectWay) {
  std::unique_ptr<Sterfit> fit = LoadFit();
  fit->Freeze_inputs();
  // Here the huge phase comes from dm2 and not from the events, whose frozen values are ordinary.
  const double huge[3] = {1e12, 0.05, 0.02};
  fit->FCN(huge);
  // The copy has to be taken before DirectApply, which rebuilds its sum in the same member.
  const TMatrixD fast = fit->matrix_oscillation_oldworld_pred;
  ExpectSameBits(fast, DirectApply(*fit));
}

TEST(FastPath, FrozenBinsOfFewEventsHaveTheBitsOfTheDirectWay) {
  // Bins with fewer than four events have no vector block: every event goes
  // through Prob_oscillaion and the sums are those of the direct way.
  std::unique_ptr<Sterfit> fit = LoadFit();
  fit->Freeze_inputs();
  // With all other switches off, the events of this one sample are the only ones added to the
  // base, so larger bins of other samples cannot bring a vector block in.
  testsupport::SetAllSampleSwitches(*fit, false);
  fit->flag_BNB_nueCC_from_intnue = true;
  auto& files = fit->vector_vector_BNB_nueCC_from_intnue_FC_eventinfo;
  // The files are cut after Freeze_inputs but before the first evaluation, and the comparison
  // expects that evaluation to work from the cut files.
  for (auto& file : files) file.resize(std::min<std::size_t>(file.size(), 3));
  // The PC side is given as many files as the FC side, all of them empty, so the two stay parallel
  // and only the FC events count.
  fit->vector_vector_BNB_nueCC_from_intnue_PC_eventinfo.assign(files.size(), {});
  SetPoint(*fit, kPoint);
  fit->Apply_oscillation();
  const TMatrixD fast = fit->matrix_oscillation_oldworld_pred;
  ExpectSameBits(fast, DirectApply(*fit));
}

TEST(FastPath, FrozenBinsOfFewEventsHaveTheBitsOfTheDirectWayWhereAModesFactorIsZero) {
  // Every sample on, every file cut to three events (no vector block), one
  // event with a phase that is not finite: at points without mixing in some
  // modes (their probability then needs no sine) and with mixing in all.
  std::unique_ptr<Sterfit> fit = LoadFit();
  for (const sterfit::SampleRow& row : sterfit::SampleCatalogue())
    for (const sterfit::SampleTree& tree : row.trees)
      for (auto& file : (*fit).*tree.events) file.resize(std::min<std::size_t>(file.size(), 3));
  auto& file = fit->vector_vector_NuMI_numuCC_from_overlaynumu_FC_eventinfo.at(0);
  ASSERT_FALSE(file.empty());
  // A true energy of zero turns the phase, which has the energy in its denominator, into a value
  // that is not finite. The check above makes sure that there is a first event to change.
  file[0].e2e_Etrue = 0;
  fit->Freeze_inputs();
  // First parameter dm2, then the two mixing parameters: one of them zero, the other zero, both
  // zero, and both at work.
  const double points[][3] = {{1.2, 0, 0.02}, {1.2, 0.05, 0}, {3.5, 0, 0}, {1.2, 0.05, 0.02}};
  for (const auto& point : points) {
    SCOPED_TRACE(testing::Message() << point[1] << ", " << point[2]);
    SetPoint(*fit, point);
    fit->Apply_oscillation();
    const TMatrixD fast = fit->matrix_oscillation_oldworld_pred;
    ExpectSameBits(fast, DirectApply(*fit));
  }
}

TEST(FastPath, VectorSineSquaredMatchesALongDoubleSine) {
  if (!sterfit::VectorSineAvailable()) GTEST_SKIP() << "no AVX2 and FMA on this CPU";
  TRandom3 random(3);
  std::vector<sterfit::EventBlock> blocks(256);
  for (sterfit::EventBlock& block : blocks) {
    for (int lane = 0; lane < 4; ++lane) {
      // Magnitudes from 1e-8 to 1e3 quarter turns, about a fifth of them negative. At the largest
      // dm2 of 1000 this reaches a million quarter turns, so the reduction is tested far from
      // zero.
      block.quarter_turns[lane] = std::pow(10.0, random.Uniform(-8, 3)) * (random.Rndm() < 0.2 ? -1 : 1);
      block.weight[lane] = random.Uniform(0.5, 1.5);
    }
  }
  // Whole and half quarter turns, where the reduction changes its quadrant.
  for (int lane = 0; lane < 4; ++lane) blocks[0].quarter_turns[lane] = 0.5 * lane;
  const long double half_pi = std::acos(-1.0L) / 2;
  for (double dm2 : {0.0, 0.01, 1.0, 37.5, 1000.0}) {
    SCOPED_TRACE(dm2);
    for (const sterfit::EventBlock& block : blocks) {
      long double expected = 0;
      for (int lane = 0; lane < 4; ++lane) {
        // The phase split into whole quarter turns and the rest as the
        // vector sine splits it, the rest from the exact product.
        const double q = block.quarter_turns[lane];
        const double n = std::nearbyint(dm2 * q);
        // The fused operation rounds q * dm2 - n once, so the small rest keeps the digits that a
        // separately rounded product would have lost. Any rounding of the product in n only
        // decides which whole turn is taken off.
        const long double rest = half_pi * std::fma(q, dm2, -n);
        // An even number of quarter turns leaves the squared sine of the rest, an odd number turns
        // it into the squared cosine. For one quarter turn n is 1 and the rest 0, giving cos(0)
        // squared = 1. Signs vanish in the square.
        const long double s = std::fmod(std::fabs(n), 2.0) == 0 ? std::sin(rest) : std::cos(rest);
        expected += block.weight[lane] * s * s;
      }
      // The limit is absolute and applies to the sum of four lanes, which is at most 4 * 1.5 = 6.
      // Near that size neighbouring doubles are about 9e-16 apart, so only a few last-place steps
      // are allowed.
      EXPECT_NEAR(sterfit::SumWeightedSineSquared(&block, 1, dm2), static_cast<double>(expected), 4e-15);
    }
  }
}

}  // namespace
