// The decisions of a grid point from its stored toys, and how many toys it
// still needs.  The toys are swept once in order, every p-value kept up to
// date toy by toy until its method settles, so that the stopping points (the
// first n >= min at which a method's decisions are all settled) cost one
// pass whatever n is.

#include "SterfitScan/Decisions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "SterfitErrors.h"
#include "SterfitScan/Calculators.h"

namespace sterfit::scan {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The bits of LeftOut(): a quiet NaN with a payload of its own.
constexpr std::uint64_t kLeftOutBits = 0x7ff8'5e77'1ed0'0000;
constexpr int kBands = 5;

const std::vector<double>& ToysNamed(const ItemResult& stored, const char* name) {
  static const std::vector<double> none;
  const auto found = stored.toys.find(name);
  return found == stored.toys.end() ? none : found->second;
}

double ValueNamed(const ItemResult& stored, const char* name) {
  const auto found = stored.values.find(name);
  return found == stored.values.end() ? kNaN : found->second;
}

// The standard error of a fraction k / n, from the estimate (k + 1) / (n + 2)
// that is never 0 or 1.
double SmoothedFraction(long k, long n) { return (k + 1.0) / (n + 2.0); }
double FractionError(long k, long n) {
  const double q = SmoothedFraction(k, n);
  return std::sqrt(q * (1 - q) / n);
}

// A sorted sample that grows one value at a time; NaNs (never at or above
// anything) are counted apart.
class SortedToys {
 public:
  void Add(double value) {
    if (std::isnan(value)) return;
    values_.insert(std::upper_bound(values_.begin(), values_.end(), value), value);
  }
  // Values at or above `threshold`.
  long AtOrAbove(double threshold) const {
    return static_cast<long>(values_.end() - std::lower_bound(values_.begin(), values_.end(), threshold));
  }
  // The `probability` quantile by linear interpolation between order
  // statistics, as Quantile of Intervals.h.
  double Quantile(double probability) const {
    if (values_.empty()) return kNaN;
    const double position = std::clamp(probability, 0.0, 1.0) * (values_.size() - 1);
    const std::size_t below = static_cast<std::size_t>(std::floor(position));
    const std::size_t above = std::min(below + 1, values_.size() - 1);
    return values_[below] + (position - below) * (values_[above] - values_[below]);
  }

 private:
  std::vector<double> values_;
};

struct Estimate {
  double value = kNaN;
  double error = kNaN;
};

// CLs = P(T >= t | point) / P(T >= t | no oscillation) from the counts of n
// toys each, 1 where no no-oscillation toy reaches t (as ToyCls); its error
// from the errors of both fractions.
Estimate ClsEstimate(long at_point, long at_null, long n) {
  Estimate cls;
  const double point = static_cast<double>(at_point) / n;
  const double null = static_cast<double>(at_null) / n;
  cls.value = at_null == 0 ? 1 : point / null;
  const double qp = SmoothedFraction(at_point, n), qn = SmoothedFraction(at_null, n);
  const double ep = FractionError(at_point, n), en = FractionError(at_null, n);
  cls.error = std::sqrt(ep * ep + (qp / qn) * (qp / qn) * en * en) / qn;
  return cls;
}

// The p-values of a point, toy by toy, each method's until it settles.
class Sweep {
 public:
  Sweep(const ItemResult& stored, const DecisionRule& rule)
      : rule_(rule),
        item_(stored.item),
        fc_toys_(ToysNamed(stored, "fc_dchi2")),
        point_toys_(ToysNamed(stored, "tcls_point")),
        null_toys_(ToysNamed(stored, "tcls_null")),
        fc_data_(ValueNamed(stored, "fc_dchi2_data")),
        cls_data_(ValueNamed(stored, "chi2") - ValueNamed(stored, "chi2_null")) {
    if (rule.feldman_cousins) {
      groups_.push_back({kFcSettled, names_.size(), 1, 1});
      names_.push_back("fc");
    }
    if (rule.toy_cls) {
      const std::size_t count = 1 + kBands;
      groups_.push_back({kToyClsSettled, names_.size(), count, rule.expected_bands ? count : 1});
      names_.push_back("tcls_obs");
      for (const char* band : kBandNames) names_.push_back(std::string("tcls_") + band);
    }
    estimates_.resize(names_.size());
  }

  void AddToy(int k) {
    ++n_;
    for (const Group& group : groups_) {
      if (group.settled_at > 0) continue;
      if (group.method == kFcSettled) AddFcToy(k, group.first);
      if (group.method == kToyClsSettled) AddClsToy(k, group.first);
    }
    if (n_ < rule_.min) return;
    for (Group& group : groups_)
      if (group.settled_at == 0 && GroupSettled(group)) group.settled_at = n_;
  }

  bool AllSettled() const {
    return std::all_of(groups_.begin(), groups_.end(), [](const Group& group) { return group.settled_at > 0; });
  }
  unsigned SettledMethods() const {
    unsigned settled = 0;
    for (const Group& group : groups_)
      if (group.settled_at > 0) settled |= group.method;
    return settled;
  }

  std::vector<MethodDecision> Decisions() const {
    std::vector<MethodDecision> decisions;
    for (const Group& group : groups_)
      for (std::size_t m = group.first; m < group.first + group.count; ++m) {
        MethodDecision decision;
        decision.name = names_[m];
        decision.method = group.method;
        decision.toys = group.settled_at > 0 ? group.settled_at : static_cast<int>(n_);
        decision.p_value = estimates_[m].value;
        decision.error = estimates_[m].error;
        for (double level : rule_.levels) {
          decision.settled.push_back(decision.toys > 0 && Settled(estimates_[m], level));
          decision.below.push_back(estimates_[m].value < 1 - level);
        }
        decisions.push_back(decision);
      }
    return decisions;
  }

