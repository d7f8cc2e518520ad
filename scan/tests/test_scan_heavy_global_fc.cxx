// Feldman-Cousins at two weak-signal points, where a fit from a few starts
// misses lower minima at large dm2_41 and mixing near 1: the scan's toys
// against a brute force written here, on the same toys.  The brute force
// evaluates the library's chi-square on an exhaustive grid of (dm2_41,
// sin2_2theta_14), 160 x 21, and polishes its six lowest separate cells
// with the library's own Minimization_OscPars_FullCov; sin2_theta_24 is
// held.  The toys' mean delta chi-square agrees within three of its
// standard errors, and each critical value lies inside the other's
// distribution-free interval.  The brute force runs on four threads, each
// with its own object.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "InputGenerator.h"
#include "Sterfit.h"
#include "SterfitScan/Analysis.h"
#include "SterfitScan/Calculators.h"
#include "SterfitScan/Intervals.h"
#include "TestSupport.h"

namespace {

using sterfit::scan::Analysis;
using sterfit::scan::Point;

constexpr int kToys = 120;
constexpr std::uint64_t kSeed = 31;
constexpr double kHeldTheta24 = 0.02;

using testsupport::Mean;
using testsupport::StandardErrorOfMean;

std::unique_ptr<Sterfit> LoadedFit(const std::string& folder) {
  auto fit = std::make_unique<Sterfit>();
  testsupport::Quietly([&] {
    fit->Set_quiet(true);
    fit->Set_minimizer_quiet(true);
    const std::string dir = folder + "/";
    std::filesystem::current_path(dir);
    fit->Set_default_cv_cov(dir + "cv/central_value.root", dir + "cv/dirt_cov.root", dir + "cv/mc_stat.txt",
                            dir + "cov_flux_xs/", dir + "cov_detector/");
    fit->Set_oscillation_base();
    fit->Freeze_inputs();
    fit->Set_meas2fitdata();
  });
  return fit;
}

// The lowest library chi-square over (dm2_41, sin2_2theta_14) on the fit
// data of `fit`: the exhaustive grid, the library's fit from the three
// lowest cells below both dm2_41 neighbours in each half of the mixing, and
// the point itself.
double BruteForceMinimum(Sterfit& fit, const Point& point) {
  struct Cell {
    double dm2, s, chi2;
  };
  std::vector<double> mixings = {0, 1};
  for (int k = 0; k < 19; ++k) mixings.push_back(1 / (1 + std::exp(-9.21 + 18.42 * k / 18)));
  std::vector<Cell> per_dm2[2];
  for (int d = 0; d < 160; ++d) {
    const double dm2 = 0.01 * std::pow(1e5, d / 159.0);
    Cell best[2] = {{dm2, 0, std::numeric_limits<double>::infinity()}, {dm2, 0, std::numeric_limits<double>::infinity()}};
    for (double s : mixings) {
      const double par[3] = {dm2, s, kHeldTheta24};
      const double chi2 = fit.FCN(par);
      Cell& half = best[s > 0.5];
      if (chi2 < half.chi2) half = {dm2, s, chi2};
    }
    for (int h = 0; h < 2; ++h) per_dm2[h].push_back(best[h]);
  }
  double lowest = fit.FCN(point.data());
  for (const std::vector<Cell>& curve : per_dm2) {
    std::vector<Cell> minima;
    for (std::size_t d = 0; d < curve.size(); ++d)
      if ((d == 0 || curve[d].chi2 < curve[d - 1].chi2) && (d + 1 == curve.size() || curve[d].chi2 <= curve[d + 1].chi2))
        minima.push_back(curve[d]);
    std::sort(minima.begin(), minima.end(), [](const Cell& a, const Cell& b) { return a.chi2 < b.chi2; });
    for (std::size_t k = 0; k < std::min<std::size_t>(3, minima.size()); ++k) {
      lowest = std::min(lowest, minima[k].chi2);
      fit.Minimization_OscPars_FullCov(minima[k].dm2, minima[k].s, kHeldTheta24, 0, "t24");
      if (fit.minimization_status <= 1 && std::isfinite(fit.minimization_chi2))
        lowest = std::min(lowest, fit.minimization_chi2);
    }
  }
  return lowest;
}

class WeakPointFc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    sterfit::GeneratorOptions options;
    options.folder = dir_->Path("set");
    options.seed = 7;
    options.scale = 0.05;
    testsupport::Quietly([&] { sterfit::GenerateInputs(options); });
    for (int k = 0; k < kThreads; ++k) fits_.push_back(LoadedFit(dir_->Path("set")).release());
  }
  static void TearDownTestSuite() {
    for (Sterfit* fit : fits_) delete fit;
    fits_.clear();
    delete dir_;
  }

  static constexpr int kThreads = 4;
  static testsupport::TempDir* dir_;
  static std::vector<Sterfit*> fits_;
};
testsupport::TempDir* WeakPointFc::dir_ = nullptr;
std::vector<Sterfit*> WeakPointFc::fits_;

