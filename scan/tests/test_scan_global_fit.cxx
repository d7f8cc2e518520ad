// Global fits: a minimum far from every usual start (large dm2_41, mixing
// near 1) is found by the data's best fit and by a toy's global fit; the
// data's best fit is never above a grid point's chi-square, with the third
// parameter held and profiled, and a result set whose best fit lies above a
// grid point is mended with its warning line; the stand-in is the held
// chi-square it stands for; critical values carry a distribution-free
// interval that covers the true quantile; failed toys are counted and placed
// above every other toy.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "InputGenerator.h"
#include "Sterfit.h"
#include "SterfitScan/Analysis.h"
#include "SterfitScan/Fits.h"
#include "SterfitScan/GlobalMinimum.h"
#include "SterfitScan/Intervals.h"
#include "SterfitScan/TestStatistic.h"
#include "SharedInputSet.h"
#include "TestSupport.h"

namespace {

using sterfit::scan::Analysis;
using sterfit::scan::FitResult;
using sterfit::scan::ItemResult;
using sterfit::scan::Point;
using Free = std::array<bool, sterfit::scan::kNumParameters>;

// The Asimov spectrum of this point is the data of the far-minimum cases:
// its chi-square is 0 there and nowhere below, far from every start of
// before (small mixings at dm2_41 of 0.5 to 30).
constexpr Point kFar = {40.0, 0.95, 0.02};
constexpr Point kWeak = {1.0, 0.01, 0.02};
// Migrad's tolerance on a chi-square minimum of 0.
constexpr double kAtZero = 1e-3;

std::string SharedInputs() { return scantest::SharedInputSet(5); }

std::unique_ptr<Analysis> MakeAnalysis(const std::string& output, const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> settings = {{"inputs.folder", "\"" + SharedInputs() + "\""},
                                                 {"output", "\"" + output + "\""},
                                                 {"methods.gaussian_cls", "false"},
                                                 {"fit.screen_dm2_points", "120"}};
  for (const auto& [key, value] : changes) settings[key] = value;
  std::string text;
  for (const auto& [key, value] : settings) text += key + " = " + value + "\n";
  std::unique_ptr<Analysis> analysis = Analysis::FromConfigText(text, "global config", "/");
  analysis->SetQuiet(true);
  return analysis;
}

std::vector<ItemResult> ComputeAll(Analysis& analysis) {
  SharedInputs();
  std::vector<ItemResult> results;
  testsupport::Quietly([&] {
    for (int item = 0; item < analysis.NumItems(); ++item) results.push_back(analysis.Compute(item, {0, 0}));
  });
  return results;
}

// The shared set loaded into `fit`, frozen, with the measurement as fit data.
void Load(Sterfit& fit) {
  const std::string dir = SharedInputs() + "/";
  testsupport::Quietly([&] {
    fit.Set_quiet(true);
    fit.Set_minimizer_quiet(true);
    std::filesystem::current_path(dir);
    fit.Set_default_cv_cov(dir + "cv/central_value.root", dir + "cv/dirt_cov.root", dir + "cv/mc_stat.txt",
                           dir + "cov_flux_xs/", dir + "cov_detector/");
    fit.Set_oscillation_base();
    fit.Freeze_inputs();
    fit.Set_meas2fitdata();
  });
}

std::string PointText(const Point& p) {
  return "[" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + "]";
}

// The third parameter held at its true value, or profiled from far off it.
struct ThirdCase {
  const char* name;
  bool profiled;
  double value;
};
void PrintTo(const ThirdCase& c, std::ostream* out) { *out << c.name; }
const ThirdCase kThirdCases[] = {{"Held", false, kFar[2]}, {"Profiled", true, 0.3}};

class FarMinimum : public ::testing::TestWithParam<ThirdCase> {};

TEST_P(FarMinimum, TheDataBestFitFindsIt) {
  const ThirdCase c = GetParam();
  testsupport::TempDir out;
  const auto analysis = MakeAnalysis(out.Path("out"), {{"data.kind", "\"asimov\""},
                                                       {"data.dm2_41", std::to_string(kFar[0])},
                                                       {"data.sin2_2theta_14", std::to_string(kFar[1])},
                                                       {"data.sin2_theta_24", std::to_string(kFar[2])},
                                                       {"grid.points", "2"},
                                                       {"grid.x_min", "0.5"},
                                                       {"grid.x_max", "5.0"},
                                                       {"grid.y_min", "0.01"},
                                                       {"grid.y_max", "0.1"},
                                                       {"grid.third_profiled", c.profiled ? "true" : "false"},
                                                       {"grid.third_value", std::to_string(c.value)}});
  ItemResult best;
  testsupport::Quietly([&] { best = analysis->Compute(0, {0, 0}); });
  EXPECT_LT(best.values.at("best_chi2"), kAtZero);
  EXPECT_GT(best.values.at("best_dm2_41"), 10);
  EXPECT_GT(best.values.at("best_sin2_2theta_14"), 0.5);
}

// A toy's global fit at a weak-signal point, on data whose minimum is the
// far point, through the stand-in held at the weak point as the scan does.
TEST_P(FarMinimum, TheToyFitFindsIt) {
  const ThirdCase c = GetParam();
  Sterfit fit;
  Load(fit);
  fit.FCN(kFar.data());
  fit.Set_asimov2fitdata();
  sterfit::scan::ScreenSettings settings;
  settings.dm2_points = 120;
  sterfit::scan::MixingBases bases(fit, settings);
  Point point = kWeak;
  point[2] = c.value;
  sterfit::scan::StandIn stand_in(fit, bases, point);
  sterfit::scan::Objective objective(fit);
  const Free profiled = {false, false, c.profiled};
  const Free free = {true, true, c.profiled};
  FitResult best;
  const double dchi2 =
      sterfit::scan::FcStatistic(objective, stand_in, point, profiled, free, settings.polish, best);
  EXPECT_TRUE(best.Valid()) << best.status;
  EXPECT_LT(best.chi2, kAtZero) << "at " << PointText(best.value);
  EXPECT_GT(best.value[0], 10);
  EXPECT_GT(best.value[1], 0.5);
  if (!c.profiled) EXPECT_NEAR(dchi2, objective(point) - best.chi2, 1e-9);
  EXPECT_GE(dchi2, 0);
}

INSTANTIATE_TEST_SUITE_P(ThirdHeldAndProfiled, FarMinimum, ::testing::ValuesIn(kThirdCases),
                         [](const ::testing::TestParamInfo<ThirdCase>& info) { return std::string(info.param.name); });

class BestFitAndGrid : public ::testing::TestWithParam<ThirdCase> {};

TEST_P(BestFitAndGrid, TheBestFitIsNotAboveAnyGridPoint) {
  const ThirdCase c = GetParam();
  testsupport::TempDir out;
  const auto analysis =
      MakeAnalysis(out.Path("out"), {{"grid.points", "5"},
                                     {"grid.y_max", "1.0"},
                                     {"grid.third_profiled", c.profiled ? "true" : "false"},
                                     {"grid.third_value", c.profiled ? "0.01" : "0.2"}});
  const std::vector<ItemResult> results = ComputeAll(*analysis);
  const double best = results[0].values.at("best_chi2");
  for (std::size_t k = 1; k < results.size(); ++k)
    EXPECT_LE(best, results[k].values.at("chi2")) << "grid point " << results[k].values.at("ix") << ", "
                                                   << results[k].values.at("iy");
}

// A best fit made to lie above a grid point (as a local fit could) is
// fitted again from it when the outputs are written: the surface's zero is
// then at or below every grid point, with a warning line.
TEST_P(BestFitAndGrid, ABestFitAboveAGridPointIsFittedAgainWithAWarning) {
  const ThirdCase c = GetParam();
  testsupport::TempDir out;
  const auto analysis =
      MakeAnalysis(out.Path("out"), {{"grid.points", "3"},
                                     {"grid.third_profiled", c.profiled ? "true" : "false"},
                                     {"grid.third_value", c.profiled ? "0.01" : "0.2"}});
  std::vector<ItemResult> results = ComputeAll(*analysis);
  double lowest = results[1].values.at("chi2");
  for (std::size_t k = 1; k < results.size(); ++k) lowest = std::min(lowest, results[k].values.at("chi2"));
  const double true_best = results[0].values.at("best_chi2");
  results[0].values.at("best_chi2") = lowest + 1;
  results[0].values.at("best_dm2_41") = 99;
  testing::internal::CaptureStderr();
  testsupport::Quietly([&] { analysis->WriteOutputs(results); });
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("WARNING: global config: the grid point ("), std::string::npos) << errors;
  EXPECT_NE(errors.find("below the global best fit's"), std::string::npos) << errors;
  std::ifstream csv(out.Path("out/points.csv"));
  std::string header;
  std::getline(csv, header);
  std::vector<std::string> names;
  std::stringstream columns(header);
  for (std::string name; std::getline(columns, name, ',');) names.push_back(name);
  const int dchi2 = static_cast<int>(std::find(names.begin(), names.end(), "dchi2") - names.begin());
  ASSERT_LT(dchi2, static_cast<int>(names.size()));
  double smallest = 1e300;
  for (std::string line; std::getline(csv, line);) {
    std::stringstream cells(line);
    std::string cell;
    for (int k = 0; k <= dchi2; ++k) std::getline(cells, cell, ',');
    const double value = std::stod(cell);
    EXPECT_GE(value, 0);
    smallest = std::min(smallest, value);
  }
  // The refit reaches the true global minimum again, at or below the lowest grid point.
  EXPECT_NEAR(smallest, lowest - std::min(true_best, lowest), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(ThirdHeldAndProfiled, BestFitAndGrid, ::testing::ValuesIn(kThirdCases),
                         [](const ::testing::TestParamInfo<ThirdCase>& info) { return std::string(info.param.name); });

// With the weight held at the reference, the stand-in is the held
// chi-square of the library's prediction at any mixing (the basis is exact
// interpolation of a polynomial of degree two in each mixing), and a basis
// asked for again gives the same bits.
TEST(StandIn, IsTheHeldChiSquareAtEveryMixing) {
  Sterfit fit;
  Load(fit);
  sterfit::scan::ScreenSettings settings;
  settings.dm2_points = 5;
  sterfit::scan::MixingBases bases(fit, settings);
  sterfit::scan::StandIn stand_in(fit, bases, kWeak);
  sterfit::scan::Objective held(fit, kWeak);
  held.SetData(fit.matrix_fitdata_newworld);
  const std::vector<Point> points = {{0.7, 0.3, 0.6}, {3.3, 0.97, 0.02}, {bases.Dm2Grid()[2], 0.1, 0.9},
                                     {25, 0.5, 0.5}, {0.05, 1.0, 1.0}};
  for (const Point& point : points) {
    const double expected = held(point);
    // The prediction's entries below 1e-4 are zeroed by the library, which no polynomial follows.
    EXPECT_NEAR(stand_in.Value(point), expected, 1e-6 * expected + 1e-6) << PointText(point);
  }
  const sterfit::scan::MixingBasis first = bases.At(12.5);
  for (double dm2 : {1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5}) bases.At(dm2);  // pushes 12.5 out
  const sterfit::scan::MixingBasis again = bases.At(12.5);
  for (int k = 0; k < 9; ++k)
    for (std::size_t bin = 0; bin < first.spectra[k].size(); ++bin)
      ASSERT_EQ(std::memcmp(&first.spectra[k][bin], &again.spectra[k][bin], sizeof(double)), 0);
}

// The interval [low, high] covers the true 90 % and 99 % quantiles of an
// exponential distribution in at least its nominal share of samples
// (within three binomial errors), and consists of order statistics.
TEST(CriticalValue, TheOrderStatisticsIntervalCoversTheQuantile) {
  std::mt19937_64 engine(12345);
  std::exponential_distribution<double> exponential(1.0);
  const int samples = 2000;
  for (const auto& [level, n] : {std::pair{0.9, 100}, std::pair{0.99, 400}}) {
    const double truth = -std::log(1 - level);
    int covered = 0;
    for (int k = 0; k < samples; ++k) {
      std::vector<double> toys(n);
      for (double& t : toys) t = exponential(engine);
      const sterfit::scan::CriticalValue critical = sterfit::scan::FcCriticalValue(toys, level);
      ASSERT_NE(std::find(toys.begin(), toys.end(), critical.low), toys.end());
      ASSERT_NE(std::find(toys.begin(), toys.end(), critical.high), toys.end());
      ASSERT_LE(critical.low, critical.value);
      ASSERT_GE(critical.high, critical.value);
      covered += critical.low <= truth && truth <= critical.high;
    }
    const double p = sterfit::scan::kErrorCoverage;
    EXPECT_GE(covered / double(samples), p - 3 * std::sqrt(p * (1 - p) / samples)) << level;
  }
}

TEST(CriticalValue, FailedToysArePlacedAboveEveryOther) {
  const std::vector<double> toys = {5, 1, 9, 2, 7};
  const std::vector<double> statuses = {0, 3, 1, 4, 0};
  EXPECT_EQ(sterfit::scan::FailedFits(statuses), 2);
  const std::vector<double> placed = sterfit::scan::FailedPlacedAbove(toys, statuses);
  EXPECT_EQ(placed[0], 5);
  EXPECT_TRUE(std::isinf(placed[1]));
  EXPECT_EQ(placed[2], 9);
  EXPECT_TRUE(std::isinf(placed[3]));
  // Sorted 5, 7, 9, inf, inf: the median is a finite toy, the 80 % quantile lies among the failed.
  EXPECT_EQ(sterfit::scan::Quantile(placed, 0.5), 9);
  EXPECT_TRUE(std::isinf(sterfit::scan::Quantile(placed, 0.8)));
}

}  // namespace
