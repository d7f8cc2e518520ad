#ifndef STERFIT_SCAN_FITS_H
#define STERFIT_SCAN_FITS_H

// The chi-square of a loaded Sterfit object at a point of the oscillation
// parameters, and Migrad fits of it over any subset of the parameters.

#include <array>
#include <vector>

#include "SterfitScan/Config.h"
#include "TMatrixD.h"

class Sterfit;

namespace sterfit::scan {

// The chi-square of a point against fit data: the library's FCN (the total
// covariance rebuilt from the prediction at every point), or a Gaussian
// likelihood whose total covariance is held at one point (its systematic
// covariance plus diag(its prediction)).
class Objective {
 public:
  // The library's chi-square of `fit` against its matrix_fitdata_newworld.
  explicit Objective(Sterfit& fit);
  // The chi-square with the total covariance held at `anchor`.
  Objective(Sterfit& fit, const Point& anchor);

  double operator()(const Point& point);
  void SetData(const TMatrixD& spectrum);
  Sterfit& fit() { return fit_; }

 private:
  // One non-zero entry of the collapse matrix.
  struct Entry {
    int from;
    int to;
    double weight;
  };

  Sterfit& fit_;
  bool fixed_ = false;
  TMatrixD inverse_;             // of the held total covariance
  std::vector<Entry> collapse_;  // the prediction's projection, which is all the held covariance needs
};

struct FitResult {
  Point value = {0, 0, 0};
  double chi2 = 0;
  int status = -1;  // Minuit2's status; 0 is a valid minimum
  bool Valid() const;
};

// One Migrad fit from `start` over the parameters marked free (the others
// held at their start values), within dm2_41 >= 0 and mixings in [0, 1].
FitResult Migrad(Objective& objective, const Point& start, const std::array<bool, kNumParameters>& free);

// Of the fits from every start, the lowest valid one (the lowest finite one
// when none is valid).
FitResult BestFit(Objective& objective, const std::vector<Point>& starts,
                  const std::array<bool, kNumParameters>& free);

// The starts that reach the separate minima of the chi-square over the free
// parameters (the others held at their values in `seeds[0]`): the seeds, a
// start near no oscillation, the best point of a coarse scan over
// `coarse_dm2` (when dm2_41 is free), and the mirror images of the lowest of
// these in every combination of free mixings (the disappearance amplitudes
// 4s(1 - s) and (1 - s)t take the same values at s and 1 - s).  Each start
// appears once.
std::vector<Point> GlobalStarts(Objective& objective, const std::vector<Point>& seeds,
                                const std::vector<double>& coarse_dm2, const std::array<bool, kNumParameters>& free);

}  // namespace sterfit::scan

#endif
