// The points of a scan by its kind and the parameters fitted where.

#include "SterfitScan/ScanKinds.h"

namespace sterfit::scan {

namespace {

// Lists the grid row by row, with the axis that holds parameter 0 in the outer loop, so
// consecutive points share their dm2. If y holds it, with 2 values, and x has 3, the (ix, iy)
// order is (0,0), (1,0), (2,0), (0,1), (1,1), (2,1). If y does not hold it, x is the outer axis.
std::vector<ScanPoint> GridPoints(const ScanConfig& config) {
  const std::vector<double> xs = config.x.Values();
  const std::vector<double> ys = config.y.Values();
  const bool dm2_on_y = config.y.parameter == 0;
  const int outer = dm2_on_y ? config.y.points : config.x.points;
  const int inner = dm2_on_y ? config.x.points : config.y.points;
  std::vector<ScanPoint> points;
  for (int o = 0; o < outer; ++o) {
    for (int i = 0; i < inner; ++i) {
      ScanPoint scan_point;
      scan_point.ix = dm2_on_y ? i : o;
      scan_point.iy = dm2_on_y ? o : i;
      // The three writes fill the whole point only while x, y and third name three different
      // parameters; with a repeated one the later write wins and a slot is left unset here.
      scan_point.point[config.x.parameter] = xs[scan_point.ix];
      scan_point.point[config.y.parameter] = ys[scan_point.iy];
      scan_point.point[config.third] = config.third_value;
      points.push_back(scan_point);
    }
  }
  return points;
}

std::vector<ScanPoint> ListedPoints(const ScanConfig& config) {
  std::vector<ScanPoint> points;
  // The size is read before the push, so the first point gets ix 0; iy is -1 because a list has no
  // second axis.
  for (const Point& point : config.points) points.push_back({point, static_cast<int>(points.size()), -1});
  return points;
}

std::vector<ScanPoint> LinePoints(const ScanConfig& config) {
  std::vector<ScanPoint> points;
  for (double dm2 : config.line.Values()) {
    // A fresh copy per value: slot 0 of line_mixing is overwritten, and just its two mixings carry
    // over to the points.
    Point point = config.line_mixing;
    point[0] = dm2;
    points.push_back({point, static_cast<int>(points.size()), -1});
  }
  return points;
}

}  // namespace

std::vector<ScanPoint> ScanPoints(const ScanConfig& config) {
  switch (config.kind) {
    case ScanKind::kPoints:
      return ListedPoints(config);
    case ScanKind::kLine:
      return LinePoints(config);
    case ScanKind::kGrid:
      break;
  }
  return GridPoints(config);
}

// The parameters refitted at each scan point. A list of points has none, a grid at most its third,
// and a line takes its flags from the config as they are.
std::array<bool, kNumParameters> ProfiledParameters(const ScanConfig& config) {
  std::array<bool, kNumParameters> profiled = {false, false, false};
  if (config.kind == ScanKind::kLine) return config.line_profiled;
  if (config.kind == ScanKind::kGrid) profiled[config.third] = config.third_profiled;
  return profiled;
}

// The parameters free in the global fit: the profiled ones plus those the scan itself varies, so a
// grid's third parameter counts only when it is profiled. Listed points free all three.
std::array<bool, kNumParameters> FittedParameters(const ScanConfig& config) {
  std::array<bool, kNumParameters> fitted = ProfiledParameters(config);
  if (config.kind == ScanKind::kPoints) return {true, true, true};
  if (config.kind == ScanKind::kLine) fitted[0] = true;
  if (config.kind == ScanKind::kGrid) fitted[config.x.parameter] = fitted[config.y.parameter] = true;
  return fitted;
}

// Counts the parameters free in the global fit but held at the scan point. A grid gives 2 whether
// its third is profiled (3 - 1) or fixed (2 - 0), a line with both mixings profiled gives 3 - 2 =
// 1, and listed points give 3.
int DeltaChi2Dof(const ScanConfig& config) {
  const std::array<bool, kNumParameters> fitted = FittedParameters(config);
  const std::array<bool, kNumParameters> profiled = ProfiledParameters(config);
  int dof = 0;
  for (int p = 0; p < kNumParameters; ++p) dof += fitted[p] && !profiled[p];
  return dof;
}

const std::vector<std::string>& ScanKindNames() {
  static const std::vector<std::string> names = {"grid", "points", "line"};
  return names;
}

const std::vector<std::string>& DataKindNames() {
  static const std::vector<std::string> names = {"measurement", "asimov", "toy", "sensitivity"};
  return names;
}

}  // namespace sterfit::scan
