// Speed and memory of the evaluation path on a large generated input set,
// measured against the literal reference in the same run.
//
// Both modes of the evaluation path are measured: exact (the default) and
// frozen (Freeze_inputs), the latter also at 1 to 8 threads against the floor
// of its event loop, and the workloads that the reuse at a repeated dm2
// serves (a profiled grid, a free fit) with the reuse on and off.
//
// Usage: sterfit_bench [google-benchmark flags]
// The input set is read from $STERFIT_BENCH_INPUTS (default: ./bench-inputs)
// and generated there at the large scale when it is missing; a small set
// beside it ("<folder>-warmup") is loaded and dropped before the measured load.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "ChiSquare.h"
#include "FastPath.h"
#include "InputGenerator.h"
#include "LiteralReference.h"
#include "SampleCatalogue.h"
#include "Sterfit.h"
#include "TError.h"
#include "TRandom3.h"

namespace {

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * sysconf(_SC_PAGESIZE);
}

// The anonymous part of the resident memory (heap and stacks, without the
// pages of mapped files such as the libraries that reading pulls in).
long ResidentAnonymousBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long kilobytes = 0;
  while (status >> key) {
    if (key == "RssAnon:") {
      status >> kilobytes;
      return kilobytes * 1024;
    }
  }
  return 0;
}

long long CountEvents(const Sterfit& fit);

// Generates an input set into `folder` unless one is there.
void EnsureInputs(const std::filesystem::path& folder, double scale) {
  if (std::filesystem::exists(folder / "generation.txt")) return;
  sterfit::GeneratorOptions options;
  options.folder = folder.string();
  options.scale = scale;
  std::fprintf(stderr, "generating an input set of scale %g in %s\n", scale, folder.c_str());
  sterfit::GenerateInputs(options);
}

// A fit with the defaults of the input set in the working directory loaded.
std::unique_ptr<Sterfit> LoadInWorkingDirectory() {
  const sterfit::InputPaths paths = sterfit::InputPathsOf(".");
  auto fit = std::make_unique<Sterfit>();
  fit->Set_default_cv_cov(paths.cv_file, paths.dirtadd_file, paths.mcstat_file, paths.fluxXs_dir, paths.detector_dir);
  return fit;
}

// Holds standard output back (the library's progress lines, the
// minimiser's tables) and ROOT's informational messages and warnings (the
// minimiser's notes on single fits of the grid) for its lifetime.
class QuietOutput {
 public:
  QuietOutput() : saved_level_(gErrorIgnoreLevel) {
    std::fflush(stdout);
    saved_stdout_ = dup(STDOUT_FILENO);
    std::freopen("/dev/null", "w", stdout);
    gErrorIgnoreLevel = kError;
  }
  ~QuietOutput() {
    gErrorIgnoreLevel = saved_level_;
    std::fflush(stdout);
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
  }
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;

 private:
  int saved_stdout_;
  Int_t saved_level_;
};

const double kFixedPoint[3] = {1.2, 0.05, 0.02};

// The loaded fit, shared by all benchmarks: defaults, base, fit data set to
// the measurement, exact mode.  The memory per event is measured in exact
// mode after the base is formed and one FCN, and in frozen mode after a
// freeze and one FCN (the prepared blocks).
struct LoadedFit {
  std::unique_ptr<Sterfit> fit;
  long long events = 0;
  double bytes_per_event = 0;
  double anonymous_bytes_per_event = 0;
  double frozen_bytes_per_event = 0;
  double frozen_anonymous_bytes_per_event = 0;

