// The per-point table: scalar results of every point and the summaries of
// its toys (toy CLs and its expected band, Feldman-Cousins critical values,
// the toy-mean / prediction ratio), with Wilks' thresholds beside them.

#include "ResultTable.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>

#include "SterfitErrors.h"
#include "PlaneAnalysis.h"
#include "SterfitScan/Calculators.h"
#include "SterfitScan/Intervals.h"

namespace sterfit::scan {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::vector<double>& ToysOf(const ItemResult& result, const std::string& name) {
  static const std::vector<double> none;
  const auto found = result.toys.find(name);
  return found == result.toys.end() ? none : found->second;
}

double ValueOf(const ItemResult& result, const std::string& name) {
  const auto found = result.values.find(name);
  return found == result.values.end() ? kNaN : found->second;
}

double Mean(const std::vector<double>& values) {
  if (values.empty()) return kNaN;
  return std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

// Minuit2 status 0 or 1 marks a valid fit.
double ValidFraction(const std::vector<double>& statuses) {
  if (statuses.empty()) return kNaN;
  return std::count_if(statuses.begin(), statuses.end(), [](double s) { return s == 0 || s == 1; }) /
         double(statuses.size());
}

// Builds one row column by column, the names collected on the first row.
class RowBuilder {
 public:
  RowBuilder(ResultTable& table, bool first) : table_(table), first_(first) {}
  void Add(const std::string& name, double value) {
    if (first_) table_.columns.push_back(name);
    row_.push_back(value);
  }
  std::vector<double> Take() { return std::move(row_); }

 private:
  ResultTable& table_;
  bool first_;
  std::vector<double> row_;
};

}  // namespace

std::string LevelName(double level) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", 100 * level);
  return text;
}

int ResultTable::Column(const std::string& name) const {
  const auto found = std::find(columns.begin(), columns.end(), name);
  return found == columns.end() ? -1 : static_cast<int>(found - columns.begin());
}

double ResultTable::At(int row, const std::string& name) const {
  const int column = Column(name);
  return column < 0 ? kNaN : rows.at(row).at(column);
}

ResultTable MakeTable(const PlaneAnalysis& analysis, const std::vector<ItemResult>& unsorted) {
  const ScanConfig& config = analysis.config();
  std::vector<ItemResult> results = unsorted;
  std::sort(results.begin(), results.end(), [](const ItemResult& a, const ItemResult& b) { return a.item < b.item; });
  if (static_cast<int>(results.size()) != analysis.NumItems())
    Fatal("ERROR: " + config.origin + ": " + std::to_string(results.size()) + " results for " +
          std::to_string(analysis.NumItems()) + " items");
  for (int item = 0; item < analysis.NumItems(); ++item) {
    const ItemResult& result = results[item];
    if (result.item != item || result.toys_end - result.toys_begin != analysis.ToysOfItem(item))
      Fatal("ERROR: " + config.origin + ": the results of item " + std::to_string(item) + " are incomplete");
  }

  ResultTable table;
  table.best = results[0].values;
  table.global_min = ValueOf(results[0], "best_chi2");
  for (std::size_t k = 1; k < results.size(); ++k)
    table.global_min = std::min(table.global_min, ValueOf(results[k], "chi2"));

  int fc_dof = 0;
  for (int p = 0; p < kNumParameters; ++p) fc_dof += config.fc_free[p] && !(config.third_profiled && p == config.third);

  for (std::size_t k = 1; k < results.size(); ++k) {
    const ItemResult& r = results[k];
    RowBuilder row(table, k == 1);
    row.Add("item", r.item);
    row.Add("ix", ValueOf(r, "ix"));
    row.Add("iy", ValueOf(r, "iy"));
    for (const char* name : kParameterNames) row.Add(name, ValueOf(r, name));
    const double chi2 = ValueOf(r, "chi2");
    const double dchi2_null = chi2 - ValueOf(r, "chi2_null");
    row.Add("chi2", chi2);
    row.Add("status", ValueOf(r, "status"));
    row.Add("chi2_null", ValueOf(r, "chi2_null"));
    row.Add("dchi2_null", dchi2_null);
    row.Add("prediction_total", ValueOf(r, "prediction_total"));
    if (config.surface) {
      row.Add("dchi2", chi2 - table.global_min);
      for (double level : config.levels) row.Add("wilks2_" + LevelName(level), WilksThreshold(level, 2));
    }
    if (config.gaussian_cls) {
      for (const char* name : {"gcls_mu0", "gcls_mu1", "gcls_obs"}) row.Add(name, ValueOf(r, name));
      for (const char* band : kBandNames) row.Add(std::string("gcls_") + band, ValueOf(r, std::string("gcls_") + band));
    }
    if (config.toy_cls || config.feldman_cousins) {
      const std::vector<double>& totals = ToysOf(r, "toy_total");
      row.Add("toys", totals.size());
      row.Add("toy_mean_ratio", Mean(totals) / ValueOf(r, "prediction_total"));
    }
    if (config.toy_cls) {
      const std::vector<double>& null_toys = ToysOf(r, "tcls_null");
      const std::vector<double>& point_toys = ToysOf(r, "tcls_point");
      row.Add("tcls_obs", ToyCls(null_toys, point_toys, dchi2_null));
      for (int b = 0; b < 5; ++b)
        row.Add(std::string("tcls_") + kBandNames[b],
                ToyCls(null_toys, point_toys, Quantile(null_toys, kBandQuantiles[b])));
    }
    if (config.feldman_cousins) {
      const std::vector<double>& toys = ToysOf(r, "fc_dchi2");
      const std::vector<double>& statuses = ToysOf(r, "fc_status");
      const std::vector<double> placed = FailedPlacedAbove(toys, statuses);
      const double data = ValueOf(r, "fc_dchi2_data");
      row.Add("fc_dchi2_data", data);
      row.Add("fc_data_status", ValueOf(r, "fc_data_status"));
      row.Add("fc_valid_fraction", ValidFraction(statuses));
      row.Add("fc_failed_toys", FailedFits(statuses));
      row.Add("fc_mean_dchi2", Mean(toys));
      for (double level : config.levels) {
        const CriticalValue critical = FcCriticalValue(placed, level);
        const double wilks = WilksThreshold(level, fc_dof);
        const std::string name = LevelName(level);
        row.Add("fc_crit_" + name, critical.value);
        row.Add("fc_crit_err_" + name, critical.error);
        row.Add("fc_crit_low_" + name, critical.low);
        row.Add("fc_crit_high_" + name, critical.high);
        row.Add("fc_wilks_" + name, wilks);
        row.Add("fc_ratio_" + name, critical.value / wilks);
        row.Add("fc_in_" + name, data < critical.value);
      }
    }
    table.rows.push_back(row.Take());
  }
  return table;
}

}  // namespace sterfit::scan
