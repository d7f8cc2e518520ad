// The job-array script against a real Slurm: a one-node cluster on this
// machine (munged, slurmctld and slurmd started by the test with a key and a
// slurm.conf of its own, no systemd), the array submitted with sbatch, its
// shards merged and compared with one process, bit for bit; a task stopped
// as at its time limit and submitted again alone.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "test_dist_real_scan.h"

namespace {

using realscan::ReadFile;
using realscan::RunShell;
namespace fs = std::filesystem;

// A free TCP port on this machine.
int FreePort() {
  // The port in the zeroed address is 0, which makes bind choose a free one; getsockname reads
  // back which. The socket is closed before the return so that a daemon can bind the port itself.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// The host name up to its first dot: "node7.cluster" gives "node7". Without a dot, find returns
// npos and substr keeps the whole name. The size less one leaves the last byte of the buffer zero,
// so the text is terminated even if the name is cut.
std::string Hostname() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  const std::string full = name;
  return full.substr(0, full.find('.'));
}

// The memory of this machine, for the node's RealMemory: the job script asks
// for memory per CPU.
long MemoryMegabytes() { return sysconf(_SC_PHYS_PAGES) / 1024 * sysconf(_SC_PAGESIZE) / 1024; }

// The daemons of a one-node cluster in `dir`; Start() returns what failed,
// empty when the cluster answers.
class LocalSlurm {
 public:
  // Only keeps the folder. No daemon runs before Start(), and the destructor stops those that
  // Start() recorded as running.
  explicit LocalSlurm(std::string dir) : dir_(std::move(dir)) {}
  ~LocalSlurm() { Stop(); }

  // The order matters: the key comes before munged, which reads it, and munged before the Slurm
  // daemons, which authenticate through its socket. The first step that fails ends the start and
  // is returned with its output.
  std::string Start() {
    testsupport::MakeDirs(dir_ + "/munge");
    testsupport::MakeDirs(dir_ + "/state");
    testsupport::MakeDirs(dir_ + "/spool");
    const std::string munge = dir_ + "/munge";
    const std::vector<std::string> steps = {
        "mungekey -c -k " + munge + "/munge.key && chmod 600 " + munge + "/munge.key",
        "munged -f --key-file=" + munge + "/munge.key --socket=" + Socket() + " --pid-file=" + munge +
            "/munged.pid --log-file=" + munge + "/munged.log --seed-file=" + munge + "/munged.seed",
    };
    for (const std::string& step : steps)
      if (RunShell(step, dir_ + "/step.log") != 0) return step + ": " + ReadFile(dir_ + "/step.log");
    // Set before the later steps, so that Stop() ends munged even if one of those fails.
    munged_ = true;
    WriteConfig();
    // slurmd is given the same Hostname() that WriteConfig() enters as NodeName, so it finds its
    // own entry in the configuration.
    for (const std::string& step : {Env() + "slurmctld -f " + Conf(), Env() + "slurmd -f " + Conf() + " -N " + Hostname()})
      if (RunShell(step, dir_ + "/step.log") != 0) return step + ": " + ReadFile(dir_ + "/step.log");
    daemons_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A daemon that has started need not have its node registered yet, so sinfo is asked every 200
    // ms until it reports an idle node that can take jobs.
    while (std::chrono::steady_clock::now() < deadline) {
      if (RunShell(Env() + "sinfo -h -o %T", dir_ + "/sinfo.log") == 0 &&
          ReadFile(dir_ + "/sinfo.log").find("idle") != std::string::npos)
        return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // After a timeout the logs of both daemons go into the message, as they are the likeliest
    // place to tell why the node is not idle.
    return Env() + "sinfo -h -o %T: no idle node after 30 s: " + ReadFile(dir_ + "/sinfo.log") +
           ReadFile(dir_ + "/slurmctld.log") + ReadFile(dir_ + "/slurmd.log");
  }

  // The prefix of a command that talks to this cluster.
  std::string Env() const { return "SLURM_CONF=" + Conf() + " "; }

 private:
  std::string Conf() const { return dir_ + "/slurm.conf"; }
  std::string Socket() const { return dir_ + "/munge/munge.socket"; }

  // State, spool, pid files and logs all lie under dir_, where Stop() looks for the pids and
  // Start() for the logs it quotes. Both daemons listen on ports found free at this moment.
  void WriteConfig() const {
    const std::string host = Hostname();
    // hardware_concurrency() may return 0 when the number is unknown; the node needs at least one
    // CPU.
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    testsupport::WriteText(Conf(), "ClusterName=sterfittest\n"
                                   "SlurmctldHost=" + host + "(127.0.0.1)\n"
                                   "SlurmUser=root\nSlurmdUser=root\n"
                                   "SlurmctldPort=" + std::to_string(FreePort()) + "\n"
                                   "SlurmdPort=" + std::to_string(FreePort()) + "\n"
                                   "AuthType=auth/munge\nCredType=cred/munge\n"
                                   "AuthInfo=socket=" + Socket() + "\n"
                                   "StateSaveLocation=" + dir_ + "/state\n"
                                   "SlurmdSpoolDir=" + dir_ + "/spool\n"
                                   "SlurmctldPidFile=" + dir_ + "/slurmctld.pid\n"
                                   "SlurmdPidFile=" + dir_ + "/slurmd.pid\n"
                                   "SlurmctldLogFile=" + dir_ + "/slurmctld.log\n"
                                   "SlurmdLogFile=" + dir_ + "/slurmd.log\n"
                                   "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                                   "SchedulerType=sched/backfill\nSelectType=select/cons_tres\n"
                                   "SelectTypeParameters=CR_Core\nReturnToService=2\nMpiDefault=none\n"
                                   "JobAcctGatherType=jobacct_gather/none\n"
                                   "AccountingStorageType=accounting_storage/none\n"
                                   "NodeName=" + host + " NodeAddr=127.0.0.1 CPUs=" + std::to_string(cpus) +
                                   " RealMemory=" + std::to_string(MemoryMegabytes()) + " State=UNKNOWN\n"
                                   "PartitionName=test Nodes=" + host + " Default=YES MaxTime=INFINITE State=UP\n");
  }

  // Without a pid in the file no signal is sent. stoi ignores the newline after the number.
  void KillFromPidFile(const std::string& file) const {
    const std::string text = ReadFile(file);
    if (!text.empty()) kill(std::stoi(text), SIGTERM);
  }

  // Runs against the order of Start(): slurmd, slurmctld, then munged, on which both depend. The
  // flags are cleared, so a second call does nothing.
  void Stop() {
    if (daemons_) {
      KillFromPidFile(dir_ + "/slurmd.pid");
      KillFromPidFile(dir_ + "/slurmctld.pid");
      daemons_ = false;
    }
    if (munged_) {
      RunShell("munged -s --socket=" + Socket(), dir_ + "/stop.log");
      munged_ = false;
    }
  }

  std::string dir_;
  bool munged_ = false;
  bool daemons_ = false;
};

// gtest makes a new fixture object for each test, so the cluster and the outcome of its start are
// static. Where no cluster can run, SetUp() skips the tests instead of failing them, and the
// reason is in the message.
class DistSlurm : public realscan::RealScan {
 protected:
  // One cluster for the tests of this program.
  static void SetUpTestSuite() {
    RealScan::SetUpTestSuite();
    // Without root, slurm_ stays null; SetUp() then skips each test before it can use the pointer.
    if (geteuid() != 0) return;
    slurm_ = new LocalSlurm(Path("slurm"));
    failed_ = slurm_->Start();
  }
  static void TearDownTestSuite() {
    // The destructor stops the daemons before the base class tears down, while the folder they
    // write to is still in use. Deleting a null pointer does nothing, so this also holds when no
    // cluster was started.
    delete slurm_;
    slurm_ = nullptr;
    RealScan::TearDownTestSuite();
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a local slurmd runs jobs as root only; this test is not root";
    if (!failed_.empty()) GTEST_SKIP() << "no local Slurm cluster: " << failed_;
  }