  LoadedFit() {
    const char* env = std::getenv("STERFIT_BENCH_INPUTS");
    const std::filesystem::path folder = std::filesystem::absolute(env ? env : "bench-inputs");
    const std::filesystem::path warmup_folder = folder.string() + "-warmup";
    EnsureInputs(folder, sterfit::kLargeScale);
    EnsureInputs(warmup_folder, 0.02);
    QuietOutput quiet;
    // A small set loaded and dropped first, so that the one-time costs of
    // reading (library pages, ROOT's dictionaries and buffers) are paid before
    // the memory per event is measured.
    std::filesystem::current_path(warmup_folder);
    {
      std::unique_ptr<Sterfit> warmup = LoadInWorkingDirectory();
      warmup->Set_oscillation_base();
      warmup->Set_meas2fitdata();
      warmup->FCN(kFixedPoint);
      warmup->Freeze_inputs();
      warmup->FCN(kFixedPoint);
    }
    std::filesystem::current_path(folder);
    fit = LoadInWorkingDirectory();
    const long before = ResidentBytes();
    const long anonymous_before = ResidentAnonymousBytes();
    fit->Set_oscillation_base();
    fit->Set_meas2fitdata();
    fit->FCN(kFixedPoint);
    const long exact = ResidentBytes();
    const long anonymous_exact = ResidentAnonymousBytes();
    fit->Freeze_inputs();
    fit->FCN(kFixedPoint);  // frozen mode prepares its blocks on first use
    const long frozen = ResidentBytes();
    const long anonymous_frozen = ResidentAnonymousBytes();
    fit->Thaw_inputs();
    events = CountEvents(*fit);
    const double per_event = events ? 1.0 / events : 0;
    bytes_per_event = (exact - before) * per_event;
    anonymous_bytes_per_event = (anonymous_exact - anonymous_before) * per_event;
    frozen_bytes_per_event = (frozen - before) * per_event;
    frozen_anonymous_bytes_per_event = (anonymous_frozen - anonymous_before) * per_event;
  }
};

LoadedFit& Loaded() {
  static LoadedFit loaded;
  return loaded;
}

long long CountEvents(const Sterfit& fit) {
  long long events = 0;
  for (const sterfit::SampleRow& row : sterfit::SampleCatalogue()) {
    for (const sterfit::SampleTree& tree : row.trees) {
      for (const auto& file : fit.*tree.events) events += static_cast<long long>(file.size());
    }
  }
  return events;
}

// Frozen mode for the lifetime of the object, prepared before it returns,
// with the reuse at a repeated dm2 on or off and the given thread count;
// exact mode, reuse on and one thread afterwards.
class FrozenScope {
 public:
  FrozenScope(Sterfit& fit, bool reuse, int threads = 1) : fit_(fit) {
    fit_.Set_num_threads(threads);
    fit_.Freeze_inputs();
    fit_.Set_dm2_reuse(reuse);
    fit_.FCN(kFixedPoint);
  }
  ~FrozenScope() {
    fit_.Thaw_inputs();
    fit_.Set_dm2_reuse(true);
    fit_.Set_num_threads(1);
  }
  FrozenScope(const FrozenScope&) = delete;
  FrozenScope& operator=(const FrozenScope&) = delete;

 private:
  Sterfit& fit_;
};

// Points spread over the oscillation plane, the same in every run.
std::vector<std::array<double, 3>> PlanePoints(int count) {
  TRandom3 random(12345);
  std::vector<std::array<double, 3>> points;
  for (int i = 0; i < count; ++i) {
    points.push_back({std::pow(10.0, random.Uniform(-1, 2)), std::pow(10.0, random.Uniform(-3, 0)) * 0.5,
                      std::pow(10.0, random.Uniform(-3, 0)) * 0.5});
  }
  return points;
}

// ---- one evaluation ---------------------------------------------------------------

void BM_Exact_FCN_FixedPoint(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  for (auto _ : state) benchmark::DoNotOptimize(fit.FCN(kFixedPoint));
}

void BM_Exact_FCN_ChangingPoints(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  const auto points = PlanePoints(64);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fit.FCN(points[i++ % points.size()].data()));
}

void BM_Exact_ApplyOscillation(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  fit.Set_oscillation_pars(kFixedPoint[0], kFixedPoint[1], kFixedPoint[2], 0);
  for (auto _ : state) fit.Apply_oscillation();
}

// Frozen mode without the reuse: every call evaluates the vector sine.
void BM_Frozen_FCN_FixedPoint(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  FrozenScope frozen(fit, false);
  for (auto _ : state) benchmark::DoNotOptimize(fit.FCN(kFixedPoint));
}

void BM_Frozen_FCN_ChangingPoints(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  FrozenScope frozen(fit, false);
  const auto points = PlanePoints(64);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fit.FCN(points[i++ % points.size()].data()));
}

void BM_Frozen_ApplyOscillation(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  FrozenScope frozen(fit, false);
  fit.Set_oscillation_pars(kFixedPoint[0], kFixedPoint[1], kFixedPoint[2], 0);
  for (auto _ : state) fit.Apply_oscillation();
}

