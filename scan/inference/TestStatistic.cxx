// The delta chi-square forms of a scan.

#include "SterfitScan/TestStatistic.h"

namespace sterfit::scan {

// One profiled parameter is enough to need a global search over the profiled ones. With none,
// Migrad gets an all-false mask, and stand_in and polish go unused.
FitResult PointChi2(Objective& objective, StandIn& stand_in, const Point& point,
                    const std::array<bool, kNumParameters>& profiled, int polish) {
  for (bool p : profiled)
    if (p) return GlobalMinimum(objective, stand_in, point, profiled, polish);
  return Migrad(objective, point, profiled);
}

double ClsStatistic(Objective& objective, StandIn& stand_in, const Point& point,
                    const std::array<bool, kNumParameters>& profiled, int polish) {
  return ClsStatistic(objective, PointChi2(objective, stand_in, point, profiled, polish));
}

// The point minus no oscillation on the same objective, so it is negative when the point fits
// better: 48 against 50 gives -2.
double ClsStatistic(Objective& objective, const FitResult& at_point) { return at_point.chi2 - objective({0, 0, 0}); }

double FcStatistic(Objective& objective, StandIn& stand_in, const Point& point,
                   const std::array<bool, kNumParameters>& profiled, const std::array<bool, kNumParameters>& free,
                   int polish, FitResult& best, GlobalFitStats* stats) {
  return FcStatistic(objective, stand_in, PointChi2(objective, stand_in, point, profiled, polish), point, free, polish,
                     best, stats);
}

double FcStatistic(Objective& objective, StandIn& stand_in, const FitResult& at_point, const Point& point,
                   const std::array<bool, kNumParameters>& free, int polish, FitResult& best, GlobalFitStats* stats) {
  // The fit at the point is handed to the search along with the free mask. The difference stays at
  // or above zero only if the search returns nothing worse than at_point, which must come from
  // this same objective.
  best = GlobalMinimum(objective, stand_in, point, free, polish, {at_point}, stats);
  return at_point.chi2 - best.chi2;
}

}  // namespace sterfit::scan
