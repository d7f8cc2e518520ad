// The entry point of the evaluation path, the pieces its two modes share,
// the worker pool and the thread count.

#include "FastPath.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

#include "RootInput.h"
#include "Sterfit.h"

namespace sterfit {

WorkerPool::WorkerPool(int workers) {
  for (int i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { WorkerLoop(); });
    } catch (const std::system_error& error) {
      // The started threads are joined first: the line may come back as an
      // exception, and a pool must never be left with running threads.
      StopAndJoin();
      // Worker i is thread i + 2 because the caller is thread 1: with workers = 3, a failure at i
      // = 1 reports thread 3 of 4.
      Fatal(" ERROR: Set_num_threads, cannot start thread " + std::to_string(i + 2) + " of " +
            std::to_string(workers + 1) + ": " + error.what());
    }
  }
}

WorkerPool::~WorkerPool() { StopAndJoin(); }

void WorkerPool::StopAndJoin() {
  {
    // stop_ changes under the mutex so that a worker between testing its wait condition and going
    // to sleep cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::TakeTasks() {
  // fetch_add gives each index to exactly one thread. Every thread overshoots once before leaving:
  // 5 tasks on 3 threads leave next_ at 8.
  for (int task = next_.fetch_add(1); task < count_; task = next_.fetch_add(1)) (*job_)(task);
}

// There is one job slot, so runs must not overlap, and a job must not call Run on its own pool.
void WorkerPool::Run(int count, const std::function<void(int)>& job) {
  if (count <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    count_ = count;
    next_ = 0;
    running_ = static_cast<int>(threads_.size());
    ++generation_;
  }
  wake_.notify_all();
  TakeTasks();
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits for every worker to check out, even one that got no task; otherwise a late worker could
  // draw an index of the next run or use a job that no longer exists.
  done_.wait(lock, [this] { return running_ == 0; });
  job_ = nullptr;
}

void WorkerPool::WorkerLoop() {
  // Matches the initial generation_, so a thread that first gets here after Run has published a
  // job still joins it.
  long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this, seen] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    TakeTasks();
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) done_.notify_one();
  }
}

// Disabled samples are listed too, so a call's position does not depend on the switches.
std::vector<CatalogueCall> CatalogueCalls(Sterfit& fit) {
  std::vector<CatalogueCall> calls;
  for (const SampleRow* row : AdditionOrder()) {
    ForEachChannelCall(fit, *row, [&](const ChannelCall& call) { calls.push_back({row->flag, call}); });
  }
  return calls;
}

// On false, `enabled` may already hold some calls; the caller must discard it.
bool EnabledCalls(const Sterfit& fit, const std::vector<CatalogueCall>& calls, int columns,
                  std::vector<EvaluationCall>& enabled) {
  const int total_pred_chs = static_cast<int>(fit.map_default_h1d_pred.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!(fit.*calls[i].flag)) continue;
    const ChannelCall& call = calls[i].call;
    ChannelBinning binning{};
    if (call.channel < 1 || call.channel > total_pred_chs) return false;
    if (FindChannelBinning(fit, call.channel, columns, binning) != BinningProblem::kNone) return false;
    // Surplus ratios are accepted, and a container without files needs none; 3 files with 2 ratios
    // are refused.
    if (!call.events->empty() && call.ratios->size() < call.events->size()) return false;
    enabled.push_back({call, binning, i});
  }
  return true;
}

// For example, s = 0.1 and t = 0.25 give a = 0.36, so numu2nue gets k = 0.09 and nue2nue k = 0.36.
ModeFactor FactorOf(const Sterfit& fit, OscillationMode mode) {
  const double s = fit.sin2_2theta_14;
  const double c = 1 - s;
  const double a = 4 * s * c;
  const double t = fit.sin2_theta_24;
  switch (mode) {
    case nue2nue:
      return {ModeFactor::kSurvival, a};
    case numu2numu:
      return {ModeFactor::kSurvival, 4 * c * t * (1 - c * t)};
    case numu2nue:
      return {ModeFactor::kAppearance, a * t};
    case nue2numu:
      return {ModeFactor::kNone, 0};
    case nueNC:
      return {ModeFactor::kSurvival, (1 - t) * a};
    case numuNC:
      return {ModeFactor::kSurvival, 4 * t * (1 - t) * c * c};
  }
  return {ModeFactor::kNone, 0};
}

// Summing w (1 - k S) over a bin gives W - k sum(w S), so two sums suffice: W = 10, sum 5 and k =
// 0.36 give 8.2 for survival and 1.8 for appearance.
double BinValue(const ModeFactor& factor, double weight, double weighted_sine_squared) {
  switch (factor.kind) {
    case ModeFactor::kSurvival:
      return weight - factor.k * weighted_sine_squared;
    case ModeFactor::kAppearance:
      return factor.k * weighted_sine_squared;
    case ModeFactor::kNone:
      break;
  }
  // Multiplying instead of returning 0 keeps a NaN or infinite weight sum visible as NaN.
  return 0 * weight;
}

bool AddSamples(Sterfit& fit, SterfitFastPath& path) {
  if (!VectorSineAvailable()) return false;
  const TMatrixD& pred = fit.matrix_oscillation_oldworld_pred;
  const int columns = pred.GetNrows() >= 1 ? pred.GetNcols() : 0;
  std::vector<EvaluationCall> enabled;
  // All calls are checked before either mode runs, so a refusal leaves the row untouched.
  if (!EnabledCalls(fit, CatalogueCalls(fit), columns, enabled)) return false;
  if (path.frozen) {
    AddSamplesFrozen(fit, path, enabled);
  } else {
    AddSamplesExact(fit, path, enabled);
  }
  return true;
}

}  // namespace sterfit

void SterfitFastPath::Run(int count, const std::function<void(int)>& job) {
  if (pool) {
    pool->Run(count, job);
    return;
  }
  for (int task = 0; task < count; ++task) job(task);
}

// Counts below one count as one; counts above sterfit::kMaxThreads (256, far
// beyond what one evaluation can use) are clamped to it with a warning line.
void Sterfit::Set_num_threads(int num_threads) {
  int threads = std::max(1, num_threads);
  if (threads > sterfit::kMaxThreads) {
    sterfit::Warn(TString::Format(" WARNING: Set_num_threads(%d): clamped to %d threads", num_threads,
                                  sterfit::kMaxThreads)
                      .Data());
    threads = sterfit::kMaxThreads;
  }
  // Compared after clamping, so asking for 300 and then 256 keeps the same pool.
  if (threads == fast_path->num_threads) return;
  fast_path->pool.reset();
  // Stays at 1 until the new pool exists: if starting it throws, the object is left in a
  // consistent single-thread state.
  fast_path->num_threads = 1;
  if (threads > 1) fast_path->pool = std::make_unique<sterfit::WorkerPool>(threads - 1);
  fast_path->num_threads = threads;
}
