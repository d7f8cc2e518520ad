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
// - an adaptive toy study on N forked workers and on N MPI ranks against one
//   process (N = $STERFIT_BENCH_ENGINES, default 8): the efficiency through
//   the end of the run.
//
// The program is the sterfit_scan beside this benchmark in the build tree.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Starts every command at once, its output into `log`, and waits for all;
// the wall time in seconds.
double WallSeconds(const std::vector<std::string>& commands, benchmark::State& state,
                   const std::string& log = "/dev/null") {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> running;
  for (const std::string& command : commands) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", (command + " > " + log + " 2>&1").c_str(), static_cast<char*>(nullptr));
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

// An adaptive Feldman-Cousins and toy CLs study of a 5 x 5 grid (10 to 400
// toys per point in cycles of 10, a minute of 6 engines, so that loading is
// a small part as in a study): one process against N forked workers and N
// MPI ranks (N = $STERFIT_BENCH_ENGINES, default 8).
//   efficiency         = T(one process) / (N T(N engines)), whole runs: 1 when
//                        no engine idles at the start, in the tail or while
//                        one process loads and writes the outputs;
//   engines_efficiency = the same of the engine phase alone (loading and
//                        computing, the program's "computed ... in X s"),
//                        without the opening of the store and the outputs;
//   engines_busy       = the CPU seconds of the N engines' units over N times
//                        the engine phase: below 1 where an engine idles or
//                        gets less than a core (machine load);
//   core_s_per_toy_*   = the CPU seconds per toy of each run, its units' own
//                        fits included: higher with N engines where they
//                        share caches and memory bandwidth;
//   toys_thrown_*      = the toys each run threw: idle engines that throw
//                        the next cycles of points still open throw toys
//                        that a point's stop may leave unused.
std::string AdaptiveConfig() {
  const fs::path path = RunFolder() / "adaptive.toml";
  std::ofstream(path) << "seed = 5\noutput = \"unused\"\n"
                      << "[inputs]\nfolder = \"" << DefaultInputs().string() << "\"\n"
                      << "[grid]\npoints = 5\n"
                      << "[methods]\nsurface = false\ngaussian_cls = false\ntoy_cls = true\nfeldman_cousins = true\n"
                      << "levels = [0.9]\n"
                      << "[toys]\nmin = 10\nmax = 400\nper_cycle = 10\nexpected_bands = false\n";
  return path.string();
}

int Engines() {
  const char* env = std::getenv("STERFIT_BENCH_ENGINES");
  return env && std::atoi(env) > 0 ? std::atoi(env) : 8;
}

// The seconds of the engine phase and the CPU seconds of its units that a
// run's log reports ("computed N items in X s (T toys, C core-s of the
// engines)"), 0 when missing.
struct EnginePhase {
  double seconds = 0;
  double core_seconds = 0;
};
EnginePhase EnginePhaseOfLog(const std::string& log) {
  std::ifstream in(log);
  const std::string prefix = "sterfit_scan: computed ";
  EnginePhase phase;
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(" items in ");
    const std::size_t toys = line.find(" toys, ");
    if (line.rfind(prefix, 0) != 0 || at == std::string::npos || toys == std::string::npos) continue;
    phase.seconds = std::atof(line.c_str() + at + 10);
    phase.core_seconds = std::atof(line.c_str() + toys + 7);
  }
  return phase;
}

// The toys in the store's item files, named <item>.<begin>-<end>.txt.
long ToysThrown(const std::string& out) {
  long toys = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(out) / "store" / "items")) {
    const std::string name = entry.path().filename().string();
    long begin = 0, end = 0;
    if (entry.path().extension() == ".txt" && std::sscanf(name.c_str(), "%*d.%ld-%ld.txt", &begin, &end) == 2)
      toys += end - begin;
  }
  return toys;
}

struct AdaptiveRun {
  double wall = 0;
  EnginePhase engines;
  long toys = 0;
};

AdaptiveRun RunAdaptive(const std::string& prefix, const std::string& config, const std::string& name,
                        const std::string& options, benchmark::State& state) {
  const std::string out = FreshOutput(name);
  const std::string log = (RunFolder() / (name + ".log")).string();
  AdaptiveRun run;
  run.wall = WallSeconds({prefix + ScanCommand(config, out, options)}, state, log);
  run.engines = EnginePhaseOfLog(log);
  run.toys = ToysThrown(out);
  return run;
}

void BM_AdaptiveToys_EnginesBusyToTheEnd(benchmark::State& state) {
  const bool mpi = state.range(0) == 1;
  if (mpi && !sterfit::scan::HaveMpi()) {
    state.SkipWithError("sterfit_scan was built without MPI");
    return;
  }
  const int engines = Engines();
  const std::string config = AdaptiveConfig();
  const std::string mpirun = "mpirun --allow-run-as-root --oversubscribe -np " + std::to_string(engines) + " ";
  for (auto _ : state) {
    const AdaptiveRun one = RunAdaptive("", config, "adaptive_one", "", state);
    const AdaptiveRun many = mpi ? RunAdaptive(mpirun, config, "adaptive_mpi", "", state)
                                 : RunAdaptive("", config, "adaptive_workers", "--workers " + std::to_string(engines),
                                               state);
    state.SetIterationTime(many.wall);
    state.counters["engines"] = engines;
    state.counters["wall_s_one_process"] = one.wall;
    state.counters["wall_s_engines"] = many.wall;
    state.counters["efficiency"] = one.wall / (engines * many.wall);
    state.counters["engines_efficiency"] =
        many.engines.seconds > 0 ? one.engines.seconds / (engines * many.engines.seconds) : 0;
    state.counters["engines_busy"] =
        many.engines.seconds > 0 ? many.engines.core_seconds / (engines * many.engines.seconds) : 0;
    state.counters["core_s_per_toy_one"] = one.engines.core_seconds / std::max(1L, one.toys);
    state.counters["core_s_per_toy_engines"] = many.engines.core_seconds / std::max(1L, many.toys);
    state.counters["toys_thrown_one"] = one.toys;
    state.counters["toys_thrown_engines"] = many.toys;
  }
}
BENCHMARK(BM_AdaptiveToys_EnginesBusyToTheEnd)->ArgName("mpi")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