// Frozen FCN with the evaluation spread over state.range(0) threads.
void BM_Frozen_FCN_Threads(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  FrozenScope frozen(fit, false, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fit.FCN(kFixedPoint));
}

void BM_SetApplyPOT(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  fit.FCN(kFixedPoint);
  for (auto _ : state) fit.Set_apply_POT();
}

void BM_ChiSquare(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  fit.FCN(kFixedPoint);
  for (auto _ : state) benchmark::DoNotOptimize(sterfit::EvaluateChi2(fit));
}

void BM_LiteralFCN_FixedPoint(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  for (auto _ : state) benchmark::DoNotOptimize(literal::FCN(fit, kFixedPoint));
}

// ---- the floor of the frozen event loop at 8 threads -----------------------------

// Prepared blocks of 16 bytes per event for as many events as the input set
// holds, quarter turns and weights of the input set's size.
const std::vector<sterfit::EventBlock>& FloorBlocks() {
  static const std::vector<sterfit::EventBlock> blocks = [] {
    std::vector<sterfit::EventBlock> made(static_cast<std::size_t>(Loaded().events / 4));
    TRandom3 random(3);
    for (sterfit::EventBlock& block : made) {
      for (int lane = 0; lane < 4; ++lane) {
        block.quarter_turns[lane] = random.Uniform(0.1, 1.0);
        block.weight[lane] = random.Uniform(0.5, 1.5);
      }
    }
    return made;
  }();
  return blocks;
}

constexpr int kFloorThreads = 8;
constexpr std::size_t kFloorTaskBlocks = 4096;

// Runs job(first block, count) over all floor blocks on 8 threads.
template <class Job>
void OverFloorBlocks(sterfit::WorkerPool& pool, Job&& job) {
  const std::vector<sterfit::EventBlock>& blocks = FloorBlocks();
  const int tasks = static_cast<int>((blocks.size() + kFloorTaskBlocks - 1) / kFloorTaskBlocks);
  pool.Run(tasks, [&](int task) {
    const std::size_t first = task * kFloorTaskBlocks;
    job(&blocks[first], std::min(kFloorTaskBlocks, blocks.size() - first));
  });
}

// Reading the blocks alone.
void BM_Floor_StreamPreparedBlocks(benchmark::State& state) {
  sterfit::WorkerPool pool(kFloorThreads - 1);
  for (auto _ : state) {
    OverFloorBlocks(pool, [](const sterfit::EventBlock* blocks, std::size_t count) {
      double sum = 0;
      for (std::size_t b = 0; b < count; ++b)
        for (int lane = 0; lane < 4; ++lane) sum += blocks[b].quarter_turns[lane] + blocks[b].weight[lane];
      benchmark::DoNotOptimize(sum);
    });
  }
}

// The vector sine over the blocks.
void BM_Floor_VectorSine(benchmark::State& state) {
  sterfit::WorkerPool pool(kFloorThreads - 1);
  for (auto _ : state) {
    OverFloorBlocks(pool, [](const sterfit::EventBlock* blocks, std::size_t count) {
      benchmark::DoNotOptimize(sterfit::SumWeightedSineSquared(blocks, count, kFixedPoint[0]));
    });
  }
}

// ---- workloads ---------------------------------------------------------------------

// A profiled 10 x 10 grid: at each (dm2, sin2_2theta_14), dm2 in the outer
// loop, a Migrad fit of sin2_theta_24 with the other two fixed; frozen, reuse
// on (state.range(0) == 1) or off.
void BM_ProfiledGrid10x10(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  FrozenScope frozen(fit, state.range(0) != 0);
  QuietOutput quiet;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      for (int j = 0; j < 10; ++j) {
        fit.Minimization_OscPars_FullCov(std::pow(10.0, -1 + i / 3.0), std::pow(10.0, -3 + j * 2.7 / 9), 0.01, 0,
                                         "dm2,t14");
      }
    }
  }
}

// A free 3-parameter fit to an Asimov spectrum; frozen, reuse on or off.
void BM_FreeFit(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  FrozenScope frozen(fit, state.range(0) != 0);
  QuietOutput quiet;
  fit.FCN(kFixedPoint);
  fit.Set_asimov2fitdata();
  for (auto _ : state) fit.Minimization_OscPars_FullCov(1.0, 0.04, 0.03, 0, "");
  fit.Set_meas2fitdata();
}

