#ifndef STERFIT_SCAN_DECISIONS_H
#define STERFIT_SCAN_DECISIONS_H

// When a grid point has thrown enough toys: for every level and every toy
// method, whether the data's p-value is known to lie on one side of the
// level.  A pure function of the point's stored toys [0, n) and the rule, so
// that the same toys give the same decision in every process, whatever
// cycles, shards, ranks or workers threw them.
//
// The p-values, each from the first n toys:
//   Feldman-Cousins  p = the fraction of toys at or above the data's delta
//                    chi-square; the point lies outside the region at a
//                    level when p < 1 - level;
//   toy CLs          CLs of the data's statistic and of the five quantiles
//                    of the no-oscillation toys (the expected band); the
//                    point is excluded at a level when CLs < 1 - level.
// A p-value estimated from k of n toys has the standard error
// sqrt(q (1 - q) / n) with q = (k + 1) / (n + 2), which stays above zero when
// no toy (or every toy) lies beyond the data: with k = 0 a decision needs
// about `significance` / (1 - level) toys.  CLs = p_point / p_null carries the
// errors of both fractions.  A decision is settled when its p-value lies more
// than `significance` standard errors from 1 - level.  A method's p-values
// rest on the toys up to the first n >= min at which all its decisions
// (those of the expected band only when `expected_bands`) are settled: its
// toys beyond are neither needed nor read, so that a cycle handed out after
// that may leave the method's work out.  A point stops when every method has
// settled, else at max.

#include <string>
#include <vector>

#include "SterfitScan/Work.h"

namespace sterfit::scan {

struct DecisionRule {
  int min = 0;  // toys before the first decision
  int max = 0;  // toys at most
  double significance = 3;
  std::vector<double> levels;
  bool feldman_cousins = false;
  bool toy_cls = false;
  // Whether a point also waits for the five expected CLs values to settle.
  // Settling CLs < 1 - level at a band quantile whose no-oscillation tail
  // is b takes about significance / ((1 - level) b) toys where no toy of the
  // point reaches the quantile (some 1300 for the +2 sigma band at 90 %):
  // off, the band's p-values and settled states are still reported.
  bool expected_bands = true;
};

// Why a point threw no more toys.
enum class StopReason { kNeedsMore = -1, kSettled = 0, kMaximum = 1 };

// The methods of a point, as bits: a unit of toys handed out once a method
// has settled leaves that method's per-toy work out (ToyRange::settled).
enum SettledMethod : unsigned { kFcSettled = 1u << 0, kToyClsSettled = 1u << 1 };

// One p-value of a point and its decision at every level of the rule.
struct MethodDecision {
  std::string name;  // "fc", "tcls_obs", "tcls_m2" ... "tcls_p2"
  SettledMethod method = kFcSettled;
  int toys = 0;  // the p-value uses toys [0, toys)
  double p_value = 0;
  double error = 0;
  std::vector<bool> settled;  // per level
  std::vector<bool> below;    // per level: p_value < 1 - level
};

struct PointDecision {
  int toys = 0;  // the point threw toys [0, toys); each method uses its own first ones
  StopReason reason = StopReason::kNeedsMore;
  unsigned settled = 0;  // the SettledMethod bits of the methods settled so far
  std::vector<MethodDecision> methods;
};

// The decisions of a point from its stored toys [0, stored.toys_end) (one
// result, toys in order, toys_begin 0).  The values it reads: fc_dchi2_data,
// chi2, chi2_null; the toys: fc_dchi2, tcls_point, tcls_null.
PointDecision DecidePoint(const ItemResult& stored, const DecisionRule& rule);

// The toys the point needs before its next decision: up to `min`, else one
// cycle of `per_cycle` (never beyond `max`); 0 once it stopped.
int ToysStillNeeded(const ItemResult& stored, const DecisionRule& rule, int per_cycle);

// What a unit stores for a toy statistic of a method it left out: a NaN of
// its own bits, told apart from the NaN of a failed fit.  The sweep of a
// method that is still open stops with an error line on one: the store's
// toys were thrown under another rule (in a scan, other methods.levels: the
// store's provenance holds the rest), under which that method had settled.
double LeftOut();
bool IsLeftOut(double value);

// The stored result cut to the toys its decisions use: every kind of toy to
// the point's stop, those of a method (fc_*, tcls_*) to the method's own.
ItemResult WithToysUsed(const ItemResult& stored, const PointDecision& decision);

}  // namespace sterfit::scan

#endif
