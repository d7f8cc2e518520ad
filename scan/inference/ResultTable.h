#ifndef STERFIT_SCAN_RESULTTABLE_H
#define STERFIT_SCAN_RESULTTABLE_H

// The per-point table of a scan, derived from one complete result per item:
// the columns that the CSV file, the TTree, the surfaces and the plots show,
// every column described (unit, type, meaning) by one schema.

#include <map>
#include <string>
#include <vector>

#include "SterfitScan/Config.h"
#include "SterfitScan/Work.h"

namespace sterfit::scan {

class PlaneAnalysis;

// The parameters as the outputs name them.  The library's second parameter
// holds the effective sin^2(theta_14) = |Ue4|^2, whatever its name says.
inline constexpr const char* kOutputNames[kNumParameters] = {"dm2_41", "sin2_theta_14", "sin2_theta_24"};

// The mixings the outputs offer besides the parameters, from |Ue4|^2 = s and
// |Umu4|^2 = (1 - s) t: sin^2(2 theta_ee), sin^2(2 theta_mumu), sin^2(2 theta_mue);
// ScanConfig::plot_mixing 1 .. 3 chooses one of them.
inline constexpr int kNumDerived = 3;
inline constexpr const char* kDerivedNames[kNumDerived] = {"sin2_2theta_ee", "sin2_2theta_mumu", "sin2_2theta_mue"};
double DerivedMixing(int derived, const Point& point);

struct ColumnInfo {
  std::string unit;         // empty for a number without unit
  std::string description;  // one sentence
  std::string root_title;   // ROOT's TLatex, with the unit in brackets
  std::string latex;        // HEPData's name
  bool integer = false;     // counts, indices, statuses, flags
  bool map = true;          // worth a map over the plane (not an index or a constant)
};

// The description of a column of the table; an undocumented column is a
// fault of this program and ends it with one line.
ColumnInfo DescribeColumn(const std::string& column);
// The schema as documented in the README: one row per column family.
struct ColumnFamily {
  const char* pattern;  // "<level>" stands for a level in percent, e.g. 90 or 95.5
  const char* unit;
  bool integer;
  bool map;
  const char* root_title;
  const char* latex;
  const char* description;
};
const std::vector<ColumnFamily>& ColumnFamilies();

// The global best fit, the lowest chi-square of the scan, with what the
// summary and the plots show of it.
struct ScanBestFit {
  double chi2 = 0;
  Point point = {0, 0, 0};
  double status = 0;
  double ndf = 0;        // bins of the fitted spectrum minus the parameters fitted (NaN when unknown)
  double chi2_null = 0;  // no oscillation on the same data
};

struct ResultTable {
  std::vector<std::string> columns;
  std::vector<std::vector<double>> rows;  // one per grid point, in item order
  std::map<std::string, double> best;     // the values of the global best fit (item 0)
  ScanBestFit best_fit;
  double global_min = 0;                  // the chi-square the surface's delta chi-square is taken against

  int Column(const std::string& name) const;  // -1 when absent
  double At(int row, const std::string& name) const;
  // The columns' names and values of one row of the best fit's table.
  std::vector<std::pair<std::string, double>> BestFitRow() const;
};

ResultTable MakeTable(const PlaneAnalysis& analysis, const std::vector<ItemResult>& results);

// Level names in column names: 0.9 -> "90", 0.955 -> "95.5".
std::string LevelName(double level);

}  // namespace sterfit::scan

#endif
