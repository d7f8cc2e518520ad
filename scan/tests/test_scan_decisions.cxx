// The decisions of adaptive toys: the sweep toy by toy gives at every toy
// count the p-values that the interval functions give on that many toys, and
// stops each method where a brute force over every count stops; the toys still needed
// come in cycles up to the maximum; and with fixed seeds the decisions agree
// with those of all the toys wherever the latter lie clear of the level,
// with far fewer toys.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "SterfitScan/Calculators.h"
#include "SterfitScan/Decisions.h"
#include "SterfitScan/Intervals.h"

namespace {

using namespace sterfit::scan;

// A point's stored toys: FC delta chi-squares of two degrees of freedom, the
// CLs statistic under the point and under no oscillation as two Gaussians.
ItemResult MadeUpPoint(unsigned seed, int toys, double fc_data, double cls_data, double separation) {
  std::mt19937_64 random(seed);
  std::chi_squared_distribution<double> fc(2);
  std::normal_distribution<double> point(-separation / 2, 2), null(separation / 2, 2);
  ItemResult result;
  result.item = 1;
  result.toys_end = toys;
  result.values = {{"fc_dchi2_data", fc_data}, {"chi2", 50 + cls_data}, {"chi2_null", 50}};
  for (int k = 0; k < toys; ++k) {
    result.toys["fc_dchi2"].push_back(fc(random));
    result.toys["tcls_point"].push_back(point(random));
    result.toys["tcls_null"].push_back(null(random));
  }
  return result;
}

std::vector<double> First(const std::vector<double>& values, int n) { return {values.begin(), values.begin() + n}; }

double FractionError(double k, double n) {
  const double q = (k + 1) / (n + 2);
  return std::sqrt(q * (1 - q) / n);
}

double Count(const std::vector<double>& toys, double t) {
  return static_cast<double>(std::count_if(toys.begin(), toys.end(), [t](double v) { return v >= t; }));
}

struct Brute {
  std::vector<std::string> names;
  std::vector<double> p, error;
};

// The FC p-value of the first n toys from the interval functions.
Brute FcBruteAt(const ItemResult& r, int n) {
  const auto fc = First(r.toys.at("fc_dchi2"), n);
  const double fc_data = r.values.at("fc_dchi2_data");
  return {{"fc"}, {TailFraction(fc, fc_data)}, {FractionError(Count(fc, fc_data), n)}};
}

// The observed and expected CLs of the first n toys.
Brute ClsBruteAt(const ItemResult& r, int n) {
  Brute brute;
  const auto point = First(r.toys.at("tcls_point"), n);
  const auto null = First(r.toys.at("tcls_null"), n);
  std::vector<double> ts = {r.values.at("chi2") - r.values.at("chi2_null")};
  for (double q : kBandQuantiles) ts.push_back(Quantile(null, q));
  brute.names.push_back("tcls_obs");
  for (const char* band : kBandNames) brute.names.push_back(std::string("tcls_") + band);
  for (double t : ts) {
    brute.p.push_back(ToyCls(null, point, t));
    const double kp = Count(point, t), kn = Count(null, t);
    const double qp = (kp + 1) / (n + 2), qn = (kn + 1) / (n + 2);
    const double ep = FractionError(kp, n), en = FractionError(kn, n);
    brute.error.push_back(std::sqrt(ep * ep + std::pow(qp / qn * en, 2)) / qn);
  }
  return brute;
}

// Whether the first `deciding` p-values are settled at every level.
bool BruteSettled(const Brute& brute, std::size_t deciding, const DecisionRule& rule) {
  for (std::size_t m = 0; m < deciding; ++m)
    for (double level : rule.levels)
      if (!(std::fabs(brute.p[m] - (1 - level)) > rule.significance * brute.error[m])) return false;
  return true;
}

// The first toy count from min at which a method settles, 0 if none below max.
int BruteStop(const std::function<Brute(int)>& at, std::size_t deciding, const DecisionRule& rule) {
  for (int n = rule.min; n <= rule.max; ++n)
    if (BruteSettled(at(n), deciding, rule)) return n;
  return 0;
}

DecisionRule Rule(int min, int max, std::vector<double> levels, bool expected_bands = true) {
  DecisionRule rule;
  rule.expected_bands = expected_bands;
  rule.min = min;
  rule.max = max;
  rule.levels = std::move(levels);
  rule.feldman_cousins = rule.toy_cls = true;
  return rule;
}

// Each method's p-values rest on the toys up to its own first settled count
// (a brute force over every count), the point stops when both have settled,
// and the toys of a method beyond its count are never read: LeftOut() in
// their place (what a unit handed out after the method settled stores)
// changes no bit of the decision.
TEST(Decisions, EachMethodStopsWhereABruteForceOverEveryToyCountStopsAndReadsNoToyBeyond) {
  struct Case {
    const char* what;
    double fc_data, cls_data, separation;
  };
  const Case cases[] = {
      {"far outside, strongly excluded", 40, 9, 14},
      {"far inside, not excluded", 0.01, -9, 14},
      {"near the levels", 4.6, 1, 3},
      {"FC far outside, CLs near its level", 40, 2, 3},
      {"FC near its level, CLs far", 4.6, 9, 14},
  };
  for (const bool bands : {true, false})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (bands ? ", with the expected band" : ""));
    const DecisionRule rule = Rule(8, 400, {0.68, 0.9}, bands);
    const ItemResult point = MadeUpPoint(17, 400, c.fc_data, c.cls_data, c.separation);
    const int fc_stop = BruteStop([&](int n) { return FcBruteAt(point, n); }, 1, rule);
    const int cls_stop = BruteStop([&](int n) { return ClsBruteAt(point, n); }, bands ? 6 : 1, rule);
    const bool settled = fc_stop > 0 && cls_stop > 0;
    const int stop = settled ? std::max(fc_stop, cls_stop) : rule.max;
    const PointDecision decision = DecidePoint(point, rule);
    EXPECT_EQ(decision.toys, stop);
    EXPECT_EQ(decision.reason, settled ? StopReason::kSettled : StopReason::kMaximum);
    EXPECT_EQ(decision.settled, (fc_stop > 0 ? kFcSettled : 0u) | (cls_stop > 0 ? kToyClsSettled : 0u));
    const int fc_toys = fc_stop > 0 ? fc_stop : stop, cls_toys = cls_stop > 0 ? cls_stop : stop;
    Brute brute = FcBruteAt(point, fc_toys);
    const Brute cls = ClsBruteAt(point, cls_toys);
    brute.names.insert(brute.names.end(), cls.names.begin(), cls.names.end());
    brute.p.insert(brute.p.end(), cls.p.begin(), cls.p.end());
    brute.error.insert(brute.error.end(), cls.error.begin(), cls.error.end());
    ASSERT_EQ(decision.methods.size(), brute.names.size());
    for (std::size_t m = 0; m < brute.names.size(); ++m) {
      EXPECT_EQ(decision.methods[m].name, brute.names[m]);
      EXPECT_EQ(decision.methods[m].toys, m == 0 ? fc_toys : cls_toys) << brute.names[m];
      EXPECT_EQ(decision.methods[m].p_value, brute.p[m]) << brute.names[m];  // the same bits
      EXPECT_DOUBLE_EQ(decision.methods[m].error, brute.error[m]) << brute.names[m];
      for (std::size_t l = 0; l < rule.levels.size(); ++l)
        EXPECT_EQ(decision.methods[m].below[l], brute.p[m] < 1 - rule.levels[l]);
    }
    ItemResult left_out = point;
    for (auto& [name, values] : left_out.toys)
      for (std::size_t k = name == "fc_dchi2" ? fc_toys : cls_toys; k < values.size(); ++k) values[k] = LeftOut();
    const PointDecision same = DecidePoint(left_out, rule);
    EXPECT_EQ(same.toys, decision.toys);
    for (std::size_t m = 0; m < brute.names.size(); ++m)
      EXPECT_EQ(same.methods[m].p_value, decision.methods[m].p_value) << brute.names[m];
    const ItemResult used = WithToysUsed(left_out, decision);
    EXPECT_EQ(used.toys.at("fc_dchi2"), First(point.toys.at("fc_dchi2"), fc_toys));
    EXPECT_EQ(used.toys.at("tcls_null"), First(point.toys.at("tcls_null"), cls_toys));
    // Fewer toys stored than the stopping point: it needs more, and only the
    // methods settled by then are marked.
    if (stop > rule.min) {
      ItemResult fewer = point;
      fewer.toys_end = stop - 1;
      for (auto& [name, values] : fewer.toys) values.resize(stop - 1);
      const PointDecision early = DecidePoint(fewer, rule);
      EXPECT_EQ(early.reason, StopReason::kNeedsMore);
      EXPECT_EQ(early.settled, (fc_stop > 0 && fc_stop < stop ? kFcSettled : 0u) |
                                   (cls_stop > 0 && cls_stop < stop ? kToyClsSettled : 0u));
    }
  }
}

