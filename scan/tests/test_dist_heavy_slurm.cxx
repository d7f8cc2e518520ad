// The job-array script against a real Slurm: a one-node cluster on this
// machine (munged, slurmctld and slurmd started by the test with a key and a
// slurm.conf of its own, no systemd), the array submitted with sbatch, its
// shards merged and compared with one process, bit for bit.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_dist_real_scan.h"

namespace {

using realscan::ReadFile;
using realscan::RunShell;

// A free TCP port on this machine.
int FreePort() {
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

std::string Hostname() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  const std::string full = name;
  return full.substr(0, full.find('.'));
}

// The daemons of a one-node cluster in `dir`; Start() returns what failed,
// empty when the cluster answers.
class LocalSlurm {
 public:
  explicit LocalSlurm(std::string dir) : dir_(std::move(dir)) {}
  ~LocalSlurm() { Stop(); }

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
    munged_ = true;
    WriteConfig();
    for (const std::string& step : {Env() + "slurmctld -f " + Conf(), Env() + "slurmd -f " + Conf() + " -N " + Hostname()})
      if (RunShell(step, dir_ + "/step.log") != 0) return step + ": " + ReadFile(dir_ + "/step.log");
    daemons_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (RunShell(Env() + "sinfo -h -o %T", dir_ + "/sinfo.log") == 0 &&
          ReadFile(dir_ + "/sinfo.log").find("idle") != std::string::npos)
        return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Env() + "sinfo -h -o %T: no idle node after 30 s: " + ReadFile(dir_ + "/sinfo.log") +
           ReadFile(dir_ + "/slurmctld.log") + ReadFile(dir_ + "/slurmd.log");
  }

  // The prefix of a command that talks to this cluster.
  std::string Env() const { return "SLURM_CONF=" + Conf() + " "; }

 private:
  std::string Conf() const { return dir_ + "/slurm.conf"; }
  std::string Socket() const { return dir_ + "/munge/munge.socket"; }

  void WriteConfig() const {
    const std::string host = Hostname();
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
                                   " State=UNKNOWN\n"
                                   "PartitionName=test Nodes=" + host + " Default=YES MaxTime=INFINITE State=UP\n");
  }

  void KillFromPidFile(const std::string& file) const {
    const std::string text = ReadFile(file);
    if (!text.empty()) kill(std::stoi(text), SIGTERM);
  }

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

class DistSlurm : public realscan::RealScan {};

TEST_F(DistSlurm, AJobArrayOfThreeShardsMergedGivesTheTablesOfOneProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "a local slurmd runs jobs as root only; this test is not root";
  LocalSlurm slurm(Path("slurm"));
  const std::string failed = slurm.Start();
  if (!failed.empty()) GTEST_SKIP() << "no local Slurm cluster: " << failed;

  const std::string script = std::string(STERFIT_SOURCE_DIR) + "/tools/cluster/sterfit_scan_array.sbatch";
  const std::string submit = slurm.Env() + "STERFIT_SCAN=" + Scan() + " sbatch --parsable --array=0-2 --chdir=" +
                             Path("") + " --output=" + Path("array_%a.log") + " " + script + " " + Config() +
                             " --set output=" + Path("array");
  ASSERT_EQ(RunShell(submit, Path("sbatch.log")), 0) << ReadFile(Path("sbatch.log"));
  const std::string job = ReadFile(Path("sbatch.log")).substr(0, ReadFile(Path("sbatch.log")).find_first_of(";\n"));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    done = RunShell(slurm.Env() + "squeue -h -j " + job, Path("squeue.log")) == 0 && ReadFile(Path("squeue.log")).empty();
  }
  ASSERT_TRUE(done) << "job array " << job << " still queued or running after 120 s";
  for (int task = 0; task < 3; ++task) {
    const std::string log = ReadFile(Path("array_" + std::to_string(task) + ".log"));
    EXPECT_NE(log.find("shard " + std::to_string(task) + "/3 complete"), std::string::npos) << log;
  }

  ASSERT_EQ(RunShell(Scan() + " merge " + Path("array") + " --out " + Path("array-merged") + " --quiet",
                     Path("array-merge.log")),
            0)
      << ReadFile(Path("array-merge.log"));
  EXPECT_EQ(realscan::Tables(Path("array-merged")), realscan::Tables(OneProcessOutput()));
  EXPECT_EQ(realscan::StoredResults(Path("array")), realscan::StoredResults(OneProcessOutput()));
}

}  // namespace