void BM_Minimization(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  QuietOutput quiet;
  for (auto _ : state) {
    fit.FCN(kFixedPoint);
    fit.Set_asimov2fitdata();
    fit.Minimization_OscPars_FullCov(1.0, 0.04, 0.03, 0, "");
  }
  fit.Set_meas2fitdata();
}

// ---- the fixed tail of a call and the toy draw, as the toys meet them ------------

// FCN_preCal right after Apply_oscillation at changing points, frozen, reuse
// off, one thread: the tail (projection, collapse, chi-square) as a toy's
// fits meet it, after the event pass has gone through the caches; only the
// tail is timed.
void BM_Tail_InToyLoop(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  FrozenScope frozen(fit, false);
  const auto points = PlanePoints(64);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& point = points[i++ % points.size()];
    fit.Set_oscillation_pars(point[0], point[1], point[2], 0);
    fit.Apply_oscillation();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fit.FCN_preCal());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// The same tail repeated at one point (everything it reads in cache).
void BM_Tail_Standalone(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  FrozenScope frozen(fit, false);
  fit.Set_oscillation_pars(kFixedPoint[0], kFixedPoint[1], kFixedPoint[2], 0);
  fit.Apply_oscillation();
  for (auto _ : state) benchmark::DoNotOptimize(fit.FCN_preCal());
}

// The draws of one FC toy: one toy from the covariance at the point, one
// from the covariance without oscillation, as the scan draws them; the
// covariances are put in place between the draws (two copies of M x M).
void BM_ToyDraw_PointAndNoOscillation(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  fit.FCN(kFixedPoint);
  const TMatrixD at_point = fit.matrix_eff_newworld_abs_syst_total;
  const double no_oscillation[3] = {kFixedPoint[0], 0, 0};
  fit.FCN(no_oscillation);
  const TMatrixD without = fit.matrix_eff_newworld_abs_syst_total;
  for (auto _ : state) {
    fit.matrix_eff_newworld_abs_syst_total = at_point;
    fit.Set_toy_variations(1);
    fit.matrix_eff_newworld_abs_syst_total = without;
    fit.Set_toy_variations(1);
  }
}

void BM_Toys1000(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  fit.FCN(kFixedPoint);
  for (auto _ : state) fit.Set_toy_variations(1000);
}

void BM_MemoryPerEvent(benchmark::State& state) {
  const LoadedFit& loaded = Loaded();
  for (auto _ : state) benchmark::DoNotOptimize(loaded.events);
  state.counters["events"] = static_cast<double>(loaded.events);
  state.counters["exact_bytes_per_event"] = loaded.bytes_per_event;
  state.counters["frozen_bytes_per_event"] = loaded.frozen_bytes_per_event;
}

}  // namespace

BENCHMARK(BM_MemoryPerEvent)->Iterations(1);
BENCHMARK(BM_Exact_FCN_FixedPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exact_FCN_ChangingPoints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exact_ApplyOscillation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frozen_FCN_FixedPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frozen_FCN_ChangingPoints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frozen_ApplyOscillation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetApplyPOT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChiSquare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frozen_FCN_Threads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_StreamPreparedBlocks)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_VectorSine)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiteralFCN_FixedPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProfiledGrid10x10)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_FreeFit)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_Minimization)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Toys1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tail_InToyLoop)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tail_Standalone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToyDraw_PointAndNoOscillation)->Unit(benchmark::kMillisecond);

namespace {

// The console table, plus the real time of each benchmark for the ratios.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Real times in the unit of each benchmark.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double Time(const std::string& name) const {
    auto found = times_.find(name);
    return found == times_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> times_;
};

// The largest relative difference between the library's FCN and the literal
// reference over points of the plane.
double LargestRelativeDifference(Sterfit& fit, int count) {
  double largest = 0;
  for (const auto& point : PlanePoints(count)) {
    const double evaluated = fit.FCN(point.data());
    const double reference = literal::FCN(fit, point.data());
    largest = std::max(largest, std::fabs(evaluated - reference) / std::max(std::fabs(reference), 1e-300));
  }
  return largest;
}

