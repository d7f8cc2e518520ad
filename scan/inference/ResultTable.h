#ifndef STERFIT_SCAN_RESULTTABLE_H
#define STERFIT_SCAN_RESULTTABLE_H

// The per-point table of a scan, derived from one complete result per item:
// the columns that the CSV file, the TTree, the surfaces and the plots show.

#include <map>
#include <string>
#include <vector>

#include "SterfitScan/Work.h"

namespace sterfit::scan {

class PlaneAnalysis;

struct ResultTable {
  std::vector<std::string> columns;
  std::vector<std::vector<double>> rows;  // one per grid point, in item order
  std::map<std::string, double> best;     // the global best fit (item 0)
  double global_min = 0;                  // the chi-square the surface's delta chi-square is taken against

  int Column(const std::string& name) const;  // -1 when absent
  double At(int row, const std::string& name) const;
};

ResultTable MakeTable(const PlaneAnalysis& analysis, const std::vector<ItemResult>& results);

// Level names in column names: 0.9 -> "90", 0.955 -> "95.5".
std::string LevelName(double level);

}  // namespace sterfit::scan

#endif
