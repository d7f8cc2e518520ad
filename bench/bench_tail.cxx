// The evaluation after the event loop on the bench input set's binning and
// covariances: Set_apply_POT with the inputs read at every call (exact) and
// with them frozen, and the chi-square alone, at 1 and 8 threads.
//
// Only the defaults of the input set are loaded (the tail does not read the
// events); the prediction is the default one and the fit data the
// measurement.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ChiSquare.h"
#include "FastPath.h"
#include "InputGenerator.h"
#include "Sterfit.h"

namespace {

// The defaults of the bench input set, loaded once with the progress lines
// held back.
Sterfit& TailFit() {
  static std::unique_ptr<Sterfit> fit = [] {
    const char* env = std::getenv("STERFIT_BENCH_INPUTS");
    const std::filesystem::path folder = std::filesystem::absolute(env ? env : "bench-inputs");
    const sterfit::InputPaths paths = sterfit::InputPathsOf(folder.string());
    auto loaded = std::make_unique<Sterfit>();
    loaded->Set_quiet(true);
    loaded->Set_default_cv_cov(paths.cv_file, paths.dirtadd_file, paths.mcstat_file, paths.fluxXs_dir,
                               paths.detector_dir);
    loaded->matrix_oscillation_oldworld_pred = loaded->matrix_default_oldworld_pred;
    loaded->Set_meas2fitdata();
    return loaded;
  }();
  return *fit;
}

// Set_apply_POT on state.range(0) threads, exact (state.range(1) == 0) or
// with the inputs frozen.
void BM_Tail_SetApplyPOT(benchmark::State& state) {
  Sterfit& fit = TailFit();
  fit.Set_num_threads(static_cast<int>(state.range(0)));
  const bool frozen = state.range(1) != 0;
  if (frozen) fit.Freeze_inputs();
  fit.Set_apply_POT();
  for (auto _ : state) fit.Set_apply_POT();
  if (frozen) fit.Thaw_inputs();
  fit.Set_num_threads(1);
  state.SetLabel(frozen ? "frozen" : "exact");
}

// The chi-square of the projected matrices on state.range(0) threads.
void BM_Tail_ChiSquare(benchmark::State& state) {
  Sterfit& fit = TailFit();
  fit.Set_apply_POT();
  SterfitFastPath threads;
  const int count = static_cast<int>(state.range(0));
  if (count > 1) threads.pool = std::make_unique<sterfit::WorkerPool>(count - 1);
  threads.num_threads = count;
  for (auto _ : state) benchmark::DoNotOptimize(sterfit::EvaluateChi2(fit, threads));
}

}  // namespace

BENCHMARK(BM_Tail_SetApplyPOT)
    ->ArgNames({"threads", "frozen"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tail_ChiSquare)->ArgName("threads")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
