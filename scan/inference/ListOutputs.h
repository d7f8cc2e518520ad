#ifndef STERFIT_SCAN_LISTOUTPUTS_H
#define STERFIT_SCAN_LISTOUTPUTS_H

// The outputs of a scan that is a list rather than a plane: chosen points
// (scan.kind "points": the CSV, the ROOT file and a table of what each
// method excludes at each level) and the line along dm2_41 (scan.kind
// "line": the CSV, the ROOT file with the curves, and the plots of the
// delta chi-square and the CLs against dm2_41).

#include <vector>

#include "PlaneAnalysis.h"
#include "SterfitScan/Work.h"

namespace sterfit::scan {

void WriteListOutputs(const PlaneAnalysis& analysis, const std::vector<ItemResult>& results);

}  // namespace sterfit::scan

#endif
