// Wilks' thresholds, quantiles, toy CLs and Feldman-Cousins critical values.

#include "SterfitScan/Intervals.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Math/QuantFuncMathCore.h"

namespace sterfit::scan {

double WilksThreshold(double level, int dof) { return ROOT::Math::chisquared_quantile(level, dof); }

double Quantile(std::vector<double> values, double probability) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  const double position = std::clamp(probability, 0.0, 1.0) * (values.size() - 1);
  const std::size_t below = static_cast<std::size_t>(std::floor(position));
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (position - below) * (values[above] - values[below]);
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

CriticalValue FcCriticalValue(const std::vector<double>& toys, double level) {
  CriticalValue critical;
  critical.value = Quantile(toys, level);
  if (toys.empty()) {
    critical.error = critical.value;
    return critical;
  }
  const double spread = std::sqrt(level * (1 - level) / toys.size());
  critical.error = 0.5 * (Quantile(toys, level + spread) - Quantile(toys, level - spread));
  return critical;
}

}  // namespace sterfit::scan
