#ifndef STERFIT_SCAN_TESTSTATISTIC_H
#define STERFIT_SCAN_TESTSTATISTIC_H

// The delta chi-square forms of a scan, on the objective's current fit data.
// Every fit over more than nothing is a global one (GlobalMinimum.h), its
// starts chosen by `stand_in`, `polish` of them polished.

#include <array>
#include <vector>

#include "SterfitScan/Config.h"
#include "SterfitScan/Fits.h"
#include "SterfitScan/GlobalMinimum.h"

namespace sterfit::scan {

// The chi-square at a grid point: the point itself when nothing is
// profiled, else the global minimum over the parameters marked in
// `profiled`, the others held at the point.
FitResult PointChi2(Objective& objective, StandIn& stand_in, const Point& point,
                    const std::array<bool, kNumParameters>& profiled, int polish);

// The statistic of CLs: chi2(point) - chi2(no oscillation); negative where
// the data prefer the point.
double ClsStatistic(Objective& objective, StandIn& stand_in, const Point& point,
                    const std::array<bool, kNumParameters>& profiled, int polish);

// The statistic of Feldman-Cousins: chi2(point) - the global minimum over
// the free parameters (the others held at the point).  The point's own fit
// lies in the free space and takes part, so the statistic is >= 0 by
// construction.  `best` receives the global fit.
double FcStatistic(Objective& objective, StandIn& stand_in, const Point& point,
                   const std::array<bool, kNumParameters>& profiled, const std::array<bool, kNumParameters>& free,
                   int polish, FitResult& best, GlobalFitStats* stats = nullptr);

// The same two statistics from the point's own fit `at_point` (PointChi2
// on the objective's current fit data), for a toy that needs both: the fit
// is made once.
double ClsStatistic(Objective& objective, const FitResult& at_point);
double FcStatistic(Objective& objective, StandIn& stand_in, const FitResult& at_point, const Point& point,
                   const std::array<bool, kNumParameters>& free, int polish, FitResult& best,
                   GlobalFitStats* stats = nullptr);

}  // namespace sterfit::scan

#endif