// "<what>: <a> <unit>, <b> <unit> <against>, <ratio> x" when both were run.
void PrintRatio(const char* what, double a, const char* against, double b, const char* unit, const char* target) {
  if (a <= 0 || b <= 0) return;
  std::printf("%s: %.3f %s, %s %.3f %s, ratio %.1f x (target %s)\n", what, a, unit, against, b, unit, b / a, target);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  LoadedFit& loaded = Loaded();
  std::printf("input set: %lld events; resident bytes per event after the base is formed and one FCN: exact mode "
              "%.1f (%.1f anonymous), frozen mode %.1f (%.1f anonymous)\n",
              loaded.events, loaded.bytes_per_event, loaded.anonymous_bytes_per_event, loaded.frozen_bytes_per_event,
              loaded.frozen_anonymous_bytes_per_event);
  const double exact_difference = LargestRelativeDifference(*loaded.fit, 50);
  double frozen_difference = 0;
  {
    FrozenScope frozen(*loaded.fit, true);
    frozen_difference = LargestRelativeDifference(*loaded.fit, 50);
  }
  std::printf("FCN against the literal reference at 50 points: largest relative difference %.3g exact, %.3g frozen\n",
              exact_difference, frozen_difference);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto time = [&](const std::string& name) { return reporter.Time(name); };
  const double reference = time("BM_LiteralFCN_FixedPoint");
  std::printf("\n");
  PrintRatio("exact FCN at a fixed point, one thread", time("BM_Exact_FCN_FixedPoint"), "literal reference",
             reference, "ms", ">= 10 x");
  PrintRatio("frozen FCN at a fixed point, one thread", time("BM_Frozen_FCN_FixedPoint"), "literal reference",
             reference, "ms", ">= 25 x");
  const double one_thread = time("BM_Frozen_FCN_Threads/1/real_time");
  for (int threads : {2, 4, 8}) {
    const double t = time("BM_Frozen_FCN_Threads/" + std::to_string(threads) + "/real_time");
    if (one_thread > 0 && t > 0) {
      std::printf("frozen FCN with %d threads: %.3f ms, speed-up %.2f x over one thread\n", threads, t,
                  one_thread / t);
    }
  }
  const double floor = std::max(time("BM_Floor_StreamPreparedBlocks/real_time"), time("BM_Floor_VectorSine/real_time"));
  const double eight = time("BM_Frozen_FCN_Threads/8/real_time");
  if (floor > 0 && eight > 0) {
    std::printf("frozen FCN with 8 threads: %.3f ms, %.2f x its floor of %.3f ms (streaming 16 bytes per event "
                "%.3f ms, vector sine %.3f ms; target within 1.5 x)\n",
                eight, eight / floor, floor, time("BM_Floor_StreamPreparedBlocks/real_time"),
                time("BM_Floor_VectorSine/real_time"));
  }
  PrintRatio("profiled 10 x 10 grid with reuse", time("BM_ProfiledGrid10x10/1/iterations:1"), "without",
             time("BM_ProfiledGrid10x10/0/iterations:1"), "s", ">= 5 x");
  PrintRatio("free 3-parameter fit with reuse", time("BM_FreeFit/1/iterations:2"), "without",
             time("BM_FreeFit/0/iterations:2"), "s", ">= 1.5 x");
  const double in_loop = time("BM_Tail_InToyLoop/manual_time");
  if (in_loop > 0) {
    std::printf("tail (projection, collapse, chi-square), frozen, one thread: %.1f us in a toy-like loop, %.1f us "
                "standalone (target <= 400 us in the loop)\n",
                in_loop, time("BM_Tail_Standalone"));
  }
  const double factor = time("BM_Tail_CholeskyFactor/manual_time");
  const double fma_floor = time("BM_Tail_FmaFloor");
  if (factor > 0 && fma_floor > 0) {
    std::printf("Cholesky factor of the chi-square, one thread: %.1f us, %.2f x its FMA floor of %.1f us\n", factor,
                factor / fma_floor, fma_floor);
  }
  const double draw = time("BM_ToyDraw_PointAndNoOscillation");
  if (draw > 0) std::printf("toy draw of one FC toy (at the point and without oscillation): %.3f ms\n", draw);
  std::printf("memory per event: exact mode %.1f bytes, frozen mode %.1f bytes (target <= 64)\n",
              loaded.bytes_per_event, loaded.frozen_bytes_per_event);
  benchmark::Shutdown();
  return 0;
}
