// The global fits of a Feldman-Cousins toy and of the data, the screen and
// polish of GlobalMinimum.h beside the start set the scan used before it
// (kept here, and only here, for the comparison):
//
// - one FC toy of configs/realistic.toml (all three parameters free,
//   sin2_theta_24 profiled at the point) at a weak-signal point on the
//   default-scale demo inputs (generated with seed 1, as `make demo`): the
//   seconds of one core per toy of each strategy and Minuit2's calls per
//   polish;
// - the same Migrad polish from the same starts with Minuit2's numerical
//   derivatives (strategy 1, as before) and with the gradient (strategy 0):
//   calls per polish where both reach the same minimum;
// - $STERFIT_BENCH_GLOBAL_TOYS toys (default 400) on 8 threads, each with its
//   own object: the fraction whose chi2_min lies within 0.01 of a brute
//   force (an exhaustive grid of library chi-squares, 40 dm2 x 9 x 9
//   mixings, Migrad from its 6 lowest separate cells, and the lowest of all
//   answers), for both strategies;
// - the data's best fit on the set of seed 7 and scale 0.05, sin2_theta_24
//   held at 0.2 and profiled, from the starts of configs/realistic.toml and
//   global.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "InputGenerator.h"
#include "Math/Functor.h"
#include "Minuit2/MnPrint.h"
#include "Minuit2/Minuit2Minimizer.h"
#include "Sterfit.h"
#include "SterfitScan/Calculators.h"
#include "SterfitScan/Fits.h"
#include "SterfitScan/GlobalMinimum.h"
#include "SterfitScan/TestStatistic.h"
#include "TError.h"

namespace {

namespace fs = std::filesystem;
using sterfit::scan::FitResult;
using sterfit::scan::kNumParameters;
using sterfit::scan::Objective;
using sterfit::scan::Point;
using Free = std::array<bool, kNumParameters>;

constexpr Point kNull = {0, 0, 0};
constexpr Point kWeakPoint = {1.0, 0.01, 0.01};
constexpr Free kAllFree = {true, true, true};
// True marks a free parameter. Here dm2 and the first mixing stay at the point and only the third
// entry is fitted, which is the constrained fit that the global minimum of a toy is compared with.
constexpr Free kThirdProfiled = {false, false, true};
// The seed, the item and the toy's index together make each toy's seed, so toy k has the same seed
// in each benchmark here and on whichever thread runs it.
constexpr std::uint64_t kSeed = 20240601;  // configs/realistic.toml's
constexpr int kItem = 1;
// The chi-square distance from the lowest answer found up to which a strategy counts as having
// reached the global minimum.
constexpr double kWithin = 0.01;

// CPU time of the calling thread alone, so waiting and the work of other threads are not counted.
// Only the difference of two readings on the same thread means anything.
double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + 1e-9 * now.tv_nsec;
}

// The suffix extends the folder's name and is not a subfolder: "bench-inputs" with "-default"
// gives "bench-inputs-default". Seed and scale matter only when the set is generated. Once
// generation.txt is there the set is taken as it stands, so another seed or scale needs another
// suffix.
fs::path InputSet(const char* suffix, unsigned seed, double scale) {
  const char* env = std::getenv("STERFIT_BENCH_INPUTS");
  const fs::path path = fs::absolute(std::string(env ? env : "bench-inputs") + suffix);
  if (!fs::exists(path / "generation.txt")) {
    sterfit::GeneratorOptions options;
    options.folder = path.string();
    options.seed = seed;
    options.scale = scale;
    std::fprintf(stderr, "generating an input set of scale %g, seed %u in %s\n", scale, seed, path.c_str());
    sterfit::GenerateInputs(options);
  }
  return path;
}

