// Adaptive toys on the real sterfit_scan and a small generated input set:
// one process, forked workers, MPI ranks, shards merged, a run killed with
// SIGKILL and resumed, and other cycle sizes all give the same tables bit for
// bit, also where units left out the work of a method already settled; raising toys.max reopens only the points that reached it; and the
// in/out decisions equal those of a fixed-toy run at toys.max wherever that
// run lies clear of the level, with at most half its toys.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "test_dist_real_scan.h"

namespace {

using realscan::ReadFile;
using realscan::RunShell;
using realscan::Tables;
namespace fs = std::filesystem;

constexpr int kMin = 10;
constexpr int kMax = 120;
constexpr int kPoints = 9;

// One CSV as columns by name, rows in item order.
std::map<std::string, std::vector<double>> Columns(const std::string& csv) {
  std::map<std::string, std::vector<double>> columns;
  std::istringstream lines(ReadFile(csv));
  std::string header, line;
  std::getline(lines, header);
  std::vector<std::string> names;
  std::istringstream words(header);
  for (std::string name; std::getline(words, name, ',');) names.push_back(name);
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    std::string cell;
    for (std::size_t c = 0; c < names.size() && std::getline(cells, cell, ','); ++c)
      columns[names[c]].push_back(std::stod(cell));
  }
  return columns;
}

class AdaptiveScan : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    temp_ = new testsupport::TempDir();
    sterfit::GeneratorOptions options;
    options.folder = temp_->Path("inputs");
    options.seed = 3;
    options.scale = 0.05;
    testsupport::Quietly([&] { sterfit::GenerateInputs(options); });
    testsupport::WriteText(Config(), "seed = 11\noutput = \"out\"\n[inputs]\nfolder = \"" + options.folder +
                                         "\"\n[grid]\npoints = 3\n"
                                         "[methods]\nsurface = false\ngaussian_cls = false\ntoy_cls = true\n"
                                         "feldman_cousins = true\nlevels = [0.9]\n"
                                         "[toys]\nmin = " + std::to_string(kMin) + "\nmax = " +
                                         std::to_string(kMax) + "\nper_cycle = 10\nexpected_bands = false\n");
  }
  static void TearDownTestSuite() {
    delete temp_;
    temp_ = nullptr;
  }
  static std::string Config() { return temp_->Path("adaptive.toml"); }
  static std::string Path(const std::string& name) { return temp_->Path(name); }
  static std::string Command(const std::string& out, const std::string& options = "") {
    return std::string(STERFIT_SCAN_BINARY) + " " + Config() + " --set output=" + Path(out) + " " + options;
  }
  static void Run(const std::string& out, const std::string& options = "--quiet") {
    const std::string log = Path(out + ".log");
    ASSERT_EQ(RunShell(Command(out, options), log), 0) << ReadFile(log);
  }
  static const std::string& OneProcess() {
    static const std::string out = [] {
      Run("one", "--quiet --workers 1");
      return Path("one");
    }();
    return out;
  }
  void ExpectTheTablesOfOneProcess(const std::string& out) {
    const auto reference = Tables(OneProcess());
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(Tables(out), reference);
  }

 private:
  static inline testsupport::TempDir* temp_ = nullptr;
};

// The start line's estimate, from the unit one engine times while the others
// compute: once per run, whichever engine timed it.
int TimedUnitLines(const std::string& log) {
  int lines = 0;
  std::istringstream text(ReadFile(log));
  for (std::string line; std::getline(text, line);) lines += line.find("sterfit_scan: timed item ") != std::string::npos;
  return lines;
}

// Whether some stored unit of a run left a settled method's work out (its
// toys of that method stored as LeftOut(), a NaN of its own bits).
bool SomeUnitLeftAMethodOut(const std::string& out) {
  for (const auto& file : fs::directory_iterator(out + "/store/items")) {
    std::istringstream lines(ReadFile(file.path().string()));
    for (std::string line; std::getline(lines, line);)
      if ((line.rfind("toy fc_dchi2 ", 0) == 0 || line.rfind("toy tcls_null ", 0) == 0) &&
          line.find(" nan:7ff85e771ed00000") != std::string::npos)
        return true;
  }
  return false;
}

