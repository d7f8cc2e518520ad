// Loads the input set of the working directory the way a driver does
// (defaults, samples, one chi-square) and prints the chi-square.  The
// corrupted-input sweep runs it as a child process on damaged copies.
//
// Usage: load_check [scenario | --scenarios]
//
// Without a scenario it loads and evaluates once; --scenarios lists the
// scenarios, one a line.  A scenario makes the calls
// of a careless driver on the undamaged set instead (calls before loading,
// odd toy numbers and thread counts, odd fits, two objects in two threads,
// inputs edited between evaluations).  A result that is not a sound number
// is reported on standard error with exit status 3, so that the sweep counts
// it as bad output.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "InputGenerator.h"
#include "Sterfit.h"
#include "TError.h"
#include "TROOT.h"

namespace {

const double kPoint[3] = {1.0, 0.05, 0.02};

[[noreturn]] void Unsound(const std::string& what) {
  std::fprintf(stderr, "load_check: %s\n", what.c_str());
  std::exit(3);
}

void RequireSound(double chi2, const char* what) {
  if (!std::isfinite(chi2) || chi2 >= 1e30) Unsound(std::string(what) + " is not a sound number");
}

void LoadDefaults(Sterfit& fit) {
  const sterfit::InputPaths paths = sterfit::InputPathsOf(".");
  fit.Set_default_cv_cov(paths.cv_file, paths.dirtadd_file, paths.mcstat_file, paths.fluxXs_dir, paths.detector_dir);
}

// Defaults, samples and the measurement as fit data.
void Load(Sterfit& fit) {
  LoadDefaults(fit);
  fit.Set_oscillation_base();
  fit.Set_meas2fitdata();
}

void PrintChi2(double chi2) { std::printf("chi2 %.17g\n", chi2); }

void LoadAndEvaluate() {
  Sterfit fit;
  Load(fit);
  const double chi2 = fit.FCN(kPoint);
  RequireSound(chi2, "the chi-square");
  PrintChi2(chi2);
}

void ToyNumber(int itoy) {
  Sterfit fit;
  Load(fit);
  fit.FCN(kPoint);
  fit.Set_toy_variations(2);
  fit.Set_toy2fitdata(itoy);
  PrintChi2(fit.FCN(kPoint));
}

void ThreadCount(int threads) {
  Sterfit fit;
  Load(fit);
  const double one_thread = fit.FCN(kPoint);
  fit.Set_num_threads(threads);
  const double chi2 = fit.FCN(kPoint);
  if (std::memcmp(&chi2, &one_thread, sizeof chi2) != 0) Unsound("the chi-square depends on the thread count");
  PrintChi2(chi2);
}

void FitFrom(const double start[3], const char* fix, bool sound_result) {
  Sterfit fit;
  Load(fit);
  fit.Minimization_OscPars_FullCov(start[0], start[1], start[2], 0, fix);
  if (sound_result) RequireSound(fit.minimization_chi2, "the fit's chi-square");
  std::printf("status %d chi2 %.17g\n", fit.minimization_status, fit.minimization_chi2);
}

// Two objects loaded, evaluated and fitted at once in two threads: each gives
// what one object alone gives.
void TwoObjectsInTwoThreads() {
  ROOT::EnableThreadSafety();
  Sterfit fits[2];
  double chi2[2] = {0, 0};
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      Load(fits[t]);
      chi2[t] = fits[t].FCN(kPoint);
      fits[t].Minimization_OscPars_FullCov(kPoint[0], kPoint[1], kPoint[2], 0, "");
    });
  }
  for (std::thread& thread : threads) thread.join();
  Sterfit alone;
  Load(alone);
  const double expected = alone.FCN(kPoint);
  for (int t = 0; t < 2; ++t) {
    if (std::memcmp(&chi2[t], &expected, sizeof expected) != 0) Unsound("a thread's chi-square differs from one object's");
  }
  if (std::memcmp(&fits[0].minimization_chi2, &fits[1].minimization_chi2, sizeof(double)) != 0 ||
      fits[0].minimization_status != fits[1].minimization_status) {
    Unsound("the same fit in two threads gives two results");
  }
  RequireSound(fits[0].minimization_chi2, "the fit's chi-square");
  PrintChi2(expected);
}