// A loaded, frozen object with every systematic and sample on (the
// switches of configs/realistic.toml).
std::unique_ptr<Sterfit> Load(const fs::path& folder) {
  auto fit = std::make_unique<Sterfit>();
  fit->Set_quiet(true);
  fit->Set_minimizer_quiet(true);
  ROOT::Minuit2::MnPrint::SetGlobalLevel(-1);
  // The level is global to the process. Taking the maximum only ever raises it, so a stricter
  // level set elsewhere is kept.
  gErrorIgnoreLevel = std::max(gErrorIgnoreLevel, static_cast<Int_t>(kWarning));
  const std::string dir = folder.string() + "/";
  // The working directory belongs to the whole process, not to the thread. Callers that load on
  // several threads must therefore take turns, as BM_FcToys_ReachBruteForce does with its mutex.
  fs::current_path(folder);
  fit->Set_default_cv_cov(dir + "cv/central_value.root", dir + "cv/dirt_cov.root", dir + "cv/mc_stat.txt",
                          dir + "cov_flux_xs/", dir + "cov_detector/");
  fit->Set_oscillation_base();
  // Nothing in this benchmark thaws the object again, so both strategies and the brute force
  // evaluate in frozen mode.
  fit->Freeze_inputs();
  fit->Set_meas2fitdata();
  return fit;
}

// ---- The start set of before: the point, a start near no oscillation, the
// best of a coarse dm2 scan at the point's mixings and the mirror images of
// the best start, each polished by Migrad with numerical derivatives.

const std::vector<double> kCoarseDm2 = {0.3, 1.0, 3.0, 10.0, 30.0};
// The third value applies only where sin2_theta_24 is profiled; BM_DataBestFit overwrites it with
// 0.2 when the parameter is held.
const std::vector<Point> kRealisticStarts = {{0.5, 0.05, 0.01}, {2.0, 0.05, 0.01}, {8.0, 0.05, 0.01},
                                             {30.0, 0.05, 0.01}};
// Small but non-zero mixings, which keep the start off the lower limit of 0 that the minimiser
// puts on them.
constexpr Point kNearNull = {1.0, 1e-3, 1e-3};

// One Migrad fit from one start. The function is handed over without a gradient, so Minuit2 forms
// the derivatives from differences of extra function calls, and result.calls includes those.
FitResult NumericalMigrad(Objective& objective, const Point& start, const Free& free) {
  FitResult result;
  ROOT::Minuit2::Minuit2Minimizer minimizer(ROOT::Minuit2::kMigrad);
  minimizer.SetPrintLevel(0);
  minimizer.SetStrategy(1);
  minimizer.SetMaxFunctionCalls(50000);
  minimizer.SetMaxIterations(50000);
  minimizer.SetTolerance(1e-4);
  ROOT::Math::Functor function(
      [&](const double* x) {
        // The functor refers to the local result, so the count grows while Minimize runs and is
        // complete when it returns.
        ++result.calls;
        return objective({x[0], x[1], x[2]});
      },
      kNumParameters);
  minimizer.SetFunction(function);
  const double steps[kNumParameters] = {0.01, 0.001, 0.001};
  for (int p = 0; p < kNumParameters; ++p) {
    // A fixed parameter is still registered under its own index, so x has three entries whatever
    // is free and the objective needs no remapping.
    if (!free[p]) {
      minimizer.SetFixedVariable(p, sterfit::scan::kParameterNames[p], start[p]);
    } else if (p == 0) {
      // dm2 has only a lower limit, at 0, while the mixings below are kept between 0 and 1.
      minimizer.SetLowerLimitedVariable(p, sterfit::scan::kParameterNames[p], start[p], steps[p], 0);
    } else {
      minimizer.SetLimitedVariable(p, sterfit::scan::kParameterNames[p], start[p], steps[p], 0, 1);
    }
  }
  minimizer.Minimize();
  // The result is returned whatever the status says. Choosing between results is left to the
  // caller.
  result.status = minimizer.Status();
  result.chi2 = minimizer.MinValue();
  for (int p = 0; p < kNumParameters; ++p) result.value[p] = minimizer.X()[p];
  return result;
}

