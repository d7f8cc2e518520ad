#ifndef STERFIT_FASTPATH_H
#define STERFIT_FASTPATH_H

// The evaluation path of Apply_oscillation, owned by Sterfit: one entry
// point (AddSamples) that picks the mode, the pieces both modes share, and
// the worker pool.
//
// Exact mode (the default, ExactEvaluation.cxx) streams every enabled
// container's events once per call straight from the containers and keeps
// nothing between calls: any in-place edit of an input is followed.  Frozen
// mode (Sterfit::Freeze_inputs, FrozenEvaluation.h) serves every evaluation
// from per-event blocks prepared once per freeze; it is for programs that
// promise not to edit their inputs, and FrozenEvaluation.h states that
// contract and what its guard sees.
//
// Both modes add each file's per-bin sums, times the file's current POT
// ratio, to the row file by file and bin by bin in the order of the direct
// way (Set_oscillation_base_added); only the summation inside a bin differs.
// Both cut the work into pieces fixed by the data, not by the thread count,
// and add the pieces of a bin in order, so the results do not depend on how
// many threads share them.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FrozenEvaluation.h"
#include "SampleCatalogue.h"
#include "TailState.h"

namespace sterfit {

// The most threads Set_num_threads starts; larger counts are clamped to it.
inline constexpr int kMaxThreads = 256;

// A small fixed pool of threads; the calling thread takes part in every run.
class WorkerPool {
 public:
  // Starts `workers` threads.  A thread that cannot be started stops the
  // process with " ERROR: Set_num_threads, cannot start thread <k> of <n>:
  // <reason>", k counting the calling thread as thread 1 of n = workers + 1.
  explicit WorkerPool(int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls job(task) for every task in [0, count), spread over the threads;
  // returns when all are done.
  void Run(int count, const std::function<void(int)>& job);

 private:
  void WorkerLoop();
  void TakeTasks();
  void StopAndJoin();

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(int)>* job_ = nullptr;
  int count_ = 0;
  std::atomic<int> next_{0};
  long generation_ = 0;
  int running_ = 0;
  bool stop_ = false;
};

// Problems that stop the direct way with a line; the evaluation path leaves
// such a call to it.
enum class BinningProblem { kNone, kMissingTemplate, kNoTemplateOfChannel, kTooFewColumns };

// The binning of channel `pred_channel_index` (1 <= index <= channel count)
// for a row of `row_columns` columns, without stopping.
BinningProblem FindChannelBinning(const Sterfit& fit, int pred_channel_index, int row_columns,
                                  ChannelBinning& binning);

// One enabled catalogue call of the current evaluation, with the channel's
// current binning.
struct EvaluationCall {
  ChannelCall call;
  ChannelBinning binning;
  std::size_t index;  // position among all catalogue calls, in addition order
};

// Every catalogue call (container, channel, mode), in addition order, with
// the switch that enables it.
struct CatalogueCall {
  bool Sterfit::*flag;
  ChannelCall call;
};
std::vector<CatalogueCall> CatalogueCalls(Sterfit& fit);

// The enabled calls of `calls` with their binning for a row of `columns`
// columns.  False when the direct way must take the evaluation, because it
// stops on one of them with its line (channel, binning or ratios).
bool EnabledCalls(const Sterfit& fit, const std::vector<CatalogueCall>& calls, int columns,
                  std::vector<EvaluationCall>& enabled);

// Quarter turns of the phase per eV^2 and km/GeV: the probability's factor
// 1.267 (as the double it is there) over pi / 2.
inline constexpr double kQuarterTurnsPerUnit =
    static_cast<double>(static_cast<long double>(1.267) / 1.570796326794896619231321691639751442L);

// Phases the vector sine takes: |dm2 x quarter turns| below this.
inline constexpr double kMaxQuarterTurns = 1073741824.0;  // 2^30

// True when the CPU runs the vector sine (AVX2 and FMA).
bool VectorSineAvailable();

// Frozen mode: sum over the events of `count` blocks of weight x
// sin^2(pi / 2 x dm2 x quarter turns); |dm2 x quarter turns| must stay below
// kMaxQuarterTurns.
double SumWeightedSineSquared(const EventBlock* blocks, std::size_t count, double dm2);

// Per-bin sums of exact mode's event stream, bins 0 to nbins + 1.
struct StreamSums {
  double* sine;    // weight x S of the events the vector sine takes
  double* weight;  // their weights
};

// Exact mode: adds the `count` events at `events`, binned by `binning`, to
// `sums` when their quarter turns per eV^2 q = baseline / Etrue x
// kQuarterTurnsPerUnit give |dm2 x q| below kMaxQuarterTurns (underflow
// events to bin 0, which the caller drops); appends the index of every other
// event to `others`, in event order.
void StreamWeightedSineSquared(const EventInfo* events, std::size_t count, const ChannelBinning& binning, double dm2,
                               const StreamSums& sums, std::vector<std::uint32_t>& others);

// How a mode turns S = sin^2(phase) into the probability, with the factor
// formed as Prob_oscillaion forms it.
struct ModeFactor {
  enum Kind { kSurvival, kAppearance, kNone } kind;  // 1 - S k, S k, 0
  double k;
};
ModeFactor FactorOf(const Sterfit& fit, OscillationMode mode);

// The weighted probability sum of events of one bin from their weight sum
// and their weighted sin^2 sum.
double BinValue(const ModeFactor& factor, double weight, double weighted_sine_squared);

}  // namespace sterfit

struct SterfitFastPath {
  int num_threads = 1;
  std::unique_ptr<sterfit::WorkerPool> pool;  // null for one thread

  // True between Freeze_inputs and the end of the freeze; the generation
  // counts freezes, so that nothing prepared under one freeze serves another.
  bool frozen = false;
  unsigned long freeze_generation = 0;
  // Frozen mode: the prepared data of every catalogue call, in addition
  // order (empty outside a freeze), and whether repeated dm2 values are
  // served from kept sums.
  std::vector<sterfit::PreparedCall> calls;
  bool dm2_reuse = true;

  // Steps of the object's life done so far, for the lines that name a
  // missing step: Set_default_cv_cov, the oscillation base (formed by
  // Set_oscillation_base or by a direct Set_oscillation_base_minus), and a
  // fit-data operation.
  bool defaults_loaded = false;
  bool base_formed = false;
  bool fit_data_set = false;

  // What follows the event loop: Set_apply_POT and the chi-square.
  sterfit::TailState tail;

  // Runs job(task) for task in [0, count) on the pool, or in order on the
  // calling thread.
  void Run(int count, const std::function<void(int)>& job);
};

namespace sterfit {

// Adds every enabled sample to matrix_oscillation_oldworld_pred as
// Apply_oscillation does, in the mode of the object.  False, with nothing
// added, when the direct way must do it (no vector sine, or a call that the
// direct way stops on).
bool AddSamples(Sterfit& fit, SterfitFastPath& path);

// The two modes behind it.
void AddSamplesExact(Sterfit& fit, SterfitFastPath& path, const std::vector<EvaluationCall>& enabled);
void AddSamplesFrozen(Sterfit& fit, SterfitFastPath& path, const std::vector<EvaluationCall>& enabled);

}  // namespace sterfit

#endif
