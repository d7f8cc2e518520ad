#ifndef STERFIT_SCAN_INTERVALS_H
#define STERFIT_SCAN_INTERVALS_H

// Results over the plane from per-point statistics: Wilks' thresholds,
// toy-based CLs with its expected band, and Feldman-Cousins critical values
// with their binomial uncertainty.

#include <vector>

namespace sterfit::scan {

// The delta chi-square below which a point lies in the region at confidence
// `level`, by Wilks' theorem with `dof` free parameters.
double WilksThreshold(double level, int dof);

// The empirical `probability` quantile of `values` (type 7: linear between
// order statistics).  NaN for no values.
double Quantile(std::vector<double> values, double probability);

// P(T >= observed) over `toys`, the tail of func_CLs's convention.
double TailFraction(const std::vector<double>& toys, double observed);

// CLs = P(T >= t | point) / P(T >= t | no oscillation) from toys of the
// test statistic under both hypotheses; 1 where the no-oscillation tail is
// empty (no exclusion), as func_CLs.
double ToyCls(const std::vector<double>& null_toys, const std::vector<double>& point_toys, double observed);

// The critical value of Feldman-Cousins at `level`: the `level` quantile of
// the toys' delta chi-square, and its standard error from the binomial
// uncertainty of the fraction below it (the spread of the quantiles at
// level -/+ sqrt(level (1 - level) / n)).
struct CriticalValue {
  double value = 0;
  double error = 0;
};
CriticalValue FcCriticalValue(const std::vector<double>& toys, double level);

}  // namespace sterfit::scan

#endif
