// The real sterfit_scan on every engine: forked workers, MPI ranks, shards
// merged, and a run killed with SIGKILL and resumed all give the tables of
// one process, bit for bit; a top-up gives those of a fresh run.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "test_dist_real_scan.h"

namespace {

using realscan::ReadFile;
using realscan::RunShell;
namespace fs = std::filesystem;

// Each test runs the real program through the shell into output folders of its own, so no test
// resumes the store of another. Most then compare the result with the one-process output that the
// fixture provides.
class DistEngines : public realscan::RealScan {};

// The item numbers in the log lines that begin with the prefix. stoi stops at the first character
// that is no digit, so the rest of the line does not matter, and an item named twice counts once.
std::set<int> ComputedItems(const std::string& log) {
  std::set<int> items;
  std::istringstream lines(log);
  const std::string prefix = "sterfit_scan: computed item ";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) items.insert(std::stoi(line.substr(prefix.size())));
  return items;
}

// Takes the item numbers from the file names: stoi reads the leading digits, so "7.txt" gives 7.
// Files with another extension are passed over. A store that does not exist yet gives the empty
// set, which lets a caller poll before the scan has created its folders.
std::set<int> StoredItems(const std::string& store) {
  std::set<int> items;
  if (!fs::exists(store + "/items")) return items;
  for (const auto& entry : fs::directory_iterator(store + "/items"))
    if (entry.path().extension() == ".txt") items.insert(std::stoi(entry.path().filename().string()));
  return items;
}

TEST_F(DistEngines, ForkedWorkersGiveTheTablesOfOneProcess) {
  ASSERT_EQ(RunShell(ScanCommand("workers", "--workers 3 --quiet"), Path("workers.log")), 0)
      << ReadFile(Path("workers.log"));
  ExpectSameAsOneProcess(Path("workers"));
}

TEST_F(DistEngines, ThreeMpiRanksGiveTheTablesOfOneProcess) {
  // A build without MPI fails here rather than skipping, so the MPI engine cannot go untested
  // unnoticed.
  ASSERT_TRUE(sterfit::scan::HaveMpi()) << "built without MPI";
  // CI runs as root, and this machine may have fewer cores than ranks.
  const std::string mpirun = "mpirun --allow-run-as-root --oversubscribe -np 3 ";
  ASSERT_EQ(RunShell(mpirun + ScanCommand("mpi", "--quiet"), Path("mpi.log")), 0) << ReadFile(Path("mpi.log"));
  ExpectSameAsOneProcess(Path("mpi"));
}

TEST_F(DistEngines, UnderMpirunAConfigErrorIsPrintedOnce) {
  ASSERT_TRUE(sterfit::scan::HaveMpi()) << "built without MPI";
  const std::string mpirun = "mpirun --allow-run-as-root --oversubscribe -np 3 ";
  // One point is below the minimum of 2, so the config is wrong for all three ranks alike, yet the
  // line may appear once only.
  EXPECT_EQ(RunShell(mpirun + ScanCommand("mpi-error", "--set grid.points=1"), Path("mpi-error.log")), 1);
  const std::string log = ReadFile(Path("mpi-error.log"));
  const std::string line = "ERROR: --set grid.points=1: grid.points must be an integer from 2 to 1000, not 1\n";
  const std::size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  // The second search starts one character after the first hit and so finds any further copy. Had
  // the first search failed, npos + 1 wraps to 0 and the whole log is searched again, with the
  // same result.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST_F(DistEngines, ThreadsAreHandedToWorkersAndGiveTheTablesOfOneProcess) {
  ASSERT_EQ(RunShell(ScanCommand("threads", "--threads 3 --quiet"), Path("threads.log")), 0)
      << ReadFile(Path("threads.log"));
  ExpectSameAsOneProcess(Path("threads"));
}

TEST_F(DistEngines, APresentationOnlyChangeRecomputesNothing) {
  ASSERT_EQ(RunShell(ScanCommand("redrawn", "--quiet"), Path("redrawn.log")), 0) << ReadFile(Path("redrawn.log"));
  // Levels and the marked point affect only how stored results are presented, so the second run
  // into the same folder must reuse all 10 items.
  const std::string redraw = "--set methods.levels=[0.68,0.9] --set plots.point=[0,1] --quiet";
  ASSERT_EQ(RunShell(ScanCommand("redrawn", redraw), Path("redraw.log")), 0) << ReadFile(Path("redraw.log"));
  const std::string log = ReadFile(Path("redraw.log"));
  EXPECT_NE(log.find(": 10 items, 10 reused, 0 to compute"), std::string::npos) << log;
  // The store's config follows, so that a merge draws with the new levels.
  EXPECT_NE(ReadFile(Path("redrawn") + "/store/config.toml").find("methods.levels = [0.68000000000000005, 0.90000000000000002]"),
            std::string::npos);
  // The seed does change the results, so the existing store is refused instead of being mixed with
  // new ones. The whole log is compared: the error must be its only line.
  EXPECT_EQ(RunShell(ScanCommand("redrawn", "--set seed=12 --quiet"), Path("reseeded.log")), 1);
  EXPECT_EQ(ReadFile(Path("reseeded.log")),
            "ERROR: " + Path("redrawn") + "/store: was made with another seed (11, now 12); write into a new output "
            "folder, or delete " + Path("redrawn") + "/store to compute again\n");
  EXPECT_EQ(RunShell(ScanCommand("redrawn", "--set grid.points=4 --quiet"), Path("regridded.log")), 1);
  EXPECT_EQ(ReadFile(Path("regridded.log")),
            "ERROR: " + Path("redrawn") + "/store: was made with another config (grid.points = 3, now 4); write into "
            "a new output folder, or delete " + Path("redrawn") + "/store to compute again\n");
}

