#ifndef STERFIT_FROZENEVALUATION_H
#define STERFIT_FROZENEVALUATION_H

// The prepared per-event data of frozen mode (Sterfit::Freeze_inputs).
//
// For each catalogue call (container, channel, mode) the events are prepared
// once per freeze, at the first Apply_oscillation that uses the call: each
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
// of fewer than four events has the bits of the direct way); where the
// mode's factor is zero (no mixing in it) their probability, which is then
// the same for any sine, is formed without the sine when their phase is
// finite, with the same bits.  Each file's bin
// sums are then multiplied by the file's current POT ratio and added to the
// row, file by file and bin by bin in the order of the direct way; only the
// summation inside a bin differs.  A call whose dm2 would take a blocked
// phase beyond kMaxQuarterTurns goes the direct way, through
// Set_oscillation_base_added.
//
// The caller's contract: the event containers and the binning templates are
// not edited while the inputs are frozen.  A guard checks each call before
// each use: the address and length of the outer vector and of every file,
// four sampled events of every file (all their fields, bit for bit), and the
// channel's binning (bins, range, first column, variable edges).  A change it
// sees stops the process with " ERROR: <member> changed after the inputs
// were frozen"; an in-place edit of an event that is not one of the sampled
// ones is not seen, and the evaluation then uses the frozen values.  The POT
// ratios and the sample switches are read anew at every call.
//
// The blocked sums of weight x S depend on dm2 and the prepared events only:
// with reuse on (Sterfit::Set_dm2_reuse), each call keeps them for the last
// kReusedDm2 values of dm2, keyed by the bits of dm2, and serves a repeated
// dm2 from them.  They go with the preparation: a thaw drops both.
//
// The work is cut into pieces of at most kPieceBlocks blocks of one bin;
// each piece's sum is kept apart and the pieces of a bin are added in order,
// so the results do not depend on how many threads share the pieces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SampleCatalogue.h"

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
};

// The blocked sums of weight x S of every piece at one dm2.
struct SineSums {
  std::uint64_t dm2_bits = 0;
  std::vector<double> piece_sums;
};

// Number of dm2 values whose sums a call keeps.
inline constexpr int kReusedDm2 = 6;

struct PreparedCall {
  bool prepared = false;
  unsigned long generation = 0;  // the freeze it was prepared under
  bool Sterfit::*flag = nullptr;
  EventContainer* events = nullptr;
  RatioContainer* ratios = nullptr;
  std::string event_member;  // the container's member name, for the guard's line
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

  // Sums kept for repeated values of dm2, oldest replaced first.
  std::array<SineSums, kReusedDm2> reused{};
  int num_reused = 0;
  int next_reused = 0;

  // Results of the current evaluation.
  bool use_fast = false;
  const double* piece_sums = nullptr;  // into `reused` or `fresh_sums`
  std::vector<double> fresh_sums;
  std::vector<double> exact_sums;  // per segment
};

// Keeps `piece_sums` (one per piece, the bits SumWeightedSineSquared gives)
// as the blocked sums of `dm2` unless the call keeps them already, so that an
// evaluation at dm2 is served from them: for a pass that forms the same sums
// beside others.
void KeepSumsOf(PreparedCall& call, double dm2, const std::vector<double>& piece_sums);

// The blocked sums of weight x S that the call keeps for `dm2`, or null.
const std::vector<double>* KeptSumsOf(const PreparedCall& call, double dm2);

}  // namespace sterfit

#endif
