#ifndef STERFIT_SCAN_SCANKINDS_H
#define STERFIT_SCAN_SCANKINDS_H

// The points of a scan by its kind (the grid of the plane, a list of chosen
// points, a line along dm2_41) and which parameters are fitted where: at
// every point (profiled) and in the global best fit that the delta
// chi-square is taken against.

#include <array>
#include <string>
#include <vector>

#include "SterfitScan/Config.h"

namespace sterfit::scan {

// One point of a scan.  `point` is where its chi-square is taken, the start
// of its profiled parameters.  On the grid, (ix, iy) are its indices on the
// two axes; in a list or along the line, ix is its position and iy is -1.
struct ScanPoint {
  Point point = {0, 0, 0};
  int ix = 0;
  int iy = -1;
};

// The points in item order (item k + 1 is element k).  On the grid the
// dm2_41 axis is outermost, so that consecutive points share dm2_41 and the
// library reuses its sine sums; a list keeps its order; the line runs up in
// dm2_41.
std::vector<ScanPoint> ScanPoints(const ScanConfig& config);

// The parameters fitted at every point.
std::array<bool, kNumParameters> ProfiledParameters(const ScanConfig& config);
// The parameters free in the global best fit: the grid's axes (and its third
// parameter when profiled), all three for a list of points, dm2_41 and the
// profiled mixings along the line.
std::array<bool, kNumParameters> FittedParameters(const ScanConfig& config);
// The degrees of freedom of Wilks' threshold for the delta chi-square
// against the global best fit: the fitted parameters that a point holds.
int DeltaChi2Dof(const ScanConfig& config);

const std::vector<std::string>& ScanKindNames();      // "grid", "points", "line"
const std::vector<std::string>& DataKindNames();      // "measurement", "asimov", "toy", "sensitivity"

}  // namespace sterfit::scan

#endif
