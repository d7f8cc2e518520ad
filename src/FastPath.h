#ifndef STERFIT_FASTPATH_H
#define STERFIT_FASTPATH_H

// Parameter-independent data of the evaluation path, owned by Sterfit, and
// the internal operations that use it.
//
// Apply_oscillation adds every enabled sample container to its prediction
// channel.  For each catalogue call (container, channel, mode) the events
// are prepared once, at the first Apply_oscillation that uses the call: each
// file's events are grouped by the bin they fall into (underflow dropped), and
// per bin the events fill whole blocks of four with
//
//   quarter turns per eV^2 = 1.267 x baseline / Etrue / (pi / 2)   and   weight,
//
// so that the probability loop streams 16 bytes per event through the vector
// sine.  Per bin, the sum of the weights of the blocked events is prepared
// too: every mode's probability is 1 - S x k, S x k or 0 with
// S = sin^2(phase), so a bin needs only the sum of weight x S at each point.
// The events of a bin that do not fill a last block, and events whose
// phase per eV^2 is not finite or beyond kMaxQuarterTurns, keep their
// energy, baseline and weight and go through Prob_oscillaion itself (so a bin
// of fewer than four events has the bits of the direct way).  Each file's bin
// sums are then multiplied by the file's current POT ratio and added to the
// row, file by file and bin by bin in the order of the direct way; only the
// summation inside a bin differs.  A call whose dm2 would take a blocked
// phase beyond kMaxQuarterTurns, and every call on a CPU without AVX2 and
// FMA, goes the direct way, through Set_oscillation_base_added.
//
// Before each use a call's preparation is checked against its containers:
// the address and length of the outer vector and of every file, four sampled
// events of every file (all their fields, bit for bit), and the channel's
// binning (bins, range, first column, variable edges).  A mismatch rebuilds
// the call.  Not detected: an in-place change of an event that is not one of
// the sampled ones.  The POT ratios are read anew at every call.
//
// The work is cut into pieces of at most kPieceBlocks blocks of one bin;
// each piece's sum is kept apart and the pieces of a bin are added in order,
// so the results do not depend on how many threads share the pieces.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "SampleCatalogue.h"
#include "TailState.h"

namespace sterfit {

// Four events of one bin: phase per eV^2 in quarter turns, and weight.
struct alignas(64) EventBlock {
  double quarter_turns[4];
  double weight[4];
};

// An event that goes through Prob_oscillaion.
struct ExactEvent {
  double etrue;
  double baseline;
  double weight;
};

// The events of one file in one bin (1 to n+1) of the channel.
struct BinSegment {
  int first_block = 0;
  int num_blocks = 0;
  int first_exact = 0;
  int num_exact = 0;
  int first_piece = 0;
  int num_pieces = 0;
  double block_weight = 0;  // sum of the weights of the blocked events, in block order
};

// Per file: what the preparation was made from, and where its segments are.
struct PreparedFile {
  const EventInfo* data = nullptr;
  std::size_t size = 0;
  std::vector<EventInfo> samples;
  int first_segment = 0;
};

// A run of blocks of one segment whose weighted sum is formed on its own.
struct Piece {
  int segment;
  int first_block;
  int num_blocks;
  bool with_exact;  // the last piece of its segment also sums the segment's exact events
};

struct PreparedCall {
  bool prepared = false;
  bool Sterfit::*flag = nullptr;
  EventContainer* events = nullptr;
  RatioContainer* ratios = nullptr;
  int channel = 0;
  OscillationMode mode = nue2nue;
  // The binning the preparation was made for.
  int nbins = 0;
  double xmin = 0;
  double xmax = 0;
  int first_column = 0;
  std::vector<double> variable_edges;
  const std::vector<EventInfo>* outer_data = nullptr;
  std::size_t num_files = 0;

  std::vector<PreparedFile> files;
  std::vector<BinSegment> segments;  // file-major, bins 1 to n+1
  std::vector<EventBlock> blocks;
  std::vector<ExactEvent> exact;
  std::vector<Piece> pieces;
  double max_quarter_turns = 0;  // largest |quarter turns per eV^2| of the blocked events

  // Results of the current evaluation.
  bool use_fast = false;
  std::vector<double> piece_sums;
  std::vector<double> exact_sums;  // per segment
};

// A small fixed pool of threads; the calling thread takes part in every run.
class WorkerPool {
 public:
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

// Problems that stop the direct way with a line; the fast path leaves such a
// call to it.
enum class BinningProblem { kNone, kMissingTemplate, kNoTemplateOfChannel, kTooFewColumns };

// The binning of channel `pred_channel_index` (1 <= index <= channel count)
// for a row of `row_columns` columns, without stopping.
BinningProblem FindChannelBinning(const Sterfit& fit, int pred_channel_index, int row_columns,
                                  ChannelBinning& binning);

// True when the CPU runs the vector sine (AVX2 and FMA).
bool VectorSineAvailable();

// Sum over the events of `count` blocks of weight x sin^2(pi / 2 x dm2 x
// quarter turns); |dm2 x quarter turns| must stay below kMaxQuarterTurns.
double SumWeightedSineSquared(const EventBlock* blocks, std::size_t count, double dm2);
inline constexpr double kMaxQuarterTurns = 1073741824.0;  // 2^30


}  // namespace sterfit

struct SterfitFastPath {
  int num_threads = 1;
  std::unique_ptr<sterfit::WorkerPool> pool;  // null for one thread
  std::vector<sterfit::PreparedCall> calls;    // every catalogue call, in addition order

  // True between Freeze_inputs and the end of the freeze; the generation
  // counts freezes, so that nothing prepared under one freeze serves another.
  bool frozen = false;
  unsigned long freeze_generation = 0;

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
// Apply_oscillation does.  False, with nothing added, when the direct way
// must do it (no vector sine, or a call that the direct way stops on).
bool AddSamplesFast(Sterfit& fit, SterfitFastPath& fast);

}  // namespace sterfit

#endif
