// The prediction step of the gradient: sum over the oldworld entries r of
// e(r) d p(r) / d (dm2_41, sin2_2theta_14, sin2_theta_24).
//
// Every event of a sample adds ratio x weight x P to its bin, with P = 1 - k S
// (survival and neutral-current modes), k S (appearance) or 0, where
// S = sin^2(phi), phi = 1.267 dm2 L / E, and k the mode's polynomial in the
// mixings (FactorOf).  So per (sample, file, bin)
//
//   d p / d mixing = -+ ratio x dk / d mixing x sum weight S,
//   d p / d dm2    = -+ ratio x k x sum weight dS / d dm2,
//   dS / d dm2     = sin(2 phi) x 1.267 L / E = pi q sin(phi) cos(phi),
//
// q = 1.267 L / E / (pi / 2) the event's quarter turns per eV^2.  The sums are
// formed per bin like the prediction's own: exact mode streams the events from
// the containers, frozen mode reads the prepared blocks and exact events of
// each catalogue call and keeps the sums of the last few dm2 values per call
// (they depend on dm2 and the prepared events only).  Both use the vector sine
// of the evaluation path, which forms the sums of weight x S and of weight x q
// sin cos in one pass; in frozen mode with the reuse on, FCN_gradient runs
// that pass before its FCN and hands the blocked sums of weight x S (the bits
// of the evaluation's own) to the calls' kept sums, so that its FCN does not
// pass over the events again; a call that already keeps the sums of weight x
// S at dm2 (a gradient at the point of an FCN) has the products formed alone.  A call that FCN had to take the direct way is
// streamed from its containers in both modes.
//
// The work is cut into pieces fixed by the data (files, runs of events,
// prepared pieces), each piece's sums are kept apart and added in order, so
// the result does not depend on the thread count.
//
// The events the vector sine does not take (a bin's last few events in frozen
// mode, phases beyond its range) go the scalar way: phases of magnitude
// below 2^30 quarter turns are reduced to f in [-1/2, 1/2] around the nearest
// whole quarter turn n, and sin(pi/2 f), cos(pi/2 f) taken from their Taylor
// polynomials (error below 1e-16); then sin^2(phi) is s^2 or c^2 and
// sin(phi) cos(phi) is s c or -s c as n is even or odd.  Longer or undefined
// phases go through the library sine.

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "FastPath.h"
#include "Gradient.h"