// Toys left out under one rule are never taken for values under a stricter
// one: the sweep stops with its line at the first of them that the open
// method needs.  A failed fit's plain NaN is a toy like any other.
TEST(Decisions, AToyLeftOutThatAStricterRuleNeedsStopsWithItsLine) {
  const DecisionRule rule = Rule(8, 400, {0.9}, false);
  ItemResult point = MadeUpPoint(17, 400, 40, 2, 3);
  const PointDecision decision = DecidePoint(point, rule);
  const int fc_toys = decision.methods.at(0).toys;
  ASSERT_LT(fc_toys, decision.toys);
  for (std::size_t k = fc_toys; k < point.toys.at("fc_dchi2").size(); ++k) point.toys["fc_dchi2"][k] = LeftOut();
  point.toys["fc_dchi2"][2] = NAN;
  EXPECT_EQ(DecidePoint(point, rule).methods.at(0).toys, fc_toys);
  DecisionRule stricter = rule;
  stricter.levels = {0.9, 0.99};
  stricter.significance = 5;
  EXPECT_DEATH(DecidePoint(point, stricter),
               "^ERROR: item 1: toy " + std::to_string(fc_toys) +
                   " left out the Feldman-Cousins statistic, which the decisions now need: the stored toys were "
                   "thrown for other methods.levels; write this config to a new output\n$");
}

