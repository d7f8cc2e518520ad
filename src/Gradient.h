#ifndef STERFIT_GRADIENT_H
#define STERFIT_GRADIENT_H

// The analytic gradient of FCN's chi-square, in three steps, each of which
// runs after an FCN at the point and reads what that FCN left (in frozen mode
// the prediction step's pass over the events may run before it, and then
// serves that FCN's event sums too):
//
//   chi-square  chi2 = delta^T C^-1 delta, delta = P - data, C = syst(p) +
//               stat(P, data): the adjoint a = C^-1 delta and the slopes of the
//               chi-square by the newworld prediction P for a fixed covariance
//               (2 a) and through the statistical variances (- a^2 stat');
//   collapse    P = p T (matrix_transform) and syst = G^T A G (the group sums of
//               the oldworld covariance A, whose fractional part is
//               p(r) p(c) F(r, c)): the slopes e(r) = d chi2 / d p(r) by the
//               oldworld prediction p;
//   prediction  p(r) = base(r) + sum over the enabled samples of ratio x
//               (weight - k sum weight S) or (k sum weight S), with S =
//               sin^2(1.267 dm2 L / E) and k a polynomial in the mixings: the
//               gradient sum over r of e(r) d p(r) / d parameter.
//
// Where the chi-square is not smooth, the gradient is the one of the branch
// the point is on: an oldworld entry held at zero by the lower cut has slope
// 0 (the cut's jump at 0.0001 is not followed); a statistical variance at its
// data-equal-zero or prediction-equal-zero branch, or at the 1e-6 floor, takes
// the slope of that branch (1/2, 0, 0); a systematic diagonal at the 1e-6
// floor is 0 only where its prediction is 0, and so is its slope.  The
// singular answer 1e30 has gradient 0.

#include <cstdint>
#include <memory>
#include <vector>

#include "FastPath.h"
#include "FrozenEvaluation.h"
#include "Sterfit.h"

namespace sterfit {

// The chi-square step's result, M entries each.
struct ChiSquareSlopes {
  std::vector<double> adjoint;     // a = C^-1 delta
  std::vector<double> prediction;  // d chi2 / d P(I): 2 a(I) - a(I)^2 stat'(I)
};

// Frozen mode: the per-bin sums of one catalogue call at one dm2.
struct KeptSlopeSums {
  std::uint64_t dm2_bits = 0;
  std::vector<double> sine;   // per segment: sum of weight x S
  std::vector<double> slope;  // per segment: sum of weight x dS / d dm2
};

// Frozen mode: a matrix by its non-zero elements, row by row.
struct SparseRows {
  bool valid = false;
  unsigned long generation = 0;
  int rows = 0, columns = 0;
  std::vector<int> starts;  // rows + 1
  std::vector<int> indices;
  std::vector<double> values;
};

// What the gradient keeps between calls: scratch, and while the inputs are
// frozen, the packed fractional sum and the sums of the last few dm2 values
// per catalogue call, prepared under the current freeze.
struct GradientState {
  // Frozen mode: the selected fractional sum, lower triangle of rows < 6u
  // packed by rows, for the freeze `generation` and the sources `selection`.
  bool fraction_valid = false;
  unsigned long fraction_generation = 0;
  unsigned fraction_selection = 0;
  int fraction_rows = 0;
  std::vector<double> fraction;
  SparseRows transform;  // matrix_transform, for the freeze `transform.generation`

  // Frozen mode: per catalogue call, the sums of the last kKeptDm2 dm2 values.
  unsigned long sums_generation = 0;
  std::vector<std::vector<KeptSlopeSums>> kept;
  std::vector<int> next_kept;
  std::vector<KeptSlopeSums> unkept;  // per call, the sums of this evaluation while the reuse is off

  ChiSquareSlopes chi2;
  std::vector<double> oldworld_slopes;  // e, N entries

  // Gives back what was prepared under a freeze, once it has ended.
  void DropFrozen() {
    if (!fraction_valid && !transform.valid && kept.empty()) return;
    fraction_valid = false;
    std::vector<double>().swap(fraction);
    transform = SparseRows();
    std::vector<std::vector<KeptSlopeSums>>().swap(kept);
    std::vector<int>().swap(next_kept);
    std::vector<KeptSlopeSums>().swap(unkept);
  }
};

inline constexpr int kKeptDm2 = 6;

// The singular chi-square of EvaluateChi2.
inline constexpr double kSingularChi2Value = 1e30;

// The chi-square step after a chi-square evaluation on `path` that returned
// `chi2`: false when the adjoint could not be formed (then the gradient is
// undefined and set to zero).
bool ChiSquareStep(const Sterfit& fit, SterfitFastPath& path, double chi2, ChiSquareSlopes& slopes);

// The collapse step: e(r) = d chi2 / d p(r) for r < N, from the chi-square
// step's slopes.
void CollapseStep(const Sterfit& fit, SterfitFastPath& path, GradientState& state, const ChiSquareSlopes& slopes,
                  std::vector<double>& oldworld_slopes);

// Frozen mode with the reuse on: forms the prediction step's sums at dm2 of
// the prepared calls, and offers their blocked sums of weight x S to the
// calls, so that the FCN at dm2 that follows finds them.
void PrepareSumsBeforeFCN(Sterfit& fit, SterfitFastPath& path, GradientState& state, double dm2);

// Frozen mode: the sums of weight x S of `count` blocks with the bits of
// SumWeightedSineSquared, and the sum of weight x q x sin(phase) cos(phase).
void SumWeightedSineSquaredAndProduct(const EventBlock* blocks, std::size_t count, double dm2, double* sine_squared,
                                      double* product);

// Frozen mode: the sum of weight x q x sin(phase) cos(phase) of `count`
// blocks alone, with the bits of SumWeightedSineSquaredAndProduct.
double SumWeightedProduct(const EventBlock* blocks, std::size_t count, double dm2);

// Exact mode: StreamWeightedSineSquared with, in place of the weights, the
// sums of weight x q x sin(phase) cos(phase) in sums.weight.
void StreamWeightedSineSquaredAndProduct(const EventInfo* events, std::size_t count, const ChannelBinning& binning,
                                         double dm2, const StreamSums& sums, std::vector<std::uint32_t>& others);

// The prediction step: grad[p] = sum over r of e(r) d p(r) / d parameter p,
// for the prediction of the object's current parameters.
void PredictionStep(Sterfit& fit, SterfitFastPath& path, GradientState& state, const double* oldworld_slopes,
                    double grad[3]);

// Frozen mode: keeps what the FCN at `par` that returned `chi2` read and
// wrote (LastEvaluation.cxx).
void RecordLastFcn(Sterfit& fit, SterfitFastPath& path, const double* par, double chi2);

// True when the kept FCN is at `par` and everything it read and wrote holds
// the same bits, under the same freeze, with the chi-square's buffers unused
// since: then the object is as an FCN at `par` leaves it, and its chi-square
// is the kept one.
bool LastFcnServes(Sterfit& fit, const SterfitFastPath& path, const double* par);

// The gradient at the point of the FCN that the object ran last, which
// returned `chi2`; writes grad[0..2] (zeros for the singular answer, or when
// the adjoint cannot be formed).  The state is made on first use.
void GradientAfterFCN(Sterfit& fit, SterfitFastPath& path, std::shared_ptr<GradientState>& state, double chi2,
                      double grad[3]);

}  // namespace sterfit

#endif
