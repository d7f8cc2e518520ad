// Frozen mode of Apply_oscillation: the prepared per-bin event blocks of
// every catalogue call (FrozenEvaluation.h), their guard, the sums kept for
// repeated values of dm2, and their evaluation on the worker pool.

#include "FrozenEvaluation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "FastPath.h"
#include "RootInput.h"
#include "Sterfit.h"
#include "TAxis.h"

namespace sterfit {

namespace {

// Blocks of one piece of work, and blocks of one task of the pool.
constexpr int kPieceBlocks = 512;
constexpr int kTaskBlocks = 4096;

// The events of a file that the guard compares with the preparation.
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
  const EventContainer& events = *call.events;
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

[[noreturn]] void ChangedAfterFreeze(const std::string& member) {
  Fatal(" ERROR: " + member + " changed after the inputs were frozen");
}

// Quarter turns per eV^2 of an event, or NaN when the event goes through
// Prob_oscillaion (phase not finite or too large for the vector sine).
double QuarterTurns(const EventInfo& event) {
  const double q = event.e2e_baseline / event.e2e_Etrue * kQuarterTurnsPerUnit;
  return std::fabs(q) < kMaxQuarterTurns ? q : NAN;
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
    for (int first = 0; first < segment.num_blocks; first += kPieceBlocks) {
      call.pieces.push_back(
          {static_cast<int>(s), segment.first_block + first, std::min(kPieceBlocks, segment.num_blocks - first)});
    }
    segment.num_pieces = static_cast<int>(call.pieces.size()) - segment.first_piece;
  }
  call.fresh_sums.assign(call.pieces.size(), 0.0);
  call.exact_sums.assign(call.segments.size(), 0.0);
}

void Prepare(PreparedCall& call, const ChannelBinning& binning, unsigned long generation) {
  const EventContainer& events = *call.events;
  call.files.clear();
  call.segments.clear();
  call.pieces.clear();
  call.num_reused = 0;
  call.next_reused = 0;
  call.reused = {};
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
  std::vector<EventBlock>(num_blocks).swap(call.blocks);
  std::vector<ExactEvent>(num_exact).swap(call.exact);
  for (std::size_t k = 0; k < events.size(); ++k) PlaceFile(call, events[k], binning, k);
  CutIntoPieces(call);
  call.generation = generation;
  call.prepared = true;
}

// The prepared call of `evaluation`: made under this freeze on first use,
// and from then on checked by the guard before each use.
PreparedCall& GuardedCall(SterfitFastPath& path, const EvaluationCall& evaluation) {
  PreparedCall& call = path.calls[evaluation.index];
  if (!call.prepared || call.generation != path.freeze_generation) {
    Prepare(call, evaluation.binning, path.freeze_generation);
    return call;
  }
  if (!SameBinning(call, evaluation.binning))
    ChangedAfterFreeze("map_default_h1d_pred[" + std::to_string(call.channel) + "]");
  if (!SameEvents(call)) ChangedAfterFreeze(call.event_member);
  return call;
}

std::uint64_t BitsOf(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Points the call at the kept sums of `dm2` and returns true, or points it
// at its fresh sums (to be evaluated) and returns false.
bool FindKeptSums(PreparedCall& call, double dm2, bool reuse) {
  const std::uint64_t bits = BitsOf(dm2);
  for (int i = 0; reuse && i < call.num_reused; ++i) {
    if (call.reused[i].dm2_bits == bits) {
      call.piece_sums = call.reused[i].piece_sums.data();
      return true;
    }
  }
  call.piece_sums = call.fresh_sums.data();
  return false;
}

void KeepSums(PreparedCall& call, double dm2) {
  SineSums& kept = call.reused[call.next_reused];
  kept.dm2_bits = BitsOf(dm2);
  kept.piece_sums = call.fresh_sums;
  call.next_reused = (call.next_reused + 1) % kReusedDm2;
  call.num_reused = std::min(call.num_reused + 1, kReusedDm2);
}

// Prob_oscillaion's factor of dm2 x baseline / Etrue in the phase.
constexpr double kPhaseFactor = 1.267;

// Where the mode's factor k is zero, Prob_oscillaion's 1 - S k and S k have
// the same bits for every finite S in [0, 1] (S k is a zero of k's sign),
// and a mode without a factor is 0 for any S: the probability of an event
// whose phase is finite is then formed without its sine.
bool SineFree(const ModeFactor& factor) { return factor.kind == ModeFactor::kNone || factor.k == 0; }

double ProbabilityWithoutSine(const ModeFactor& factor) {
  switch (factor.kind) {
    case ModeFactor::kSurvival:
      return 1 - 0.0 * factor.k;
    case ModeFactor::kAppearance:
      return 0.0 * factor.k;
    case ModeFactor::kNone:
      break;
  }
  return 0;
}

void EvaluateExactEvents(Sterfit& fit, PreparedCall& call) {
  const ModeFactor factor = FactorOf(fit, call.mode);
  const bool sine_free = SineFree(factor);
  const double without_sine = ProbabilityWithoutSine(factor);
  const double phase_per_unit = kPhaseFactor * fit.dm2_41;
  for (std::size_t s = 0; s < call.segments.size(); ++s) {
    const BinSegment& segment = call.segments[s];
    double sum = 0;
    for (int e = 0; e < segment.num_exact; ++e) {
      const ExactEvent& event = call.exact[segment.first_exact + e];
      const bool without = sine_free && (factor.kind == ModeFactor::kNone ||
                                         std::isfinite(phase_per_unit * event.baseline / event.etrue));
      const double probability =
          without ? without_sine : fit.Prob_oscillaion(event.etrue, event.baseline, call.mode);
      sum += probability * event.weight;
    }
    call.exact_sums[s] = sum;
  }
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
        value = BinValue(factor, segment.block_weight, weighted);
      }
      value += call.exact_sums[s];
      block[ibin] += value * ratio;
    }
  }
}