// Builds the start list in steps: the seeds, a start near no oscillation, the best coarse dm2,
// then the mirrors of the best of these. The seeds must not be empty because the first one is the
// template of the added starts. From the single seed (1, 0.01, 0.01) with all parameters free, at
// most six distinct starts result.
std::vector<Point> OldGlobalStarts(Objective& objective, const std::vector<Point>& seeds, const Free& free) {
  std::vector<Point> starts = seeds;
  Point near_null = seeds.front();
  // Only free parameters move, so a held one keeps the seed's value and the start still satisfies
  // the constraint.
  for (int p = 0; p < kNumParameters; ++p)
    if (free[p]) near_null[p] = kNearNull[p];
  starts.push_back(near_null);
  // With dm2 held the coarse scan would leave the constraint, so it is left out.
  if (free[0]) {
    Point coarse_best = seeds.front();
    double coarse_chi2 = std::numeric_limits<double>::infinity();
    for (double dm2 : kCoarseDm2) {
      Point trial = seeds.front();
      trial[0] = dm2;
      const double chi2 = objective(trial);
      if (chi2 < coarse_chi2) coarse_chi2 = chi2, coarse_best = trial;
    }
    starts.push_back(coarse_best);
  }
  Point best = starts.front();
  double best_chi2 = std::numeric_limits<double>::infinity();
  // All starts so far compete on their unpolished chi-square, and only the best of them is
  // mirrored.
  for (const Point& start : starts) {
    const double chi2 = objective(start);
    if (chi2 < best_chi2) best_chi2 = chi2, best = start;
  }
  // The masks 1, 2 and 3 mirror the first mixing, the second, or both. A best start of (3, 0.01,
  // 0.01) gives (3, 0.99, 0.01), (3, 0.01, 0.99) and (3, 0.99, 0.99).
  for (int mask = 1; mask < 4; ++mask) {
    Point mirror = best;
    bool changed = false;
    for (int p = 1; p < kNumParameters; ++p) {
      if (!(mask & (1 << (p - 1)))) continue;
      // A mask that touches a held mixing is dropped whole. Clearing the flag before the break
      // matters, because an earlier mixing of the same mask may have set it already.
      if (!free[p]) {
        changed = false;
        break;
      }
      mirror[p] = 1 - best[p];
      // A mixing of exactly 0.5 is its own mirror image. If nothing moved, the start is not added
      // again.
      changed = changed || mirror[p] != best[p];
    }
    if (changed) starts.push_back(mirror);
  }
  // Exact duplicates would cost a full polish each. They do occur: with the seed (1, 0.01, 0.01),
  // a coarse scan won by dm2 = 1 returns the seed itself. The first occurrence is kept, so the
  // order stays.
  std::vector<Point> unique;
  for (const Point& start : starts)
    if (std::find(unique.begin(), unique.end(), start) == unique.end()) unique.push_back(start);
  return unique;
}

// Polishes each start and keeps the winner according to Better. The two counters are optional and
// are added to, not reset, so a caller can sum them over many toys. Without starts the returned
// chi-square is infinite.
FitResult OldBestFit(Objective& objective, const std::vector<Point>& starts, const Free& free, int* polishes = nullptr,
                     int* calls = nullptr) {
  FitResult best;
  best.chi2 = std::numeric_limits<double>::infinity();
  for (const Point& start : starts) {
    const FitResult result = NumericalMigrad(objective, start, free);
    if (polishes) ++*polishes;
    if (calls) *calls += result.calls;
    if (sterfit::scan::Better(result, best)) best = result;
  }
  return best;
}

// The FC toy's global minimum as before.
FitResult OldToyMinimum(Objective& objective, const Point& point, int* polishes, int* calls) {
  // The constrained fit at the point, run first because its minimum also lies within the space of
  // the free fit.
  const FitResult at_point = NumericalMigrad(objective, point, kThirdProfiled);
  ++*polishes;
  *calls += at_point.calls;
  FitResult best = OldBestFit(objective, OldGlobalStarts(objective, {point}, kAllFree), kAllFree, polishes, calls);
  // The free minimum cannot truly lie above the constrained one. If every free polish ended
  // higher, the constrained result is taken, which keeps the difference of the two chi-squares
  // from going negative.
  if (at_point.chi2 < best.chi2) best = at_point;
  return best;
}

// ---- The brute force: library chi-squares on an exhaustive grid, Migrad
// from its lowest separate cells.