  // Submits the array script with `array` (sbatch's --array) and the
  // scan's `arguments`; returns the job id.
  std::string Submit(const std::string& array, const std::string& log, const std::string& arguments) {
    const std::string script = std::string(STERFIT_SOURCE_DIR) + "/tools/cluster/sterfit_scan_array.sbatch";
    // sbatch passes the caller's environment on to the job by default, which is how STERFIT_SCAN
    // reaches the script. In the log name Slurm replaces %a by the task index: "array_%a.log"
    // becomes "array_2.log" for task 2.
    const std::string submit = slurm_->Env() + "STERFIT_SCAN=" + Scan() + " sbatch --parsable --array=" + array +
                               " --chdir=" + Path("") + " --output=" + Path(log) + " " + script + " " + Config() +
                               " " + arguments;
    const int status = RunShell(submit, Path("sbatch.log"));
    const std::string answer = ReadFile(Path("sbatch.log"));
    if (status != 0) ADD_FAILURE() << answer;
    // ADD_FAILURE records the failure but does not leave the function, and ASSERT macros cannot be
    // used where a value is returned. The word "none" lets the caller stop with its own ASSERT_NE.
    if (status != 0) return "none";
    // With --parsable sbatch prints the job id, followed by a semicolon and the cluster name if
    // there is one: "17;test" gives "17".
    return answer.substr(0, answer.find_first_of(";\n"));
  }

  // With -h squeue prints no header, so empty output means that no task of the job is queued or
  // running. A failed call counts as not finished, and WaitFor() asks again.
  bool Finished(const std::string& job) {
    return RunShell(slurm_->Env() + "squeue -h -j " + job, Path("squeue.log")) == 0 && ReadFile(Path("squeue.log")).empty();
  }

