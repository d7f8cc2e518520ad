// The engines that compute work units: one process, and worker processes
// forked after loading so that they share the loaded event data
// copy-on-write.  Which unit goes to which worker changes nothing in the
// results: each depends only on the analysis, its item and its toy range.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "DistributionDetail.h"
#include "Sterfit.h"
#include "SterfitScan/Distribution.h"

namespace sterfit::scan {

namespace {

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

// A message on a pipe: its length, then its bytes.
bool SendMessage(int fd, const std::string& text) {
  const std::uint64_t size = text.size();
  return WriteAll(fd, &size, sizeof size) && WriteAll(fd, text.data(), text.size());
}

bool ReceiveMessage(int fd, std::string& text) {
  std::uint64_t size = 0;
  if (!ReadAll(fd, &size, sizeof size)) return false;
  text.resize(size);
  return ReadAll(fd, text.data(), size);
}

constexpr std::int32_t kStop = -1;

// A unit on a pipe: item, toys begin, toys end, the settled methods,
// whether to time it for the start line; item kStop means stop.
struct UnitMessage {
  std::int32_t item = kStop;
  std::int32_t begin = 0;
  std::int32_t end = 0;
  std::uint32_t settled = 0;
  std::int32_t timed = 0;
};

struct Worker {
  pid_t pid = -1;
  int tasks = -1;    // parent writes units
  int results = -1;  // parent reads serialized results
  std::int32_t unit = kStop;  // the item it computes, kStop when idle
  WorkUnit work;               // the unit it computes
  bool timed = false;          // whether that unit is timed for the start line
};

// The loop of a forked worker: compute the units it is given until told to
// stop or its parent has gone.
[[noreturn]] void WorkerLoop(Analysis& analysis, int tasks, int results) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Ctrl-C and SIGTERM reach the whole process group: the parent reports
  // them and ends, which ends the workers.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  if (getppid() == 1) _exit(0);
  UnitMessage unit;
  while (ReadAll(tasks, &unit, sizeof unit) && unit.item != kStop) {
    const WorkUnit work{unit.item, {unit.begin, unit.end, unit.settled}};
    std::string text;
    UnitTiming timing;
    try {
      text = SerializeResult(ComputeUnit(analysis, work, unit.timed != 0, timing));
    } catch (const std::exception& error) {
      Fatal("ERROR: item " + std::to_string(work.item) + ": " + error.what());
    }
    if (!SendMessage(results, text) || !WriteAll(results, &timing, sizeof timing)) break;
  }
  std::fflush(stdout);
  _exit(0);
}

std::string HowItEnded(int status) {
  if (WIFSIGNALED(status)) return std::string("was killed by signal ") + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// A worker died: stop the others and end the run with one line.  A worker
// that exited with status 1 has already written its own error line.
[[noreturn]] void WorkerDied(std::vector<Worker>& workers, std::size_t dead) {
  int status = 0;
  waitpid(workers[dead].pid, &status, 0);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (i == dead) continue;
    kill(workers[i].pid, SIGKILL);
    waitpid(workers[i].pid, nullptr, 0);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) std::exit(1);
  const std::string item = workers[dead].unit == kStop ? "" : " while computing item " + std::to_string(workers[dead].unit);
  Fatal("ERROR: a worker process " + HowItEnded(status) + item);
}

}  // namespace

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + 1e-9 * now.tv_nsec;
}

namespace {

// The toys of `second` after those of `first`: one result of both ranges.
ItemResult Joined(ItemResult first, const ItemResult& second) {
  for (auto& [name, values] : first.toys) {
    const auto found = second.toys.find(name);
    if (found != second.toys.end()) values.insert(values.end(), found->second.begin(), found->second.end());
  }
  first.toys_end = second.toys_end;
  return first;
}

}  // namespace