FitResult BruteForce(Objective& objective) {
  std::vector<double> dm2s;
  // Logarithmic steps from 0.01 to 1000: k = 0 gives 0.01, k = 39 gives 0.01 x 1e5, and neighbours
  // differ by a factor of about 1.34.
  for (int k = 0; k < 40; ++k) dm2s.push_back(0.01 * std::pow(1e5, k / 39.0));
  std::vector<double> mixings;
  // Cosine spacing puts the points closer together towards 0 and 1: k = 0, 1, 2, 4, 8 give 0,
  // 0.038, 0.146, 0.5 and 1. The set maps onto itself under x to 1 - x, so mirrored minima are
  // sampled alike.
  for (int k = 0; k < 9; ++k) mixings.push_back(0.5 * (1 - std::cos(M_PI * k / 8)));
  struct Cell {
    Point point;
    double chi2;
  };
  // The 81 mixing cells of each dm2 are reduced to their lowest one, which leaves a profile of 40
  // values along dm2 for the search below. The whole grid takes 3240 evaluations.
  std::vector<Cell> best_per_dm2;
  for (double dm2 : dm2s) {
    Cell best{{dm2, 0, 0}, std::numeric_limits<double>::infinity()};
    for (double s : mixings)
      for (double t : mixings) {
        const double chi2 = objective({dm2, s, t});
        if (chi2 < best.chi2) best = {{dm2, s, t}, chi2};
      }
    best_per_dm2.push_back(best);
  }
  std::vector<Cell> minima;
  for (std::size_t d = 0; d < best_per_dm2.size(); ++d) {
    // A cell is kept when its profile value is below the left neighbour and not above the right
    // one; a missing neighbour at either end counts as higher. The uneven comparison lets only the
    // first of two equal neighbours pass, so a flat stretch is not polished twice.
    const bool low_left = d == 0 || best_per_dm2[d].chi2 < best_per_dm2[d - 1].chi2;
    const bool low_right = d + 1 == best_per_dm2.size() || best_per_dm2[d].chi2 <= best_per_dm2[d + 1].chi2;
    if (low_left && low_right) minima.push_back(best_per_dm2[d]);
  }
  std::sort(minima.begin(), minima.end(), [](const Cell& a, const Cell& b) { return a.chi2 < b.chi2; });
  // After the sort these are the six lowest local minima, at different dm2 values, rather than six
  // neighbouring cells of one valley.
  if (minima.size() > 6) minima.resize(6);
  FitResult best;
  best.chi2 = std::numeric_limits<double>::infinity();
  for (const Cell& cell : minima) {
    // The polish here is the library's Migrad, not NumericalMigrad; the grid supplies the
    // independence from either start set.
    const FitResult result = sterfit::scan::Migrad(objective, cell.point, kAllFree);
    if (sterfit::scan::Better(result, best)) best = result;
  }
  return best;
}

// ---- The benchmarks.

struct Toolkit {
  std::unique_ptr<Sterfit> fit;
  std::unique_ptr<sterfit::scan::MixingBases> bases;
  std::unique_ptr<sterfit::scan::StandIn> stand_in;
  explicit Toolkit(const fs::path& folder) : fit(Load(folder)) {
    bases = std::make_unique<sterfit::scan::MixingBases>(*fit, sterfit::scan::ScreenSettings{});
    stand_in = std::make_unique<sterfit::scan::StandIn>(*fit, *bases, kWeakPoint);
  }
  TMatrixD Toy(int toy) {
    return sterfit::scan::DrawToy(*fit, kWeakPoint,
                                  sterfit::scan::ToySeed(kSeed, kItem, toy, sterfit::scan::ToyKind::kAtPoint));
  }
  // The statistic that FcStatistic returns is not used; the global minimum comes back through
  // best. A caller that needs no counts passes a null stats.
  FitResult NewToyMinimum(Objective& objective, sterfit::scan::GlobalFitStats* stats) {
    FitResult best;
    sterfit::scan::FcStatistic(objective, *stand_in, kWeakPoint, kThirdProfiled, kAllFree,
                               sterfit::scan::ScreenSettings{}.polish, best, stats);
    return best;
  }
};

int EnvInt(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env ? std::atoi(env) : fallback;
}

