// The per-point table: scalar results of every point and the summaries of
// its toys (toy CLs and its expected band, Feldman-Cousins critical values,
// the toy-mean / prediction ratio), with Wilks' thresholds beside them; the
// schema that describes every column; the best fit of the scan.

#include "ResultTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>

#include "SterfitErrors.h"
#include "PlaneAnalysis.h"
#include "SterfitScan/Calculators.h"
#include "SterfitScan/Intervals.h"
#include "SterfitScan/ScanKinds.h"

namespace sterfit::scan {

namespace {

// Stands for "not available" throughout the table. It passes through differences and ratios
// unchanged, so a missing input shows up in each column derived from it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns the list by reference, to avoid copying the toys. The static empty list gives a missing
// name something that outlives the call; a list that is found lives as long as the result it
// belongs to.
const std::vector<double>& ToysOf(const ItemResult& result, const std::string& name) {
  static const std::vector<double> none;
  const auto found = result.toys.find(name);
  return found == result.toys.end() ? none : found->second;
}

// A missing value becomes NaN and not 0, as 0 would pass for a real chi-square difference or a
// valid status.
double ValueOf(const ItemResult& result, const std::string& name) {
  const auto found = result.values.find(name);
  return found == result.values.end() ? kNaN : found->second;
}

// The start value 0.0 makes the sum a double. An empty list gives NaN, not a division by zero
// entries.
double Mean(const std::vector<double>& values) {
  if (values.empty()) return kNaN;
  return std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

// Minuit2 status 0 or 1 marks a valid fit.
double ValidFraction(const std::vector<double>& statuses) {
  if (statuses.empty()) return kNaN;
  // The division is done in double, as two integers would give 0 or 1 alone. Statuses 0, 1, 3 and
  // 0 give 3 / 4 = 0.75.
  return std::count_if(statuses.begin(), statuses.end(), [](double s) { return s == 0 || s == 1; }) /
         double(statuses.size());
}

// Builds one row column by column, the names collected on the first row.
class RowBuilder {
 public:
  // The column names come from the first row alone, so later rows have to add the same columns in
  // the same order. MakeTable keeps to this by letting its conditions depend on the config and not
  // on the single point.
  RowBuilder(ResultTable& table, bool first) : table_(table), first_(first) {}
  void Add(const std::string& name, double value) {
    if (first_) table_.columns.push_back(name);
    row_.push_back(value);
  }
  // Hands the values over without a copy; the builder is not meant to be used after this.
  std::vector<double> Take() { return std::move(row_); }

 private:
  // A reference, since the names go straight into the caller's table, which must outlive the
  // builder.
  ResultTable& table_;
  bool first_;
  std::vector<double> row_;
};

// Every column of the table, the best fit's and the point lists' tables.
const std::vector<ColumnFamily> kFamilies = {
    {"item", "", true, false, "work item", "item", "work item of the point (1 .. points^2; item 0 is the global fit)"},
    {"ix", "", true, false, "x index", "x index", "index of the point on the x axis, from 0"},
    {"iy", "", true, false, "y index", "y index", "index of the point on the y axis, from 0"},
    {"dm2_41", "eV^2", false, true, "#Deltam^{2}_{41}", "$\\Delta m^2_{41}$",
     "mass-squared splitting of the fourth mass state"},
    {"sin2_theta_14", "", false, true, "sin^{2}#theta_{14} (effective)", "$\\sin^2\\theta_{14}$ (effective)",
     "effective sin^2(theta_14) = |Ue4|^2 (the library's parameter sin2_2theta_14)"},
    {"sin2_theta_24", "", false, true, "sin^{2}#theta_{24}", "$\\sin^2\\theta_{24}$",
     "sin^2(theta_24), with |Umu4|^2 = (1 - |Ue4|^2) sin^2(theta_24); fitted at the point when profiled"},
    {"sin2_2theta_ee", "", false, true, "sin^{2}2#theta_{ee}", "$\\sin^2 2\\theta_{ee}$",
     "sin^2(2 theta_ee) = 4 |Ue4|^2 (1 - |Ue4|^2), the amplitude of electron-neutrino disappearance"},
    {"sin2_2theta_mumu", "", false, true, "sin^{2}2#theta_{#mu#mu}", "$\\sin^2 2\\theta_{\\mu\\mu}$",
     "sin^2(2 theta_mumu) = 4 |Umu4|^2 (1 - |Umu4|^2), the amplitude of muon-neutrino disappearance"},
    {"sin2_2theta_mue", "", false, true, "sin^{2}2#theta_{#mue}", "$\\sin^2 2\\theta_{\\mu e}$",
     "sin^2(2 theta_mue) = 4 |Ue4|^2 |Umu4|^2, the amplitude of electron-neutrino appearance"},
    {"chi2", "", false, true, "#chi^{2}", "$\\chi^2$", "chi-square of the point on the fitted data"},
    {"status", "", true, true, "Minuit2 status", "fit status",
     "Minuit2 status of the point's fit (0 or 1 valid; 0 when nothing is fitted)"},
    {"chi2_null", "", false, false, "#chi^{2}_{no osc.}", "$\\chi^2_{\\rm no\\,osc}$",
     "chi-square of no oscillation on the fitted data"},
    {"dchi2_null", "", false, true, "#chi^{2} #minus #chi^{2}_{no osc.}", "$\\chi^2 - \\chi^2_{\\rm no\\,osc}$",
     "chi2 - chi2_null: below 0 where the point fits better than no oscillation"},
    {"prediction_total", "events", false, true, "predicted events", "predicted events",
     "total predicted events of the fitted spectrum at the point"},
    {"dchi2", "", false, true, "#Delta#chi^{2} = #chi^{2} #minus #chi^{2}_{min}", "$\\Delta\\chi^2$",
     "chi2 - chi2_min, against the lowest chi-square of the scan (the surface)"},
    {"wilks2_<level>", "", false, false, "Wilks' threshold (2 dof)", "Wilks' threshold",
     "Wilks' threshold of dchi2 for two parameters at <level> % CL (a constant)"},
    {"wilks1_<level>", "", false, false, "Wilks' threshold (1 dof)", "Wilks' threshold",
     "Wilks' threshold of dchi2 for one parameter (dm2_41 along the line) at <level> % CL (a constant)"},
    {"wilks3_<level>", "", false, false, "Wilks' threshold (3 dof)", "Wilks' threshold",
     "Wilks' threshold of dchi2 for three parameters (a chosen point) at <level> % CL (a constant)"},
    {"gcls_mu0", "", false, true, "#Delta#chi^{2} on the no-oscillation Asimov", "$\\mu_0$",
     "chi2(point) - chi2(no oscillation) on the Asimov spectrum of no oscillation"},
    {"gcls_mu1", "", false, true, "#Delta#chi^{2} on the point's Asimov", "$\\mu_1$",
     "chi2(point) - chi2(no oscillation) on the Asimov spectrum of the point"},
    {"gcls_obs", "", false, true, "Gaussian CL_{s} observed", "Gaussian CLs observed",
     "Gaussian CLs of the data (func_CLs); excluded at a level where below 1 - level"},
    {"gcls_<band>", "", false, true, "Gaussian CL_{s} expected (<band>)", "Gaussian CLs expected <band>",
     "Gaussian CLs expected under no oscillation at the <band> quantile of its statistic"},
    {"toys", "", true, true, "toys", "toys",
     "toys the point threw: all of a fixed count, those up to its stop with adaptive toys"},
    {"toy_mean_ratio", "", false, true, "toy mean / prediction", "toy mean / prediction",
     "the toys' mean total count over the prediction's"},
    {"tcls_toys", "", true, true, "toy CL_{s} toys", "toy CLs toys",
     "toys the toy CLs values use: the first toys up to its decisions' settling with adaptive toys, else all"},
    {"tcls_obs", "", false, true, "toy CL_{s} observed", "toy CLs observed",
     "CLs of the data from toys drawn at the point and at no oscillation"},
    {"tcls_<band>", "", false, true, "toy CL_{s} expected (<band>)", "toy CLs expected <band>",
     "toy CLs at the <band> quantile of the no-oscillation toys' statistic"},
    {"fc_toys", "", true, true, "FC toys", "FC toys",
     "toys the Feldman-Cousins values use: the first toys up to its decisions' settling with adaptive toys, else all"},
    {"fc_dchi2_data", "", false, true, "#Delta#chi^{2}_{FC} of the data", "$\\Delta\\chi^2_{\\rm FC}$ data",
     "Feldman-Cousins statistic of the data: chi2(point) - chi2(global fit)"},
    {"fc_data_status", "", true, true, "Minuit2 status", "fit status", "Minuit2 status of the data's global fit"},
    {"fc_valid_fraction", "", false, true, "valid toy fits", "valid toy fits",
     "fraction of the toys' global fits with a valid status"},
    {"fc_failed_toys", "", true, true, "failed toy fits", "failed toy fits",
     "toys whose global fit did not converge; placed above every other toy in the critical values"},
    {"fc_mean_dchi2", "", false, true, "mean #Delta#chi^{2}_{FC} of the toys", "mean $\\Delta\\chi^2_{\\rm FC}$",
     "mean Feldman-Cousins statistic of the toys"},
    {"fc_crit_<level>", "", false, true, "#Delta#chi^{2}_{c} at <level>%", "$\\Delta\\chi^2_c$",
     "Feldman-Cousins critical value at <level> % CL: the toys' <level> % quantile"},
    {"fc_crit_err_<level>", "", false, true, "error of #Delta#chi^{2}_{c} at <level>%", "error of $\\Delta\\chi^2_c$",
     "half width of the distribution-free interval of fc_crit_<level> (fc_crit_low_<level> to fc_crit_high_<level>)"},
    {"fc_crit_low_<level>", "", false, true, "#Delta#chi^{2}_{c} low at <level>%", "$\\Delta\\chi^2_c$ low",
     "lower end of the order-statistics interval that covers the true <level> % quantile with at least 68.3 % "
     "probability"},
    {"fc_crit_high_<level>", "", false, true, "#Delta#chi^{2}_{c} high at <level>%", "$\\Delta\\chi^2_c$ high",
     "upper end of the order-statistics interval that covers the true <level> % quantile with at least 68.3 % "
     "probability"},
    {"fc_wilks_<level>", "", false, false, "Wilks' threshold", "Wilks' threshold",
     "Wilks' threshold at <level> % CL for the parameters of the toys' global fits (a constant)"},
    {"fc_ratio_<level>", "", false, true, "#Delta#chi^{2}_{c} / Wilks at <level>%", "critical value / Wilks",
     "fc_crit_<level> / fc_wilks_<level>"},
    {"fc_in_<level>", "", true, true, "inside the FC region at <level>%", "inside",
     "1 when the point lies inside the Feldman-Cousins region at <level> % CL (fc_dchi2_data < fc_crit_<level>)"},
    {"fc_margin_<level>", "", false, true, "#Delta#chi^{2}_{FC} #minus #Delta#chi^{2}_{c} at <level>%", "margin",
     "fc_dchi2_data - fc_crit_<level>: below 0 inside the region"},
    {"toys_stop", "", true, true, "stop of the toys", "toys stop",
     "why the point threw no more toys: 0 every decision settled, 1 toys.max reached"},
    {"fc_pvalue", "", false, true, "FC p-value", "FC p-value",
     "fraction of the point's toys at or above fc_dchi2_data; outside the FC region at a level where below 1 - level"},
    {"fc_pvalue_err", "", false, true, "error of the FC p-value", "error of the FC p-value",
     "standard error of fc_pvalue: sqrt(q (1 - q) / toys) with q = (k + 1) / (toys + 2) of its k toys"},
    {"fc_settled_<level>", "", true, true, "FC decision settled at <level>%", "settled",
     "1 when fc_pvalue lies more than toys.significance standard errors from 1 - <level> %"},
    {"tcls_obs_err", "", false, true, "error of the toy CL_{s} observed", "error of toy CLs observed",
     "standard error of tcls_obs from the errors of its two fractions"},
    {"tcls_obs_settled_<level>", "", true, true, "toy CL_{s} decision settled at <level>%", "settled",
     "1 when tcls_obs lies more than toys.significance standard errors from 1 - <level> %"},
    {"tcls_<band>_err", "", false, true, "error of the toy CL_{s} expected (<band>)", "error of toy CLs expected <band>",
     "standard error of the toy CLs expected at the <band> quantile"},
    {"tcls_<band>_settled_<level>", "", true, true, "toy CL_{s} expected (<band>) settled at <level>%", "settled",
     "1 when the toy CLs expected at the <band> quantile lies more than toys.significance standard errors from 1 - "
     "<level> %"},
    {"chi2_min", "", false, false, "#chi^{2}_{min}", "$\\chi^2_{\\rm min}$",
     "lowest chi-square of the scan (best-fit table)"},
    {"ndf", "", true, false, "degrees of freedom", "ndf",
     "bins of the fitted spectrum minus the parameters fitted (best-fit table)"},
};

// A family's pattern as a regular expression, and its text for one column.
std::string Substituted(std::string text, const std::string& placeholder, const std::string& value) {
  // The search goes on behind the inserted text, so a value that contains the placeholder itself
  // cannot make the loop run forever.
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

// In the order of kBandNames, because DescribeColumn looks the words up by the same index.
const char* const kBandWords[5] = {"-2 sigma", "-1 sigma", "median", "+1 sigma", "+2 sigma"};

// Fills in a family's texts for one column. The unit is kept as written for plain text, while the
// axis title gets it in ROOT's notation: "eV^2" ends up as "[eV^{2}]". A column without a unit
// gets no brackets.
ColumnInfo InfoOf(const ColumnFamily& family, const std::string& level, const std::string& band) {
  const auto text = [&](const char* raw) { return Substituted(Substituted(raw, "<level>", level), "<band>", band); };
  ColumnInfo info;
  info.unit = family.unit;
  info.description = text(family.description);
  info.root_title = text(family.root_title) + (info.unit.empty() ? "" : " [" + Substituted(info.unit, "^2", "^{2}") + "]");
  info.latex = text(family.latex);
  info.integer = family.integer;
  info.map = family.map;
  return info;
}

// A level's name in a column: digits, with a decimal point between digits.
bool IsLevelName(const std::string& text) {
  // Accepts "95" and "99.73" but not ".5", "95." or "err_95". A second point fails too, as it
  // would be left among the digits of the second part. This strictness is what keeps one column
  // family from taking the names of another.
  const std::size_t point = text.find('.');
  const auto digits = [](const std::string& part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
  };
  return point == std::string::npos ? digits(text) : digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

}  // namespace

// Gives other code the same list that DescribeColumn searches, so that a schema and the titles
// cannot drift apart.
const std::vector<ColumnFamily>& ColumnFamilies() { return kFamilies; }

namespace {

// Whether `column` is `pattern` with its placeholders filled: <band> by a
// band's name, <level> by a level's name (up to the pattern's next text).
bool Matches(const std::string& pattern, const std::string& column, std::string& level, std::string& band) {
  // Works from left to right: the fixed text before the first placeholder is compared, the
  // placeholder is filled, and the function calls itself on what is left of both strings. Without
  // a placeholder the two must be equal. The outputs level and band are written only once the
  // whole column has matched, so a failed attempt leaves them as they were.
  const std::size_t at = pattern.find('<');
  if (at == std::string::npos) return pattern == column;
  // A column shorter than the fixed text fails here too, which guarantees that the substr below
  // starts inside the string or at its end.
  if (column.compare(0, at, pattern, 0, at) != 0) return false;
  const std::string rest = column.substr(at);
  if (pattern.compare(at, 6, "<band>") == 0) {
    // A band's name is accepted only if the rest of the column matches as well; otherwise the next
    // name is tried.
    for (const char* name : kBandNames)
      if (rest.rfind(name, 0) == 0 && Matches(pattern.substr(at + 6), rest.substr(std::strlen(name)), level, band)) {
        band = name;
        return true;
      }
    return false;
  }
  if (pattern.compare(at, 7, "<level>") != 0) return false;
  const std::string after = pattern.substr(at + 7);
  // The level ends where the pattern's next fixed text begins, or at the end of the column if
  // nothing follows. For "fc_crit_<level>", the column "fc_crit_95" gives "95", while
  // "fc_crit_err_95" gives "err_95", which is no level, and so is left for the family
  // fc_crit_err_<level>.
  const std::size_t end = after.empty() ? rest.size() : rest.find(after.substr(0, after.find('<')));
  if (end == std::string::npos || !IsLevelName(rest.substr(0, end)) || !Matches(after, rest.substr(end), level, band))
    return false;
  level = rest.substr(0, end);
  return true;
}

}  // namespace

// Takes the first family whose pattern fits the name. A new output column therefore needs an entry
// in kFamilies before it can be written with a title or plotted.
ColumnInfo DescribeColumn(const std::string& column) {
  for (const ColumnFamily& family : kFamilies) {
    std::string level, band;
    if (!Matches(family.pattern, column, level, band)) continue;
    // Replaces the short band name of the column by words for readers, before it is put into the
    // title and description.
    for (int b = 0; b < 5; ++b)
      if (band == kBandNames[b]) band = kBandWords[b];
    return InfoOf(family, level, band);
  }
  // Nothing is returned after this call, so Fatal must not come back.
  Fatal("ERROR: the output column " + column + " has no description");
}

// The argument derived is a position in kDerivedNames, so the cases have to stay in that list's
// order. Both matrix elements follow from the point: with point[1] = 0.1 and point[2] = 0.2, umu4
// is 0.9 * 0.2 = 0.18, and the three mixings are 0.36, 0.5904 and 0.072.
double DerivedMixing(int derived, const Point& point) {
  const double ue4 = point[1];
  const double umu4 = (1 - point[1]) * point[2];
  switch (derived) {
    case 0:
      return 4 * ue4 * (1 - ue4);
    case 1:
      return 4 * umu4 * (1 - umu4);
    default:
      return 4 * ue4 * umu4;
  }
}

// The best fit as pairs of name and value in output order. The names are those of the per-point
// table where the quantity is the same, so DescribeColumn serves both tables.
std::vector<std::pair<std::string, double>> ResultTable::BestFitRow() const {
  std::vector<std::pair<std::string, double>> row = {{"chi2_min", best_fit.chi2}};
  for (int p = 0; p < kNumParameters; ++p) row.emplace_back(kOutputNames[p], best_fit.point[p]);
  for (int d = 0; d < kNumDerived; ++d) row.emplace_back(kDerivedNames[d], DerivedMixing(d, best_fit.point));
  row.insert(row.end(), {{"status", best_fit.status},
                         {"ndf", best_fit.ndf},
                         {"chi2_null", best_fit.chi2_null},
                         {"dchi2_null", best_fit.chi2 - best_fit.chi2_null}});
  return row;
}

namespace {

// The global fit, which lies at or below every grid point.
ScanBestFit FindBestFit(const ScanConfig& config, const std::vector<ItemResult>& results) {
  // Expects the results sorted with item 0 in front, which MakeTable has checked before it calls
  // this.
  const ItemResult& global = results[0];
  ScanBestFit best;
  best.chi2 = ValueOf(global, "best_chi2");
  // The stored values carry the library's parameter names, while the tables use kOutputNames; the
  // index p connects the two, so both lists must keep the same order.
  for (int p = 0; p < kNumParameters; ++p) best.point[p] = ValueOf(global, std::string("best_") + kParameterNames[p]);
  best.status = ValueOf(global, "best_status");
  best.chi2_null = ValueOf(global, "chi2_null");
  const std::array<bool, kNumParameters> free = FittedParameters(config);
  const int fitted = static_cast<int>(std::count(free.begin(), free.end(), true));
  // The degrees of freedom are the bins minus the parameters that were left free: 100 bins with
  // three fitted give 97. If the number of bins was not stored, the result is NaN.
  best.ndf = ValueOf(global, "bins") - fitted;
  return best;
}

}  // namespace

// The level in percent, as used in the names of columns, contours and plot files: 0.95 gives "95"
// and 0.9973 gives "99.73". The format keeps six significant digits, which removes the rounding
// noise of the multiplication. Code that looks up a column has to build its name with this
// function.
std::string LevelName(double level) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", 100 * level);
  return text;
}

// Returns -1 for an unknown name, which callers use to ask whether a column exists.
int ResultTable::Column(const std::string& name) const {
  const auto found = std::find(columns.begin(), columns.end(), name);
  return found == columns.end() ? -1 : static_cast<int>(found - columns.begin());
}

// An unknown column gives NaN, as a method that is switched off has no columns; a row out of range
// throws. A misspelt name therefore does not stop the program but yields NaN.
double ResultTable::At(int row, const std::string& name) const {
  const int column = Column(name);
  return column < 0 ? kNaN : rows.at(row).at(column);
}

// Checks that the results are complete, then takes the best fit from item 0 and builds one row for
// each further item. The columns depend on the methods enabled in the config. Statistics of the
// toys are computed here from the stored lists, so they can be made again without throwing toys.
ResultTable MakeTable(const PlaneAnalysis& analysis, const std::vector<ItemResult>& unsorted) {
  const ScanConfig& config = analysis.config();
  std::vector<ItemResult> results = unsorted;
  // After sorting, the position of a result should equal its item number, which the checks below
  // rely on.
  std::sort(results.begin(), results.end(), [](const ItemResult& a, const ItemResult& b) { return a.item < b.item; });
  if (static_cast<int>(results.size()) != analysis.NumItems())
    Fatal("ERROR: " + config.origin + ": " + std::to_string(results.size()) + " results for " +
          std::to_string(analysis.NumItems()) + " items");
  for (int item = 0; item < analysis.NumItems(); ++item) {
    const ItemResult& result = results[item];
    // Together with the count above, this finds duplicates as well as gaps: of three results with
    // items 0, 1 and 1, the one at position 2 has item 1 and is rejected. A point that still lacks
    // toys is refused too, since its quantiles would be preliminary.
    if (result.item != item || analysis.ToysStillNeeded(result) != 0)
      Fatal("ERROR: " + config.origin + ": the results of item " + std::to_string(item) + " are incomplete");
  }

  ResultTable table;
  table.best = results[0].values;
  table.best_fit = FindBestFit(config, results);
  // The zero of the surface: each point's dchi2 is measured from this value.
  table.global_min = table.best_fit.chi2;

  const std::array<bool, kNumParameters> profiled = ProfiledParameters(config);
  int fc_dof = 0;
  // Counts the parameters that are free in the toys' global fits but not already fitted at the
  // point itself, since only these add freedom to the difference. With all three free and one of
  // them profiled, the count is 2.
  for (int p = 0; p < kNumParameters; ++p) fc_dof += config.fc_free[p] && !profiled[p];
  const int surface_dof = DeltaChi2Dof(config);

  // Starts at 1 because item 0 is the global fit and has no row; item k ends up in row k - 1.
  for (std::size_t k = 1; k < results.size(); ++k) {
    const ItemResult& r = results[k];
    RowBuilder row(table, k == 1);
    row.Add("item", r.item);
    // The two indices have a meaning on the grid alone; other kinds of scan have no such columns.
    if (config.kind == ScanKind::kGrid) {
      row.Add("ix", ValueOf(r, "ix"));
      row.Add("iy", ValueOf(r, "iy"));
    }
    Point point;
    for (int p = 0; p < kNumParameters; ++p) {
      // Read under the library's parameter name and written under the output name. The value is
      // kept in point as well, since the derived mixings below are computed from it.
      point[p] = ValueOf(r, kParameterNames[p]);
      row.Add(kOutputNames[p], point[p]);
    }
    for (int d = 0; d < kNumDerived; ++d) row.Add(kDerivedNames[d], DerivedMixing(d, point));
    const double chi2 = ValueOf(r, "chi2");
    // The difference to no oscillation on the same data. It is also the observed statistic of the
    // toy CLs further down.
    const double dchi2_null = chi2 - ValueOf(r, "chi2_null");
    row.Add("chi2", chi2);
    row.Add("status", ValueOf(r, "status"));
    row.Add("chi2_null", ValueOf(r, "chi2_null"));
    row.Add("dchi2_null", dchi2_null);
    row.Add("prediction_total", ValueOf(r, "prediction_total"));
    if (config.surface) {
      row.Add("dchi2", chi2 - table.global_min);
      for (double level : config.levels)
        row.Add("wilks" + std::to_string(surface_dof) + "_" + LevelName(level), WilksThreshold(level, surface_dof));
    }
    if (config.gaussian_cls) {
      for (const char* name : {"gcls_mu0", "gcls_mu1", "gcls_obs"}) row.Add(name, ValueOf(r, name));
      for (const char* band : kBandNames) row.Add(std::string("gcls_") + band, ValueOf(r, std::string("gcls_") + band));
    }
    if (config.toy_cls || config.feldman_cousins) {
      const std::vector<double>& totals = ToysOf(r, "toy_total");
      row.Add("toys", totals.size());
      // With no toys the mean is NaN, and so is the ratio. A value far from 1 shows that the toys
      // do not scatter around the prediction they were drawn from.
      row.Add("toy_mean_ratio", Mean(totals) / ValueOf(r, "prediction_total"));
    }
    if (config.toy_cls) {
      const std::vector<double>& null_toys = ToysOf(r, "tcls_null");
      const std::vector<double>& point_toys = ToysOf(r, "tcls_point");
      row.Add("tcls_toys", null_toys.size());
      // The observed CLs places the data's statistic among both toy samples. The expected values
      // below use the same function, but put a quantile of the no-oscillation toys in place of the
      // data.
      row.Add("tcls_obs", ToyCls(null_toys, point_toys, dchi2_null));
      for (int b = 0; b < 5; ++b)
        row.Add(std::string("tcls_") + kBandNames[b],
                ToyCls(null_toys, point_toys, Quantile(null_toys, kBandQuantiles[b])));
    }
    if (config.feldman_cousins) {
      const std::vector<double>& toys = ToysOf(r, "fc_dchi2");
      const std::vector<double>& statuses = ToysOf(r, "fc_status");
      // Toys whose fit failed are moved above all others before the quantiles are taken, so they
      // can raise a critical value but not lower it. The two lists are matched by position, one
      // status for each toy.
      const std::vector<double> placed = FailedPlacedAbove(toys, statuses);
      const double data = ValueOf(r, "fc_dchi2_data");
      row.Add("fc_toys", toys.size());
      row.Add("fc_dchi2_data", data);
      row.Add("fc_data_status", ValueOf(r, "fc_data_status"));
      row.Add("fc_valid_fraction", ValidFraction(statuses));
      row.Add("fc_failed_toys", FailedFits(statuses));
      // The mean uses the values as stored, not the list with the failed toys moved up, which
      // would distort it.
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
        // A critical value of 6.6 against a threshold of 5.99 gives about 1.10, so Wilks' theorem
        // would exclude slightly too much at that point.
        row.Add("fc_ratio_" + name, critical.value / wilks);
        // The comparison is strict: data exactly at the critical value count as outside. A NaN on
        // either side also gives 0, so a 0 alone does not prove that a value was available.
        row.Add("fc_in_" + name, data < critical.value);
      }
    }
    table.rows.push_back(row.Take());
  }
  return table;
}

}  // namespace sterfit::scan
