// Speed and memory of the evaluation path on a large generated input set,
// measured against the literal reference in the same run.
//
// Usage: sterfit_bench [google-benchmark flags]
// The input set is read from $STERFIT_BENCH_INPUTS (default: ./bench-inputs)
// and generated there at the large scale when it is missing; a small set
// beside it ("<folder>-warmup") is loaded and dropped before the measured load.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "ChiSquare.h"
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

// The loaded fit, shared by all benchmarks: defaults, base, fit data set to
// the measurement.
struct LoadedFit {
  std::unique_ptr<Sterfit> fit;
  long long events = 0;
  double bytes_per_event = 0;
  double anonymous_bytes_per_event = 0;

  LoadedFit() {
    const char* env = std::getenv("STERFIT_BENCH_INPUTS");
    const std::filesystem::path folder = std::filesystem::absolute(env ? env : "bench-inputs");
    const std::filesystem::path warmup_folder = folder.string() + "-warmup";
    EnsureInputs(folder, sterfit::kLargeScale);
    EnsureInputs(warmup_folder, 0.02);
    std::fflush(stdout);
    // The library's progress lines would drown the benchmark table.
    const int saved_stdout = dup(STDOUT_FILENO);
    std::freopen("/dev/null", "w", stdout);
    const double point[3] = {1.0, 0.05, 0.02};
    // A small set loaded and dropped first, so that the one-time costs of
    // reading (library pages, ROOT's dictionaries and buffers) are paid before
    // the memory per event is measured.
    std::filesystem::current_path(warmup_folder);
    {
      std::unique_ptr<Sterfit> warmup = LoadInWorkingDirectory();
      warmup->Set_oscillation_base();
      warmup->Set_meas2fitdata();
      warmup->FCN(point);
    }
    std::filesystem::current_path(folder);
    fit = LoadInWorkingDirectory();
    const long before = ResidentBytes();
    const long anonymous_before = ResidentAnonymousBytes();
    fit->Set_oscillation_base();
    fit->Set_meas2fitdata();
    fit->FCN(point);  // the evaluation path prepares what it needs on first use
    const long after = ResidentBytes();
    const long anonymous_after = ResidentAnonymousBytes();
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    events = CountEvents(*fit);
    bytes_per_event = events ? static_cast<double>(after - before) / events : 0;
    anonymous_bytes_per_event = events ? static_cast<double>(anonymous_after - anonymous_before) / events : 0;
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

const double kFixedPoint[3] = {1.2, 0.05, 0.02};

void BM_FCN_FixedPoint(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  for (auto _ : state) benchmark::DoNotOptimize(fit.FCN(kFixedPoint));
}

void BM_FCN_ChangingPoints(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  const auto points = PlanePoints(64);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fit.FCN(points[i++ % points.size()].data()));
}

void BM_ApplyOscillation(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  fit.Set_oscillation_pars(kFixedPoint[0], kFixedPoint[1], kFixedPoint[2], 0);
  for (auto _ : state) fit.Apply_oscillation();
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

// FCN with the evaluation spread over state.range(0) threads.
void BM_FCN_Threads(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  fit.Set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fit.FCN(kFixedPoint));
  fit.Set_num_threads(1);
}

void BM_LiteralFCN_FixedPoint(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  for (auto _ : state) benchmark::DoNotOptimize(literal::FCN(fit, kFixedPoint));
}

void BM_Minimization(benchmark::State& state) {
  Sterfit& fit = *Loaded().fit;
  std::fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  std::freopen("/dev/null", "w", stdout);
  // The minimiser's messages go through ROOT's message handler.
  const Int_t saved_level = gErrorIgnoreLevel;
  gErrorIgnoreLevel = kWarning;
  for (auto _ : state) {
    fit.FCN(kFixedPoint);
    fit.Set_asimov2fitdata();
    fit.Minimization_OscPars_FullCov(1.0, 0.04, 0.03, 0, "");
  }
  gErrorIgnoreLevel = saved_level;
  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  fit.Set_meas2fitdata();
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
  state.counters["resident_bytes_per_event"] = loaded.bytes_per_event;
  state.counters["anonymous_bytes_per_event"] = loaded.anonymous_bytes_per_event;
}

}  // namespace

BENCHMARK(BM_MemoryPerEvent)->Iterations(1);
BENCHMARK(BM_FCN_FixedPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FCN_ChangingPoints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyOscillation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetApplyPOT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChiSquare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FCN_Threads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiteralFCN_FixedPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Minimization)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Toys1000)->Unit(benchmark::kMillisecond);

namespace {

// The console table, plus the real time of each benchmark for the ratios.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Real times in the unit of each benchmark (milliseconds for the FCN runs).
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double Time(const std::string& name) const {
    auto found = seconds_.find(name);
    return found == seconds_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

// The largest relative difference between the library's FCN and the literal
// reference over points of the plane.
double LargestRelativeDifference(int count) {
  Sterfit& fit = *Loaded().fit;
  double largest = 0;
  for (const auto& point : PlanePoints(count)) {
    const double fast = fit.FCN(point.data());
    const double reference = literal::FCN(fit, point.data());
    largest = std::max(largest, std::fabs(fast - reference) / std::max(std::fabs(reference), 1e-300));
  }
  return largest;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const LoadedFit& loaded = Loaded();
  std::printf("input set: %lld events, %.1f resident bytes per event after the base is formed (%.1f of them "
              "anonymous)\n",
              loaded.events, loaded.bytes_per_event, loaded.anonymous_bytes_per_event);
  std::printf("FCN against the literal reference at 50 points: largest relative difference %.3g\n",
              LargestRelativeDifference(50));
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double fast = reporter.Time("BM_FCN_FixedPoint");
  const double reference = reporter.Time("BM_LiteralFCN_FixedPoint");
  if (fast > 0 && reference > 0) {
    std::printf("\nFCN at a fixed point: %.3f ms, literal reference %.3f ms, speed-up %.1f x\n", fast,
                reference, reference / fast);
  }
  const double one_thread = reporter.Time("BM_FCN_Threads/1/real_time");
  for (int threads : {2, 4, 8}) {
    const double time = reporter.Time("BM_FCN_Threads/" + std::to_string(threads) + "/real_time");
    if (one_thread > 0 && time > 0) {
      std::printf("FCN with %d threads: %.3f ms, speed-up %.2f x over one thread (%.2f x the thread count)\n",
                  threads, time, one_thread / time, one_thread / time / threads);
    }
  }
  benchmark::Shutdown();
  return 0;
}
