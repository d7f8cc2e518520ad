#ifndef STERFIT_SCAN_GLOBALMINIMUM_H
#define STERFIT_SCAN_GLOBALMINIMUM_H

// The global minimum of a chi-square over any subset of the oscillation
// parameters.  The chi-square is multimodal in dm2_41, has mirror-like
// minima in the mixings (4s(1 - s) takes the same value at s and 1 - s) and
// minima at the boundary of mixing 1, so a local fit from a few starts
// misses lower minima.
//
// A screen chooses the starts: a stand-in chi-square with the total
// covariance held at a reference prediction, at every dm2_41 of a dense
// log-spaced grid, every s = sin2_2theta_14 of a grid over [0, 1] and, for
// each, its exact minima in t = sin2_theta_24 over each half of [0, 1].  At
// fixed dm2_41 the prediction in the measurement binning is a polynomial of
// degree two in each of s and t (every oscillation probability is, with
// |Ue4|^2 = s and |Umu4|^2 = (1 - s) t), so nine basis spectra per dm2_41,
// interpolated exactly from predictions at s, t in {0, 1/2, 1}, give it at
// every mixing; with the held weight matrix W the stand-in is a quadratic
// form in the nine monomials (a quartic in t at fixed s), with one 9 x 9
// Gram matrix per dm2_41 and reference and one projection W d per data
// spectrum.  The screen's separate minima are ranked by the exact objective
// at their cells, moved part of the way towards the stand-in there, and the
// few lowest polished by Migrad on the exact
// objective with its gradient: the answer is always a minimum of the exact
// objective, and never above any value of it evaluated on the way.
//
// The bases are computed once per process from the library's public
// prediction (they depend only on the frozen inputs and dm2_41); the same
// calls give the same bits whichever toy or point asks first.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "SterfitScan/Config.h"
#include "SterfitScan/Fits.h"

class Sterfit;

namespace sterfit::scan {

// The nine spectra of one dm2_41 in the measurement binning: the prediction
// at (s, t) is the sum over i, j of s^i t^j basis[3 i + j].
struct MixingBasis {
  std::array<std::vector<double>, 9> spectra;
};

// The bases of the screen's dm2_41 grid and of the few other dm2_41 values
// asked for (a held dm2_41 of a point), shared by every stand-in.
class MixingBases {
 public:
  MixingBases(Sterfit& fit, const ScreenSettings& settings);

  const std::vector<double>& Dm2Grid() const { return dm2_grid_; }
  const std::vector<double>& MixingGrid() const { return mixing_grid_; }
  // The basis of the grid's dm2_41 number k; every grid basis is computed at
  // the first call.
  const MixingBasis& OnGrid(int k);
  // The basis of any dm2_41; the last few off the grid are kept.
  const MixingBasis& At(double dm2);
  int Bins() const { return bins_; }

 private:
  MixingBasis Compute(double dm2);

  Sterfit& fit_;
  std::vector<double> dm2_grid_;
  std::vector<double> mixing_grid_;
  std::vector<MixingBasis> grid_bases_;
  std::map<double, MixingBasis> off_grid_;
  std::vector<double> off_grid_order_;  // oldest first
  int bins_ = 0;
  std::vector<std::array<int, 2>> collapse_from_to_;
  std::vector<double> collapse_weight_;
};

// A start the screen found: its cell and the stand-in's value there.
struct ScreenCandidate {
  Point point;
  double stand_in;
};

// The stand-in chi-square (P(s, t) - d)^T W (P(s, t) - d), W the inverse
// of the total covariance held at a reference point, and the screen on it.
class StandIn {
 public:
  StandIn(Sterfit& fit, MixingBases& bases, const Point& reference);

  const Point& Reference() const { return reference_; }
  const MixingBases& Bases() const { return bases_; }
  // The candidate starts for the fit data now in `fit`, over the free
  // parameters (the others at their values in `base`): the separate minima
  // of the screen along dm2_41 in each quadrant of the mixings (the halves
  // [0, 1/2] and (1/2, 1] of each free one, so that mirror images and the
  // corners at mixing 1 stay apart), of each quadrant the `count` lowest
  // and the lowest of every half decade of dm2_41.
  std::vector<ScreenCandidate> Starts(const Point& base, const std::array<bool, kNumParameters>& free, int count);
  // The stand-in at one point of the current fit data (for tests).
  double Value(const Point& point);

 private:
  using Gram = std::array<double, 81>;
  const Gram& GramOnGrid(int k);
  const Gram& GramAt(double dm2);
  Gram MakeGram(const MixingBasis& basis);
  const std::vector<double>& Weight();
  void ProjectData();

  MixingBases& bases_;
  Sterfit& fit_;
  Point reference_;
  std::vector<double> weight_;  // W, bins x bins, row-major
  std::vector<Gram> grid_grams_;
  std::vector<bool> grid_gram_done_;
  std::map<double, Gram> off_grid_grams_;
  std::vector<double> off_grid_gram_order_;  // oldest first
  std::vector<double> weighted_data_;  // W d
  double data_norm_ = 0;               // d^T W d
};

// What a global minimisation did, for benchmarks and progress lines.
struct GlobalFitStats {
  int polishes = 0;
  int ranking_calls = 0;  // objective evaluations ranking the candidates
  int calls = 0;          // objective and gradient evaluations of all polishes
  int refits = 0;  // polishes again from a point below the first answer
};

// The global minimum of `objective` on its current fit data over the free
// parameters (the others held at their values in `base`): of the stand-in's
// candidates, the `polish` lowest in rank (the exact objective at the cell,
// moved part of the way towards the stand-in), passing over any cell of the
// same basin as one already taken (dm2_41, |Ue4|^2 and |Umu4|^2 within a
// step or two of the screen's grids), are polished by
// Migrad with the gradient; the lowest valid result.  If a value of the
// objective evaluated on the way, or a fit of `known` (results of the caller
// on the same data, within the same free space), is lower, Migrad again from
// there; the lowest valid chi-square found is the answer, so it is never
// above any of them.
FitResult GlobalMinimum(Objective& objective, StandIn& stand_in, const Point& base,
                        const std::array<bool, kNumParameters>& free, int polish,
                        const std::vector<FitResult>& known = {}, GlobalFitStats* stats = nullptr);

}  // namespace sterfit::scan

#endif
