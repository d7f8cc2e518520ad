#ifndef STERFIT_SCAN_DECISIONOUTPUTS_H
#define STERFIT_SCAN_DECISIONOUTPUTS_H

// The columns of the adaptive toys: why each point stopped, the p-values of
// its decisions with their standard errors and whether each decision is
// settled at each level.

#include <vector>

#include "ResultTable.h"
#include "SterfitScan/Work.h"

namespace sterfit::scan {

class PlaneAnalysis;

// Appends to `table` (one row per grid point, in item order) from the
// results cut to their decided toys:
//   toys_stop            0: every decision settled, 1: toys.max reached
//   fc_pvalue, fc_pvalue_err             Feldman-Cousins p-value
//   tcls_<m>_err (m: obs, m2 ... p2)     standard errors of the toy CLs columns
//   <method>_settled_<level>             1 when settled, else 0
void AddDecisionColumns(const PlaneAnalysis& analysis, const std::vector<ItemResult>& decided, ResultTable& table);

}  // namespace sterfit::scan

#endif