// Evaluates, applies `edit`, evaluates again; the second value must be what
// an object gives that had the edit before its first evaluation, and must
// differ from the first (or the edit tested nothing).
void EditBetweenEvaluations(const std::function<void(Sterfit&)>& edit) {
  Sterfit edited;
  Load(edited);
  const double before = edited.FCN(kPoint);
  edit(edited);
  const double after = edited.FCN(kPoint);
  Sterfit fresh;
  Load(fresh);
  edit(fresh);
  const double expected = fresh.FCN(kPoint);
  if (expected == before) Unsound("the edit does not change the chi-square");
  if (std::memcmp(&after, &expected, sizeof after) != 0) {
    Unsound("after the edit the chi-square is " + std::to_string(after) + ", a fresh object's " +
            std::to_string(expected));
  }
  PrintChi2(after);
}

// The diagonal flux element of the largest default prediction bin, quadrupled.
void EditCovarianceElement(Sterfit& fit) {
  int largest = 0;
  for (int i = 0; i < fit.matrix_default_oldworld_pred.GetNcols(); ++i) {
    if (fit.matrix_default_oldworld_pred(0, i) > fit.matrix_default_oldworld_pred(0, largest)) largest = i;
  }
  fit.matrix_default_oldworld_rel_syst_flux(largest, largest) *= 4;
}

// Every third event of the first run of one sample, at twice its weight.
void EditSomeWeights(Sterfit& fit) {
  for (std::size_t i = 0; i < fit.vector_vector_BNB_numuCC_from_overlaynumu_FC_eventinfo.at(0).size(); i += 3) {
    fit.vector_vector_BNB_numuCC_from_overlaynumu_FC_eventinfo[0][i].e2e_weight_xs *= 2;
  }
}

struct Scenario {
  const char* name;
  std::function<void()> run;
};

const double kNaNStart[3] = {NAN, NAN, NAN};

const Scenario kScenarios[] = {
    {"FCN before loading", [] { Sterfit fit; PrintChi2(fit.FCN(kPoint)); }},
    {"FCN before the oscillation base",
     [] {
       Sterfit fit;
       LoadDefaults(fit);
       PrintChi2(fit.FCN(kPoint));
     }},
    {"FCN before a fit-data operation",
     [] {
       Sterfit fit;
       LoadDefaults(fit);
       fit.Set_oscillation_base();
       PrintChi2(fit.FCN(kPoint));
     }},
    {"fit before loading", [] { Sterfit fit; fit.Minimization_OscPars_FullCov(1, 0.05, 0.02, 0, ""); }},
    {"toys before loading", [] { Sterfit fit; fit.Set_toy_variations(3); }},
    {"oscillation base before defaults", [] { Sterfit fit; fit.Set_oscillation_base(); }},
    {"toy 0", [] { ToyNumber(0); }},
    {"toy -1", [] { ToyNumber(-1); }},
    {"toy 3 of 2", [] { ToyNumber(3); }},
    {"threads 0", [] { ThreadCount(0); }},
    {"threads -5", [] { ThreadCount(-5); }},
    {"fit with an unknown fix string", [] { FitFrom(kPoint, "sin2_theta_24", true); }},
    {"fit with every parameter fixed", [] { FitFrom(kPoint, "dm2_t14_t24", true); }},
    {"fit from NaN starting values", [] { FitFrom(kNaNStart, "", false); }},
    {"two objects in two threads", TwoObjectsInTwoThreads},
    {"covariance element edited between evaluations", [] { EditBetweenEvaluations(EditCovarianceElement); }},
    {"event weights edited between evaluations", [] { EditBetweenEvaluations(EditSomeWeights); }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    LoadAndEvaluate();
    return 0;
  }
  if (std::strcmp(argv[1], "--scenarios") == 0) {
    for (const Scenario& scenario : kScenarios) std::printf("%s\n", scenario.name);
    return 0;
  }
  // The minimiser's informational messages go to standard error; warnings stay.
  gErrorIgnoreLevel = kWarning;
  for (const Scenario& scenario : kScenarios) {
    if (std::strcmp(argv[1], scenario.name) == 0) {
      scenario.run();
      return 0;
    }
  }
  std::fprintf(stderr, "load_check: no scenario \"%s\"; scenarios:\n", argv[1]);
  for (const Scenario& scenario : kScenarios) std::fprintf(stderr, "  %s\n", scenario.name);
  return 2;
}
