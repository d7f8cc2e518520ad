// Workloads of sterfit_scan spread over processes, on the default-scale
// input set (generated once beside the large one, in <bench inputs>-default):
//
// - 1000 toy fits (Feldman-Cousins toys of 16 grid points) with 8 forked
//   workers, against 8 independent single-worker runs started together, each
//   computing one of 8 shards: the ratio of their wall times is the ratio of
//   the two speed-ups, the cost of the workers' coordination;
// - a Feldman-Cousins slice (16 points, $STERFIT_BENCH_FC_TOYS toys each,
//   default 10; the full slice is 200) on 1, 2, 4 and 8 MPI ranks, against
//   as many independent single-rank runs started together: the efficiency;
// - an adaptive toy study on 8 forked workers and on 8 MPI ranks against one
//   process: the efficiency through the end of the run.
//
// The program is the sterfit_scan beside this benchmark in the build tree.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "InputGenerator.h"
#include "SterfitScan/Distribution.h"

namespace {

namespace fs = std::filesystem;

fs::path BuildTree() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
std::string ScanProgram() { return (BuildTree() / "scan" / "sterfit_scan").string(); }

const fs::path& DefaultInputs() {
  static const fs::path folder = [] {
    const char* env = std::getenv("STERFIT_BENCH_INPUTS");
    const fs::path path = fs::absolute(std::string(env ? env : "bench-inputs") + "-default");
    if (!fs::exists(path / "generation.txt")) {
      sterfit::GeneratorOptions options;
      options.folder = path.string();
      options.scale = sterfit::kDefaultScale;
      std::fprintf(stderr, "generating an input set of scale %g in %s\n", options.scale, path.c_str());
      sterfit::GenerateInputs(options);
    }
    return path;
  }();
  return folder;
}

// This run's own folder for configs and outputs, removed at the end: the
// benchmarks of several builds may run at the same time.
struct OwnFolder {
  fs::path path;
  OwnFolder() {
    std::string pattern = (fs::temp_directory_path() / "sterfit-bench-workers-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::perror("mkdtemp");
    path = pattern;
  }
  ~OwnFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};
const fs::path& RunFolder() {
  static const OwnFolder folder;
  return folder.path;
}

// A Feldman-Cousins config of a 4 x 4 grid with `toys` toys per point; its
// outputs go where each run's --set output= says.
std::string FeldmanCousinsConfig(int toys) {
  const fs::path path = RunFolder() / ("fc_" + std::to_string(toys) + ".toml");
  std::ofstream(path) << "seed = 5\noutput = \"unused\"\n"
                      << "[inputs]\nfolder = \"" << DefaultInputs().string() << "\"\n"
                      << "[grid]\npoints = 4\n"
                      << "[methods]\nsurface = false\ngaussian_cls = false\nfeldman_cousins = true\n"
                      << "[toys]\nper_point = " << toys << "\n";
  return path.string();
}

// A fresh output folder for one run of a benchmark.
std::string FreshOutput(const std::string& name) {
  const fs::path path = RunFolder() / name;
  fs::remove_all(path);
  return path.string();
}

// Starts every command at once and waits for all; the wall time in seconds.
double WallSeconds(const std::vector<std::string>& commands, benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> running;
  for (const std::string& command : commands) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", (command + " > /dev/null").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    running.push_back(pid);
  }
  for (pid_t pid : running) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a sterfit_scan run failed");
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ScanCommand(const std::string& config, const std::string& out, const std::string& options) {
  return ScanProgram() + " " + config + " --quiet --set output=" + out + " " + options;
}

// N independent single-process runs, one shard each, started together.
double IndependentShards(const std::string& config, int count, const std::string& name, benchmark::State& state) {
  const std::string out = FreshOutput(name);
  std::vector<std::string> commands;
  for (int shard = 0; shard < count; ++shard)
    commands.push_back(ScanCommand(config, out, "--shard " + std::to_string(shard) + "/" + std::to_string(count)));
  return WallSeconds(commands, state);
}

void BM_ToyFits1000_Workers(benchmark::State& state) {
  const int workers = 8;
  const std::string config = FeldmanCousinsConfig(63);  // 16 points x 63 toys: 1008 toy fits
  for (auto _ : state) {
    const double pooled = WallSeconds({ScanCommand(config, FreshOutput("workers"), "--workers 8")}, state);
    const double independent = IndependentShards(config, workers, "independent", state);
    state.SetIterationTime(pooled);
    state.counters["wall_s_8_workers"] = pooled;
    state.counters["wall_s_8_independent"] = independent;
    state.counters["speedup_ratio"] = independent / pooled;
  }
}
BENCHMARK(BM_ToyFits1000_Workers)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_FeldmanCousinsSlice_MpiRanks(benchmark::State& state) {
  if (!sterfit::scan::HaveMpi()) {
    state.SkipWithError("sterfit_scan was built without MPI");
    return;
  }
  const int ranks = static_cast<int>(state.range(0));
  const char* env = std::getenv("STERFIT_BENCH_FC_TOYS");
  const std::string config = FeldmanCousinsConfig(env ? std::atoi(env) : 10);
  // As root (CI) Open MPI needs leave to run, and this machine may have fewer cores than ranks.
  const std::string mpirun = "mpirun --allow-run-as-root --oversubscribe -np " + std::to_string(ranks) + " ";
  for (auto _ : state) {
    const double mpi = WallSeconds({mpirun + ScanCommand(config, FreshOutput("mpi"), "")}, state);
    const double independent = IndependentShards(config, ranks, "mpi_independent", state);
    state.SetIterationTime(mpi);
    state.counters["wall_s_mpi"] = mpi;
    state.counters["wall_s_independent"] = independent;
    state.counters["efficiency"] = independent / mpi;
  }
}
BENCHMARK(BM_FeldmanCousinsSlice_MpiRanks)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kSecond);

// An adaptive Feldman-Cousins and toy CLs study of a 4 x 4 grid (10 to 200
// toys per point in cycles of 10): one process against 8 forked workers and
// 8 MPI ranks.  efficiency = T(one process) / (8 T(8 engines)), 1 when no
// engine idles, at the start (the timed first unit) or at the end.
std::string AdaptiveConfig() {
  const fs::path path = RunFolder() / "adaptive.toml";
  std::ofstream(path) << "seed = 5\noutput = \"unused\"\n"
                      << "[inputs]\nfolder = \"" << DefaultInputs().string() << "\"\n"
                      << "[grid]\npoints = 4\n"
                      << "[methods]\nsurface = false\ngaussian_cls = false\ntoy_cls = true\nfeldman_cousins = true\n"
                      << "levels = [0.9]\n"
                      << "[toys]\nmin = 10\nmax = 200\nper_cycle = 10\nexpected_bands = false\n";
  return path.string();
}

void BM_AdaptiveToys_EnginesBusyToTheEnd(benchmark::State& state) {
  const bool mpi = state.range(0) == 1;
  if (mpi && !sterfit::scan::HaveMpi()) {
    state.SkipWithError("sterfit_scan was built without MPI");
    return;
  }
  const std::string config = AdaptiveConfig();
  const std::string mpirun = "mpirun --allow-run-as-root --oversubscribe -np 8 ";
  for (auto _ : state) {
    const double one = WallSeconds({ScanCommand(config, FreshOutput("adaptive_one"), "")}, state);
    const double eight = mpi ? WallSeconds({mpirun + ScanCommand(config, FreshOutput("adaptive_mpi"), "")}, state)
                             : WallSeconds({ScanCommand(config, FreshOutput("adaptive_workers"), "--workers 8")}, state);
    state.SetIterationTime(eight);
    state.counters["wall_s_one_process"] = one;
    state.counters["wall_s_8_engines"] = eight;
    state.counters["efficiency"] = one / (8 * eight);
  }
}
BENCHMARK(BM_AdaptiveToys_EnginesBusyToTheEnd)->ArgName("mpi")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
