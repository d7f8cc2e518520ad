// The MPI engine: rank 0 hands out work units one at a time to the ranks
// that ask for work, computes units itself on a thread of its own (the first
// of them timed for the start line, while the other ranks compute) and
// passes every result to the store; the other ranks load their own inputs
// and compute.  Only the main thread of a rank calls MPI.

#include <mpi.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "DistributionDetail.h"
#include "SterfitScan/Distribution.h"

namespace sterfit::scan {

namespace {

constexpr int kTagResult = 1;  // worker to root: its core-seconds (a double) and a serialized result, or empty when asking for the first unit
constexpr int kTagUnit = 2;    // root to worker: item, toys begin, toys end, settled methods; item -1 means stop
constexpr int kUnitInts = 4;

// A rank that waits for its next unit sleeps between tests of its message
// instead of spinning in MPI_Recv: a waiting rank then takes no core from
// those that compute (on a machine shared with other work, or with more
// ranks than cores).
void ReceiveWithoutSpinning(int (&unit)[kUnitInts]) {
  MPI_Request request;
  MPI_Irecv(unit, kUnitInts, MPI_INT, 0, kTagUnit, MPI_COMM_WORLD, &request);
  for (int done = 0;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int MpiStart() {
  int provided = 0;
  MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int MpiSize() {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

void MpiFinish() { MPI_Finalize(); }

void RunMpiWorker(Analysis& analysis, int threads) {
  bool loaded = false;
  std::string text;
  while (true) {
    MPI_Send(text.data(), static_cast<int>(text.size()), MPI_CHAR, 0, kTagResult, MPI_COMM_WORLD);
    int unit[kUnitInts];
    ReceiveWithoutSpinning(unit);
    if (unit[0] < 0) return;
    if (!loaded) analysis.Load(threads);
    loaded = true;
    UnitTiming timing;
    const WorkUnit work{unit[0], {unit[1], unit[2], static_cast<unsigned>(unit[3])}};
    const std::string result = SerializeResult(ComputeUnit(analysis, work, false, timing));
    text.assign(reinterpret_cast<const char*>(&timing.core_seconds), sizeof timing.core_seconds);
    text += result;
  }
}

void RunMpiRoot(Analysis& analysis, WorkQueue& queue, int threads, const ResultSink& sink) {
  std::mutex lock;
  struct LocalResult {
    ItemResult result;
    WorkUnit unit;
    UnitTiming timing;
    bool timed;
  };
  std::vector<LocalResult> local_results;

  // The root's own unit at a time; it waits while units in flight may plan more.
  WorkUnit to_time;
  const bool timed_first = TakeUnitToTime(analysis, queue, to_time);
  std::thread local([&] {
    bool loaded = false;
    bool timed = timed_first;
    while (!queue.Finished()) {
      WorkUnit work = to_time;
      if (!timed && !queue.Take(work)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!loaded) analysis.Load(threads);
      loaded = true;
      UnitTiming timing;
      ItemResult result = ComputeUnit(analysis, work, timed, timing);
      queue.Done(result);
      std::lock_guard<std::mutex> guard(lock);
      local_results.push_back({std::move(result), work, timing, timed});
      timed = false;
    }
  });

  const auto drain_local = [&] {
    std::vector<LocalResult> ready;
    {
      std::lock_guard<std::mutex> guard(lock);
      ready.swap(local_results);
    }
    for (const LocalResult& local : ready) {
      if (local.timed) PrintCostEstimate(analysis, local.unit, local.timing);
      sink(local.result, local.timing.core_seconds);
    }
  };

  // A rank that asked for work when there was none waits here.
  std::vector<int> waiting_ranks;
  enum Answer { kWait, kUnit, kStop };
  const auto answer = [&](int rank) {
    WorkUnit work;
    int unit[kUnitInts] = {-1, 0, 0, 0};
    Answer given = kStop;
    if (queue.Take(work)) {
      unit[0] = work.item, unit[1] = work.toys.begin, unit[2] = work.toys.end;
      unit[3] = static_cast<int>(work.toys.settled);
      given = kUnit;
    } else if (!queue.Finished()) {
      return kWait;
    }
    MPI_Send(unit, kUnitInts, MPI_INT, rank, kTagUnit, MPI_COMM_WORLD);
    return given;
  };

  int running = MpiSize() - 1;
  int stopped = 0;
  while (stopped < running) {
    drain_local();
    for (std::size_t k = 0; k < waiting_ranks.size();) {
      const Answer given = answer(waiting_ranks[k]);
      if (given == kWait) {
        ++k;
        continue;
      }
      stopped += given == kStop;
      waiting_ranks.erase(waiting_ranks.begin() + k);
    }
    int arrived = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, kTagResult, MPI_COMM_WORLD, &arrived, &status);
    if (!arrived) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    int size = 0;
    MPI_Get_count(&status, MPI_CHAR, &size);
    std::string text(size, '\0');
    MPI_Recv(text.data(), size, MPI_CHAR, status.MPI_SOURCE, kTagResult, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    ItemResult result;
    double core_seconds = 0;
    if (!text.empty()) {
      if (text.size() < sizeof core_seconds || !ParseResult(text.substr(sizeof core_seconds), result))
        Fatal("ERROR: rank " + std::to_string(status.MPI_SOURCE) + " sent a broken result");
      std::memcpy(&core_seconds, text.data(), sizeof core_seconds);
      queue.Done(result);
    }
    // The rank's next unit before the store's synced write of this one.
    const Answer given = answer(status.MPI_SOURCE);
    if (given == kWait) waiting_ranks.push_back(status.MPI_SOURCE);
    stopped += given == kStop;
    if (!text.empty()) sink(result, core_seconds);
  }
  local.join();
  drain_local();
}

}  // namespace sterfit::scan
