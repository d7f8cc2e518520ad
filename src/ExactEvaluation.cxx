// Exact mode of Apply_oscillation: every enabled container's events are
// streamed once per call straight from the containers; nothing is kept
// between calls, so every in-place edit of an event, a POT ratio, a switch
// or a binning template is followed.
//
// Each file is cut into pieces of kPieceEvents events.  A piece forms, per
// bin, the sum of weight x S and of the weights of the events the vector
// sine takes, and the sum of Prob_oscillaion x weight of the others (events
// with an undefined or a too long phase, and every event of a file of fewer
// than kSmallFile events) in event order.  The pieces of a file are then
// added in order, bin by bin, and the file's sums, times its ratio, are
// added to the row as the direct way adds them.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "FastPath.h"
#include "Sterfit.h"

namespace sterfit {

namespace {

constexpr std::size_t kPieceEvents = 8192;
// Files of fewer events go through Prob_oscillaion event by event, with the
// bits of the direct way: the vector sine would not pay for them.
constexpr std::size_t kSmallFile = 64;

// A run of events of one file, and where its per-bin sums are kept: three
// rows of nbins + 2 (weight x S and weight of the vector sine's events, and
// the others' Prob_oscillaion x weight).
struct StreamPiece {
  const EvaluationCall* call;
  const std::vector<EventInfo>* file;
  std::size_t begin;
  std::size_t end;
  std::size_t sums;
};

void StreamPieceOf(Sterfit& fit, const StreamPiece& piece, double* sums) {
  const ChannelBinning& binning = piece.call->binning;
  const std::size_t bins = binning.nbins + 2;
  std::fill(sums, sums + 3 * bins, 0.0);
  const StreamSums stream{sums, sums + bins};
  double* const others_sums = sums + 2 * bins;
  const EventInfo* events = piece.file->data() + piece.begin;
  const auto add_other = [&](const EventInfo& event) {
    others_sums[binning.Bin(event.e2e_Ereco)] +=
        fit.Prob_oscillaion(event.e2e_Etrue, event.e2e_baseline, piece.call->call.mode) * event.e2e_weight_xs;
  };
  if (piece.file->size() < kSmallFile) {
    for (std::size_t i = 0; i < piece.end - piece.begin; ++i) add_other(events[i]);
    return;
  }
  std::vector<std::uint32_t> others;
  StreamWeightedSineSquared(events, piece.end - piece.begin, binning, fit.dm2_41, stream, others);
  for (std::uint32_t index : others) add_other(events[index]);
}

// Adds file k's pieces [first, last) to the row, bin by bin.
void AddFile(const Sterfit& fit, const EvaluationCall& call, std::size_t k, const StreamPiece* first,
             const StreamPiece* last, const double* sums, double* row) {
  const ModeFactor factor = FactorOf(fit, call.call.mode);
  const int nbins = call.binning.nbins;
  const std::size_t bins = nbins + 2;
  const double ratio = (*call.call.ratios)[k];
  double* const block = row + call.binning.first_column;
  for (int bin = 1; bin <= nbins + 1; ++bin) {
    double value = 0;
    if (first != last) {
      double sine = 0, weight = 0, others = 0;
      for (const StreamPiece* piece = first; piece != last; ++piece) {
        const double* piece_sums = sums + piece->sums;
        sine += piece_sums[bin];
        weight += piece_sums[bins + bin];
        others += piece_sums[2 * bins + bin];
      }
      // A bin without weight of the vector sine's events holds what the
      // direct way's sum of its other events holds.
      value = weight != 0 || sine != 0 ? BinValue(factor, weight, sine) + others : others;
    }
    block[bin - 1] += value * ratio;
  }
}

}  // namespace

void AddSamplesExact(Sterfit& fit, SterfitFastPath& path, const std::vector<EvaluationCall>& enabled) {
  std::vector<StreamPiece> pieces;
  std::vector<std::size_t> file_starts;  // first piece of every file, in call and file order
  std::size_t total_sums = 0;
  for (const EvaluationCall& call : enabled) {
    const std::size_t bins = call.binning.nbins + 2;
    for (const std::vector<EventInfo>& file : *call.call.events) {
      file_starts.push_back(pieces.size());
      for (std::size_t begin = 0; begin < file.size(); begin += kPieceEvents) {
        pieces.push_back({&call, &file, begin, std::min(file.size(), begin + kPieceEvents), total_sums});
        total_sums += 3 * bins;
      }
    }
  }
  file_starts.push_back(pieces.size());
  std::vector<double> sums(total_sums);
  path.Run(static_cast<int>(pieces.size()), [&](int p) { StreamPieceOf(fit, pieces[p], sums.data() + pieces[p].sums); });

  double* row = fit.matrix_oscillation_oldworld_pred.GetMatrixArray();
  std::size_t file = 0;
  for (const EvaluationCall& call : enabled) {
    for (std::size_t k = 0; k < call.call.events->size(); ++k, ++file) {
      AddFile(fit, call, k, pieces.data() + file_starts[file], pieces.data() + file_starts[file + 1], sums.data(), row);
    }
  }
}

}  // namespace sterfit
