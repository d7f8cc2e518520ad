// The everyday commands of sterfit_scan: --version on the program and its
// subcommands; the one line of a wrong --set, naming the setting; the log of
// every run in its output folder; the status of a scan from its stores,
// read without disturbing the scan that writes them.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "InputGenerator.h"
#include "SterfitVersion.h"
#include "TestSupport.h"

namespace {

// A status of -1 stands for a run that did not exit normally, so it can never match the 0 or 1 the
// tests expect.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string and no error, so a comparison of two files
// needs a separate check that one of them has content.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The command goes through the shell: quotes inside the arguments are removed there and unquoted
// spaces split words. Each run overwrites out.txt and err.txt in the given folder, so both are
// read into the result before the next run.
Outcome RunScan(const std::string& arguments, const testsupport::TempDir& temp) {
  const std::string out = temp.Path("out.txt"), err = temp.Path("err.txt");
  const int status =
      std::system((std::string(STERFIT_SCAN_BINARY) + " " + arguments + " > " + out + " 2> " + err).c_str());
  // std::system returns a wait status, not the exit code; WEXITSTATUS has a meaning only when
  // WIFEXITED holds.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
}

TEST(ScanCommands, TheVersionOfTheProgramAndOfEverySubcommand) {
  testsupport::TempDir temp;
  const std::string line =
      std::string("sterfit_scan ") + sterfit::LibraryVersion() + " (" + sterfit::LibraryBuild() + ")\n";
  // No any.toml is created here, so the last case passes only if the version is answered before
  // the config is opened.
  for (const char* arguments : {"--version", "merge --version", "status --version", "any.toml --version"}) {
    SCOPED_TRACE(arguments);
    const Outcome outcome = RunScan(arguments, temp);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, line);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(ScanCommands, AWrongSettingNamesTheSettingAndTheNearestKey) {
  testsupport::TempDir temp;
  // The input tree has the expected names but empty files. The error about the key must therefore
  // come before any complaint about their content.
  for (const char* dir : {"in/data_inputs/ktmb_BNBplusNuMI_OSC", "in/cv", "in/cov_flux_xs", "in/cov_detector"})
    testsupport::MakeDirs(temp.Path(dir));
  for (const char* file : {"in/cv/central_value.root", "in/cv/dirt_cov.root", "in/cv/mc_stat.txt"})
    testsupport::WriteText(temp.Path(file), "");
  testsupport::WriteText(temp.Path("scan.toml"), "output = \"out\"\n[inputs]\nfolder = \"in\"\n");
  const Outcome outcome = RunScan(temp.Path("scan.toml") + " --set grid.pionts=3", temp);
  EXPECT_EQ(outcome.status, 1);
  // The whole of stderr is compared, so a second line or a changed suggestion fails. The misspelt
  // key has two letters of grid.points swapped.
  EXPECT_EQ(outcome.err, "ERROR: --set grid.pionts=3: unknown key \"grid.pionts\" (did you mean \"grid.points\"?)\n");
}

// One generated input set and small configs beside it, for the tests that
// run scans.
class ScanRuns : public ::testing::Test {
 public:
  // Runs once for the suite, so all tests read the same inputs and configs; each test must direct
  // its scans to an output name of its own.
  static void SetUpTestSuite() {
    temp_ = new testsupport::TempDir();
    sterfit::GeneratorOptions options;
    options.folder = temp_->Path("inputs");
    options.seed = 9;
    options.scale = 0.03;
    testsupport::Quietly([&] { sterfit::GenerateInputs(options); });
    // This text opens TOML tables, and a key after a table header belongs to that table. The
    // top-level seed and output must therefore stand before it in both configs, and further tables
    // after it.
    const std::string common = "[inputs]\nfolder = \"" + options.folder + "\"\n[fit]\nscreen_dm2_points = 40\n";
    testsupport::WriteText(temp_->Path("points.toml"),
                           "seed = 2\noutput = \"points-out\"\n" + common +
                               "[scan]\nkind = \"points\"\npoints = [[1.0, 0.1, 0.0], [3.0, 0.02, 0.0], "
                               "[0.5, 0.3, 0.0]]\n[methods]\ngaussian_cls = false\n");
    // With points = 8 the store holds 9 items, numbered 0 to 8; the status test counts on both.
    testsupport::WriteText(temp_->Path("line.toml"),
                           "seed = 2\noutput = \"line-out\"\n" + common +
                               "[scan]\nkind = \"line\"\n[line]\npoints = 8\nprofiled = []\n"
                               "[methods]\ngaussian_cls = false\n");
  }
  static void TearDownTestSuite() {
    delete temp_;
    temp_ = nullptr;
  }
  // A path in the folder shared by the suite: what one test leaves there is still present for the
  // next.
  static std::string Path(const std::string& name) { return temp_->Path(name); }

 protected:
  Outcome Run(const std::string& arguments) { return RunScan(arguments, run_dir_); }
  // Built anew with each test's fixture object; it holds only the captured output of the latest
  // Run, while scan results go to the shared folder.
  testsupport::TempDir run_dir_;

 private:
  static inline testsupport::TempDir* temp_ = nullptr;
};

// A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each run appends one such header, so the number returned is the number of runs the log has
// recorded.
std::vector<std::string> HeaderLines(const std::string& log) {
  std::vector<std::string> headers;
  for (const std::string& line : Lines(log))
    if (line.rfind("==== ", 0) == 0) headers.push_back(line);
  return headers;
}

// What the log holds after its last header line.
std::string LastRunOfLog(const std::string& log) {
  const std::size_t header = log.rfind("==== sterfit_scan ");
  return header == std::string::npos ? "" : log.substr(log.find('\n', header) + 1);
}

TEST(ScanCommands, AWrongStatusCommandEndsWithOneLine) {
  testsupport::TempDir temp;
  testsupport::WriteText(temp.Path("file"), "");
  struct Case {
    std::string arguments;
    std::string line;
  };
  // The folder of the second case exists, so only its option can be at fault; "none" is never
  // created.
  const Case cases[] = {
      {"status", "ERROR: sterfit_scan: status needs a config file or an output folder (see sterfit_scan --help)"},
      {"status " + temp.Path("") + " --all", "ERROR: sterfit_scan: unknown option of status --all (see sterfit_scan --help)"},
      {"status " + temp.Path("none"), "ERROR: " + temp.Path("none") + ": no such config file or folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome outcome = RunScan(c.arguments, temp);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.line + "\n");
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(ScanRuns, TheLogHoldsEverythingARunPrintsAfterItsHeaderAppendedPerRun) {
  const std::string out = Path("points-log");
  // The quotes around the output are for the shell; the header checked below shows the argument
  // without them.
  const std::string scan = Path("points.toml") + " --set output=\"" + out + "\"";
  const Outcome first = Run(scan);
  ASSERT_EQ(first.status, 0) << first.err;
  // The same scan on a filled store has nothing left to compute, and --quiet tells its header from
  // the first one.
  const Outcome again = Run(scan + " --quiet");
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string log = ReadFile(out + "/sterfit_scan.log");
  const std::vector<std::string> headers = HeaderLines(log);
  ASSERT_EQ(headers.size(), 2u) << log;
  // Dots of the version and of the config path are escaped to match literally. Time, host and pid
  // differ between runs and are matched by shape only.
  const std::regex header("==== sterfit_scan " + std::regex_replace(std::string(sterfit::LibraryVersion()),
                                                                     std::regex("\\."), "\\.") +
                          " \\(.*\\), [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC, host .*, pid [0-9]+: "
                          ".*sterfit_scan " + std::regex_replace(Path("points.toml"), std::regex("[.]"), "[.]") +
                          " --set output=" + out + " --quiet");
  // regex_match must cover the entire line, so an argument missing from the header or added to it
  // fails too.
  EXPECT_TRUE(std::regex_match(headers[1], header)) << headers[1];
  // The terminal saw what the log holds, line for line.
  EXPECT_EQ(LastRunOfLog(log), again.out + again.err);
  EXPECT_NE(again.out.find("0 to compute"), std::string::npos) << again.out;
  // The first run's stdout must survive as one unbroken block, which shows that the second run
  // appended to the log.
  EXPECT_NE(log.find(first.out), std::string::npos);

  // An error after the log started is in the log too; a config error before
  // it leaves no log.
  const Outcome refused = Run(scan + " --set seed=3");
  EXPECT_EQ(refused.status, 1);
  ASSERT_EQ(Lines(refused.err).size(), 1u) << refused.err;
  EXPECT_EQ(LastRunOfLog(ReadFile(out + "/sterfit_scan.log")), refused.out + refused.err);
  // The value x is no seed, so the config fails before the output folder is made; its absence
  // proves that no log was started.
  const Outcome misspelt = Run(Path("points.toml") + " --set output=\"" + Path("never") + "\" --set seed=x");
  EXPECT_EQ(misspelt.status, 1);
  EXPECT_FALSE(std::filesystem::exists(Path("never")));
  // An output folder that cannot be made stops before anything is computed.
  testsupport::WriteText(Path("a-file"), "");
  // The parent of this output folder is a regular file, which makes the system answer "Not a
  // directory".
  const Outcome nowhere = Run(Path("points.toml") + " --set output=\"" + Path("a-file/out") + "\"");
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err, "ERROR: cannot create folder " + Path("a-file/out") + ": Not a directory\n");
}

TEST_F(ScanRuns, AShardAndAMergeKeepTheirOwnLogs) {
  const std::string out = Path("shard-log");
  const std::string scan = Path("points.toml") + " --set output=\"" + out + "\" --quiet";
  // Shards count from 0 and share one output folder, so only their log names keep them apart.
  for (int shard = 0; shard < 2; ++shard)
    ASSERT_EQ(Run(scan + " --shard " + std::to_string(shard) + "/2").status, 0);
  for (int shard = 0; shard < 2; ++shard) {
    const std::string log = ReadFile(out + "/sterfit_scan-shard-" + std::to_string(shard) + "-of-2.log");
    EXPECT_EQ(HeaderLines(log).size(), 1u) << log;
    EXPECT_NE(log.find("--shard " + std::to_string(shard) + "/2"), std::string::npos) << log;
  }
  const Outcome merge = Run("merge " + out);
  ASSERT_EQ(merge.status, 0) << merge.err;
  const std::string log = ReadFile(out + "/sterfit_scan.log");
  // A single header, that of the merge, shows that neither shard wrote to the log without a shard
  // in its name.
  ASSERT_EQ(HeaderLines(log).size(), 1u) << log;
  EXPECT_NE(HeaderLines(log)[0].find(" merge " + out), std::string::npos);
  EXPECT_EQ(LastRunOfLog(log), merge.out + merge.err);
}

// A list of points is items like any grid: workers, shards and a merge give
// the tables of one process, byte for byte.
TEST_F(ScanRuns, TheLineGivesTheSameTablesOnWorkersAndFromMergedShards) {
  // A missing table reads as empty text, so tables missing on both sides would compare equal; the
  // search for a column name in the reference below rules out an empty reference.
  const auto tables = [](const std::string& out) {
    std::string text;
    for (const char* name : {"points.csv", "best_fit.csv", "columns.csv"}) text += ReadFile(out + "/" + name);
    return text;
  };
  // Turns on the method the shared config switches off, so its results are part of the comparison.
  const auto scan = [&](const std::string& out) {
    return Path("line.toml") + " --set output=\"" + out + "\" --set methods.gaussian_cls=true --quiet";
  };
  ASSERT_EQ(Run(scan(Path("line-one"))).status, 0);
  ASSERT_EQ(Run(scan(Path("line-workers")) + " --workers 3").status, 0);
  for (int shard = 0; shard < 3; ++shard)
    ASSERT_EQ(Run(scan(Path("line-shards")) + " --shard " + std::to_string(shard) + "/3").status, 0);
  ASSERT_EQ(Run("merge " + Path("line-shards") + " --quiet").status, 0);
  const std::string reference = tables(Path("line-one"));
  EXPECT_NE(reference.find("wilks1_90"), std::string::npos);
  EXPECT_EQ(tables(Path("line-workers")), reference);
  EXPECT_EQ(tables(Path("line-shards")), reference);
}

// Sets a file's modification time, in seconds since the epoch.
void SetTime(const std::string& path, double seconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // A failed ASSERT leaves only this helper: the test is marked as failed but goes on with the old
  // time.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(ScanRuns, TheStatusNamesTheItemsDoneTheScanRunningAndTheTimeLeft) {
  const std::string out = Path("status-line");
  ASSERT_EQ(Run(Path("line.toml") + " --set output=\"" + out + "\" --quiet").status, 0);
  const Outcome complete = Run("status " + out);
  EXPECT_EQ(complete.status, 0);
  EXPECT_EQ(complete.out, "sterfit_scan status: " + out + "\n  store: complete, 9 items\n");

  // Items 6, 7 and 8 lost; items 1 to 5 stored 10 s apart ten minutes ago,
  // two hours after item 0: 4 items in the 40 s of the latest run, so the 3
  // to go take 30 s.
  for (int item : {6, 7, 8}) std::filesystem::remove(out + "/store/items/" + std::to_string(item) + ".0-0.txt");
  const double now = static_cast<double>(std::time(nullptr));
  SetTime(out + "/store/items/0.0-0.txt", now - 7200);
  // Item 1 gets now - 640 and item 5 now - 600, the ten minutes reported. Counting the gap after
  // item 0 as well would give 6600 s for 5 items, and about 66 minutes for the 3 to go instead of
  // 30 s.
  for (int item = 1; item < 6; ++item)
    SetTime(out + "/store/items/" + std::to_string(item) + ".0-0.txt", now - 640 + 10 * (item - 1));
  const Outcome stopped = Run("status " + Path("line.toml") + " --set output=\"" + out + "\"");
  EXPECT_EQ(stopped.status, 1);  // status takes no options
  // The store folder itself is accepted in place of the output folder, and the first line then
  // repeats that path.
  const Outcome by_store = Run("status " + out + "/store");
  EXPECT_EQ(by_store.out, "sterfit_scan status: " + out + "/store\n  store: 6 of 9 items complete; not running (the same "
                          "command resumes it), last item stored 10 min ago; computing takes about 30 s more at the rate "
                          "of its latest items\n") << by_store.err;

  // A scan holding the store's lock is named.
  const int lock = open((out + "/store/lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  // LOCK_NB makes a lock held elsewhere fail the test at once instead of hanging it. The lock
  // stays with this descriptor until the close below, so it must span the status run.
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const Outcome running = Run("status " + out);
  close(lock);
  // The expected pid is this test's own, which the test writes nowhere, so the status has to find
  // the lock's current holder and not repeat the pid of the finished scan.
  EXPECT_NE(running.out.find("store: 6 of 9 items complete; running (pid " + std::to_string(getpid()) +
                             "), last item stored 10 min ago; about 30 s more"),
            std::string::npos)
      << running.out;
}

TEST_F(ScanRuns, TheStatusOfShardsNamesTheMissingOnesAndTheMergeWhenAllAreDone) {
  const std::string out = Path("status-shards");
  const std::string scan = Path("points.toml") + " --set output=\"" + out + "\" --quiet --shard ";
  ASSERT_EQ(Run(scan + "0/3").status, 0);
  ASSERT_EQ(Run(scan + "1/3").status, 0);
  // The config's own output, points-out, lies beside the config. It must stay unused: a test that
  // runs points.toml without --set output would break this expectation.
  const Outcome two = Run("status " + Path("points.toml"));
  EXPECT_EQ(two.out, "sterfit_scan status: " + Path("points-out") + "\n  no store yet: nothing computed\n");
  const Outcome partial = Run("status " + out);
  // Shares may be unequal, here 2 items and 1. The total of 3 is known from the names of the
  // stores present, which lets the status name shard 2 as not started.
  EXPECT_EQ(partial.out, "sterfit_scan status: " + out +
                             "\n  store-shard-0-of-3: complete, 2 items\n  store-shard-1-of-3: complete, 1 item\n"
                             "  shards of 3 without a store (not started): 2\n");
  ASSERT_EQ(Run(scan + "2/3").status, 0);
  const Outcome all = Run("status " + out);
  EXPECT_NE(all.out.find("  every shard complete: combine them with: sterfit_scan merge " + out + "\n"),
            std::string::npos)
      << all.out;
  // A path that does not exist is an error with status 1, unlike the config above whose output has
  // no store yet.
  const Outcome nothing = Run("status " + Path("nowhere"));
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.err, "ERROR: " + Path("nowhere") + ": no such config file or folder\n");
}

}  // namespace
