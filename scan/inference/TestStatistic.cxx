// The delta chi-square forms of a scan.

#include "SterfitScan/TestStatistic.h"

#include <algorithm>

namespace sterfit::scan {

FitResult PointChi2(Objective& objective, const Point& point, const std::array<bool, kNumParameters>& profiled) {
  return Migrad(objective, point, profiled);
}

double ClsStatistic(Objective& objective, const Point& point, const std::array<bool, kNumParameters>& profiled) {
  const double at_point = PointChi2(objective, point, profiled).chi2;
  return at_point - objective({0, 0, 0});
}

double FcStatistic(Objective& objective, const Point& point, const std::array<bool, kNumParameters>& profiled,
                   const std::array<bool, kNumParameters>& free, const std::vector<Point>& seeds,
                   const std::vector<double>& coarse_dm2, FitResult& best) {
  const double at_point = PointChi2(objective, point, profiled).chi2;
  std::vector<Point> all_seeds = {point};
  for (Point seed : seeds) {
    for (int p = 0; p < kNumParameters; ++p)
      if (!free[p]) seed[p] = point[p];
    all_seeds.push_back(seed);
  }
  best = BestFit(objective, GlobalStarts(objective, all_seeds, coarse_dm2, free), free);
  // The point itself belongs to the free space, so the minimum is never above it.
  return at_point - std::min(best.chi2, at_point);
}

}  // namespace sterfit::scan