// Item 1 of a 2 x 2 grid is (x_min, y_min): small mixing at 1 eV^2, then
// large mixing at 0.1 eV^2.
struct WeakCase {
  const char* name;
  double dm2;
  double sin2_2theta_14;
};

TEST_F(WeakPointFc, MeanAndCriticalValuesAgreeWithABruteForce) {
  for (const WeakCase& c : {WeakCase{"small mixing at 1 eV^2", 1.0, 0.01}, WeakCase{"large mixing at 0.1 eV^2", 0.1, 0.5}}) {
    SCOPED_TRACE(c.name);
    const std::string text = "inputs.folder = \"" + dir_->Path("set") + "\"\noutput = \"" + dir_->Path("out") +
                             "\"\nseed = " + std::to_string(kSeed) + "\ngrid.points = 2\ngrid.x_min = " +
                             std::to_string(c.dm2) + "\ngrid.x_max = 50.0\ngrid.y_min = " +
                             std::to_string(c.sin2_2theta_14) + "\ngrid.y_max = 0.9\ngrid.third_value = " +
                             std::to_string(kHeldTheta24) +
                             "\nmethods.feldman_cousins = true\nmethods.gaussian_cls = false\n"
                             "methods.levels = [0.68, 0.9]\ntoys.per_point = " + std::to_string(kToys) + "\n";
    std::unique_ptr<Analysis> analysis = Analysis::FromConfigText(text, "fc config", "/");
    analysis->SetQuiet(true);
    sterfit::scan::ItemResult result;
    testsupport::Quietly([&] { result = analysis->Compute(1, {0, kToys}); });
    const Point point = {c.dm2, c.sin2_2theta_14, kHeldTheta24};
    ASSERT_DOUBLE_EQ(result.values.at("dm2_41"), point[0]);
    ASSERT_DOUBLE_EQ(result.values.at("sin2_2theta_14"), point[1]);
    const std::vector<double>& scan = result.toys.at("fc_dchi2");

    std::vector<double> brute(kToys);
    std::vector<double> totals(kToys);
    std::vector<std::thread> threads;
    for (int r = 0; r < kThreads; ++r)
      threads.emplace_back([&, r] {
        Sterfit& fit = *fits_[r];
        for (int toy = r; toy < kToys; toy += kThreads) {
          const TMatrixD data = sterfit::scan::DrawToy(
              fit, point, sterfit::scan::ToySeed(kSeed, 1, toy, sterfit::scan::ToyKind::kAtPoint));
          for (int i = 0; i < data.GetNcols(); ++i) totals[toy] += data(0, i);
          fit.matrix_fitdata_newworld.ResizeTo(data);
          fit.matrix_fitdata_newworld = data;
          const double minimum = BruteForceMinimum(fit, point);
          brute[toy] = fit.FCN(point.data()) - minimum;
        }
      });
    for (std::thread& thread : threads) thread.join();
    int scan_lower = 0, brute_lower = 0;
    for (int toy = 0; toy < kToys; ++toy) {
      ASSERT_EQ(totals[toy], result.toys.at("toy_total")[toy]) << "not the scan's toy " << toy;
      scan_lower += scan[toy] > brute[toy] + 0.01;
      brute_lower += brute[toy] > scan[toy] + 0.01;
    }
    const double scan_mean = Mean(scan);
    const double brute_mean = Mean(brute);
    const double error = StandardErrorOfMean(brute);
    std::printf("      ---> %s: mean delta chi2 %.3f (brute force %.3f +/- %.3f); minimum lower by more than 0.01 "
                "in the scan for %d, in the brute force for %d of %d toys\n",
                c.name, scan_mean, brute_mean, error, scan_lower, brute_lower, kToys);
    EXPECT_NEAR(scan_mean, brute_mean, 3 * error);
    for (double level : {0.68, 0.9}) {
      const sterfit::scan::CriticalValue s = sterfit::scan::FcCriticalValue(scan, level);
      const sterfit::scan::CriticalValue b = sterfit::scan::FcCriticalValue(brute, level);
      std::printf("      ---> %s, %g %%: critical value %.3f [%.3f, %.3f], brute force %.3f [%.3f, %.3f]\n", c.name,
                  100 * level, s.value, s.low, s.high, b.value, b.low, b.high);
      EXPECT_GE(s.value, b.low);
      EXPECT_LE(s.value, b.high);
      EXPECT_GE(b.value, s.low);
      EXPECT_LE(b.value, s.high);
    }
  }
}

}  // namespace