namespace sterfit {

namespace {

constexpr long double kHalfPiLong = 1.570796326794896619231321691639751442L;
constexpr double kPi = 3.141592653589793238462643383279502884;
constexpr double kPhaseFactor = 1.267;

// Events per piece of exact mode's stream.
constexpr std::size_t kPieceEvents = 8192;

// Coefficients of f^(2k+1) in sin(pi/2 f) and of f^(2k) in cos(pi/2 f).
constexpr int kTerms = 9;
struct Polynomials {
  std::array<double, kTerms> sine{};
  std::array<double, kTerms> cosine{};
};
constexpr Polynomials MakePolynomials() {
  Polynomials p;
  long double s = kHalfPiLong, c = 1;
  for (int k = 0; k < kTerms; ++k) {
    p.sine[k] = static_cast<double>(s);
    p.cosine[k] = static_cast<double>(c);
    s *= -kHalfPiLong * kHalfPiLong / ((2 * k + 2) * (2 * k + 3));
    c *= -kHalfPiLong * kHalfPiLong / ((2 * k + 1) * (2 * k + 2));
  }
  return p;
}
constexpr Polynomials kPoly = MakePolynomials();

// S and dS / d dm2 of one event.
struct SineTerms {
  double sine_squared;
  double slope;
};

// From the phase in quarter turns y = dm2 q, |y| < kMaxQuarterTurns.
SineTerms TermsOfQuarterTurns(double dm2, double q) {
  const double y = dm2 * q;
  const double n = std::nearbyint(y);
  const double f = std::fma(dm2, q, -n);
  const double f2 = f * f;
  double s = kPoly.sine[kTerms - 1], c = kPoly.cosine[kTerms - 1];
  for (int k = kTerms - 2; k >= 0; --k) {
    s = s * f2 + kPoly.sine[k];
    c = c * f2 + kPoly.cosine[k];
  }
  s *= f;
  const bool odd = std::fmod(n, 2.0) != 0;
  return {odd ? c * c : s * s, kPi * q * (odd ? -s * c : s * c)};
}

// From energy and baseline, as the probability forms the phase.
SineTerms TermsOfEvent(double dm2, double etrue, double baseline) {
  const double per_dm2 = kPhaseFactor * baseline / etrue;
  const double q = baseline / etrue * kQuarterTurnsPerUnit;
  if (std::fabs(dm2 * q) < kMaxQuarterTurns) return TermsOfQuarterTurns(dm2, q);
  const double phase = (kPhaseFactor * dm2) * baseline / etrue;
  const double sine = std::sin(phase);
  return {sine * sine, std::sin(2 * phase) * per_dm2};
}

// The mode's k and its slopes by the two mixings, for k as FactorOf forms it.
struct FactorSlopes {
  double sign;  // -1: p = weight - k S; +1: p = k S; 0: no contribution
  double k;
  double by_s;  // dk / d sin2_2theta_14
  double by_t;  // dk / d sin2_theta_24
};

FactorSlopes SlopesOf(const Sterfit& fit, OscillationMode mode) {
  const double s = fit.sin2_2theta_14;
  const double c = 1 - s;
  const double a = 4 * s * c;
  const double da = 4 * (1 - 2 * s);
  const double t = fit.sin2_theta_24;
  switch (mode) {
    case nue2nue:
      return {-1, a, da, 0};
    case numu2numu: {
      const double m = c * t;
      const double dk_dm = 4 * (1 - 2 * m);
      return {-1, 4 * m * (1 - m), -t * dk_dm, c * dk_dm};
    }
    case numu2nue:
      return {1, a * t, da * t, a};
    case nue2numu:
      return {0, 0, 0, 0};
    case nueNC:
      return {-1, (1 - t) * a, (1 - t) * da, -a};
    case numuNC:
      return {-1, 4 * t * (1 - t) * c * c, -8 * t * (1 - t) * c, 4 * (1 - 2 * t) * c * c};
  }
  return {0, 0, 0, 0};
}

// Adds the contraction of one file's bin sums (bins 1 to n+1 at [0, n]) with
// the slopes e of its columns to the sine and slope totals of its call.
void Contract(const double* e, double ratio, const double* sine, const double* slope, int bins, double& sine_total,
              double& slope_total) {
  double sine_sum = 0, slope_sum = 0;
  for (int ibin = 0; ibin < bins; ++ibin) {
    sine_sum += e[ibin] * sine[ibin];
    slope_sum += e[ibin] * slope[ibin];
  }
  sine_total += ratio * sine_sum;
  slope_total += ratio * slope_sum;
}

// A run of events of one file of a streamed call.
struct StreamPiece {
  const EvaluationCall* call;
  const std::vector<EventInfo>* file;
  std::size_t begin, end;
  std::size_t sums;  // offset of its 2 (nbins + 2) sums
};

void StreamPieceOf(const StreamPiece& piece, double dm2, double* sums) {
  const ChannelBinning& binning = piece.call->binning;
  const std::size_t bins = binning.nbins + 2;
  double* sine = sums;
  double* slope = sums + bins;
  const auto add_scalar = [&](const EventInfo& event) {
    const int bin = binning.Bin(event.e2e_Ereco);
    const SineTerms terms = TermsOfEvent(dm2, event.e2e_Etrue, event.e2e_baseline);
    sine[bin] += event.e2e_weight_xs * terms.sine_squared;
    slope[bin] += event.e2e_weight_xs * terms.slope;
  };
  const EventInfo* events = piece.file->data() + piece.begin;
  const std::size_t count = piece.end - piece.begin;
  if (!VectorSineAvailable()) {
    for (std::size_t i = 0; i < count; ++i) add_scalar(events[i]);
    return;
  }
  // The vector pass leaves the products without the factor pi; the events
  // it does not take go the scalar way.
  std::vector<double> products(bins, 0.0);
  std::vector<std::uint32_t> others;
  StreamWeightedSineSquaredAndProduct(events, count, binning, dm2, {sine, products.data()}, others);
  for (std::size_t b = 0; b < bins; ++b) slope[b] += kPi * products[b];
  for (std::uint32_t index : others) add_scalar(events[index]);
}

// The sine and slope totals of the streamed calls, from the containers.
void StreamCalls(SterfitFastPath& path, const std::vector<const EvaluationCall*>& calls, double dm2, const double* e,
                 std::vector<std::array<double, 2>>& totals) {
  std::vector<StreamPiece> pieces;
  std::vector<std::size_t> file_starts;
  std::size_t total_sums = 0;
  for (const EvaluationCall* call : calls) {
    const std::size_t bins = call->binning.nbins + 2;
    for (const std::vector<EventInfo>& file : *call->call.events) {
      file_starts.push_back(pieces.size());
      for (std::size_t begin = 0; begin < file.size(); begin += kPieceEvents) {
        pieces.push_back({call, &file, begin, std::min(file.size(), begin + kPieceEvents), total_sums});
        total_sums += 2 * bins;
      }
    }
  }
  file_starts.push_back(pieces.size());
  std::vector<double> sums(total_sums, 0.0);
  path.Run(static_cast<int>(pieces.size()), [&](int p) { StreamPieceOf(pieces[p], dm2, sums.data() + pieces[p].sums); });

  std::size_t file = 0;
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const EvaluationCall& call = *calls[c];
    const int nbins = call.binning.nbins;
    const std::size_t bins = nbins + 2;
    std::vector<double> sine(nbins + 1), slope(nbins + 1);
    for (std::size_t k = 0; k < call.call.events->size(); ++k, ++file) {
      std::fill(sine.begin(), sine.end(), 0.0);
      std::fill(slope.begin(), slope.end(), 0.0);
      for (std::size_t p = file_starts[file]; p < file_starts[file + 1]; ++p) {
        const double* piece_sums = sums.data() + pieces[p].sums;
        for (int bin = 1; bin <= nbins + 1; ++bin) {
          sine[bin - 1] += piece_sums[bin];
          slope[bin - 1] += piece_sums[bins + bin];
        }
      }
      Contract(e + call.binning.first_column, (*call.call.ratios)[k], sine.data(), slope.data(), nbins + 1,
               totals[c][0], totals[c][1]);
    }
  }
}

std::uint64_t BitsOf(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Frozen mode: the sums of call `index` at dm2 among those kept, or null.
const KeptSlopeSums* KeptSumsAt(const GradientState& state, std::size_t index, std::uint64_t bits) {
  for (const KeptSlopeSums& sums : state.kept[index])
    if (sums.dm2_bits == bits) return &sums;
  return nullptr;
}

// Frozen mode: where the sums of call `index` at dm2 go, kept (the oldest
// replaced first) or, with the reuse off, in the call's scratch.
KeptSlopeSums& PlaceForSums(const SterfitFastPath& path, GradientState& state, std::size_t index,
                            std::uint64_t bits) {
  KeptSlopeSums* target = &state.unkept[index];
  if (path.dm2_reuse) {
    std::vector<KeptSlopeSums>& kept = state.kept[index];
    int& next = state.next_kept[index];
    if (kept.size() < static_cast<std::size_t>(kKeptDm2)) {
      target = &kept.emplace_back();
    } else {
      target = &kept[next];
      next = (next + 1) % kKeptDm2;
    }
  }
  target->dm2_bits = bits;
  return *target;
}

// Blocks of one task of the pool.
constexpr int kTaskBlocks = 4096;

// One task: pieces [first, end) of one prepared call.
struct BlockTask {
  std::size_t call;  // position in the list of calls to form
  int first, end;
};

// Frozen mode: forms the per-segment sums at dm2 of the prepared calls
// `indices` and keeps them (in scratch with the reuse off).  The blocked
// sums of weight x S, with the bits of the evaluation's own, are offered to
// the call, so that an FCN at dm2 finds them.
void FormFrozenSums(SterfitFastPath& path, GradientState& state, const std::vector<std::size_t>& indices,
                    double dm2) {
  std::vector<std::vector<double>> squares(indices.size()), products(indices.size());
  // A call that keeps the sums of weight x S at dm2 (an FCN there formed
  // them) needs the products alone.
  std::vector<char> squares_kept(indices.size(), 0);
  std::vector<BlockTask> tasks;
  for (std::size_t c = 0; c < indices.size(); ++c) {
    const PreparedCall& call = path.calls[indices[c]];
    const std::vector<double>* kept = path.dm2_reuse ? KeptSumsOf(call, dm2) : nullptr;
    squares_kept[c] = kept != nullptr;
    if (kept)
      squares[c] = *kept;
    else
      squares[c].assign(call.pieces.size(), 0.0);
    products[c].assign(call.pieces.size(), 0.0);
    int blocks = 0;
    for (int p = 0; p < static_cast<int>(call.pieces.size()); ++p) {
      if (p == 0 || blocks >= kTaskBlocks) {
        tasks.push_back({c, p, p + 1});
        blocks = 0;
      } else {
        tasks.back().end = p + 1;
      }
      blocks += call.pieces[p].num_blocks + 1;
    }
  }
  path.Run(static_cast<int>(tasks.size()), [&](int t) {
    const BlockTask& task = tasks[t];
    const PreparedCall& call = path.calls[indices[task.call]];
    for (int p = task.first; p < task.end; ++p) {
      const Piece& piece = call.pieces[p];
      if (squares_kept[task.call])
        products[task.call][p] = SumWeightedProduct(&call.blocks[piece.first_block], piece.num_blocks, dm2);
      else
        SumWeightedSineSquaredAndProduct(&call.blocks[piece.first_block], piece.num_blocks, dm2,
                                         &squares[task.call][p], &products[task.call][p]);
    }
  });

  const std::uint64_t bits = BitsOf(dm2);
  for (std::size_t c = 0; c < indices.size(); ++c) {
    PreparedCall& call = path.calls[indices[c]];
    if (path.dm2_reuse) KeepSumsOf(call, dm2, squares[c]);
    KeptSlopeSums& sums = PlaceForSums(path, state, indices[c], bits);
    const std::size_t segments = call.segments.size();
    sums.sine.assign(segments, 0.0);
    sums.slope.assign(segments, 0.0);
    for (std::size_t s = 0; s < segments; ++s) {
      const BinSegment& segment = call.segments[s];
      double sine = 0, slope = 0;
      for (int p = segment.first_piece; p < segment.first_piece + segment.num_pieces; ++p) {
        sine += squares[c][p];
        slope += products[c][p];
      }
      slope *= kPi;
      for (int x = segment.first_exact; x < segment.first_exact + segment.num_exact; ++x) {
        const ExactEvent& event = call.exact[x];
        const SineTerms terms = TermsOfEvent(dm2, event.etrue, event.baseline);
        sine += event.weight * terms.sine_squared;
        slope += event.weight * terms.slope;
      }
      sums.sine[s] = sine;
      sums.slope[s] = slope;
    }
  }
}

// Frozen mode: the gradient's state for the current freeze and calls.
void StateForThisFreeze(const SterfitFastPath& path, GradientState& state) {
  if (state.sums_generation != path.freeze_generation) {
    state.kept.clear();
    state.next_kept.clear();
    state.unkept.clear();
    state.sums_generation = path.freeze_generation;
  }
  if (state.kept.size() < path.calls.size()) {
    state.kept.resize(path.calls.size());
    state.next_kept.resize(path.calls.size(), 0);
    state.unkept.resize(path.calls.size());
  }
}

// The sine and slope totals of one prepared call.
std::array<double, 2> FrozenTotals(const PreparedCall& call, const KeptSlopeSums& sums, const double* e) {
  std::array<double, 2> totals{0, 0};
  for (std::size_t k = 0; k < call.files.size(); ++k) {
    const int first = call.files[k].first_segment;
    Contract(e + call.first_column, (*call.ratios)[k], sums.sine.data() + first, sums.slope.data() + first,
             call.nbins + 1, totals[0], totals[1]);
  }
  return totals;
}

// Frozen mode: whether FCN served `evaluation` from its prepared call.
bool ServedPrepared(const SterfitFastPath& path, const EvaluationCall& evaluation, double dm2) {
  if (!path.frozen || !VectorSineAvailable() || evaluation.index >= path.calls.size()) return false;
  const PreparedCall& call = path.calls[evaluation.index];
  return call.prepared && call.generation == path.freeze_generation &&
         std::fabs(dm2) * call.max_quarter_turns < kMaxQuarterTurns;
}

// The enabled calls of the object's current switches.
std::vector<EvaluationCall> EnabledCallsOf(Sterfit& fit) {
  const TMatrixD& pred = fit.matrix_oscillation_oldworld_pred;
  const int columns = pred.GetNrows() >= 1 ? pred.GetNcols() : 0;
  std::vector<EvaluationCall> enabled;
  EnabledCalls(fit, CatalogueCalls(fit), columns, enabled);
  return enabled;
}

// Frozen mode: the prepared calls among `enabled` whose sums at dm2 are to
// be formed (all of them with the reuse off).
std::vector<std::size_t> CallsToForm(const SterfitFastPath& path, const GradientState& state,
                                     const std::vector<EvaluationCall>& enabled, double dm2) {
  std::vector<std::size_t> indices;
  for (const EvaluationCall& evaluation : enabled) {
    if (!ServedPrepared(path, evaluation, dm2)) continue;
    if (path.dm2_reuse && KeptSumsAt(state, evaluation.index, BitsOf(dm2))) continue;
    indices.push_back(evaluation.index);
  }
  return indices;
}

}  // namespace

void PrepareSumsBeforeFCN(Sterfit& fit, SterfitFastPath& path, GradientState& state, double dm2) {
  if (!path.frozen || !path.dm2_reuse || !VectorSineAvailable() || path.calls.empty()) return;
  StateForThisFreeze(path, state);
  FormFrozenSums(path, state, CallsToForm(path, state, EnabledCallsOf(fit), dm2), dm2);
}

void PredictionStep(Sterfit& fit, SterfitFastPath& path, GradientState& state, const double* e, double grad[3]) {
  grad[0] = grad[1] = grad[2] = 0;
  const std::vector<EvaluationCall> enabled = EnabledCallsOf(fit);
  const double dm2 = fit.dm2_41;
  if (path.frozen) {
    StateForThisFreeze(path, state);
    FormFrozenSums(path, state, CallsToForm(path, state, enabled, dm2), dm2);
  }

  std::vector<std::array<double, 2>> totals(enabled.size(), {0, 0});
  std::vector<const EvaluationCall*> streamed;
  std::vector<std::size_t> streamed_positions;
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    const EvaluationCall& evaluation = enabled[i];
    if (ServedPrepared(path, evaluation, dm2)) {
      const std::size_t index = evaluation.index;
      const KeptSlopeSums* sums = path.dm2_reuse ? KeptSumsAt(state, index, BitsOf(dm2)) : &state.unkept[index];
      totals[i] = FrozenTotals(path.calls[index], *sums, e);
    } else {
      streamed.push_back(&evaluation);
      streamed_positions.push_back(i);
    }
  }
  std::vector<std::array<double, 2>> streamed_totals(streamed.size(), {0, 0});
  StreamCalls(path, streamed, dm2, e, streamed_totals);
  for (std::size_t j = 0; j < streamed.size(); ++j) totals[streamed_positions[j]] = streamed_totals[j];

  for (std::size_t i = 0; i < enabled.size(); ++i) {
    const FactorSlopes f = SlopesOf(fit, enabled[i].call.mode);
    grad[0] += f.sign * f.k * totals[i][1];
    grad[1] += f.sign * f.by_s * totals[i][0];
    grad[2] += f.sign * f.by_t * totals[i][0];
  }
}

}  // namespace sterfit
