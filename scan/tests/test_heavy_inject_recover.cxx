// Inject and recover: input sets generated with a 3+1 truth, one per seed,
// behave as the library's toys at that truth.  Over the seeds, the mean of
// chi2(no oscillation) - chi2(truth) and the mean of chi2(truth) of the
// measurement agree with the same means over toys drawn at the truth on the
// same sets, within three standard errors of their difference (from the
// toys' spread, under the claim that a measurement is one more toy); a measurement
// that fluctuated by less (or more) than the covariance the set writes would
// shift the mean chi2(truth) far outside that, as it does for a measurement
// drawn without the systematic shift.  The free fit of every
// measurement, a search of the plane, finds a minimum below every point
// sampled independently of it, with the truth inside its 99.9 % region of
// three parameters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "InputGenerator.h"
#include "Sterfit.h"
#include "TRandom3.h"
#include "TestSupport.h"

namespace {

constexpr double kTruth[3] = {1.5, 0.10, 0.02};  // dm2_41 [eV^2], sin2_2theta_14, sin2_theta_24
constexpr double kNull[3] = {0, 0, 0};
constexpr int kSeeds = 32;
// The first seeds, whose measurements are also fitted and drawn once more
// without the systematic shift.
constexpr int kFittedSeeds = 8;
constexpr int kToysPerSet = 25;
constexpr double kScale = 0.1;
constexpr unsigned int kToySeedBase = 7000;
constexpr int kGridDm2Steps = 24;
constexpr int kFitStarts = 6;
// The 99.9 % quantile of a chi-square of three degrees of freedom.
constexpr double kRegion999 = 16.266;

using testsupport::Mean;
using testsupport::StandardErrorOfMean;

std::unique_ptr<Sterfit> LoadQuietly(const std::string& folder) {
  testsupport::ScopedWorkingDir in_folder(folder);
  auto fit = std::make_unique<Sterfit>();
  fit->Set_quiet(true);
  fit->Set_minimizer_quiet(true);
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
  fit->Freeze_inputs();
  return fit;
}

struct Fitted {
  double chi2;
  double point[3];
};

// dm2_41 [eV^2] and sin2_2theta_14 on log axes, sin2_theta_24 on a few values.
std::vector<Fitted> StartGrid(Sterfit& fit) {
  std::vector<Fitted> grid;
  for (int i = 0; i <= kGridDm2Steps; ++i) {
    for (int j = 0; j <= 8; ++j) {
      for (double t24 : {0.0, 0.01, 0.03, 0.1}) {
        Fitted point{0, {0.1 * std::pow(1000.0, double(i) / kGridDm2Steps), 0.001 * std::pow(500.0, j / 8.0), t24}};
        point.chi2 = fit.FCN(point.point);
        grid.push_back(point);
      }
    }
  }
  return grid;
}

// The global minimum as a search finds it: fits started from the lowest
// points of a grid over the plane, the lowest of their minima.
Fitted BestFit(Sterfit& fit) {
  std::vector<Fitted> starts = StartGrid(fit);
  std::partial_sort(starts.begin(), starts.begin() + kFitStarts, starts.end(),
                    [](const Fitted& a, const Fitted& b) { return a.chi2 < b.chi2; });
  Fitted best = starts.front();
  for (int k = 0; k < kFitStarts; ++k) {
    const double* start = starts[k].point;
    testsupport::Quietly([&] { fit.Minimization_OscPars_FullCov(start[0], start[1], start[2], 0, ""); });
    if (std::isfinite(fit.minimization_chi2) && fit.minimization_chi2 < best.chi2) {
      best = {fit.minimization_chi2,
              {fit.minimization_dm2_41_val, fit.minimization_sin2_2theta_14_val, fit.minimization_sin2_theta_24_val}};
    }
  }
  return best;
}

// The lowest chi-square of points drawn independently of the search, over
// the same ranges: none may lie below a global minimum.
double SampledMinimum(Sterfit& fit, unsigned int seed) {
  TRandom3 random(seed);
  double lowest = INFINITY;
  for (int k = 0; k < 200; ++k) {
    const double point[3] = {0.1 * std::pow(1000.0, random.Rndm()), 0.001 * std::pow(500.0, random.Rndm()),
                             0.1 * random.Rndm()};
    lowest = std::min(lowest, fit.FCN(point));
  }
  return lowest;
}

struct Study {
  std::vector<double> data_delta;  // chi2(no oscillation) - chi2(truth) of each measurement
  std::vector<double> data_chi2_truth;
  std::vector<double> statistics_only_chi2_truth;  // of the measurement drawn without the systematic shift
  std::vector<double> toy_delta;  // the same, averaged over the toys of each set
  std::vector<double> toy_chi2_truth;
  std::vector<double> every_toy_delta;  // the same for every toy of every set
  std::vector<double> every_toy_chi2_truth;
  std::vector<double> truth_above_minimum;  // chi2(truth) - the best fit's chi2
  std::vector<double> sample_below_minimum;  // best fit's chi2 - the lowest of the independent points
  std::vector<double> fitted_dm2;
};

Study RunStudy() {
  Study study;
  testsupport::TempDir dir;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    sterfit::GeneratorOptions options;
    options.folder = dir.Path("set" + std::to_string(seed));
    options.seed = seed;
    options.scale = kScale;
    options.truth = {kTruth[0], kTruth[1], kTruth[2]};
    testsupport::Quietly([&] { sterfit::GenerateInputs(options); });
    std::unique_ptr<Sterfit> fit = LoadQuietly(options.folder);

    fit->Set_meas2fitdata();
    const double chi2_truth = fit->FCN(kTruth);
    study.data_delta.push_back(fit->FCN(kNull) - chi2_truth);
    study.data_chi2_truth.push_back(chi2_truth);
    if (seed <= kFittedSeeds) {
      const Fitted best = BestFit(*fit);
      study.truth_above_minimum.push_back(chi2_truth - best.chi2);
      study.sample_below_minimum.push_back(best.chi2 - SampledMinimum(*fit, kToySeedBase + 1000 + seed));
      study.fitted_dm2.push_back(best.point[0]);
    }

    fit->rand->SetSeed(kToySeedBase + seed);
    fit->FCN(kTruth);
    fit->Set_toy_variations(kToysPerSet);
    double delta = 0, chi2 = 0;
    for (int toy = 1; toy <= kToysPerSet; ++toy) {
      fit->Set_toy2fitdata(toy);
      const double toy_truth = fit->FCN(kTruth);
      const double toy_delta = fit->FCN(kNull) - toy_truth;
      study.every_toy_delta.push_back(toy_delta);
      study.every_toy_chi2_truth.push_back(toy_truth);
      delta += toy_delta;
      chi2 += toy_truth;
    }
    study.toy_delta.push_back(delta / kToysPerSet);
    study.toy_chi2_truth.push_back(chi2 / kToysPerSet);

    if (seed > kFittedSeeds) continue;
    options.folder += "-statistics-only";
    options.systematic_shift = false;
    testsupport::Quietly([&] { sterfit::GenerateInputs(options); });
    std::unique_ptr<Sterfit> statistics_only = LoadQuietly(options.folder);
    statistics_only->Set_meas2fitdata();
    study.statistics_only_chi2_truth.push_back(statistics_only->FCN(kTruth));
  }
  return study;
}

