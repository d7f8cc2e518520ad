// The cost of the analytic gradient against one FCN call, frozen mode, on
// the default-scale generated input set: FCN and FCN_gradient side by side at
// points of the plane, with dm2 changing at every call (as in a fit's line
// searches) and with dm2 held (as in a fit with dm2 fixed, where the sums kept
// per dm2 serve both), on one thread and on eight; for comparison the same in
// exact mode; the gradient right after an FCN at its point, as a fit asks for
// it; and one fit with and without the gradient.
//
// The input set is read from $STERFIT_BENCH_INPUTS-default (default:
// ./bench-inputs-default) and generated there at the default scale when it is
// missing.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "InputGenerator.h"
#include "Sterfit.h"
#include "TRandom3.h"

namespace {

// The default-scale set, loaded once and frozen, the fit data the measurement.
Sterfit& GradientFit() {
  static std::unique_ptr<Sterfit> fit = [] {
    const char* env = std::getenv("STERFIT_BENCH_INPUTS");
    const std::filesystem::path folder = std::filesystem::absolute(std::string(env ? env : "bench-inputs") + "-default");
    if (!std::filesystem::exists(folder / "generation.txt")) {
      sterfit::GeneratorOptions options;
      options.folder = folder.string();
      options.scale = 1;
      std::fprintf(stderr, "generating an input set of the default scale in %s\n", folder.c_str());
      sterfit::GenerateInputs(options);
    }
    const sterfit::InputPaths paths = sterfit::InputPathsOf(folder.string());
    auto loaded = std::make_unique<Sterfit>();
    loaded->Set_quiet(true);
    loaded->Set_default_cv_cov(paths.cv_file, paths.dirtadd_file, paths.mcstat_file, paths.fluxXs_dir,
                               paths.detector_dir);
    loaded->Set_oscillation_base();
    loaded->Set_meas2fitdata();
    loaded->Freeze_inputs();
    const double point[3] = {1, 0.1, 0.1};
    double grad[3];
    loaded->FCN_gradient(point, grad);  // prepares the frozen blocks and sums
    return loaded;
  }();
  return *fit;
}

// Points over the plane; with `same_dm2` every point has dm2 1.3 eV^2.
std::vector<std::array<double, 3>> Points(bool same_dm2, unsigned seed) {
  TRandom3 random(seed);
  std::vector<std::array<double, 3>> points;
  for (int i = 0; i < 64; ++i) {
    const double dm2 = same_dm2 ? 1.3 : std::pow(10.0, random.Uniform(-1, 2));
    points.push_back({dm2, random.Uniform(0, 1), random.Uniform(0, 0.5)});
  }
  return points;
}

// Times FCN at `fcn_points` and FCN_gradient at `gradient_points`
// alternately and sets the counters: the mean time of each (ms) and their
// ratio.
void MeasureAgainstFcn(benchmark::State& state, Sterfit& fit, const std::vector<std::array<double, 3>>& fcn_points,
                       const std::vector<std::array<double, 3>>& gradient_points);

// FCN and FCN_gradient alternately, each at points of its own (so that no
// call finds the sums of the other's dm2): the counters are the mean time of
// each (ms) and their ratio.  Arguments: threads, dm2 held.
void BM_Gradient_AgainstFcn(benchmark::State& state) {
  Sterfit& fit = GradientFit();
  fit.Set_num_threads(static_cast<int>(state.range(0)));
  MeasureAgainstFcn(state, fit, Points(state.range(1) != 0, 41), Points(state.range(1) != 0, 42));
  fit.Set_num_threads(1);
}

// The same in exact mode, dm2 changing, one thread.
void BM_Gradient_AgainstFcn_Exact(benchmark::State& state) {
  Sterfit& fit = GradientFit();
  fit.Thaw_inputs();
  MeasureAgainstFcn(state, fit, Points(false, 41), Points(false, 42));
  fit.Freeze_inputs();
  const double point[3] = {1, 0.1, 0.1};
  double grad[3];
  fit.FCN_gradient(point, grad);
}

void MeasureAgainstFcn(benchmark::State& state, Sterfit& fit, const std::vector<std::array<double, 3>>& fcn_points,
                       const std::vector<std::array<double, 3>>& gradient_points) {
  using Clock = std::chrono::steady_clock;
  double fcn_seconds = 0, gradient_seconds = 0;
  long calls = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t i = next++ % fcn_points.size();
    double grad[3];
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(fit.FCN(fcn_points[i].data()));
    const Clock::time_point middle = Clock::now();
    benchmark::DoNotOptimize(fit.FCN_gradient(gradient_points[i].data(), grad));
    const Clock::time_point end = Clock::now();
    fcn_seconds += std::chrono::duration<double>(middle - start).count();
    gradient_seconds += std::chrono::duration<double>(end - middle).count();
    ++calls;
  }
  state.counters["FCN_ms"] = 1e3 * fcn_seconds / calls;
  state.counters["FCN_gradient_ms"] = 1e3 * gradient_seconds / calls;
  state.counters["gradient_over_FCN"] = gradient_seconds / fcn_seconds;
}

// FCN at a point, then FCN_gradient at the same point, as Migrad asks for
// the gradient at the end of a line search: the gradient takes that FCN's
// chi-square, matrices and factor (frozen mode).  The counters are the mean
// time of each (ms) and their ratio.
void BM_Gradient_AfterFcnAtThePoint(benchmark::State& state) {
  const std::vector<std::array<double, 3>> points = Points(false, 43);
  MeasureAgainstFcn(state, GradientFit(), points, points);
}

// The gradient alone at changing points.
void BM_Gradient_Alone(benchmark::State& state) {
  Sterfit& fit = GradientFit();
  const std::vector<std::array<double, 3>> points = Points(false, 42);
  std::size_t next = 0;
  for (auto _ : state) {
    double grad[3];
    benchmark::DoNotOptimize(fit.FCN_gradient(points[next++ % points.size()].data(), grad));
  }
}

// One Minimization_OscPars_FullCov from (1, 0.1, 0.05) with Minuit2's
// numerical derivatives (argument 0) or the gradient (1); the counters are
// its FCN calls and the chi-square it reaches.
void BM_Gradient_Fit(benchmark::State& state) {
  Sterfit& fit = GradientFit();
  fit.Set_minimizer_gradient(state.range(0) != 0);
  fit.Set_minimizer_quiet(true);
  for (auto _ : state) fit.Minimization_OscPars_FullCov(1, 0.1, 0.05, 0, "");
  fit.Set_minimizer_gradient(false);
  state.counters["FCN_calls"] = fit.Minimization_fcn_calls();
  state.counters["chi2"] = fit.minimization_chi2;
}

}  // namespace

BENCHMARK(BM_Gradient_AgainstFcn)
    ->ArgNames({"threads", "dm2_held"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gradient_AgainstFcn_Exact)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gradient_AfterFcnAtThePoint)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gradient_Alone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gradient_Fit)->ArgName("gradient")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