TEST_F(DistEngines, ThreeShardsMergedGiveTheTablesOfOneProcess) {
  for (int shard = 0; shard < 3; ++shard) {
    const std::string log = Path("shard" + std::to_string(shard) + ".log");
    ASSERT_EQ(RunShell(ScanCommand("shards", "--quiet --shard " + std::to_string(shard) + "/3"), log), 0)
        << ReadFile(log);
  }
  // A shard keeps a store of its own, so the plain store folder must not appear in the shared
  // output folder.
  EXPECT_FALSE(fs::exists(Path("shards") + "/store"));
  ASSERT_EQ(RunShell(Scan() + " merge " + Path("shards") + " --out " + Path("merged") + " --quiet", Path("merge.log")),
            0)
      << ReadFile(Path("merge.log"));
  EXPECT_EQ(realscan::Tables(Path("merged")), realscan::Tables(OneProcessOutput()));
  // The stored results are read from the shards' folder, the tables from the merged one: the first
  // checks the shards' computing, the second the merge.
  EXPECT_EQ(realscan::StoredResults(Path("shards")), realscan::StoredResults(OneProcessOutput()));
}

TEST_F(DistEngines, ATopUpComputesOnlyTheNewToysAndEqualsAFreshRun) {
  ASSERT_EQ(RunShell(ScanCommand("topped", "--quiet"), Path("topped.log")), 0) << ReadFile(Path("topped.log"));
  const std::string more = "--set toys.per_point=8 ";
  ASSERT_EQ(RunShell(ScanCommand("topped", more + "--verbose"), Path("topup.log")), 0) << ReadFile(Path("topup.log"));
  const std::string log = ReadFile(Path("topup.log"));
  // The 9 items with toys lack 2 each to reach 8, which makes 18; the tenth has nothing to add and
  // is reused.
  EXPECT_NE(log.find(" 1 reused, 9 to compute (9 topped up), 18 toys to compute"), std::string::npos) << log;
  // A toy range starting at 0 would mean that toys already in the store were computed again.
  EXPECT_EQ(log.find("toys [0, "), std::string::npos) << log;
  ASSERT_EQ(RunShell(ScanCommand("fresh8", more + "--quiet"), Path("fresh8.log")), 0) << ReadFile(Path("fresh8.log"));
  EXPECT_EQ(realscan::Tables(Path("topped")), realscan::Tables(Path("fresh8")));
  EXPECT_EQ(realscan::StoredResults(Path("topped")), realscan::StoredResults(Path("fresh8")));
}

TEST_F(DistEngines, ARunKilledAndResumedRecomputesNoFinishedItem) {
  const std::string out = Path("killed"), store = out + "/store";
  const pid_t pid = fork();
  if (pid == 0) {
    // With exec the scan replaces the shell and keeps its pid, so the SIGKILL below hits the scan
    // and not a shell around it.
    const std::string command = "exec " + ScanCommand("killed", "--verbose") + " > " + Path("killed.log") + " 2>&1";
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit keeps the child from running on into the test program's
    // own code.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // At least two stored items are needed so that the resumed run has something to reuse.
  while (StoredItems(store).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the scan ended before it could be killed:\n" << ReadFile(Path("killed.log"));
  // Read after waitpid, when the dead process can add no more items; there may be more than the
  // two waited for.
  const std::set<int> finished = StoredItems(store);
  ASSERT_GE(finished.size(), 2u);

  ASSERT_EQ(RunShell(ScanCommand("killed", "--verbose"), Path("resumed.log")), 0) << ReadFile(Path("resumed.log"));
  const std::string log = ReadFile(Path("resumed.log"));
  EXPECT_NE(log.find(" " + std::to_string(finished.size()) + " reused, "), std::string::npos) << log;
  for (int item : ComputedItems(log)) EXPECT_EQ(finished.count(item), 0u) << "item " << item << " recomputed";
  ExpectSameAsOneProcess(out);
}

}  // namespace