double StandardDeviation(const std::vector<double>& v) { return StandardErrorOfMean(v) * std::sqrt(double(v.size())); }

// Under the claim that each measurement is distributed as a toy of its set,
// the error of the measurements' mean is the toys' spread over the number of
// seeds (better known than the measurements' own spread), and that of the
// toys' mean the standard error of the sets' toy means.
double ErrorOfDifference(std::size_t seeds, const std::vector<double>& every_toy, const std::vector<double>& set_means) {
  return std::hypot(StandardDeviation(every_toy) / std::sqrt(double(seeds)), StandardErrorOfMean(set_means));
}

void ExpectAgree(const char* what, const std::vector<double>& data, const std::vector<double>& every_toy,
                 const std::vector<double>& set_means) {
  const double error = ErrorOfDifference(data.size(), every_toy, set_means);
  EXPECT_NEAR(Mean(data), Mean(set_means), 3 * error) << what;
  std::printf("      ---> %s over %zu seeds: measurements %.2f +/- %.2f, toys at the truth %.2f +/- %.2f (spread %.2f), "
              "difference %.1f standard errors\n",
              what, data.size(), Mean(data), StandardErrorOfMean(data), Mean(set_means), StandardErrorOfMean(set_means),
              StandardDeviation(every_toy), (Mean(data) - Mean(set_means)) / error);
}

// One study (every set generated, fitted and its toys drawn once) and all
// its claims.
TEST(InjectAndRecover, MeasurementsBehaveAsTheLibrarysToysAtTheTruthAndTheFitsFindIt) {
  const Study study = RunStudy();
  {
    SCOPED_TRACE("the mean delta chi-square to no oscillation");
    ExpectAgree("chi2(no oscillation) - chi2(truth)", study.data_delta, study.every_toy_delta, study.toy_delta);
    EXPECT_GT(Mean(study.toy_delta), 3 * StandardErrorOfMean(study.toy_delta)) << "the truth is preferred on average";
  }
  {
    SCOPED_TRACE("the measurement fluctuates by the covariance its set writes");
    ExpectAgree("chi2(truth)", study.data_chi2_truth, study.every_toy_chi2_truth, study.toy_chi2_truth);
  }
  {
    SCOPED_TRACE("a Poisson draw alone falls short of that covariance");
    EXPECT_LT(Mean(study.statistics_only_chi2_truth),
              Mean(study.toy_chi2_truth) -
                  5 * ErrorOfDifference(kFittedSeeds, study.every_toy_chi2_truth, study.toy_chi2_truth));
    std::printf("      ---> chi2(truth) of the statistics-only measurements %.2f +/- %.2f\n",
                Mean(study.statistics_only_chi2_truth), StandardErrorOfMean(study.statistics_only_chi2_truth));
  }
  {
    SCOPED_TRACE("the best fit is the global minimum and holds the truth in its region");
    for (int k = 0; k < kFittedSeeds; ++k) {
      EXPECT_GE(study.truth_above_minimum[k], -1e-6) << "seed " << k + 1 << ": the truth lies below the fit";
      EXPECT_LT(study.truth_above_minimum[k], kRegion999) << "seed " << k + 1;
      EXPECT_LE(study.sample_below_minimum[k], 1e-6) << "seed " << k + 1 << ": a sampled point lies below the fit";
    }
    std::vector<double> dm2 = study.fitted_dm2;
    std::nth_element(dm2.begin(), dm2.begin() + dm2.size() / 2, dm2.end());
    std::printf("      ---> best fits: median dm2_41 %.3g eV^2, mean chi2(truth) - chi2(best) %.2f\n",
                dm2[dm2.size() / 2], Mean(study.truth_above_minimum));
  }
}

}  // namespace
