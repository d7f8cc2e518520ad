// The prepared per-event data of Apply_oscillation, their checks against the
// sample containers, the evaluation of the prepared calls on the worker
// pool, and the thread count of the evaluation path.

#include "FastPath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Sterfit.h"
#include "TAxis.h"

namespace sterfit {

WorkerPool::WorkerPool(int workers) {
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::TakeTasks() {
  for (int task = next_.fetch_add(1); task < count_; task = next_.fetch_add(1)) (*job_)(task);
}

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
  done_.wait(lock, [this] { return running_ == 0; });
  job_ = nullptr;
}

void WorkerPool::WorkerLoop() {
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

}  // namespace sterfit

void SterfitFastPath::Run(int count, const std::function<void(int)>& job) {
  if (pool) {
    pool->Run(count, job);
    return;
  }
  for (int task = 0; task < count; ++task) job(task);
}

void Sterfit::Set_num_threads(int num_threads) {
  const int threads = std::max(1, num_threads);
  if (threads == fast_path->num_threads) return;
  fast_path->pool.reset();
  if (threads > 1) fast_path->pool = std::make_unique<sterfit::WorkerPool>(threads - 1);
  fast_path->num_threads = threads;
}

namespace {

using sterfit::BinSegment;
using sterfit::ChannelBinning;
using sterfit::EventBlock;
using sterfit::PreparedCall;
using sterfit::PreparedFile;

// Blocks of one piece of work, and blocks of one task of the pool.
constexpr int kPieceBlocks = 512;
constexpr int kTaskBlocks = 4096;

// Quarter turns of the phase per eV^2 and km/GeV: the probability's factor
// 1.267 (as the double it is there) over pi / 2.
constexpr double kQuarterTurnsPerUnit =
    static_cast<double>(static_cast<long double>(1.267) / 1.570796326794896619231321691639751442L);

// The events of a file that are compared with the preparation before each use.
std::vector<std::size_t> SampleIndices(std::size_t size) {
  if (size == 0) return {};
  return {0, size / 3, 2 * size / 3, size - 1};
}

std::vector<double> VariableEdges(const ChannelBinning& binning) {
  if (!binning.variable_axis) return {};
  const TArrayD* edges = binning.variable_axis->GetXbins();
  return std::vector<double>(edges->GetArray(), edges->GetArray() + edges->GetSize());
}

bool SameBinning(const PreparedCall& call, const ChannelBinning& binning) {
  return call.nbins == binning.nbins && call.xmin == binning.xmin && call.xmax == binning.xmax &&
         call.first_column == binning.first_column && call.variable_edges == VariableEdges(binning);
}

bool SameEvents(const PreparedCall& call) {
  const sterfit::EventContainer& events = *call.events;
  if (events.size() != call.num_files || (events.empty() ? nullptr : events.data()) != call.outer_data) return false;
  for (std::size_t k = 0; k < events.size(); ++k) {
    const std::vector<EventInfo>& file = events[k];
    const PreparedFile& prepared = call.files[k];
    if (file.data() != prepared.data || file.size() != prepared.size) return false;
    const std::vector<std::size_t> indices = SampleIndices(file.size());
    for (std::size_t s = 0; s < indices.size(); ++s) {
      if (std::memcmp(&file[indices[s]], &prepared.samples[s], sizeof(EventInfo)) != 0) return false;
    }
  }
  return true;
}

// Quarter turns per eV^2 of an event, or NaN when the event goes through
// Prob_oscillaion (phase not finite or too large for the vector sine).
double QuarterTurns(const EventInfo& event) {
  const double q = event.e2e_baseline / event.e2e_Etrue * kQuarterTurnsPerUnit;
  return std::fabs(q) < sterfit::kMaxQuarterTurns ? q : NAN;
}

// Counts the blocked and the exact events of every bin of one file and
// appends the file's n+1 segments; the blocks and exact events are placed
// after all files are counted, so that each array is allocated once.
void CountFile(PreparedCall& call, const std::vector<EventInfo>& file, const ChannelBinning& binning,
               int& num_blocks, int& num_exact) {
  PreparedFile prepared;
  prepared.data = file.data();
  prepared.size = file.size();
  for (std::size_t index : SampleIndices(file.size())) prepared.samples.push_back(file[index]);
  prepared.first_segment = static_cast<int>(call.segments.size());
  call.files.push_back(std::move(prepared));

  std::vector<long> blockable(binning.nbins + 2, 0), others(binning.nbins + 2, 0);
  for (const EventInfo& event : file) {
    const int bin = binning.Bin(event.e2e_Ereco);
    if (bin == 0) continue;  // underflow: dropped
    (std::isnan(QuarterTurns(event)) ? others : blockable)[bin] += 1;
  }
  for (int bin = 1; bin <= binning.nbins + 1; ++bin) {
    BinSegment segment;
    segment.num_blocks = static_cast<int>(blockable[bin] / 4);
    segment.first_block = num_blocks;
    segment.num_exact = static_cast<int>(blockable[bin] % 4 + others[bin]);
    segment.first_exact = num_exact;
    num_blocks += segment.num_blocks;
    num_exact += segment.num_exact;
    call.segments.push_back(segment);
  }
}

// Places the events of file k into its segments, in event order: per bin
// the first events with a finite phase fill the blocks, the others are exact.
void PlaceFile(PreparedCall& call, const std::vector<EventInfo>& file, const ChannelBinning& binning, std::size_t k) {
  const BinSegment* segments = &call.segments[call.files[k].first_segment];
  std::vector<long> taken(binning.nbins + 2, 0), exact_taken(binning.nbins + 2, 0);
  for (const EventInfo& event : file) {
    const int bin = binning.Bin(event.e2e_Ereco);
    if (bin == 0) continue;
    const BinSegment& segment = segments[bin - 1];
    const double q = QuarterTurns(event);
    if (!std::isnan(q) && taken[bin] < 4L * segment.num_blocks) {
      const long slot = 4L * segment.first_block + taken[bin]++;
      EventBlock& block = call.blocks[slot / 4];
      block.quarter_turns[slot % 4] = q;
      block.weight[slot % 4] = event.e2e_weight_xs;
      call.max_quarter_turns = std::max(call.max_quarter_turns, std::fabs(q));
    } else {
      call.exact[segment.first_exact + exact_taken[bin]++] = {event.e2e_Etrue, event.e2e_baseline,
                                                              event.e2e_weight_xs};
    }
  }
}

void CutIntoPieces(PreparedCall& call) {
  for (std::size_t s = 0; s < call.segments.size(); ++s) {
    BinSegment& segment = call.segments[s];
    double weight = 0;
    for (int b = 0; b < segment.num_blocks; ++b)
      for (double w : call.blocks[segment.first_block + b].weight) weight += w;
    segment.block_weight = weight;
    segment.first_piece = static_cast<int>(call.pieces.size());
    int first = 0;
    do {
      const int blocks = std::min(kPieceBlocks, segment.num_blocks - first);
      call.pieces.push_back({static_cast<int>(s), segment.first_block + first, blocks, first + blocks == segment.num_blocks});
      first += blocks;
    } while (first < segment.num_blocks);
    segment.num_pieces = static_cast<int>(call.pieces.size()) - segment.first_piece;
  }
  call.piece_sums.assign(call.pieces.size(), 0.0);
  call.exact_sums.assign(call.segments.size(), 0.0);
}

void Prepare(PreparedCall& call, const ChannelBinning& binning) {
  const sterfit::EventContainer& events = *call.events;
  call.files.clear();
  call.segments.clear();
  call.pieces.clear();
  call.max_quarter_turns = 0;
  call.nbins = binning.nbins;
  call.xmin = binning.xmin;
  call.xmax = binning.xmax;
  call.first_column = binning.first_column;
  call.variable_edges = VariableEdges(binning);
  call.num_files = events.size();
  call.outer_data = events.empty() ? nullptr : events.data();
  int num_blocks = 0;
  int num_exact = 0;
  for (const std::vector<EventInfo>& file : events) CountFile(call, file, binning, num_blocks, num_exact);
  // Fresh arrays of the exact length: a rebuilt call gives back what it held.
  std::vector<EventBlock>(num_blocks).swap(call.blocks);
  std::vector<sterfit::ExactEvent>(num_exact).swap(call.exact);
  for (std::size_t k = 0; k < events.size(); ++k) PlaceFile(call, events[k], binning, k);
  CutIntoPieces(call);
  call.prepared = true;
}

// How a mode turns S = sin^2(phase) into the probability, with the factor
// formed as Prob_oscillaion forms it.
struct ModeFactor {
  enum Kind { kSurvival, kAppearance, kNone } kind;  // 1 - S k, S k, 0
  double k;
};

ModeFactor FactorOf(const Sterfit& fit, sterfit::OscillationMode mode) {
  const double s = fit.sin2_2theta_14;
  const double c = 1 - s;
  const double a = 4 * s * c;
  const double t = fit.sin2_theta_24;
  switch (mode) {
    case sterfit::nue2nue:
      return {ModeFactor::kSurvival, a};
    case sterfit::numu2numu:
      return {ModeFactor::kSurvival, 4 * c * t * (1 - c * t)};
    case sterfit::numu2nue:
      return {ModeFactor::kAppearance, a * t};
    case sterfit::nue2numu:
      return {ModeFactor::kNone, 0};
    case sterfit::nueNC:
      return {ModeFactor::kSurvival, (1 - t) * a};
    case sterfit::numuNC:
      return {ModeFactor::kSurvival, 4 * t * (1 - t) * c * c};
  }
  return {ModeFactor::kNone, 0};
}

// The weighted probability sum of a segment's blocked events from their
// weight sum and their weighted sin^2 sum.
double BlockedValue(const ModeFactor& factor, double weight, double weighted_sine_squared) {
  switch (factor.kind) {
    case ModeFactor::kSurvival:
      return weight - factor.k * weighted_sine_squared;
    case ModeFactor::kAppearance:
      return factor.k * weighted_sine_squared;
    case ModeFactor::kNone:
      break;
  }
  return 0 * weight;
}

void EvaluatePiece(Sterfit& fit, PreparedCall& call, int p) {
  const sterfit::Piece& piece = call.pieces[p];
  call.piece_sums[p] =
      piece.num_blocks ? sterfit::SumWeightedSineSquared(&call.blocks[piece.first_block], piece.num_blocks, fit.dm2_41)
                       : 0.0;
  if (!piece.with_exact) return;
  const BinSegment& segment = call.segments[piece.segment];
  double sum = 0;
  for (int e = 0; e < segment.num_exact; ++e) {
    const sterfit::ExactEvent& event = call.exact[segment.first_exact + e];
    sum += fit.Prob_oscillaion(event.etrue, event.baseline, call.mode) * event.weight;
  }
  call.exact_sums[piece.segment] = sum;
}

// Adds the evaluated call to the row: per file, per bin, sum times ratio.
void AddEvaluatedCall(const Sterfit& fit, const PreparedCall& call, double* row) {
  const ModeFactor factor = FactorOf(fit, call.mode);
  double* const block = row + call.first_column;
  for (std::size_t k = 0; k < call.files.size(); ++k) {
    const double ratio = (*call.ratios)[k];
    for (int ibin = 0; ibin <= call.nbins; ++ibin) {
      const int s = call.files[k].first_segment + ibin;
      const BinSegment& segment = call.segments[s];
      double value = 0;
      if (segment.num_blocks) {
        double weighted = call.piece_sums[segment.first_piece];
        for (int p = 1; p < segment.num_pieces; ++p) weighted += call.piece_sums[segment.first_piece + p];
        value = BlockedValue(factor, segment.block_weight, weighted);
      }
      value += call.exact_sums[s];
      block[ibin] += value * ratio;
    }
  }
}

void ListCalls(Sterfit& fit, std::vector<PreparedCall>& calls) {
  for (const sterfit::SampleRow* row : sterfit::AdditionOrder()) {
    sterfit::ForEachChannelCall(fit, *row, [&](const sterfit::ChannelCall& channel_call) {
      PreparedCall call;
      call.flag = row->flag;
      call.events = channel_call.events;
      call.ratios = channel_call.ratios;
      call.channel = channel_call.channel;
      call.mode = channel_call.mode;
      calls.push_back(std::move(call));
    });
  }
}

// False when the direct way would stop on the call.
bool Acceptable(const Sterfit& fit, const PreparedCall& call, int columns, ChannelBinning& binning) {
  const int total_pred_chs = static_cast<int>(fit.map_default_h1d_pred.size());
  if (call.channel < 1 || call.channel > total_pred_chs) return false;
  if (sterfit::FindChannelBinning(fit, call.channel, columns, binning) != sterfit::BinningProblem::kNone) return false;
  return call.events->empty() || call.ratios->size() >= call.events->size();
}

}  // namespace

namespace sterfit {

bool AddSamplesFast(Sterfit& fit, SterfitFastPath& fast) {
  if (!VectorSineAvailable()) return false;
  if (fast.calls.empty()) ListCalls(fit, fast.calls);

  TMatrixD& pred = fit.matrix_oscillation_oldworld_pred;
  const int columns = pred.GetNrows() >= 1 ? pred.GetNcols() : 0;
  std::vector<PreparedCall*> enabled;
  std::vector<ChannelBinning> binnings;
  for (PreparedCall& call : fast.calls) {
    if (!(fit.*call.flag)) continue;
    ChannelBinning binning{};
    if (!Acceptable(fit, call, columns, binning)) return false;
    enabled.push_back(&call);
    binnings.push_back(binning);
  }

  std::vector<std::pair<PreparedCall*, int>> pieces;
  std::vector<int> task_starts;
  int task_blocks = kTaskBlocks;
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    PreparedCall& call = *enabled[i];
    if (!call.prepared || !SameBinning(call, binnings[i]) || !SameEvents(call)) Prepare(call, binnings[i]);
    call.use_fast = std::fabs(fit.dm2_41) * call.max_quarter_turns < kMaxQuarterTurns;
    if (!call.use_fast) continue;
    for (int p = 0; p < static_cast<int>(call.pieces.size()); ++p) {
      if (task_blocks >= kTaskBlocks) {
        task_starts.push_back(static_cast<int>(pieces.size()));
        task_blocks = 0;
      }
      pieces.emplace_back(&call, p);
      task_blocks += call.pieces[p].num_blocks + 1;
    }
  }
  task_starts.push_back(static_cast<int>(pieces.size()));

  fast.Run(static_cast<int>(task_starts.size()) - 1, [&](int task) {
    for (int i = task_starts[task]; i < task_starts[task + 1]; ++i) EvaluatePiece(fit, *pieces[i].first, pieces[i].second);
  });

  double* row = pred.GetMatrixArray();
  for (PreparedCall* call : enabled) {
    if (call->use_fast) {
      AddEvaluatedCall(fit, *call, row);
    } else {
      fit.Set_oscillation_base_added(call->ratios, call->events, call->channel, ModeName(call->mode));
    }
  }
  return true;
}

}  // namespace sterfit
