#ifndef STERFIT_SCAN_TESTSTATISTIC_H
#define STERFIT_SCAN_TESTSTATISTIC_H

// The delta chi-square forms of a scan, on the objective's current fit data.

#include <array>
#include <vector>

#include "SterfitScan/Config.h"
#include "SterfitScan/Fits.h"

namespace sterfit::scan {

// The chi-square at a grid point: the point itself when nothing is
// profiled, else a Migrad fit over the parameters marked in `profiled`
// started at `point`.
FitResult PointChi2(Objective& objective, const Point& point, const std::array<bool, kNumParameters>& profiled);

// The statistic of CLs: chi2(point) - chi2(no oscillation); negative where
// the data prefer the point.
double ClsStatistic(Objective& objective, const Point& point, const std::array<bool, kNumParameters>& profiled);

// The statistic of Feldman-Cousins: chi2(point) - the global minimum over
// the free parameters (the others held at the point), from the starts of
// GlobalStarts seeded by the point and `seeds`.  `best` receives the global
// fit.
double FcStatistic(Objective& objective, const Point& point, const std::array<bool, kNumParameters>& profiled,
                   const std::array<bool, kNumParameters>& free, const std::vector<Point>& seeds,
                   const std::vector<double>& coarse_dm2, FitResult& best);

}  // namespace sterfit::scan

#endif
