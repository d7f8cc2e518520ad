#ifndef STERFIT_SCAN_OUTPUTPARTS_H
#define STERFIT_SCAN_OUTPUTPARTS_H

// What the writers of a scan's outputs share: the contours and exclusion
// limits found on the table, each vertex a full point of the parameters,
// and the view of the plane that says what its axes show (a parameter, or
// on the mixing axis one of the derived mixings).

#include <string>
#include <vector>

#include "ResultTable.h"
#include "SterfitScan/Config.h"

class TFile;
class TGraph;

namespace sterfit::scan {

class OutputFiles;

using Line = std::vector<Point>;

// One contour of the outputs: which column crosses which value.
struct Contour {
  std::string name;    // e.g. "surface_90"
  std::string column;  // of the table
  double value = 0;
  std::string method;
  double level = 0;
  std::vector<Line> lines;
};

// The exclusion limits of a CLs method at one level: per band (observed,
// then the expected median, -2, -1, +1, +2 sigma), per grid value of the
// other axis the point where the CLs first falls below 1 - level going up
// the mixing axis (the y axis when the plane has no single mixing axis).
struct ExclusionLimits {
  std::string prefix;  // "gcls" or "tcls"
  std::string method;  // "Gaussian CLs" or "toy CLs"
  double level = 0;
  int along = 1;                                  // the axis the limit lies on: 0 x, 1 y
  std::vector<std::string> bands;                 // "obs", "median", "m2", "m1", "p1", "p2"
  std::vector<std::vector<bool>> found;           // [band][index on the other axis]
  std::vector<std::vector<Point>> limits;         // [band][index on the other axis]
};

class PlaneView {
 public:
  PlaneView(const ScanConfig& config, const ResultTable& table);

  // The full point at fractional grid indices: the axes' values spaced as
  // the axes are, the third parameter fixed or its profiled values
  // interpolated between the points.
  Point PointAt(double fx, double fy) const;
  // What axis 0 (x) or 1 (y) shows of a point, and its names.
  double Shown(int axis, const Point& point) const;
  std::string ShownColumn(int axis) const;
  std::string ShownTitle(int axis) const;
  // True when an axis shows a derived mixing instead of its parameter.
  bool Derived(int axis) const { return axis == mixing_axis_ && config_.plot_mixing != 0; }
  bool AnyDerived() const { return Derived(0) || Derived(1); }
  // The axis exclusion limits lie on: the mixing axis when the other is
  // dm2_41, else y.
  int LimitAxis() const;
  const ScanConfig& config() const { return config_; }
  const ResultTable& table() const { return table_; }
  // The row of the table at grid indices.
  int RowAt(int ix, int iy) const { return rows_[ix][iy]; }

 private:
  const ScanConfig& config_;
  const ResultTable& table_;
  int mixing_axis_ = -1;                    // the axis a derived mixing replaces
  std::vector<std::vector<int>> rows_;      // [ix][iy]
};

std::vector<Contour> FindContours(const PlaneView& view);
std::vector<ExclusionLimits> FindExclusionLimits(const PlaneView& view);
// The points of a line in what the axes show.
TGraph GraphOf(const PlaneView& view, const Line& line);

// The HEPData submission: submission.yaml and its tables.
void WriteHepData(OutputFiles& files, const PlaneView& view, const std::vector<Contour>& contours,
                  const std::vector<ExclusionLimits>& limits);

// The plots, each as PNG and PDF.
void WritePlots(OutputFiles& files, const PlaneView& view, const std::vector<Contour>& contours,
                const std::vector<ExclusionLimits>& limits, const std::vector<ItemResult>& results);

// The levels whose critical values the toys resolve poorly: fewer than
// kMinToysBeyond toys expected beyond them.
inline constexpr int kMinToysBeyond = 10;
bool TooFewToys(int toys, double level);
int ToysNeeded(double level);

// Bin edges around an axis's grid values: midpoints (geometric on a log
// axis), the outer edges mirrored.
std::vector<double> AxisEdges(const Axis& axis);

std::string Number(double value);       // 17 digits, as the tables print
std::string ShortNumber(double value);  // 4 significant digits, for sentences and plots

// A table's text as CSV: a header line of the columns, then one line per row.
std::string CsvText(const std::vector<std::string>& columns, const std::vector<std::vector<double>>& rows);

// A TTree of the columns in `file` (which owns it), integer columns stored as
// integers and every branch titled with its description and unit; false
// when ROOT could not write it.
bool WriteTree(TFile& file, const char* name, const char* title, const std::vector<std::string>& columns,
               const std::vector<std::vector<double>>& rows);

}  // namespace sterfit::scan

#endif
