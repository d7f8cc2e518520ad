// Wilks' thresholds, quantiles, toy CLs and Feldman-Cousins critical values.

#include "SterfitScan/Intervals.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Math/ProbFuncMathCore.h"
#include "Math/QuantFuncMathCore.h"

namespace sterfit::scan {

double WilksThreshold(double level, int dof) { return ROOT::Math::chisquared_quantile(level, dof); }

double Quantile(std::vector<double> values, double probability) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  const double position = std::clamp(probability, 0.0, 1.0) * (values.size() - 1);
  const std::size_t below = static_cast<std::size_t>(std::floor(position));
  const std::size_t above = std::min(below + 1, values.size() - 1);
  const double fraction = position - below;
  // An infinite value (a failed toy placed above all) is not interpolated into.
  if (fraction == 0) return values[below];
  if (std::isinf(values[above])) return values[above];
  return values[below] + fraction * (values[above] - values[below]);
}

double TailFraction(const std::vector<double>& toys, double observed) {
  if (toys.empty()) return std::numeric_limits<double>::quiet_NaN();
  const auto count = std::count_if(toys.begin(), toys.end(), [observed](double t) { return t >= observed; });
  return static_cast<double>(count) / toys.size();
}

double ToyCls(const std::vector<double>& null_toys, const std::vector<double>& point_toys, double observed) {
  const double cl_b = TailFraction(null_toys, observed);
  if (cl_b == 0) return 1;
  return TailFraction(point_toys, observed) / cl_b;
}

// The interval [X(r), X(u)] of the sorted toys (1-based) covers the
// `level` quantile with probability F(u - 1) - F(r - 1), F the binomial
// distribution function of n toys and probability `level`, whatever the
// toys' distribution: r is the largest order with F(r - 1) <= (1 - c) / 2, u
// the smallest with F(u - 1) >= (1 + c) / 2, both within 1 .. n.
CriticalValue FcCriticalValue(std::vector<double> toys, double level) {
  CriticalValue critical;
  critical.value = Quantile(toys, level);
  const int n = static_cast<int>(toys.size());
  if (n == 0) {
    critical.low = critical.high = critical.error = critical.value;
    return critical;
  }
  std::sort(toys.begin(), toys.end());
  const auto cdf = [&](int k) { return k < 0 ? 0.0 : ROOT::Math::binomial_cdf(k, level, n); };
  int low = 1;
  while (low < n && cdf(low) <= 0.5 * (1 - kErrorCoverage)) ++low;
  int high = n;
  while (high > 1 && cdf(high - 2) >= 0.5 * (1 + kErrorCoverage)) --high;
  critical.low = toys[low - 1];
  critical.high = toys[std::max(high, low) - 1];
  critical.error = 0.5 * (critical.high - critical.low);
  return critical;
}

int FailedFits(const std::vector<double>& statuses) {
  return static_cast<int>(std::count_if(statuses.begin(), statuses.end(), [](double s) { return !(s == 0 || s == 1); }));
}

std::vector<double> FailedPlacedAbove(std::vector<double> toys, const std::vector<double>& statuses) {
  for (std::size_t k = 0; k < toys.size() && k < statuses.size(); ++k)
    if (!(statuses[k] == 0 || statuses[k] == 1)) toys[k] = std::numeric_limits<double>::infinity();
  return toys;
}

}  // namespace sterfit::scan