ItemResult ComputeUnit(Analysis& analysis, const WorkUnit& unit, bool timed, UnitTiming& timing) {
  const double start = ProcessCpuSeconds();
  if (!timed) {
    ItemResult result = analysis.Compute(unit.item, unit.toys);
    timing.core_seconds = ProcessCpuSeconds() - start;
    return result;
  }
  const ToyRange& toys = unit.toys;
  const ItemResult first = analysis.Compute(unit.item, {toys.begin, toys.begin + 1, toys.settled});
  const double after_first = ProcessCpuSeconds();
  const ItemResult second = analysis.Compute(unit.item, {toys.begin + 1, toys.begin + 2, toys.settled});
  const double after_second = ProcessCpuSeconds();
  const ItemResult rest = analysis.Compute(unit.item, {toys.begin + 2, toys.end, toys.settled});
  const double end = ProcessCpuSeconds();
  timing = {end - start, after_second - after_first, end - after_second};
  return Joined(Joined(first, second), rest);
}

void RunSerial(Analysis& analysis, WorkQueue& queue, int threads, const ResultSink& sink) {
  if (queue.Finished()) return;
  analysis.Load(threads);
  WorkUnit work;
  bool timed = TakeUnitToTime(analysis, queue, work);
  while (timed || queue.Take(work)) {
    UnitTiming timing;
    const ItemResult result = ComputeUnit(analysis, work, timed, timing);
    if (timed) PrintCostEstimate(analysis, work, timing);
    timed = false;
    queue.Done(result);
    sink(result, timing.core_seconds);
  }
}

