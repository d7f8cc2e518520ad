// The delta chi-square forms of a scan.

#include "SterfitScan/TestStatistic.h"

namespace sterfit::scan {

FitResult PointChi2(Objective& objective, StandIn& stand_in, const Point& point,
                    const std::array<bool, kNumParameters>& profiled, int polish) {
  for (bool p : profiled)
    if (p) return GlobalMinimum(objective, stand_in, point, profiled, polish);
  return Migrad(objective, point, profiled);
}

double ClsStatistic(Objective& objective, StandIn& stand_in, const Point& point,
                    const std::array<bool, kNumParameters>& profiled, int polish) {
  const double at_point = PointChi2(objective, stand_in, point, profiled, polish).chi2;
  return at_point - objective({0, 0, 0});
}

double FcStatistic(Objective& objective, StandIn& stand_in, const Point& point,
                   const std::array<bool, kNumParameters>& profiled, const std::array<bool, kNumParameters>& free,
                   int polish, FitResult& best, GlobalFitStats* stats) {
  const FitResult at_point = PointChi2(objective, stand_in, point, profiled, polish);
  best = GlobalMinimum(objective, stand_in, point, free, polish, {at_point}, stats);
  return at_point.chi2 - best.chi2;
}

}  // namespace sterfit::scan
