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
  // The chi-square at `point`, returned, and its gradient with respect to
  // the three parameters: the library's FCN_gradient, or for the held
  // covariance central differences (one-sided at the range's ends).
  double Gradient(const Point& point, Point& gradient);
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

// The inverse of the total covariance held at `anchor`: its systematic
// covariance plus diag(its prediction), an empty bin without systematic
// variance at the library's floor.  Leaves `fit` at `anchor`.
TMatrixD HeldInverse(Sterfit& fit, const Point& anchor);

struct FitResult {
  Point value = {0, 0, 0};
  double chi2 = 0;
  int status = -1;  // Minuit2's status; 0 is a valid minimum
  int calls = 0;    // evaluations of the objective and of its gradient
  bool Valid() const;
};

// The lowest point seen by a sequence of evaluations.
struct LowestSeen {
  Point value = {0, 0, 0};
  double chi2 = 0;
  bool any = false;
  void See(const Point& point, double chi2);
};

// One Migrad fit with the objective's gradient from `start` over the
// parameters marked free (the others held at their start values), within
// dm2_41 >= 0 and mixings in [0, 1].  Every finite value evaluated is shown
// to `seen` when given.
FitResult Migrad(Objective& objective, const Point& start, const std::array<bool, kNumParameters>& free,
                 LowestSeen* seen = nullptr);

// Whether `candidate` is a better answer than `best`: valid and lower, or
// finite while `best` is not valid.
bool Better(const FitResult& candidate, const FitResult& best);

}  // namespace sterfit::scan

#endif