 private:
  // The p-values of one method: estimates_[first, first + count), of which
  // the first `deciding` hold the point.
  struct Group {
    SettledMethod method;
    std::size_t first, count, deciding;
    int settled_at = 0;  // the toys at which its decisions settled, 0 while open
  };

  void AddFcToy(int k, std::size_t first) {
    RequireComputed(fc_toys_.at(k), k, "Feldman-Cousins");
    fc_at_or_above_ += fc_toys_.at(k) >= fc_data_;
    estimates_[first] = {static_cast<double>(fc_at_or_above_) / n_, FractionError(fc_at_or_above_, n_)};
  }
  void AddClsToy(int k, std::size_t first) {
    RequireComputed(point_toys_.at(k), k, "toy CLs");
    RequireComputed(null_toys_.at(k), k, "toy CLs");
    point_at_or_above_ += point_toys_.at(k) >= cls_data_;
    null_at_or_above_ += null_toys_.at(k) >= cls_data_;
    point_.Add(point_toys_.at(k));
    null_.Add(null_toys_.at(k));
    Estimate* next = &estimates_[first];
    *next++ = ClsEstimate(point_at_or_above_, null_at_or_above_, n_);
    for (double probability : kBandQuantiles) {
      const double t = null_.Quantile(probability);
      *next++ = ClsEstimate(point_.AtOrAbove(t), null_.AtOrAbove(t), n_);
    }
  }

  void RequireComputed(double toy, int k, const char* method) const {
    if (IsLeftOut(toy))
      Fatal("ERROR: item " + std::to_string(item_) + ": toy " + std::to_string(k) + " left out the " + method +
            " statistic, which the decisions now need: the stored toys were thrown for other methods.levels; write "
            "this config to a new output");
  }

  bool Settled(const Estimate& estimate, double level) const {
    return std::fabs(estimate.value - (1 - level)) > rule_.significance * estimate.error;
  }
  bool GroupSettled(const Group& group) const {
    for (std::size_t m = group.first; m < group.first + group.deciding; ++m)
      for (double level : rule_.levels)
        if (!Settled(estimates_[m], level)) return false;
    return true;
  }

  const DecisionRule& rule_;
  int item_;
  const std::vector<double>& fc_toys_;
  const std::vector<double>& point_toys_;
  const std::vector<double>& null_toys_;
  double fc_data_;
  double cls_data_;
  std::vector<std::string> names_;
  std::vector<Group> groups_;
  std::vector<Estimate> estimates_;
  long n_ = 0;
  long fc_at_or_above_ = 0, point_at_or_above_ = 0, null_at_or_above_ = 0;
  SortedToys point_, null_;
};

// The method whose toys a stored kind of toy is (fc_dchi2, fc_status: FC;
// tcls_*: toy CLs), 0 for those of every method (toy_total).
unsigned MethodOfToys(const std::string& name) {
  if (name.rfind("fc_", 0) == 0) return kFcSettled;
  if (name.rfind("tcls_", 0) == 0) return kToyClsSettled;
  return 0;
}

}  // namespace

PointDecision DecidePoint(const ItemResult& stored, const DecisionRule& rule) {
  PointDecision decision;
  if (!rule.feldman_cousins && !rule.toy_cls) {
    decision.reason = StopReason::kSettled;
    return decision;
  }
  if (stored.toys_begin != 0)
    Fatal("ERROR: item " + std::to_string(stored.item) + ": decisions need its toys from the first one");
  Sweep sweep(stored, rule);
  for (int k = 0; k < stored.toys_end; ++k) {
    sweep.AddToy(k);
    decision.toys = k + 1;
    if (decision.toys < rule.min) continue;
    if (sweep.AllSettled()) {
      decision.reason = StopReason::kSettled;
      break;
    }
    if (decision.toys >= rule.max) {
      decision.reason = StopReason::kMaximum;
      break;
    }
  }
  decision.settled = sweep.SettledMethods();
  decision.methods = sweep.Decisions();
  return decision;
}

int ToysStillNeeded(const ItemResult& stored, const DecisionRule& rule, int per_cycle) {
  if (DecidePoint(stored, rule).reason != StopReason::kNeedsMore) return 0;
  const int covered = stored.toys_end;
  if (covered < rule.min) return rule.min - covered;
  return std::min(per_cycle, rule.max - covered);
}

double LeftOut() {
  double value;
  std::memcpy(&value, &kLeftOutBits, sizeof value);
  return value;
}

bool IsLeftOut(double value) { return std::memcmp(&value, &kLeftOutBits, sizeof value) == 0; }

ItemResult WithToysUsed(const ItemResult& stored, const PointDecision& decision) {
  ItemResult used = stored;
  for (auto& [name, values] : used.toys) {
    int toys = decision.toys;
    for (const MethodDecision& method : decision.methods)
      if (MethodOfToys(name) == method.method) toys = method.toys;
    values.resize(std::min<std::size_t>(values.size(), toys));
  }
  used.toys_end = std::min(stored.toys_end, stored.toys_begin + decision.toys);
  return used;
}

}  // namespace sterfit::scan