// Times both strategies on the same toys, one after the other on this thread. One iteration covers
// all the toys, and the counters are averages over them.
void BM_FcToy_Realistic(benchmark::State& state) {
  Toolkit kit(InputSet("-default", 1, sterfit::kDefaultScale));
  Objective objective(*kit.fit);
  // The one-time work of a process (the bases) and of a point (the Gram
  // matrices) before the toys.
  const double setup_start = ThreadSeconds();
  // Toy 0 is fitted once ahead of the loop so that first-use work does not fall on the timed toys.
  // The setup figure therefore also contains one draw and one complete fit.
  objective.SetData(kit.Toy(0));
  kit.NewToyMinimum(objective, nullptr);
  const double setup = ThreadSeconds() - setup_start;
  const int toys = EnvInt("STERFIT_BENCH_TIMED_TOYS", 20);
  for (auto _ : state) {
    double new_seconds = 0, old_seconds = 0;
    sterfit::scan::GlobalFitStats stats;
    int old_polishes = 0, old_calls = 0;
    for (int toy = 0; toy < toys; ++toy) {
      // Drawing the toy and setting it as data happen before the clock is read, so the seconds of
      // both strategies are fits alone.
      objective.SetData(kit.Toy(toy));
      double start = ThreadSeconds();
      kit.NewToyMinimum(objective, &stats);
      new_seconds += ThreadSeconds() - start;
      start = ThreadSeconds();
      OldToyMinimum(objective, kWeakPoint, &old_polishes, &old_calls);
      old_seconds += ThreadSeconds() - start;
    }
    // The reported time is that of the new strategy per toy; the old one appears only in the
    // counters.
    state.SetIterationTime(new_seconds / toys);
    state.counters["new_s_per_toy"] = new_seconds / toys;
    state.counters["old_s_per_toy"] = old_seconds / toys;
    // Above 1 the new strategy is the faster one: 2 s against 0.5 s per toy gives 4.
    state.counters["speedup"] = old_seconds / new_seconds;
    state.counters["new_polishes_per_toy"] = double(stats.polishes) / toys;
    state.counters["new_calls_per_polish"] = double(stats.calls) / stats.polishes;
    state.counters["new_ranking_calls_per_toy"] = double(stats.ranking_calls) / toys;
    state.counters["old_polishes_per_toy"] = double(old_polishes) / toys;
    state.counters["old_calls_per_polish"] = double(old_calls) / old_polishes;
    state.counters["setup_s_per_process_and_point"] = setup;
  }
}
BENCHMARK(BM_FcToy_Realistic)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Migrad from the same starts (the stand-in's for each toy), numerical
// derivatives and strategy 1 against the gradient and strategy 0.
void BM_PolishCalls_SameMinima(benchmark::State& state) {
  Toolkit kit(InputSet("-default", 1, sterfit::kDefaultScale));
  Objective objective(*kit.fit);
  const int toys = EnvInt("STERFIT_BENCH_TIMED_TOYS", 20);
  for (auto _ : state) {
    long numerical_calls = 0, gradient_calls = 0;
    double numerical_seconds = 0, gradient_seconds = 0;
    int same = 0, polishes = 0;
    for (int toy = 0; toy < toys; ++toy) {
      objective.SetData(kit.Toy(toy));
      for (const sterfit::scan::ScreenCandidate& candidate : kit.stand_in->Starts(kWeakPoint, kAllFree, 3)) {
        const Point& start = candidate.point;
        double t0 = ThreadSeconds();
        const FitResult numerical = NumericalMigrad(objective, start, kAllFree);
        double t1 = ThreadSeconds();
        const FitResult gradient = sterfit::scan::Migrad(objective, start, kAllFree);
        double t2 = ThreadSeconds();
        ++polishes;
        // Calls and seconds are compared only where both polishes end at the same chi-square,
        // since the cost of reaching different minima says nothing about the derivatives. A
        // skipped pair still counts in polishes and so lowers same_minimum_fraction.
        if (std::abs(numerical.chi2 - gradient.chi2) > 1e-3) continue;
        ++same;
        numerical_calls += numerical.calls;
        gradient_calls += gradient.calls;
        numerical_seconds += t1 - t0;
        gradient_seconds += t2 - t1;
      }
    }
    // The lower bound of 1 keeps the reported time finite when no pair agreed.
    state.SetIterationTime(gradient_seconds / std::max(same, 1));
    state.counters["same_minimum_fraction"] = double(same) / polishes;
    state.counters["numerical_calls_per_polish"] = double(numerical_calls) / same;
    state.counters["gradient_calls_per_polish"] = double(gradient_calls) / same;
    state.counters["calls_ratio"] = double(numerical_calls) / gradient_calls;
    state.counters["seconds_ratio"] = numerical_seconds / gradient_seconds;
  }
}
BENCHMARK(BM_PolishCalls_SameMinima)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FcToys_ReachBruteForce(benchmark::State& state) {
  const fs::path folder = InputSet("-default", 1, sterfit::kDefaultScale);
  const int toys = EnvInt("STERFIT_BENCH_GLOBAL_TOYS", 400);
  const int threads = 8;
  for (auto _ : state) {
    // All threads add to these two counts, hence the atomics. They are read only after the join.
    std::atomic<int> new_within{0}, old_within{0};
    std::mutex load_mutex;
    std::vector<std::thread> pool;
    for (int r = 0; r < threads; ++r)
      pool.emplace_back([&, r] {
        // Loading is done by one thread at a time because Load changes the working directory and
        // global message levels. The lock is released before the fits, which then run in parallel
        // on objects of their own.
        std::unique_lock<std::mutex> loading(load_mutex);
        Toolkit kit(folder);
        loading.unlock();
        Objective objective(*kit.fit);
        // Toys are dealt out in strides without a shared queue: of 400 toys, thread 3 takes 3, 11,
        // 19 and so on, 50 in all.
        for (int toy = r; toy < toys; toy += threads) {
          objective.SetData(kit.Toy(toy));
          const FitResult fresh = kit.NewToyMinimum(objective, nullptr);
          int polishes = 0, calls = 0;
          const FitResult old = OldToyMinimum(objective, kWeakPoint, &polishes, &calls);
          const FitResult brute = BruteForce(objective);
          // The reference is the lowest of all three answers, so no distance is negative and a
          // strategy that beats the brute force still counts as having reached the minimum.
          const double lowest = std::min({fresh.chi2, old.chi2, brute.chi2});
          if (fresh.chi2 - lowest <= kWithin) ++new_within;
          if (old.chi2 - lowest <= kWithin) ++old_within;
          // Only misses of the new strategy are printed, with all three answers and their
          // positions, so that the toy can be looked at again by its index.
          if (fresh.chi2 - lowest > kWithin)
            std::fprintf(stderr,
                         "toy %d: new %.4f at (%.4g, %.4g, %.4g), lowest %.4f (brute force %.4f at (%.4g, %.4g, "
                         "%.4g), old %.4f at (%.4g, %.4g, %.4g))\n",
                         toy, fresh.chi2, fresh.value[0], fresh.value[1], fresh.value[2], lowest, brute.chi2,
                         brute.value[0], brute.value[1], brute.value[2], old.chi2, old.value[0], old.value[1],
                         old.value[2]);
        }
      });
    for (std::thread& thread : pool) thread.join();
    // Manual timing needs a value for each iteration. This 1 is not a measurement; the results are
    // the counters.
    state.SetIterationTime(1);
    state.counters["toys"] = toys;
    state.counters["new_fraction_within_0.01"] = double(new_within) / toys;
    state.counters["old_fraction_within_0.01"] = double(old_within) / toys;
  }
}
BENCHMARK(BM_FcToys_ReachBruteForce)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The data's best fit with sin2_theta_24 held at 0.2 and profiled.
void BM_DataBestFit(benchmark::State& state) {
  Toolkit kit(InputSet("-seed7-0.05", 7, 0.05));
  Objective objective(*kit.fit);
  sterfit::scan::StandIn stand_in(*kit.fit, *kit.bases, kNull);
  for (auto _ : state) {
    for (const bool profiled : {false, true}) {
      // The first pass holds sin2_theta_24 at 0.2 and the second frees it; dm2 and the other
      // mixing are free in both.
      const Free free = {true, true, profiled};
      std::vector<Point> starts = kRealisticStarts;
      if (!profiled)
        for (Point& start : starts) start[2] = 0.2;
      kit.fit->Set_meas2fitdata();
      const FitResult old = OldBestFit(objective, starts, free);
      // The third entry of the point carries the held value, 0.2, when that parameter is not free,
      // which must match the value written into the old starts above.
      const FitResult fresh = sterfit::scan::GlobalMinimum(objective, stand_in, {0, 0, profiled ? 0.01 : 0.2}, free,
                                                           sterfit::scan::ScreenSettings{}.polish);
      // The prefix keeps the two passes apart in the counters, for example held_old_chi2 and
      // profiled_old_chi2.
      const std::string name = profiled ? "profiled_" : "held_";
      state.counters[name + "old_chi2"] = old.chi2;
      state.counters[name + "new_chi2"] = fresh.chi2;
      state.counters[name + "new_dm2"] = fresh.value[0];
      state.counters[name + "new_s14"] = fresh.value[1];
      state.counters[name + "new_s24"] = fresh.value[2];
    }
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_DataBestFit)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