void ListCalls(Sterfit& fit, std::vector<PreparedCall>& calls) {
  for (const CatalogueCall& catalogue_call : CatalogueCalls(fit)) {
    PreparedCall call;
    call.flag = catalogue_call.flag;
    call.events = catalogue_call.call.events;
    call.ratios = catalogue_call.call.ratios;
    call.event_member = CatalogueContainerName(fit, call.events);
    call.channel = catalogue_call.call.channel;
    call.mode = catalogue_call.call.mode;
    calls.push_back(std::move(call));
  }
}

// One task of the pool: blocked pieces of calls to evaluate, or the exact
// events of one call.
struct FrozenTask {
  PreparedCall* call;
  int first_piece;
  int end_piece;  // first_piece == end_piece: the call's exact events
};

}  // namespace

const std::vector<double>* KeptSumsOf(const PreparedCall& call, double dm2) {
  const std::uint64_t bits = BitsOf(dm2);
  for (int i = 0; i < call.num_reused; ++i)
    if (call.reused[i].dm2_bits == bits) return &call.reused[i].piece_sums;
  return nullptr;
}

void KeepSumsOf(PreparedCall& call, double dm2, const std::vector<double>& piece_sums) {
  if (FindKeptSums(call, dm2, true)) return;
  call.fresh_sums = piece_sums;
  KeepSums(call, dm2);
}

void AddSamplesFrozen(Sterfit& fit, SterfitFastPath& path, const std::vector<EvaluationCall>& enabled) {
  if (path.calls.empty()) ListCalls(fit, path.calls);
  const double dm2 = fit.dm2_41;
  std::vector<PreparedCall*> calls;
  std::vector<FrozenTask> tasks;
  std::vector<PreparedCall*> to_keep;
  for (const EvaluationCall& evaluation : enabled) {
    PreparedCall& call = GuardedCall(path, evaluation);
    calls.push_back(&call);
    call.use_fast = std::fabs(dm2) * call.max_quarter_turns < kMaxQuarterTurns;
    if (!call.use_fast) continue;
    tasks.push_back({&call, 0, 0});
    if (FindKeptSums(call, dm2, path.dm2_reuse)) continue;
    if (path.dm2_reuse) to_keep.push_back(&call);
    int blocks = 0;
    for (int p = 0; p < static_cast<int>(call.pieces.size()); ++p) {
      if (p == 0 || blocks >= kTaskBlocks) {
        tasks.push_back({&call, p, p + 1});
        blocks = 0;
      } else {
        tasks.back().end_piece = p + 1;
      }
      blocks += call.pieces[p].num_blocks + 1;
    }
  }

  path.Run(static_cast<int>(tasks.size()), [&](int t) {
    const FrozenTask& task = tasks[t];
    PreparedCall& call = *task.call;
    if (task.first_piece == task.end_piece) {
      EvaluateExactEvents(fit, call);
      return;
    }
    for (int p = task.first_piece; p < task.end_piece; ++p) {
      const Piece& piece = call.pieces[p];
      call.fresh_sums[p] = SumWeightedSineSquared(&call.blocks[piece.first_block], piece.num_blocks, dm2);
    }
  });
  for (PreparedCall* call : to_keep) KeepSums(*call, dm2);

  double* row = fit.matrix_oscillation_oldworld_pred.GetMatrixArray();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    PreparedCall& call = *calls[i];
    if (call.use_fast) {
      AddEvaluatedCall(fit, call, row);
    } else {
      fit.Set_oscillation_base_added(call.ratios, call.events, call.channel, ModeName(call.mode));
    }
  }
}

}  // namespace sterfit