  // Waits until `done` holds or 120 s have passed.
  bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static inline LocalSlurm* slurm_ = nullptr;
  // Empty when the cluster answers, but also when Start() was never called; this is why SetUp()
  // checks for root first.
  static inline std::string failed_;
};

TEST_F(DistSlurm, AJobArrayOfThreeShardsMergedGivesTheTablesOfOneProcess) {
  // The array 0-2 has three tasks, one for each of the 3 shards.
  const std::string job = Submit("0-2", "array_%a.log", "--shards 3 --set output=" + Path("array"));
  ASSERT_NE(job, "none");
  ASSERT_TRUE(WaitFor([&] { return Finished(job); })) << "job array " << job << " still queued or running after 120 s";
  for (int task = 0; task < 3; ++task) {
    const std::string log = ReadFile(Path("array_" + std::to_string(task) + ".log"));
    EXPECT_NE(log.find("shard " + std::to_string(task) + "/3 complete"), std::string::npos) << log;
    // The scan has 10 items; three shards take 3 each and shard 0 the one left over: 4 + 3 + 3 =
    // 10.
    const int items = task == 0 ? 4 : 3;
    EXPECT_NE(log.find("scan: " + std::to_string(items) + "/" + std::to_string(items) + " items"), std::string::npos)
        << "no progress line in the batch log: " << log;
  }

  ASSERT_EQ(RunShell(Scan() + " merge " + Path("array") + " --out " + Path("array-merged") + " --quiet",
                     Path("array-merge.log")),
            0)
      << ReadFile(Path("array-merge.log"));
  EXPECT_EQ(realscan::Tables(Path("array-merged")), realscan::Tables(OneProcessOutput()));
  EXPECT_EQ(realscan::StoredResults(Path("array")), realscan::StoredResults(OneProcessOutput()));
}

// Slurm ends a task at its time limit with SIGTERM; the task submitted again
// alone (sbatch --array=1) is shard 1 of 3 still and resumes its store.
TEST_F(DistSlurm, ATaskStoppedAtItsLimitAndSubmittedAloneResumesItsOwnShard) {
  const std::string out = Path("resubmitted");
  const std::string job = Submit("0-2", "first_%a.log", "--shards 3 --verbose --set output=" + out);
  ASSERT_NE(job, "none");
  const std::string task_log = Path("first_1.log");
  // Waits for the first computed item, so that the signal meets a task at work with something
  // stored. A job that is already over ends the wait too, instead of using up the 120 s.
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(task_log).find("computed item") != std::string::npos || Finished(job);
  })) << ReadFile(task_log) << ReadFile(Path("squeue.log"));
  // The suffix _1 picks task 1 alone, and --full signals the batch script along with its child
  // processes. The exit status is not checked, because the task may be over by now.
  RunShell(slurm_->Env() + "scancel --full --signal=TERM " + job + "_1", Path("scancel.log"));
  ASSERT_TRUE(WaitFor([&] { return Finished(job); })) << "job array " << job << " still running after 120 s";

  // The task may have finished before the signal came, or come to its
  // last lines with every item stored: then all is kept.
  const std::string first = ReadFile(task_log);
  int kept = 3;
  const std::size_t note = first.find("sterfit_scan: terminated (SIGTERM): ");
  if (note != std::string::npos) {
    // The note searched for is 36 characters long, so the text from there starts with the count:
    // "1 of 3 items kept" gives 1.
    kept = std::stoi(first.substr(note + 36));
    EXPECT_NE(first.find(" of 3 items kept in " + out + "/store-shard-1-of-3; the same command resumes\n", note),
              std::string::npos)
        << first;
    // With items still missing the shard cannot have reported itself complete; with all 3 kept,
    // both lines may stand in the log.
    if (kept < 3) EXPECT_EQ(first.find("shard 1/3 complete"), std::string::npos) << first;
  }

  // This array holds only task 1, so the shard count has to come from --shards and not from the
  // number of tasks.
  const std::string again = Submit("1", "again_%a.log", "--shards 3 --set output=" + out);
  ASSERT_NE(again, "none");
  ASSERT_TRUE(WaitFor([&] { return Finished(again); })) << "job " << again << " still running after 120 s";
  const std::string log = ReadFile(Path("again_1.log"));
  // What was kept and what is computed now must add up to the shard's 3 items: with 1 kept, 1 is
  // reused and 2 are computed.
  EXPECT_NE(log.find("store " + out + "/store-shard-1-of-3: 3 items, " + std::to_string(kept) + " reused, " +
                     std::to_string(3 - kept) + " to compute"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("shard 1/3 complete"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(out + "/store-shard-0-of-1")) << "the resubmitted task took the array's size as the shard count";

  // Shards 0 and 2 come from the first job and shard 1 from the second, and together they must
  // still give the one-process tables.
  ASSERT_EQ(RunShell(Scan() + " merge " + out + " --out " + Path("resubmitted-merged") + " --quiet",
                     Path("resubmitted-merge.log")),
            0)
      << ReadFile(Path("resubmitted-merge.log"));
  EXPECT_EQ(realscan::Tables(Path("resubmitted-merged")), realscan::Tables(OneProcessOutput()));
}

}  // namespace