TEST(Decisions, TheToysStillNeededComeUpToTheMinimumThenInCyclesUpToTheMaximum) {
  const DecisionRule rule = Rule(30, 100, {0.9}, false);
  const ItemResult near = MadeUpPoint(5, 100, 4.6, 1, 3);
  const auto first = [&](int n) {
    ItemResult cut = near;
    cut.toys_end = n;
    for (auto& [name, values] : cut.toys) values.resize(n);
    return cut;
  };
  ASSERT_EQ(DecidePoint(near, rule).reason, StopReason::kMaximum);
  EXPECT_EQ(ToysStillNeeded(first(0), rule, 25), 30);
  EXPECT_EQ(ToysStillNeeded(first(12), rule, 25), 18);
  EXPECT_EQ(ToysStillNeeded(first(30), rule, 25), 25);
  EXPECT_EQ(ToysStillNeeded(first(90), rule, 25), 10);
  EXPECT_EQ(ToysStillNeeded(first(100), rule, 25), 0);
  const ItemResult far = MadeUpPoint(5, 100, 60, 8, 20);
  const PointDecision settled = DecidePoint(far, rule);
  ASSERT_EQ(settled.reason, StopReason::kSettled);
  EXPECT_EQ(ToysStillNeeded(far, rule, 25), 0);
  EXPECT_EQ(WithToysUsed(far, settled).toys.at("fc_dchi2"), First(far.toys.at("fc_dchi2"), settled.methods[0].toys));
  // Where no toy of the point reaches the +2 sigma quantile of the
  // no-oscillation toys, its CLs needs some 3 / (0.1 * 0.023) toys to settle.
  DecisionRule with_bands = rule;
  with_bands.expected_bands = true;
  EXPECT_EQ(DecidePoint(far, with_bands).reason, StopReason::kMaximum);
  EXPECT_EQ(ToysStillNeeded(far, with_bands, 25), 0);
}

// Points spread from deep inside to far outside the 90 % region and across
// the CLs exclusion: the observed decisions with toys from 10 to 400 (the
// expected band not holding a point) against those of all 400 toys.  Where the fixed run lies more than 2 standard errors from
// the level, a wrong early decision needs a sample more than 3 errors off at
// some toy count: each decision may still go wrong, rarely.  The bound below
// is some four standard deviations above the count expected from Φ(-3) at
// every one of the tens of looks a point makes.
TEST(Decisions, WithFixedSeedsTheDecisionsAgreeWithAllToysAwayFromTheLevelWithFewerToys) {
  const DecisionRule adaptive = Rule(10, 400, {0.9}, false);
  const DecisionRule fixed = Rule(400, 400, {0.9}, false);
  int compared = 0, disagreements = 0;
  long long thrown = 0;
  const int points = 300;
  for (int i = 0; i < points; ++i) {
    const double shift = (i % 30) / 29.0;  // 0 .. 1 across the levels
    const ItemResult point = MadeUpPoint(1000 + i, 400, 12 * shift * shift, 16 * shift - 8, 10);
    const PointDecision all = DecidePoint(point, fixed), early = DecidePoint(point, adaptive);
    thrown += early.toys;
    for (std::size_t m = 0; m < 2; ++m) {  // FC and the observed CLs
      const MethodDecision& a = all.methods[m];
      if (std::fabs(a.p_value - 0.1) <= 2 * a.error) continue;
      ++compared;
      disagreements += a.below[0] != early.methods[m].below[0];
    }
  }
  EXPECT_GT(compared, points);
  EXPECT_LE(disagreements, 0.01 * compared) << disagreements << " of " << compared;
  EXPECT_LE(thrown, points * 400 / 2) << disagreements << " of " << compared << " decisions differ";
}

}  // namespace