void RunForkedWorkers(Analysis& analysis, WorkQueue& queue, int workers, const ResultSink& sink) {
  if (queue.Finished()) return;
  analysis.Load(1);
  std::fflush(stdout);
  std::fflush(stderr);
  // A write to a worker that died must come back as an error, not end us.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  std::vector<Worker> pool(workers);
  for (Worker& worker : pool) {
    int tasks[2], results[2];
    if (pipe(tasks) != 0 || pipe(results) != 0) Fatal(std::string("ERROR: cannot create a pipe: ") + std::strerror(errno));
    worker.pid = fork();
    if (worker.pid < 0) Fatal(std::string("ERROR: cannot fork a worker process: ") + std::strerror(errno));
    if (worker.pid == 0) {
      for (const Worker& other : pool)
        if (other.pid > 0) {
          close(other.tasks);
          close(other.results);
        }
      close(tasks[1]);
      close(results[0]);
      WorkerLoop(analysis, tasks[0], results[1]);
    }
    close(tasks[0]);
    close(results[1]);
    worker.tasks = tasks[1];
    worker.results = results[0];
  }

  // An idle worker waits for the units that the results still to come may
  // plan; all stop once the queue is finished.  The first worker times its
  // first unit for the start line while the others compute.
  WorkUnit to_time;
  bool timed = TakeUnitToTime(analysis, queue, to_time);
  const auto hand_out = [&](std::size_t index) {
    Worker& worker = pool[index];
    WorkUnit work = to_time;
    if (!timed && !queue.Take(work)) return false;
    const UnitMessage unit{work.item, work.toys.begin, work.toys.end, work.toys.settled, timed ? 1 : 0};
    worker.unit = work.item;
    worker.work = work;
    worker.timed = timed;
    timed = false;
    if (!WriteAll(worker.tasks, &unit, sizeof unit)) WorkerDied(pool, index);
    return true;
  };
  int busy = 0;
  const auto hand_out_to_idle = [&] {
    for (std::size_t i = 0; i < pool.size(); ++i)
      if (pool[i].unit == kStop && hand_out(i)) ++busy;
  };
  hand_out_to_idle();

  std::vector<pollfd> watch(pool.size());
  while (busy > 0) {
    for (std::size_t i = 0; i < pool.size(); ++i) watch[i] = {pool[i].unit == kStop ? -1 : pool[i].results, POLLIN, 0};
    if (poll(watch.data(), watch.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Fatal(std::string("ERROR: cannot wait for the workers: ") + std::strerror(errno));
    }
    for (std::size_t i = 0; i < pool.size(); ++i) {
      if (watch[i].fd < 0 || watch[i].revents == 0) continue;
      std::string text;
      ItemResult result;
      UnitTiming timing;
      if (!ReceiveMessage(pool[i].results, text) || !ReadAll(pool[i].results, &timing, sizeof timing) ||
          !ParseResult(text, result))
        WorkerDied(pool, i);
      if (pool[i].timed) PrintCostEstimate(analysis, pool[i].work, timing);
      queue.Done(result);
      pool[i].unit = kStop;
      --busy;
      // The worker's next unit before the store's synced write of this one.
      if (hand_out(i)) ++busy;
      sink(result, timing.core_seconds);
    }
    hand_out_to_idle();
  }
  for (Worker& worker : pool) {
    const UnitMessage stop;
    WriteAll(worker.tasks, &stop, sizeof stop);
    close(worker.tasks);
    close(worker.results);
    int status = 0;
    waitpid(worker.pid, &status, 0);
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

namespace {

// The CPU limit of cgroup v2's cpu.max ("max 100000" or "200000 100000") of
// the process's cgroup and its ancestors; 0 without one.
int CgroupCpuLimit() {
  std::FILE* self = std::fopen("/proc/self/cgroup", "r");
  if (!self) return 0;
  char line[4096];
  std::string path;
  while (std::fgets(line, sizeof line, self))
    if (std::strncmp(line, "0::", 3) == 0) path = std::string(line + 3);
  std::fclose(self);
  if (!path.empty() && path.back() == '\n') path.pop_back();
  int limit = 0;
  for (;;) {
    if (std::FILE* max = std::fopen(("/sys/fs/cgroup" + path + "/cpu.max").c_str(), "r")) {
      char quota[32] = "";
      long long period = 0;
      if (std::fscanf(max, "%31s %lld", quota, &period) == 2 && std::strcmp(quota, "max") != 0 && period > 0) {
        const long long cpus = std::max(1LL, (std::atoll(quota) + period - 1) / period);
        limit = limit == 0 ? static_cast<int>(cpus) : std::min(limit, static_cast<int>(cpus));
      }
      std::fclose(max);
    }
    if (path.empty() || path == "/") break;
    path = path.substr(0, path.rfind('/'));
  }
  return limit;
}

}  // namespace

int AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  const int quota = CgroupCpuLimit();
  if (quota > 0) cpus = std::min(cpus, quota);
  return std::max(1, cpus);
}

bool LaunchedByMpi() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK", "PMI_RANK", "MPI_LOCALNRANKS"})
    if (std::getenv(name)) return true;
  return false;
}

namespace {

constexpr unsigned kSecondsForRankZero = 20;

// This process's rank as the MPI launcher tells it, before MPI is started.
bool IsFirstRankOfLaunch() {
  for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"})
    if (const char* rank = std::getenv(name)) return std::strcmp(rank, "0") == 0;
  return true;
}

}  // namespace

std::unique_ptr<Analysis> ReadConfigOfLaunch(const std::string& path, const std::vector<std::string>& overrides) {
  if (!LaunchedByMpi()) return Analysis::FromConfigFile(path, overrides);
  Sterfit::Set_errors_throw(true);
  try {
    std::unique_ptr<Analysis> analysis = Analysis::FromConfigFile(path, overrides);
    Sterfit::Set_errors_throw(false);
    return analysis;
  } catch (const sterfit::Error& error) {
    Sterfit::Set_errors_throw(false);
    // The other ranks leave the line to rank 0, whose end ends them; they
    // speak only when rank 0 read its config well (another file system).
    if (!IsFirstRankOfLaunch()) sleep(kSecondsForRankZero);
    Fatal(error.what());
  }
}

#ifdef STERFIT_SCAN_HAVE_MPI
bool HaveMpi() { return true; }
#else
bool HaveMpi() { return false; }
int MpiStart() { Fatal("ERROR: sterfit_scan was started by an MPI launcher, but built without MPI"); }
int MpiSize() { return 1; }
void MpiFinish() {}
void RunMpiWorker(Analysis&, int) {}
void RunMpiRoot(Analysis&, WorkQueue&, int, const ResultSink&) {}
#endif

}  // namespace sterfit::scan
