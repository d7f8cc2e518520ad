// The outputs of a scan, all derived from the results alone: the CSV
// tables, the ROOT file (TTrees, maps, contours, the config and its
// provenance), the HEPData submission and the plots, written through checked
// writes; the best fit and what each level excludes on standard output.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "DecisionOutputs.h"
#include "ListOutputs.h"
#include "OutputFiles.h"
#include "OutputParts.h"
#include "PlaneAnalysis.h"
#include "ResultTable.h"
#include "SterfitErrors.h"
#include "SterfitScan/Intervals.h"
#include "SterfitVersion.h"
#include "TCanvas.h"
#include "TError.h"
#include "TFile.h"
#include "TGraph.h"
#include "TH2D.h"
#include "TList.h"
#include "TNamed.h"
#include "TObjArray.h"
#include "TROOT.h"
#include "TTree.h"

namespace sterfit::scan {

namespace fs = std::filesystem;

// Seventeen significant digits bring a double back exactly when it is read again, at the price of
// tails: 0.1 prints as 0.10000000000000001. ShortNumber() is the one for text meant for people.
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string ShortNumber(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// Compares the toys expected beyond the critical value, toys * (1 - level), with the minimum: 500
// toys at level 0.99 leave about 5 and are too few, at 0.95 they leave about 25 and pass.
bool TooFewToys(int toys, double level) { return toys * (1 - level) < kMinToysBeyond; }

// Inverts TooFewToys(): level 0.95 needs 10 / 0.05 = 200 toys. Taking off 1e-9 keeps ceil from
// adding a toy when rounding leaves the quotient a hair above a whole number.
int ToysNeeded(double level) { return static_cast<int>(std::ceil(kMinToysBeyond / (1 - level) - 1e-9)); }

namespace {

// A grid coordinate t (point index, fractional between points) as the
// parameter's value, interpolated like the axis is spaced.
double ValueAt(const Axis& axis, const std::vector<double>& values, double t) {
  // Positions outside the grid are pulled to its first or last point, so nothing is extrapolated.
  // The axis needs at least two values, because the size is unsigned and 2 is subtracted from it
  // below.
  const double clamped = std::clamp(t, 0.0, double(values.size() - 1));
  // The last point belongs to the last cell with f = 1: with five values, t = 4 gives i = 3, and i
  // + 1 stays inside the vector.
  const std::size_t i = std::min(static_cast<std::size_t>(clamped), values.size() - 2);
  const double f = clamped - i;
  // Between 0.01 and 0.1 at f = 0.5 a log axis gives 0.01 * 10^0.5, about 0.0316, where a linear
  // one gives 0.055.
  return axis.log ? values[i] * std::pow(values[i + 1] / values[i], f) : values[i] + f * (values[i + 1] - values[i]);
}

// The mixing axis: the one of sin2_2theta_14, else of sin2_theta_24.
int MixingAxis(const ScanConfig& config) {
  // The outer loop runs over parameters, not axes, so parameter 1 wins wherever it lies: with 2 on
  // x and 1 on y the result is 1, the y axis.
  for (int parameter : {1, 2}) {
    if (config.x.parameter == parameter) return 0;
    if (config.y.parameter == parameter) return 1;
  }
  // As -1 equals no axis number, Derived() is then false for both axes and LimitAxis() falls back
  // to y.
  return -1;
}

}  // namespace

// Keeps references to the config and the table, so both must outlive the view, and the table's
// rows must not be reordered afterwards, since rows_ stores row numbers. Each cell starts at -1,
// which marks a grid point without a result until the loop below fills it.
PlaneView::PlaneView(const ScanConfig& config, const ResultTable& table)
    : config_(config), table_(table), mixing_axis_(MixingAxis(config)),
      rows_(config.x.points, std::vector<int>(config.y.points, -1)) {
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const double ix = table.At(r, "ix");
    const double iy = table.At(r, "iy");
    // Written as a negated conjunction so that a NaN index, for which each comparison is false, is
    // rejected too before it is cast to int.
    if (!(ix >= 0 && ix < config.x.points && iy >= 0 && iy < config.y.points))
      Fatal("ERROR: " + config.origin + ": the results of item " + Number(table.At(r, "item")) +
            " lie off the grid (ix " + Number(ix) + ", iy " + Number(iy) + ")");
    // Rows may come in any order, as their place is taken from ix and iy; if two rows name the
    // same grid point, the later one is kept.
    rows_[int(ix)][int(iy)] = static_cast<int>(r);
  }
  // A cell left at -1 would reach table.At() as a row number through RowAt(), so a hole in the
  // grid ends the run here.
  for (const std::vector<int>& column : rows_)
    if (std::count(column.begin(), column.end(), -1))
      Fatal("ERROR: " + config.origin + ": the results do not cover every grid point");
}

// Contours and limits are found in grid index space and pass through here to become parameter
// values, so both follow the axes' own spacing, linear or logarithmic.
Point PlaneView::PointAt(double fx, double fy) const {
  Point point;
  point[config_.x.parameter] = ValueAt(config_.x, config_.x.Values(), fx);
  point[config_.y.parameter] = ValueAt(config_.y, config_.y.Values(), fy);
  // Final for a fixed third parameter; for a profiled one it is overwritten below by the value
  // interpolated from the table.
  point[config_.third] = config_.third_value;
  if (!config_.third_profiled) return point;
  // Splits an index into its lower grid point and the fraction above it, clamped as in ValueAt(),
  // so the third parameter is read at the same place as the two axes.
  const auto cell = [](double t, int points, int& low, double& f) {
    const double clamped = std::clamp(t, 0.0, double(points - 1));
    low = std::min(static_cast<int>(clamped), points - 2);
    f = clamped - low;
  };
  int ix = 0, iy = 0;
  double f = 0, g = 0;
  cell(fx, config_.x.points, ix, f);
  cell(fy, config_.y.points, iy, g);
  const std::string third = kOutputNames[config_.third];
  const auto at = [&](int i, int j) { return table_.At(rows_[i][j], third); };
  // Bilinear in index space, with weights that add up to 1. At fx = 2.25, fy = 1.5 the cell starts
  // at (2, 1) with f = 0.25 and g = 0.5, and the corners weigh 0.375, 0.125, 0.375 and 0.125 in
  // the order written.
  point[config_.third] = (1 - f) * (1 - g) * at(ix, iy) + f * (1 - g) * at(ix + 1, iy) + (1 - f) * g * at(ix, iy + 1) +
                         f * g * at(ix + 1, iy + 1);
  return point;
}

// plot_mixing counts from 1, with 0 meaning that the parameter itself is shown, while the derived
// mixings are indexed from 0; hence the - 1. A derived value is computed from the full point,
// which is why lines store whole points rather than pairs of coordinates.
double PlaneView::Shown(int axis, const Point& point) const {
  if (Derived(axis)) return DerivedMixing(config_.plot_mixing - 1, point);
  return point[axis == 0 ? config_.x.parameter : config_.y.parameter];
}

// Must choose by the same test as Shown(), or an axis would carry the name of a quantity other
// than the one drawn.
std::string PlaneView::ShownColumn(int axis) const {
  if (Derived(axis)) return kDerivedNames[config_.plot_mixing - 1];
  return kOutputNames[axis == 0 ? config_.x.parameter : config_.y.parameter];
}

// Parameter 0 is dm2_41. With a mixing on x and dm2_41 on y the limits run along x (0); with the
// axes swapped, or with mixings on both, they run along y (1). Without a mixing axis the first
// line tests x for nothing, and the check for >= 0 discards it.
int PlaneView::LimitAxis() const {
  const bool dm2_on_other = (mixing_axis_ == 0 ? config_.y.parameter : config_.x.parameter) == 0;
  return mixing_axis_ >= 0 && dm2_on_other ? mixing_axis_ : 1;
}

std::string PlaneView::ShownTitle(int axis) const { return DescribeColumn(ShownColumn(axis)).root_title; }

// Parameters are turned into what the axes show at this last step, so the same contour serves a
// plot of a parameter and one of a derived mixing. An empty line gives a graph without points.
TGraph GraphOf(const PlaneView& view, const Line& line) {
  TGraph graph(line.size());
  for (std::size_t k = 0; k < line.size(); ++k)
    graph.SetPoint(k, view.Shown(0, line[k]), view.Shown(1, line[k]));
  graph.GetXaxis()->SetTitle(view.ShownTitle(0).c_str());
  graph.GetYaxis()->SetTitle(view.ShownTitle(1).c_str());
  return graph;
}

namespace {

// The lines where a column crosses `level`, from ROOT's contour finder run
// on the grid in index coordinates (so that it interpolates between grid
// points as the axes are spaced).
std::vector<Line> ContourLines(const PlaneView& view, const std::string& column, double level) {
  const ScanConfig& config = view.config();
  const ResultTable& table = view.table();
  const int nx = config.x.points;
  const int ny = config.y.points;
  // The range from -0.5 to nx - 0.5 puts the centre of bin ix + 1 exactly at ix, so the
  // coordinates ROOT returns are fractional grid indices that PointAt() takes without conversion.
  TH2D grid("contour_grid", "", nx, -0.5, nx - 0.5, ny, -0.5, ny - 0.5);
  // Detaches the local histogram from ROOT's current directory, which would otherwise keep it
  // registered under its name.
  grid.SetDirectory(nullptr);
  for (int ix = 0; ix < nx; ++ix) {
    for (int iy = 0; iy < ny; ++iy) {
      const double value = table.At(view.RowAt(ix, iy), column);
      // One non-finite value anywhere on the plane means no lines for this column at all, since
      // the finder would interpolate through it.
      if (!std::isfinite(value)) return {};
      grid.SetBinContent(ix + 1, iy + 1, value);
    }
  }
  std::vector<Line> lines;
  TCanvas canvas("contour_canvas", "", 200, 200);
  grid.SetContour(1, &level);
  // With the LIST option ROOT leaves the contour graphs in its list of specials, but not until the
  // pad is painted; without the Update() that follows there would be nothing to fetch.
  grid.Draw("CONT LIST");
  canvas.Update();
  auto* specials = dynamic_cast<TObjArray*>(gROOT->GetListOfSpecials()->FindObject("contours"));
  if (!specials || specials->GetEntries() == 0) return lines;
  // Entry 0 is the single level set above. The graphs belong to ROOT and a later contour painting
  // replaces them, so their points are copied out right away.
  for (TObject* object : *static_cast<TList*>(specials->At(0))) {
    const auto* graph = static_cast<TGraph*>(object);
    Line line;
    for (int k = 0; k < graph->GetN(); ++k) line.push_back(view.PointAt(graph->GetX()[k], graph->GetY()[k]));
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

// Works in two passes: first the list of which column crosses which value, then the search for the
// lines. A contour that is crossed nowhere stays in the result with no lines.
std::vector<Contour> FindContours(const PlaneView& view) {
  const ScanConfig& config = view.config();
  std::vector<Contour> contours;
  for (double level : config.levels) {
    const std::string name = LevelName(level);
    // The same threshold as in ExclusionSentences(), so the curve bounds the points counted there
    // as excluded by the surface.
    if (config.surface) contours.push_back({"surface_" + name, "dchi2", WilksThreshold(level, 2), "surface", level, {}});
    if (config.gaussian_cls) {
      // A CLs excludes where it falls below 1 - level, so the 0.95 contour follows the value 0.05.
      contours.push_back({"gcls_obs_" + name, "gcls_obs", 1 - level, "Gaussian CLs observed", level, {}});
      contours.push_back({"gcls_median_" + name, "gcls_median", 1 - level, "Gaussian CLs expected median", level, {}});
    }
    if (config.toy_cls) contours.push_back({"tcls_obs_" + name, "tcls_obs", 1 - level, "toy CLs observed", level, {}});
    // The critical value differs from point to point, so no constant of the data delta chi-square
    // describes this region; its edge is where the margin crosses 0. AddFcMargins() must have
    // added the column before this runs.
    if (config.feldman_cousins)
      contours.push_back({"fc_" + name, "fc_margin_" + name, 0, "Feldman-Cousins", level, {}});
  }
  for (Contour& contour : contours) contour.lines = ContourLines(view, contour.column, contour.value);
  return contours;
}

// For each method, level and band, walks up the limit's axis at every grid value of the other axis
// and keeps the first downward crossing of 1 - level. The observed band has to stay first, as
// StrongestLimit() reads band 0.
std::vector<ExclusionLimits> FindExclusionLimits(const PlaneView& view) {
  const ScanConfig& config = view.config();
  const ResultTable& table = view.table();
  std::vector<ExclusionLimits> all;
  const struct {
    bool on;
    const char* prefix;
    const char* method;
  } methods[] = {{config.gaussian_cls, "gcls", "Gaussian CLs"}, {config.toy_cls, "tcls", "toy CLs"}};
  for (const auto& method : methods) {
    if (!method.on) continue;
    for (double level : config.levels) {
      ExclusionLimits limits;
      limits.prefix = method.prefix;
      limits.method = method.method;
      limits.level = level;
      limits.along = view.LimitAxis();
      limits.bands = {"obs", "median", "m2", "m1", "p1", "p2"};
      const double alpha = 1 - level;
      // When the limit lies along y (1) there is one limit per x value and the steps go through y;
      // along x the roles swap. The two lambdas below hide this from the search.
      const int across = limits.along == 1 ? config.x.points : config.y.points;
      const int steps = limits.along == 1 ? config.y.points : config.x.points;
      // Grid indices (ix, iy) of step k along the limit's axis at index j across it.
      const auto index = [&](int j, double k) {
        return limits.along == 1 ? std::pair<double, double>{j, k} : std::pair<double, double>{k, j};
      };
      const auto value = [&](const std::string& column, int j, int k) {
        const auto [ix, iy] = index(j, k);
        return table.At(view.RowAt(int(ix), int(iy)), column);
      };
      for (const std::string& band : limits.bands) {
        const std::string column = limits.prefix + "_" + band;
        std::vector<bool> found(across, false);
        std::vector<Point> points(across);
        for (int j = 0; j < across; ++j) {
          // Starts at 1 because each step compares a point with the one before it. A scan already
          // below alpha at its first point has no crossing there, and found stays false unless the
          // CLs rises to alpha again and then falls.
          for (int k = 1; k < steps; ++k) {
            const double a = value(column, j, k - 1);
            const double b = value(column, j, k);
            if (a >= alpha && b < alpha) {
              // Linear in the CLs between the two points: with alpha = 0.05, a = 0.08 at index 3
              // and b = 0.02 at index 4 the limit is at 3 + 0.03 / 0.06 = 3.5. The condition makes
              // a larger than b, so the divisor is positive.
              const auto [fx, fy] = index(j, k - 1 + (a - alpha) / (a - b));
              points[j] = view.PointAt(fx, fy);
              found[j] = true;
              break;
            }
          }
        }
        // Where found is false the matching entry of points is just a placeholder; readers must
        // check the flag before using it.
        limits.found.push_back(found);
        limits.limits.push_back(points);
      }
      all.push_back(limits);
    }
  }
  return all;
}

// Column names go into the header unquoted, so they must hold no comma, and each row must list its
// values in the order of the columns. Missing values appear as printf writes them, such as nan.
std::string CsvText(const std::vector<std::string>& columns, const std::vector<std::vector<double>>& rows) {
  std::string text;
  for (std::size_t c = 0; c < columns.size(); ++c) text += (c ? "," : "") + columns[c];
  text += "\n";
  for (const std::vector<double>& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) text += (c ? "," : "") + Number(row[c]);
    text += "\n";
  }
  return text;
}

bool WriteTree(TFile& file, const char* name, const char* title, const std::vector<std::string>& columns,
               const std::vector<std::vector<double>>& rows) {
  auto* tree = new TTree(name, title);  // owned by the file
  tree->SetDirectory(&file);
  // The branches below store the addresses of these elements, so the vectors get their full size
  // here and must not grow. They end with this function, so the tree must not be filled again
  // after it returns.
  std::vector<double> reals(columns.size());
  std::vector<Int_t> integers(columns.size());
  std::vector<bool> integer(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const ColumnInfo info = DescribeColumn(columns[c]);
    integer[c] = info.integer;
    TBranch* branch = integer[c] ? tree->Branch(columns[c].c_str(), &integers[c], (columns[c] + "/I").c_str())
                                 : tree->Branch(columns[c].c_str(), &reals[c], (columns[c] + "/D").c_str());
    branch->SetTitle((info.description + (info.unit.empty() ? "" : " [" + info.unit + "]")).c_str());
  }
  for (const std::vector<double>& values : rows) {
    // Both buffers are set for each column, but a branch reads just the one it was bound to.
    // Integer columns are 32 bits wide, so their values must fit an Int_t.
    for (std::size_t c = 0; c < columns.size(); ++c) {
      reals[c] = values[c];
      // Non-finite counts (a missing value) are stored as -1.
      integers[c] = std::isfinite(values[c]) ? static_cast<Int_t>(values[c]) : -1;
    }
    tree->Fill();
  }
  // Write() returns the bytes written. The tree is not deleted here, because the file it was
  // attached to owns it and frees it on closing.
  return tree->Write() > 0;
}

namespace {

// Data Δχ² minus the critical value: negative inside the FC region.
void AddFcMargins(const ScanConfig& config, ResultTable& table) {
  // Without Feldman-Cousins the fc columns are not asked for at all.
  if (!config.feldman_cousins) return;
  for (double level : config.levels) {
    const std::string name = LevelName(level);
    // The name and one value per row are appended together, which keeps columns and rows the same
    // length. Data at 3.0 against a critical value of 5.2 give -2.2, inside the region.
    table.columns.push_back("fc_margin_" + name);
    for (std::size_t r = 0; r < table.rows.size(); ++r)
      table.rows[r].push_back(table.At(r, "fc_dchi2_data") - table.At(r, "fc_crit_" + name));
  }
}

// Quotes a cell that holds a comma or a double quote and doubles the quotes inside, so that a, "b"
// becomes "a, ""b""". Other text passes unchanged; line breaks are not looked for.
std::string CsvCell(const std::string& text) {
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The schema of this run's tables: one row per column.
std::string ColumnsText(const ResultTable& table) {
  // The table's columns come first in their own order, followed by those that occur just in the
  // best-fit row, so a name shared by both tables is described once.
  std::vector<std::string> columns = table.columns;
  for (const auto& [name, value] : table.BestFitRow())
    if (std::find(columns.begin(), columns.end(), name) == columns.end()) columns.push_back(name);
  std::string text = "column,unit,type,description\n";
  for (const std::string& column : columns) {
    const ColumnInfo info = DescribeColumn(column);
    text += column + "," + CsvCell(info.unit) + "," + (info.integer ? "integer" : "real") + "," +
            CsvCell(info.description) + "\n";
  }
  return text;
}

std::string ParameterText(int parameter, double value) {
  return std::string(kOutputNames[parameter]) + " = " + ShortNumber(value) + (parameter == 0 ? " eV^2" : "");
}

std::string BestFitSentence(const ScanConfig& config, const ScanBestFit& best) {
  std::string point;
  for (int p = 0; p < kNumParameters; ++p) {
    point += (p ? ", " : "") + ParameterText(p, best.point[p]);
    // The third parameter is marked when the scan held it at its configured value, to tell it from
    // the fitted ones.
    if (p == config.third && !config.third_profiled) point += " (fixed)";
  }
  // The difference is taken before rounding to 4 digits: 1234.9 and 1231.6 differ by 3.3, while
  // their printed forms 1235 and 1232 would suggest 3.
  return "best fit: chi2_min = " + ShortNumber(best.chi2) + " for ndf = " + ShortNumber(best.ndf) + " at " + point +
         "; Minuit2 status " +
         ShortNumber(best.status) + "; chi2(no oscillation) - chi2_min = " + ShortNumber(best.chi2_null - best.chi2);
}

// The lowest observed CLs limit of a method at a level, and where it lies
// (the lowest value on the limits' axis from which on points are excluded).
std::string StrongestLimit(const ScanConfig& config, const std::vector<ExclusionLimits>& all, const std::string& prefix,
                           double level) {
  for (const ExclusionLimits& limits : all) {
    // Comparing the levels exactly works because the limits and the caller both take them
    // unchanged from config.levels.
    if (limits.prefix != prefix || limits.level != level) continue;
    const int along = limits.along == 1 ? config.y.parameter : config.x.parameter;
    const int across = limits.along == 1 ? config.x.parameter : config.y.parameter;
    const Point* strongest = nullptr;
    for (std::size_t j = 0; j < limits.found[0].size(); ++j)  // band 0: observed
      if (limits.found[0][j] && (!strongest || limits.limits[0][j][along] < (*strongest)[along]))
        strongest = &limits.limits[0][j];
    // The caller splices the result into a sentence, so an empty string simply drops the clause
    // when no limit was found.
    if (!strongest) return "";
    return ", the lowest excluded " + ParameterText(along, (*strongest)[along]) + " at " +
           ParameterText(across, (*strongest)[across]);
  }
  return "";
}

// Per level, how many grid points each method excludes.
std::vector<std::string> ExclusionSentences(const ScanConfig& config, const ResultTable& table,
                                            const std::vector<ExclusionLimits>& limits) {
  std::vector<std::string> sentences;
  const std::size_t points = table.rows.size();
  for (double level : config.levels) {
    const std::string name = LevelName(level);
    const double alpha = 1 - level;
    // Adds up the predicate's true results as ones. A NaN fails each predicate used here, so a
    // point without a value is not counted as excluded.
    const auto count = [&](const std::string& column, const std::function<bool(double)>& excluded) {
      std::size_t n = 0;
      for (std::size_t r = 0; r < points; ++r) n += excluded(table.At(r, column));
      return std::to_string(n);
    };
    const auto below_alpha = [alpha](double cls) { return cls < alpha; };
    std::vector<std::string> parts;
    if (config.surface) {
      const double wilks = WilksThreshold(level, 2);
      parts.push_back(count("dchi2", [wilks](double d) { return d > wilks; }) + " by the surface (dchi2 above " +
                      ShortNumber(wilks) + ")");
    }
    if (config.gaussian_cls)
      parts.push_back(count("gcls_obs", below_alpha) + " by the Gaussian CLs (" + count("gcls_median", below_alpha) +
                      " expected under no oscillation" + StrongestLimit(config, limits, "gcls", level) + ")");
    if (config.toy_cls)
      parts.push_back(count("tcls_obs", below_alpha) + " by the toy CLs (" + count("tcls_median", below_alpha) +
                      " expected" + StrongestLimit(config, limits, "tcls", level) + ")");
    if (config.feldman_cousins)
      parts.push_back(count("fc_in_" + name, [](double in) { return in == 0; }) + " by Feldman-Cousins");
    std::string sentence = "at " + name + "% CL the data exclude, of " + std::to_string(points) + " grid points, ";
    // Joins the parts as prose: two give "A and B", three give "A, B and C".
    for (std::size_t k = 0; k < parts.size(); ++k) sentence += (k ? (k + 1 == parts.size() ? " and " : ", ") : "") + parts[k];
    sentences.push_back(sentence + ".");
  }
  return sentences;
}

std::string ProvenanceText(const PlaneAnalysis& analysis) {
  std::string text = "library_version = " + std::string(LibraryVersion()) + "\nlibrary_build = " + LibraryBuild() +
                     "\nseed = " + std::to_string(analysis.Seed()) + "\n";
  for (const std::string& path : analysis.InputFiles()) {
    std::error_code error;
    // The size is read now, while the outputs are written, not when the input was used; a file
    // that has gone since is recorded as missing and does not stop the run.
    const std::uintmax_t size = fs::file_size(path, error);
    text += "input = " + path + " (" + (error ? std::string("missing") : std::to_string(size) + " bytes") + ")\n";
  }
  return text;
}

// A map is worth writing when it varies over the plane and is no axis.
bool WorthAMap(const PlaneView& view, const std::string& column) {
  const ScanConfig& config = view.config();
  if (!DescribeColumn(column).map) return false;
  if (column == kOutputNames[config.x.parameter] || column == kOutputNames[config.y.parameter]) return false;
  const ResultTable& table = view.table();
  // Comparing with row 0 is enough to find variation. As NaN equals nothing, a column with a NaN
  // counts as varying and gets a map; one with the same number everywhere, such as a fixed third
  // parameter, does not.
  for (std::size_t r = 1; r < table.rows.size(); ++r)
    if (!(table.At(r, column) == table.At(0, column))) return true;
  return false;
}

bool WriteRootContents(TFile& file, const PlaneAnalysis& analysis, const PlaneView& view,
                       const std::vector<Contour>& contours, const std::vector<ExclusionLimits>& limits,
                       const std::vector<std::string>& summary) {
  const ScanConfig& config = view.config();
  const ResultTable& table = view.table();
  // Each write stands to the left of "&& ok" throughout this function, so that it is still carried
  // out after an earlier one failed; the other way round, short-circuiting would skip it.
  // WriteRoot() turns a false result into a failure.
  bool ok = WriteTree(file, "points", "per-point results of the scan", table.columns, table.rows);
  std::vector<std::string> best_columns;
  std::vector<double> best_values;
  for (const auto& [name, value] : table.BestFitRow()) {
    best_columns.push_back(name);
    best_values.push_back(value);
  }
  ok = WriteTree(file, "best_fit", "the lowest chi-square of the scan", best_columns, {best_values}) && ok;
  // The maps are binned in the scanned parameters themselves, even when a derived mixing is
  // plotted; the graphs written further down use what the axes show.
  const std::vector<double> xe = AxisEdges(config.x);
  const std::vector<double> ye = AxisEdges(config.y);
  const std::string x_title = DescribeColumn(kOutputNames[config.x.parameter]).root_title;
  const std::string y_title = DescribeColumn(kOutputNames[config.y.parameter]).root_title;
  for (const std::string& column : table.columns) {
    if (!WorthAMap(view, column)) continue;
    const ColumnInfo info = DescribeColumn(column);
    // ROOT splits this title at the semicolons into the histogram's title and those of the x, y
    // and z axes.
    TH2D h(("h2_" + column).c_str(), (info.description + ";" + x_title + ";" + y_title + ";" + info.root_title).c_str(),
           xe.size() - 1, xe.data(), ye.size() - 1, ye.data());
    // The open file is ROOT's current directory and would otherwise take hold of this stack
    // object; it is written explicitly instead.
    h.SetDirectory(nullptr);
    for (int ix = 0; ix < config.x.points; ++ix)
      for (int iy = 0; iy < config.y.points; ++iy) h.SetBinContent(ix + 1, iy + 1, table.At(view.RowAt(ix, iy), column));
    ok = file.WriteTObject(&h) > 0 && ok;
  }
  for (const Contour& contour : contours) {
    for (std::size_t k = 0; k < contour.lines.size(); ++k) {
      TGraph graph = GraphOf(view, contour.lines[k]);
      // Line numbers count from 0 in the object's name but from 1 in its title.
      const std::string name = "contour_" + contour.name + "_" + std::to_string(k);
      graph.SetNameTitle(name.c_str(), (contour.method + " contour at " + LevelName(contour.level) + "% CL, line " +
                                        std::to_string(k + 1) + " of " + std::to_string(contour.lines.size()))
                                           .c_str());
      ok = file.WriteTObject(&graph) > 0 && ok;
    }
  }
  for (const ExclusionLimits& limit : limits) {
    // Grid values without a limit are left out, so the graph joins the neighbours on either side
    // of a gap; a band with no limit at all still gets its graph, without points.
    for (std::size_t b = 0; b < limit.bands.size(); ++b) {
      Line line;
      for (std::size_t j = 0; j < limit.found[b].size(); ++j)
        if (limit.found[b][j]) line.push_back(limit.limits[b][j]);
      TGraph graph = GraphOf(view, line);
      const std::string name = "exclusion_" + limit.prefix + "_" + LevelName(limit.level) + "_" + limit.bands[b];
      graph.SetNameTitle(name.c_str(), (limit.method + " exclusion limit at " + LevelName(limit.level) + "% CL, " +
                                        DescribeColumn(limit.prefix + "_" + limit.bands[b]).description)
                                           .c_str());
      ok = file.WriteTObject(&graph) > 0 && ok;
    }
  }
  std::string summary_text;
  for (const std::string& line : summary) summary_text += line + "\n";
  const std::pair<const char*, std::string> texts[] = {
      {"config", analysis.CanonicalText(true)},
      {"provenance", ProvenanceText(analysis)},
      {"columns", ColumnsText(table)},
      {"summary", summary_text},
  };
  for (const auto& [name, text] : texts) {
    TNamed named(name, text.c_str());
    ok = file.WriteTObject(&named) > 0 && ok;
  }
  return ok;
}

// Levels are judged one by one, since the same number of toys can do for 90% and fall short at
// 99%.
void WarnOfTooFewToys(const ScanConfig& config) {
  if (!config.toy_cls && !config.feldman_cousins) return;
  for (double level : config.levels)
    if (TooFewToys(config.toys, level))
      Warn("WARNING: " + config.origin + ": " + std::to_string(config.toys) + " toys per point are too few for the " +
           LevelName(level) + "% level (fewer than " + std::to_string(kMinToysBeyond) +
           " beyond its critical value): set toys.per_point to at least " + std::to_string(ToysNeeded(level)));
}

// One line for the points where more than 1 % of the toys have no
// converged global fit.
void WarnOfFailedToys(const ScanConfig& config, const ResultTable& table) {
  if (!config.feldman_cousins) return;
  int points = 0;
  int worst = -1;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const double share = table.At(r, "fc_failed_toys") / table.At(r, "toys");
    // Negated so that a NaN share is skipped as well. Of 1000 toys, 10 failures are exactly 1 %
    // and pass; 11 are counted.
    if (!(share > 0.01)) continue;
    ++points;
    // The strict comparison keeps the first of several equally bad points as the one named in the
    // warning.
    if (worst < 0 || share > table.At(worst, "fc_failed_toys") / table.At(worst, "toys")) worst = static_cast<int>(r);
  }
  if (points == 0) return;
  Warn("WARNING: " + config.origin + ": " + std::to_string(points) +
       " points have more than 1 % of their toys without a converged fit (the most: " +
       std::to_string(static_cast<int>(table.At(worst, "fc_failed_toys"))) + " of " +
       std::to_string(static_cast<int>(table.At(worst, "toys"))) + " at item " +
       std::to_string(static_cast<int>(table.At(worst, "item"))) +
       "); their delta chi-square is placed above every other toy's in the critical values");
}

}  // namespace

// Runs in a fixed order: complete the table, derive contours, limits and summary from it, write
// everything under temporary names, commit, then report. Scans that are not a grid leave early
// through WriteListOutputs().
void PlaneAnalysis::WriteOutputs(const std::vector<ItemResult>& stored) const {
  const std::vector<ItemResult> checked = BestFitNotAboveGrid(ToysDecided(stored));
  if (config_.kind != ScanKind::kGrid) {
    WriteListOutputs(*this, checked);
    return;
  }
  ResultTable table = MakeTable(*this, checked);
  WarnOfFailedToys(config_, table);
  // The margins and decision columns must be in place before the view and the searches below read
  // the table, and before it is written, so that the CSV, the ROOT tree and the schema agree on
  // the columns.
  AddFcMargins(config_, table);
  AddDecisionColumns(*this, checked, table);
  // Batch mode keeps the canvases of the contour finder and the plots from opening windows.
  gROOT->SetBatch(kTRUE);
  const Int_t saved_level = gErrorIgnoreLevel;
  // Silences ROOT's informational messages until the outputs are committed; the saved level is put
  // back afterwards, so the caller's setting survives.
  gErrorIgnoreLevel = kWarning;
  WarnOfTooFewToys(config_);

  const PlaneView view(config_, table);
  const std::vector<Contour> contours = FindContours(view);
  const std::vector<ExclusionLimits> limits = FindExclusionLimits(view);
  std::vector<std::string> summary = {BestFitSentence(config_, table.best_fit)};
  for (const std::string& sentence : ExclusionSentences(config_, table, limits)) summary.push_back(sentence);

  // Created after the searches, so a grid with holes has already ended the run before the output
  // folder is made here.
  OutputFiles files(config_.output);
  files.WriteText("points.csv", CsvText(table.columns, table.rows));
  std::vector<std::string> best_columns;
  std::vector<double> best_values;
  for (const auto& [name, value] : table.BestFitRow()) {
    best_columns.push_back(name);
    best_values.push_back(value);
  }
  files.WriteText("best_fit.csv", CsvText(best_columns, {best_values}));
  files.WriteText("columns.csv", ColumnsText(table));
  WriteHepData(files, view, contours, limits);
  // Capturing by reference is fine because WriteRoot() calls the function before it returns.
  files.WriteRoot("scan.root",
                  [&](TFile& file) { return WriteRootContents(file, *this, view, contours, limits, summary); });
  WritePlots(files, view, contours, limits, checked);
  // Until this call the files exist under temporary names, and the destructor would delete them. A
  // failure does not return, so the list printed below names files that are in place.
  files.Commit();
  gErrorIgnoreLevel = saved_level;

  std::printf("      ---> results of %zu grid points in %s:\n", table.rows.size(), config_.output.c_str());
  for (const std::string& name : files.names()) std::printf("      --->   %s\n", name.c_str());
  for (const std::string& line : summary) std::printf("sterfit_scan: %s\n", line.c_str());
  std::fflush(stdout);
}

// Gives n + 1 edges for n values, as ROOT's variable binning needs. At least two values are
// required, and positive ones on a log axis.
std::vector<double> AxisEdges(const Axis& axis) {
  const std::vector<double> v = axis.Values();
  const auto mid = [&](double a, double b) { return axis.log ? std::sqrt(a * b) : 0.5 * (a + b); };
  // Mirrors the first midpoint about the first value. Linear 0, 1, 2 gives -0.5, 0.5, 1.5, 2.5;
  // logarithmic 1, 10, 100 gives about 0.316, 3.16, 31.6, 316, so each value sits in the middle of
  // its bin as the axis is spaced.
  std::vector<double> edges = {axis.log ? v[0] * v[0] / mid(v[0], v[1]) : 2 * v[0] - mid(v[0], v[1])};
  for (std::size_t i = 0; i + 1 < v.size(); ++i) edges.push_back(mid(v[i], v[i + 1]));
  const std::size_t n = v.size();
  edges.push_back(axis.log ? v[n - 1] * v[n - 1] / mid(v[n - 2], v[n - 1]) : 2 * v[n - 1] - mid(v[n - 2], v[n - 1]));
  return edges;
}

}  // namespace sterfit::scan