TEST_F(AdaptiveScan, EveryEngineAndCycleSizeGivesTheTablesOfOneProcess) {
  const auto one = Columns(OneProcess() + "/points.csv");
  bool settled_early = false;
  for (int p = 0; p < kPoints; ++p)
    settled_early |= std::min(one.at("fc_toys")[p], one.at("tcls_toys")[p]) < one.at("toys")[p];
  EXPECT_TRUE(settled_early) << "no method settled before its point stopped";
  EXPECT_TRUE(SomeUnitLeftAMethodOut(OneProcess()));
  Run("workers", "--quiet --workers 3");
  ExpectTheTablesOfOneProcess(Path("workers"));
  EXPECT_EQ(TimedUnitLines(Path("workers.log")), 1);
  Run("cycles25", "--quiet --workers 3 --set toys.per_cycle=25");
  ExpectTheTablesOfOneProcess(Path("cycles25"));
  ASSERT_TRUE(sterfit::scan::HaveMpi()) << "built without MPI";
  ASSERT_EQ(RunShell("mpirun --allow-run-as-root --oversubscribe -np 3 " + Command("mpi", "--quiet"), Path("mpi.log")), 0)
      << ReadFile(Path("mpi.log"));
  ExpectTheTablesOfOneProcess(Path("mpi"));
  EXPECT_EQ(TimedUnitLines(Path("mpi.log")), 1);
  EXPECT_EQ(TimedUnitLines(Path("one.log")), 1);
  for (int shard = 0; shard < 3; ++shard) Run("shards", "--quiet --shard " + std::to_string(shard) + "/3");
  ASSERT_EQ(RunShell(std::string(STERFIT_SCAN_BINARY) + " merge " + Path("shards") + " --out " + Path("merged") +
                         " --quiet",
                     Path("merge.log")),
            0)
      << ReadFile(Path("merge.log"));
  ExpectTheTablesOfOneProcess(Path("merged"));
}

TEST_F(AdaptiveScan, ARunKilledAndResumedGivesTheTablesOfOneProcess) {
  const std::string items = Path("killed") + "/store/items";
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string command = "exec " + Command("killed", "--quiet --workers 3") + " > " + Path("killed.log") + " 2>&1";
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto stored = [&] {
    std::error_code error;
    int n = 0;
    for (auto it = fs::directory_iterator(items, error); !error && it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (stored() < 12 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the scan ended before it could be killed:\n" << ReadFile(Path("killed.log"));
  Run("killed");
  ExpectTheTablesOfOneProcess(Path("killed"));
}

// The fixed run throws toys.max at every point; the adaptive decisions must
// match it wherever its p-value lies more than 2 standard errors from the
// level, with at most half the toys.  A top-up to twice the maximum reopens
// only the points that reached it.
TEST_F(AdaptiveScan, DecisionsEqualAFixedRunAwayFromTheLevelWithAtMostHalfItsToys) {
  Run("fixed", "--quiet --workers 4 --set toys.min=" + std::to_string(kMax));
  const auto fixed = Columns(Path("fixed") + "/points.csv");
  const auto adaptive = Columns(OneProcess() + "/points.csv");
  ASSERT_EQ(fixed.at("toys").size(), static_cast<std::size_t>(kPoints));
  int compared = 0;
  for (int p = 0; p < kPoints; ++p) {
    EXPECT_EQ(fixed.at("toys")[p], kMax);
    for (const char* method : {"fc_pvalue", "tcls_obs"}) {
      const std::string error = method == std::string("tcls_obs") ? "tcls_obs_err" : "fc_pvalue_err";
      if (std::fabs(fixed.at(method)[p] - 0.1) <= 2 * fixed.at(error)[p]) continue;
      ++compared;
      EXPECT_EQ(adaptive.at(method)[p] < 0.1, fixed.at(method)[p] < 0.1) << method << " at point " << p;
    }
  }
  EXPECT_GT(compared, kPoints);
  double thrown = 0;
  for (double toys : adaptive.at("toys")) thrown += toys;
  EXPECT_LE(thrown, 0.5 * kPoints * kMax);

  fs::copy(OneProcess(), Path("topped"), fs::copy_options::recursive);
  const std::string more = "--verbose --set toys.max=" + std::to_string(2 * kMax);
  Run("topped", more);
  std::set<int> reopened;
  std::istringstream log(ReadFile(Path("topped.log")));
  const std::string prefix = "sterfit_scan: computed item ";
  for (std::string line; std::getline(log, line);)
    if (line.rfind(prefix, 0) == 0) reopened.insert(std::stoi(line.substr(prefix.size())));
  for (int p = 0; p < kPoints; ++p)
    EXPECT_EQ(reopened.count(p + 1), adaptive.at("toys_stop")[p] == 1 ? 1u : 0u) << "point " << p;
}

// Over a store whose units left out the toys of settled methods, another
// level (the one decision setting the store's provenance leaves to the
// presentation), under which a method settles later, stops with its line
// before it takes one of them for a value, and writes no outputs.
TEST_F(AdaptiveScan, AStricterRuleOverAStoreThatLeftToysOutStopsWithItsLine) {
  ASSERT_TRUE(SomeUnitLeftAMethodOut(OneProcess()));
  fs::copy(OneProcess(), Path("stricter"), fs::copy_options::recursive);
  fs::remove(Path("stricter") + "/points.csv");
  const std::string log = Path("stricter.log");
  EXPECT_EQ(RunShell(Command("stricter", "--quiet --set 'methods.levels=[0.5, 0.9]'"), log), 1) << ReadFile(log);
  const std::regex line(
      "ERROR: item [0-9]+: toy [0-9]+ left out the (Feldman-Cousins|toy CLs) statistic, which the decisions now "
      "need: the stored toys were thrown for other methods.levels; write this config to a new output\n");
  EXPECT_TRUE(std::regex_match(ReadFile(log), line)) << ReadFile(log);
  EXPECT_FALSE(fs::exists(Path("stricter") + "/points.csv"));
}

}  // namespace
