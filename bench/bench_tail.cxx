// The evaluation after the event loop on the bench input set's binning and
// covariances: Set_apply_POT with the inputs read at every call (exact) and
// with them frozen, and the chi-square alone, at 1 and 8 threads; the
// Cholesky factor alone on one thread beside its FMA floor.
//
// Only the defaults of the input set are loaded (the tail does not read the
// events); the prediction is the default one and the fit data the
// measurement.

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// The chi-square's total covariance at the bench set's default prediction,
// its lower triangle by rows with a statistical term the size of the
// prediction on the diagonal, as the Cholesky factor takes it.
struct FactorInput {
  int n = 0;
  std::vector<double> lower;
  std::vector<double> diagonal;
};

const FactorInput& TotalCovarianceLower() {
  static const FactorInput input = [] {
    Sterfit& fit = TailFit();
    fit.Set_apply_POT();
    FactorInput made;
    made.n = fit.matrix_eff_newworld_abs_syst_total.GetNrows();
    const double* syst = fit.matrix_eff_newworld_abs_syst_total.GetMatrixArray();
    made.lower.assign(syst, syst + static_cast<std::size_t>(made.n) * made.n);
    for (int i = 0; i < made.n; ++i) {
      made.diagonal.push_back(syst[static_cast<std::size_t>(i) * made.n + i] +
                              std::max(1.0, fit.matrix_eff_newworld_pred(0, i)));
      made.lower[static_cast<std::size_t>(i) * made.n + i] = made.diagonal.back();
    }
    return made;
  }();
  return input;
}

// The Cholesky factor alone on one thread; the matrix is put back before
// each factor, untimed.
void BM_Tail_CholeskyFactor(benchmark::State& state) {
  const FactorInput& input = TotalCovarianceLower();
  SterfitFastPath one;
  sterfit::CholeskyScratch& scratch = one.tail.cholesky;
  sterfit::PrepareCholeskyScratch(scratch, input.n);
  scratch.diagonal = input.diagonal;
  for (auto _ : state) {
    std::copy(input.lower.begin(), input.lower.end(), scratch.factor.begin());
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sterfit::CholeskyFactor(scratch, input.n, one));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// The factor's floor: its n (n + 1) (n + 2) / 6 multiply-adds in twelve
// independent four-lane chains, as many as the FMA units take per cycle.
__attribute__((target("avx2,fma"))) double FmaChains(long vector_fmas) {
  __m256d acc[12];
#pragma GCC unroll 12
  for (int v = 0; v < 12; ++v) acc[v] = _mm256_set1_pd(1 + v);  // twelve different chains, none merged
  const __m256d x = _mm256_set1_pd(1.0000001), y = _mm256_set1_pd(1e-9);
  for (long k = 0; k < vector_fmas / 12; ++k) {
#pragma GCC unroll 12
    for (int v = 0; v < 12; ++v) acc[v] = _mm256_fmadd_pd(acc[v], x, y);  // in registers once unrolled
  }
  alignas(32) double lanes[4];
  __m256d sum = acc[0];
#pragma GCC unroll 12
  for (int v = 1; v < 12; ++v) sum = _mm256_add_pd(sum, acc[v]);
  _mm256_store_pd(lanes, sum);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

void BM_Tail_FmaFloor(benchmark::State& state) {
  const long n = TotalCovarianceLower().n;
  const long vector_fmas = n * (n + 1) * (n + 2) / 6 / 4;
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    state.SkipWithError("no AVX2 and FMA");
    return;
  }
  for (auto _ : state) {
    long count = vector_fmas;
    benchmark::DoNotOptimize(count);  // so that the chains are not hoisted out of the loop
    benchmark::DoNotOptimize(FmaChains(count));
  }
}

}  // namespace

BENCHMARK(BM_Tail_CholeskyFactor)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tail_FmaFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tail_SetApplyPOT)
    ->ArgNames({"threads", "frozen"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tail_ChiSquare)->ArgName("threads")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
