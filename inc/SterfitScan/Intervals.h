#ifndef STERFIT_SCAN_INTERVALS_H
#define STERFIT_SCAN_INTERVALS_H

// Results over the plane from per-point statistics: Wilks' thresholds,
// toy-based CLs with its expected band, and Feldman-Cousins critical values
// with their distribution-free intervals.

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

// The coverage of a critical value's interval: one Gaussian standard
// deviation.
inline constexpr double kErrorCoverage = 0.6826894921370859;

// The critical value of Feldman-Cousins at `level`: the `level` quantile of
// the toys' delta chi-square, and the distribution-free interval of order
// statistics [low, high] that covers the true quantile with probability
// kErrorCoverage or more (from the binomial distribution of the number of
// toys below it); `error` is its half width.
struct CriticalValue {
  double value = 0;
  double low = 0;
  double high = 0;
  double error = 0;
};
CriticalValue FcCriticalValue(std::vector<double> toys, double level);

// Toys whose fit did not converge (Minuit2 status other than 0 or 1).
int FailedFits(const std::vector<double>& statuses);

// The rule for failed toys in the quantiles: a toy whose global fit did not
// converge has no trustworthy minimum, so its delta chi-square is placed
// above every other (+infinity).  Critical values can only grow by it: the
// regions get larger, never overstate an exclusion.
std::vector<double> FailedPlacedAbove(std::vector<double> toys, const std::vector<double>& statuses);

}  // namespace sterfit::scan

#endif
