// The plots of a scan: the delta chi-square surface with its contours, the
// Feldman-Cousins critical values against Wilks', one Brazil plot per CLs
// method and level, the toys' test statistics at one point with every
// level's critical value, and the data against the predictions at the best
// fit.  Legends sit in the top margin, off the plane.

#include <algorithm>
#include <cmath>
#include <memory>

#include "OutputFiles.h"
#include "OutputParts.h"
#include "ResultTable.h"
#include "SterfitErrors.h"
#include "SterfitScan/FitPlots.h"
#include "SterfitScan/Intervals.h"
#include "TCanvas.h"
#include "TGraph.h"
#include "TH1D.h"
#include "TH2D.h"
#include "TLatex.h"
#include "TLegend.h"
#include "TLine.h"
#include "TStyle.h"

namespace sterfit::scan {

namespace {

// The canvas of a plane: log axes as the grid's, room for the colour bar's
// title on the right and for the legend above the frame.
std::unique_ptr<TCanvas> PlaneCanvas(const std::string& name, const ScanConfig& config) {
  // The margins leave a frame from 0.13 to 0.8 of the canvas in both width and height bounds that
  // matter here: its right edge and its top edge both sit at 1 - 0.2 = 0.8. TopLegend, Title and
  // the notes use fixed fractions that rely on these numbers, so a change here has to be carried
  // over to them.
  auto canvas = std::make_unique<TCanvas>(name.c_str(), "", 900, 850);
  canvas->SetLogx(config.x.log);
  canvas->SetLogy(config.y.log);
  canvas->SetLeftMargin(0.13);
  canvas->SetRightMargin(0.2);
  canvas->SetTopMargin(0.2);
  return canvas;
}

std::unique_ptr<TLegend> TopLegend(int columns) {
  auto legend = std::make_unique<TLegend>(0.13, 0.81, 0.8, 0.94);
  legend->SetBorderSize(0);
  legend->SetFillStyle(0);
  legend->SetTextSize(0.028);
  legend->SetNColumns(columns);
  return legend;
}

// Writes a line of text at x, y given as fractions of the current pad, so its place does not
// depend on the axes or on whether they are logarithmic. DrawLatex puts a copy of the text on the
// pad, which is why the local object may go out of scope here.
void Note(const std::string& text, double x, double y, int color = kBlack) {
  TLatex latex;
  latex.SetNDC();
  latex.SetTextSize(0.026);
  latex.SetTextColor(color);
  latex.DrawLatex(x, y, text.c_str());
}

// The plot's title above its legend, small enough to leave the legend room.
void Title(const std::string& text) {
  TLatex latex;
  latex.SetNDC();
  latex.SetTextSize(0.032);
  // Alignment 13 anchors the text at its left and top, so the title grows downwards from 0.985 and
  // starts level with the frame's left edge.
  latex.SetTextAlign(13);
  latex.DrawLatex(0.13, 0.985, text.c_str());
}

// A frame of the plane in what its axes show.
std::unique_ptr<TH2D> Frame(const PlaneView& view, const std::string& name, const std::string& title) {
  // The range is found by visiting every grid point, not from the axis ends, because an axis may
  // show a derived mixing, which need not reach its extremes at the corners of the grid.
  const ScanConfig& config = view.config();
  double low[2] = {HUGE_VAL, HUGE_VAL};
  double high[2] = {-HUGE_VAL, -HUGE_VAL};
  const bool log[2] = {config.x.log, config.y.log};
  for (int ix = 0; ix < config.x.points; ++ix) {
    for (int iy = 0; iy < config.y.points; ++iy) {
      const Point point = view.PointAt(ix, iy);
      for (int axis = 0; axis < 2; ++axis) {
        const double v = view.Shown(axis, point);
        // A logarithmic axis cannot hold zero or negative values. The negated comparison drops NaN
        // as well.
        if (log[axis] && !(v > 0)) continue;
        low[axis] = std::min(low[axis], v);
        high[axis] = std::max(high[axis], v);
      }
    }
  }
  // A derived mixing of a profiled or small parameter reaches tiny values;
  // six decades below its largest keep the plot readable.
  for (int axis = 0; axis < 2; ++axis)
    if (log[axis] && view.Derived(axis)) low[axis] = std::max(low[axis], 1e-6 * high[axis]);
  // The histogram stays empty and serves for its axes alone, so the 10 by 10 binning has no
  // meaning for the result.
  auto frame = std::make_unique<TH2D>(name.c_str(), "", 10, low[0], high[0], 10, low[1], high[1]);
  frame->SetTitle(title.c_str());
  // Detached from ROOT's current directory, the histogram has the returned pointer as its one
  // owner; otherwise the directory would hold and delete it too.
  frame->SetDirectory(nullptr);
  frame->SetStats(false);
  frame->SetXTitle(view.ShownTitle(0).c_str());
  frame->SetYTitle(view.ShownTitle(1).c_str());
  frame->GetYaxis()->SetTitleOffset(1.4);
  return frame;
}

// Tells in a title what became of the parameter that is on neither axis: fitted at each point, or
// held at the configured value.
std::string ThirdNote(const ScanConfig& config) {
  const std::string title = DescribeColumn(kOutputNames[config.third]).root_title;
  return config.third_profiled ? title + " profiled" : title + " = " + ShortNumber(config.third_value);
}

// Draws the surface in one of two ways, then lays the contours and the best fit over it. The
// colour map needs rectangular cells, so it is used when both axes show the grid's own parameters;
// otherwise an empty frame carries the contours. Everything drawn stays a local of this function,
// because the canvas refers to the objects until WritePlot has run.
void PlotSurface(OutputFiles& files, const PlaneView& view, const std::vector<Contour>& contours) {
  const ScanConfig& config = view.config();
  const ResultTable& table = view.table();
  if (!config.surface) return;
  const auto canvas = PlaneCanvas("surface", config);
  const std::string title = "#Delta#chi^{2} against the best fit, " + ThirdNote(config);
  std::unique_ptr<TH2D> map;
  if (view.AnyDerived()) {
    // A derived mixing does not keep the grid's cells rectangular: the contours alone.
    map = Frame(view, "surface_frame", title);
    // Without a colour bar the wide right margin is not needed, so the frame is extended to the
    // right.
    canvas->SetRightMargin(0.05);
    map->Draw("AXIS");
  } else {
    // The edges number one more than the cells, hence the size() - 1 bins below. Taking the edges
    // explicitly lets the same code serve linear and logarithmic axes.
    const std::vector<double> xe = AxisEdges(config.x);
    const std::vector<double> ye = AxisEdges(config.y);
    map = std::make_unique<TH2D>("surface_map", title.c_str(), xe.size() - 1, xe.data(), ye.size() - 1, ye.data());
    map->SetDirectory(nullptr);
    map->SetStats(false);
    // ROOT numbers bins from 1 and keeps bin 0 for the underflow, so grid index 0 goes to bin 1.
    for (int ix = 0; ix < config.x.points; ++ix)
      for (int iy = 0; iy < config.y.points; ++iy)
        map->SetBinContent(ix + 1, iy + 1, table.At(view.RowAt(ix, iy), "dchi2"));
    map->SetXTitle(view.ShownTitle(0).c_str());
    map->SetYTitle(view.ShownTitle(1).c_str());
    map->GetYaxis()->SetTitleOffset(1.4);
    // The number quoted in the title is the same expression as the maximum set below; the two have
    // to change together. With 0.95 as the last level, the threshold for two parameters is 5.99
    // and the colours end near 30.
    map->SetZTitle(("#Delta#chi^{2} = #chi^{2} #minus #chi^{2}_{min}   (saturates at " +
                    ShortNumber(5 * WilksThreshold(config.levels.back(), 2)) + ")")
                       .c_str());
    map->GetZaxis()->SetTitleOffset(1.5);
    // The colours resolve the region around the contours; larger values saturate.
    map->SetMinimum(0);
    map->SetMaximum(5 * WilksThreshold(config.levels.back(), 2));
    map->Draw("COLZ");
  }
  Title(title);
  const auto legend = TopLegend(2);
  std::vector<std::unique_ptr<TGraph>> graphs;  // stable addresses: the canvas keeps pointers to them
  int style = 1;
  // Each level picks its own contours by name, for example "surface_95" for 0.95, so the name
  // built here has to agree with the one given when the contours were made.
  for (double level : config.levels) {
    bool first = true;
    for (const Contour& contour : contours) {
      if (contour.name != "surface_" + LevelName(level)) continue;
      for (const Line& line : contour.lines) {
        graphs.push_back(std::make_unique<TGraph>(GraphOf(view, line)));
        TGraph& graph = *graphs.back();
        graph.SetLineWidth(3);
        graph.SetLineStyle(style);
        graph.Draw("L SAME");
        // A contour can consist of several separate lines. They share one style, so the first one
        // drawn makes the legend entry and the rest add none.
        if (first) legend->AddEntry(&graph, (LevelName(level) + "% CL (Wilks, 2 dof)").c_str(), "l");
        first = false;
      }
    }
    // The style advances even when a level has no contour, so a level's line style depends on its
    // position in the list alone.
    ++style;
  }
  TGraph best(1);
  // The best fit passes through the same Shown conversion as the frame's points, which puts the
  // star in the right place when an axis shows a derived mixing.
  best.SetPoint(0, view.Shown(0, table.best_fit.point), view.Shown(1, table.best_fit.point));
  best.SetMarkerStyle(29);
  best.SetMarkerSize(2.5);
  best.Draw("P SAME");
  legend->AddEntry(&best, ("best fit, #chi^{2}_{min} = " + ShortNumber(table.best_fit.chi2)).c_str(), "p");
  legend->Draw();
  files.WritePlot(*canvas, "surface");
}

// Writes one map per level of the ratio of the toys' critical value to the constant threshold; 1
// means that Wilks' theorem holds at that point. The columns it reads are filled by MakeTable
// under the same feldman_cousins switch that is tested here.
void PlotFcWilks(OutputFiles& files, const PlaneView& view) {
  const ScanConfig& config = view.config();
  const ResultTable& table = view.table();
  if (!config.feldman_cousins) return;
  const std::vector<double> xe = AxisEdges(config.x);
  const std::vector<double> ye = AxisEdges(config.y);
  for (double level : config.levels) {
    const std::string name = LevelName(level);
    const auto canvas = PlaneCanvas("fc_wilks_" + name, config);
    // Row 0 is enough for the threshold in the title, because MakeTable computes it from the level
    // and the scan's number of parameters, not from the point.
    TH2D h(("fc_ratio_map_" + name).c_str(),
           ("Feldman-Cousins critical value / Wilks' " + ShortNumber(table.At(0, "fc_wilks_" + name)) + " at " + name +
            "% CL, " + ThirdNote(config))
               .c_str(),
           xe.size() - 1, xe.data(), ye.size() - 1, ye.data());
    h.SetDirectory(nullptr);
    h.SetStats(false);
    for (int ix = 0; ix < config.x.points; ++ix)
      for (int iy = 0; iy < config.y.points; ++iy)
        h.SetBinContent(ix + 1, iy + 1, table.At(view.RowAt(ix, iy), "fc_ratio_" + name));
    // The cells are those of the grid, so the axes are named after the grid's parameters and not
    // after what the view shows, which may be a derived mixing.
    h.SetXTitle(DescribeColumn(kOutputNames[config.x.parameter]).root_title.c_str());
    h.SetYTitle(DescribeColumn(kOutputNames[config.y.parameter]).root_title.c_str());
    h.GetYaxis()->SetTitleOffset(1.4);
    h.SetZTitle("#Delta#chi^{2}_{c} / Wilks' threshold");
    h.GetZaxis()->SetTitleOffset(1.5);
    h.Draw("COLZ TEXT");
    Title(h.GetTitle());
    // The warning compares the configured number of toys with what the level needs; it is a
    // property of the level and applies to the whole map.
    if (TooFewToys(config.toys, level))
      Note("too few toys for " + name + "% CL: " + std::to_string(config.toys) + " per point, at least " +
               std::to_string(ToysNeeded(level)) + " needed",
           0.13, 0.83, kRed + 1);
    files.WritePlot(*canvas, "fc_over_wilks_" + name);
  }
}

// The toys each point's results use, over the plane; open circles where a
// point reached toys.max with a decision still unsettled.
void PlotToysThrown(OutputFiles& files, const PlaneView& view) {
  const ScanConfig& config = view.config();
  const ResultTable& table = view.table();
  // Column gives -1 for a name the table does not hold. Without this test At would return NaN for
  // the stop of each point.
  if (table.Column("toys_stop") < 0) return;
  const std::vector<double> xe = AxisEdges(config.x);
  const std::vector<double> ye = AxisEdges(config.y);
  const auto canvas = PlaneCanvas("toys_thrown", config);
  canvas->SetLogz(true);
  const std::string title = "toys per point, " + std::to_string(config.toys_min) + " to " + std::to_string(config.toys) +
                            " (o: toys.max reached), " + ThirdNote(config);
  TH2D h("toys_thrown_map", title.c_str(), xe.size() - 1, xe.data(), ye.size() - 1, ye.data());
  h.SetDirectory(nullptr);
  h.SetStats(false);
  TGraph stopped;
  for (int ix = 0; ix < config.x.points; ++ix)
    for (int iy = 0; iy < config.y.points; ++iy) {
      const int row = view.RowAt(ix, iy);
      h.SetBinContent(ix + 1, iy + 1, table.At(row, "toys"));
      // The circles are placed at the axis values themselves. A stop of 1 means that toys.max was
      // reached; 0 means that the decisions settled, and such a point gets no circle.
      if (table.At(row, "toys_stop") == 1) stopped.SetPoint(stopped.GetN(), config.x.Values()[ix], config.y.Values()[iy]);
    }
  h.SetXTitle(DescribeColumn(kOutputNames[config.x.parameter]).root_title.c_str());
  h.SetYTitle(DescribeColumn(kOutputNames[config.y.parameter]).root_title.c_str());
  h.GetYaxis()->SetTitleOffset(1.4);
  h.SetZTitle("toys");
  h.GetZaxis()->SetTitleOffset(1.5);
  // A logarithmic colour scale needs a lower end above zero, hence the floor of 1 before the
  // factor. For toys_min 100 and toys 10000 the scale runs from 90 to 11000, so both limits lie
  // inside it.
  h.SetMinimum(0.9 * std::max(1, config.toys_min));
  h.SetMaximum(1.1 * std::max(1, config.toys));
  h.Draw("COLZ");
  stopped.SetMarkerStyle(24);
  stopped.SetMarkerSize(1.2);
  if (stopped.GetN() > 0) stopped.Draw("P SAME");
  Title(title);
  files.WritePlot(*canvas, "toys_thrown");
}

// The band between two limits as one closed polygon, over the x where both exist.
TGraph Band(const PlaneView& view, const ExclusionLimits& limits, const std::string& low, const std::string& high) {
  // Turns a band's name into its position in limits.bands, which also indexes found and limits.
  // The position is used directly, so both names have to be in the list.
  const auto index = [&](const std::string& band) {
    return std::find(limits.bands.begin(), limits.bands.end(), band) - limits.bands.begin();
  };
  const auto lo = index(low);
  const auto hi = index(high);
  Line lower, upper;
  for (std::size_t j = 0; j < limits.found[lo].size(); ++j) {
    // A step counts only when both limits exist there, which keeps lower and upper equally long
    // and paired. A step left out in the middle is bridged by a straight edge.
    if (!limits.found[lo][j] || !limits.found[hi][j]) continue;
    lower.push_back(limits.limits[lo][j]);
    upper.push_back(limits.limits[hi][j]);
  }
  TGraph band;
  for (const Point& point : lower) band.SetPoint(band.GetN(), view.Shown(0, point), view.Shown(1, point));
  // The upper limit is walked backwards so that the outline does not cross itself: with three
  // steps the order is L0, L1, L2, U2, U1, U0, and the fill closes it from U0 to L0.
  for (auto it = upper.rbegin(); it != upper.rend(); ++it) band.SetPoint(band.GetN(), view.Shown(0, *it), view.Shown(1, *it));
  return band;
}

// The line of a single band through the steps where a limit was found; gaps are joined straight
// across. With no limit found the graph is empty, which PlotBrazil recognises by its number of
// points.
TGraph LimitGraph(const PlaneView& view, const ExclusionLimits& limits, const std::string& band) {
  const auto at = std::find(limits.bands.begin(), limits.bands.end(), band) - limits.bands.begin();
  Line line;
  for (std::size_t j = 0; j < limits.found[at].size(); ++j)
    if (limits.found[at][j]) line.push_back(limits.limits[at][j]);
  return GraphOf(view, line);
}

// Builds the plot of one method at one level from the bottom up: frame, wide band, narrow band,
// median, observed. The order matters, as each layer covers what was drawn before it.
void PlotBrazil(OutputFiles& files, const PlaneView& view, const ExclusionLimits& limits) {
  const ScanConfig& config = view.config();
  const std::string level = LevelName(limits.level);
  // The stem names the canvas, the frame and the output file. It holds both prefix and level, as
  // in "brazil_tcls_95", so that the plots of different methods and levels do not replace each
  // other.
  const std::string stem = "brazil_" + limits.prefix + "_" + level;
  const auto canvas = PlaneCanvas(stem, config);
  canvas->SetRightMargin(0.05);
  const std::unique_ptr<TH2D> frame =
      Frame(view, "frame_" + stem, limits.method + " exclusion at " + level + "% CL, " + ThirdNote(config));
  frame->Draw("AXIS");
  Title(frame->GetTitle());
  TGraph two = Band(view, limits, "m2", "p2");
  TGraph one = Band(view, limits, "m1", "p1");
  TGraph median = LimitGraph(view, limits, "median");
  TGraph observed = LimitGraph(view, limits, "obs");
  two.SetFillColor(kOrange);
  one.SetFillColor(kGreen + 1);
  median.SetLineStyle(2);
  median.SetLineWidth(2);
  observed.SetLineWidth(3);
  const auto legend = TopLegend(2);
  // The smallest drawable size differs by kind. A band found at one step has 2 points and is
  // dropped by the minimum of 3, while two steps give 4 and form an area; a line needs 2 points.
  const struct {
    TGraph* graph;
    int min_points;
    const char* option;
    const char* label;
    const char* style;
  } layers[] = {{&two, 3, "F SAME", "expected #pm2#sigma", "f"},
                {&one, 3, "F SAME", "expected #pm1#sigma", "f"},
                {&median, 2, "L SAME", "expected median (no oscillation)", "l"},
                {&observed, 2, "L SAME", "observed", "l"}};
  for (const auto& layer : layers) {
    // A skipped layer gets no legend entry either, so the legend lists just what is on the plot.
    if (layer.graph->GetN() < layer.min_points) continue;
    layer.graph->Draw(layer.option);
    legend->AddEntry(layer.graph, layer.label, layer.style);
  }
  legend->Draw();
  // The filled bands hide the tick marks and the border they cover, so the axes are drawn once
  // more on top.
  frame->Draw("AXIS SAME");
  // The side that is excluded follows the direction the limit was searched in: along axis 1, the y
  // axis, it is above the line, otherwise to its right. For a level of 0.95 the condition reads
  // CLs < 0.05.
  Note(std::string("excluded ") + (limits.along == 1 ? "above" : "right of") + " the lines: CL_{s} < " +
           ShortNumber(1 - limits.level),
       0.15, 0.76);
  // This applies to the toy method alone, recognised by its prefix; the Gaussian CLs is not
  // computed from toys.
  if (limits.prefix == "tcls" && TooFewToys(config.toys, limits.level))
    Note("too few toys for " + level + "% CL: " + std::to_string(config.toys) + " per point, at least " +
             std::to_string(ToysNeeded(limits.level)) + " needed",
         0.15, 0.72, kRed + 1);
  files.WritePlot(*canvas, stem);
}

// Finds a result by its item number and not by position, because MakeTable sorts a copy of its own
// and the list given here may be in another order. The list must not be empty: with no match its
// first entry is returned.
const ItemResult& ResultOfItem(const std::vector<ItemResult>& results, int item) {
  for (const ItemResult& r : results)
    if (r.item == item) return r;
  return results.front();
}

// The statistic of the toy CLs at which its CLs crosses 1 - level: the
// lowest toy value from which on CLs stays below it.
double ToyClsCritical(const std::vector<double>& null_toys, const std::vector<double>& point_toys, double level) {
  // The values of both toy samples serve as candidates, and the walk goes from the largest down.
  // At level 0.95, if 1, 2, 3 and 4 had CLs of 0.5, 0.2, 0.04 and 0.01, then 4 and 3 pass, 2 ends
  // the loop, and the result is 3.
  std::vector<double> candidates = null_toys;
  candidates.insert(candidates.end(), point_toys.begin(), point_toys.end());
  std::sort(candidates.begin(), candidates.end());
  // Stays NaN when even the largest toy value does not get below 1 - level; the caller then states
  // in the legend that there is no critical value.
  double critical = NAN;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (!(ToyCls(null_toys, point_toys, *it) < 1 - level)) break;
    critical = *it;
  }
  return critical;
}

// Shows, for the one grid point chosen in the config, how the toys' statistic is distributed and
// where the observed and critical values fall. The table gives the numbers, but the toys
// themselves are kept in the item's result, so the row's item number leads back to it.
void PlotToyDistribution(OutputFiles& files, const PlaneView& view, const std::vector<ItemResult>& results) {
  const ScanConfig& config = view.config();
  const ResultTable& table = view.table();
  if (!config.toy_cls && !config.feldman_cousins) return;
  const int row = view.RowAt(config.plot_point[0], config.plot_point[1]);
  const ItemResult& result = ResultOfItem(results, static_cast<int>(table.At(row, "item")));
  // Uses at(), so a toy list that the enabled method should have stored but did not ends in an
  // exception and not in an empty histogram.
  const auto toys_of = [&](const std::string& name) -> const std::vector<double>& { return result.toys.at(name); };
  struct Panel {
    bool on;
    const char* name;
    std::vector<std::string> toys;
    std::string observed;
    const char* title;
  };
  const Panel panels[] = {
      {config.toy_cls, "toy_cls", {"tcls_null", "tcls_point"}, "dchi2_null",
       "#chi^{2}(point) #minus #chi^{2}(no oscillation)"},
      {config.feldman_cousins, "fc", {"fc_dchi2"}, "fc_dchi2_data", "#Delta#chi^{2}_{FC} = #chi^{2}(point) #minus #chi^{2}_{min}"},
  };
  for (const Panel& panel : panels) {
    if (!panel.on) continue;
    // The number of toy samples tells the panels apart: with two, the critical value is computed
    // here from both; with one, it is read from the table's fc_crit column.
    std::vector<std::pair<double, std::string>> criticals;
    for (double level : config.levels) {
      const double value = panel.toys.size() == 2
                               ? ToyClsCritical(toys_of("tcls_null"), toys_of("tcls_point"), level)
                               : table.At(row, "fc_crit_" + LevelName(level));
      criticals.emplace_back(value, LevelName(level));
    }
    // The range starts from the first toy, so the list must hold at least one.
    double low = toys_of(panel.toys.front()).front();
    double high = low;
    for (const std::string& name : panel.toys)
      for (double v : toys_of(name)) low = std::min(low, v), high = std::max(high, v);
    // The observed value widens the range only when that keeps the toys readable.
    const double observed_value = table.At(row, panel.observed);
    // Accepts a value up to one full toy range beyond either end: toys from 0 to 10 admit -10 to
    // 20. It refers to low and high themselves, so after the widening below the critical values
    // are judged against the wider range.
    const auto on_scale = [&](double v) { return v >= low - (high - low) && v <= high + (high - low); };
    const bool observed_on_scale = on_scale(observed_value);
    if (observed_on_scale) low = std::min(low, observed_value), high = std::max(high, observed_value);
    // The small constant keeps the histogram's range from being empty when all values are equal.
    // For 0 to 10 the margin is 0.5, and the 50 bins are 0.22 wide.
    const double margin = 0.05 * (high - low) + 1e-9;
    TCanvas canvas(Form("toys_%s", panel.name), "", 900, 750);
    canvas.SetTopMargin(0.22);
    const auto legend = TopLegend(2);
    std::vector<std::unique_ptr<TH1D>> histograms;
    int color = kBlue;
    const Point point = view.PointAt(config.plot_point[0], config.plot_point[1]);
    std::string where;
    for (int p = 0; p < kNumParameters; ++p)
      where += (p ? ", " : "") + DescribeColumn(kOutputNames[p]).root_title + " = " + ShortNumber(point[p]);
    for (const std::string& name : panel.toys) {
      // Both samples get the same bins, so that their heights can be compared directly.
      histograms.push_back(std::make_unique<TH1D>(name.c_str(), "", 50, low - margin, high + margin));
      TH1D& h = *histograms.back();
      h.SetDirectory(nullptr);
      h.SetStats(false);
      for (double v : toys_of(name)) h.Fill(v);
      h.SetLineColor(color);
      h.SetLineWidth(2);
      h.SetXTitle(panel.title);
      h.SetYTitle(Form("toys / %.3g", h.GetXaxis()->GetBinWidth(1)));
      h.GetYaxis()->SetTitleOffset(1.3);
      h.SetTitle((std::to_string(toys_of(name).size()) + " toys at " + where).c_str());
      // The first histogram brings the axes with it; the second has to be added to them, or it
      // would wipe the first from the canvas.
      h.Draw(histograms.size() == 1 ? "HIST" : "HIST SAME");
      legend->AddEntry(&h, name == "tcls_null" ? "toys of no oscillation" : "toys of the point", "l");
      color = kRed;
    }
    Title(histograms.front()->GetTitle());
    // The vertical axis belongs to the first histogram, so its maximum is raised to the taller of
    // the two; otherwise the second could be cut off. The factor 1.2 leaves room above, and the
    // vertical lines use the same height.
    double top = 0;
    for (const auto& h : histograms) top = std::max(top, h->GetMaximum());
    histograms.front()->SetMaximum(1.2 * top);
    TLine observed(observed_value, 0, observed_value, 1.2 * top);
    observed.SetLineWidth(3);
    if (observed_on_scale) observed.Draw();
    // The entry is made even when the line is not drawn, so the observed value can still be read
    // from the legend.
    legend->AddEntry(&observed, Form("observed %.4g%s", observed_value, observed_on_scale ? "" : " (off scale)"), "l");
    std::vector<std::unique_ptr<TLine>> lines;
    int style = 2;
    for (const auto& [value, level] : criticals) {
      const bool drawable = std::isfinite(value) && on_scale(value);
      // A line is made for every level, drawable or not, since the legend takes its dash pattern
      // from it. Styles count from 2 because 1, the solid line, is that of the observed value.
      lines.push_back(std::make_unique<TLine>(value, 0, value, 1.2 * top));
      lines.back()->SetLineStyle(style++);
      lines.back()->SetLineWidth(2);
      lines.back()->SetLineColor(kGray + 2);
      if (drawable) lines.back()->Draw();
      legend->AddEntry(lines.back().get(),
                       std::isfinite(value)
                           ? Form("critical value %.3g at %s%%%s", value, level.c_str(), drawable ? "" : " (off scale)")
                           : Form("no critical value at %s%% from these toys", level.c_str()),
                       "l");
    }
    legend->Draw();
    // The warnings are stacked downwards inside the frame, one for each level that lacks toys, at
    // 0.72, 0.685 and so on.
    double y = 0.72;
    for (double level : config.levels) {
      if (!TooFewToys(config.toys, level)) continue;
      Note("too few toys for " + LevelName(level) + "% CL: at least " + std::to_string(ToysNeeded(level)) + " needed",
           0.14, y, kRed + 1);
      y -= 0.035;
    }
    files.WritePlot(canvas, std::string("toys_") + panel.name);
  }
}

// The spectra the best fit's item records, per observation channel.
std::vector<ChannelSpectrum> RecordedSpectra(const ScanConfig& config, const ItemResult& best) {
  // Rebuilds the channels from the flat list of named numbers in the best fit's result. The
  // spectra of all channels are stored one after another under a running index, and base is where
  // the current channel starts.
  std::vector<ChannelSpectrum> channels;
  const auto value = [&](const std::string& name) {
    const auto found = best.values.find(name);
    return found == best.values.end() ? NAN : found->second;
  };
  // The channels are numbered from 1, and the first missing number ends the count.
  int count = 0;
  while (std::isfinite(value("channel_bins_" + std::to_string(count + 1)))) ++count;
  const std::vector<std::string> titles = ChannelTitles(config.cv_file, count);
  int base = 0;
  const int total = std::isfinite(value("bins")) ? static_cast<int>(value("bins")) : 0;
  for (int c = 1; c <= count; ++c) {
    ChannelSpectrum channel;
    channel.title = titles[c - 1];
    channel.bins = static_cast<int>(value("channel_bins_" + std::to_string(c)));
    channel.xlow = value("channel_xlow_" + std::to_string(c));
    channel.xhgh = value("channel_xhgh_" + std::to_string(c));
    // A channel takes one entry more than its bins. Channels of 25 and 10 bins use entries 0 to 25
    // and 26 to 36, so the total must be at least 37. If it is smaller, or was not stored and
    // counts as 0, no channel is returned at all.
    if (channel.bins < 1 || base + channel.bins + 1 > total) return {};
    for (int i = base; i <= base + channel.bins; ++i) {
      const std::string b = std::to_string(i);
      channel.measured.push_back(value("spectrum_data_" + b));
      channel.predicted.push_back(value("spectrum_null_" + b));
      channel.syst_sigma.push_back(value("spectrum_null_sigma_" + b));
      channel.best_fit.push_back(value("spectrum_best_" + b));
    }
    base += channel.bins + 1;
    channels.push_back(channel);
  }
  return channels;
}

// Compares the data with the predictions of no oscillation and of the best fit, using what item 0
// stored; nothing is computed again here. A result without spectra gives a warning and no plots,
// so the remaining output can still be written.
void PlotSpectra(OutputFiles& files, const PlaneView& view, const std::vector<ItemResult>& results) {
  const ScanConfig& config = view.config();
  const ItemResult& global = ResultOfItem(results, 0);
  const std::vector<ChannelSpectrum> channels = RecordedSpectra(config, global);
  if (channels.empty()) {
    Warn("WARNING: " + config.origin + ": the stored best fit holds no spectra (computed by an earlier version); "
         "the plots of the data against the prediction are left out");
    return;
  }
  const auto best = [&](const char* name) {
    const auto found = global.values.find(name);
    return found == global.values.end() ? NAN : found->second;
  };
  const ScanBestFit& fit = view.table().best_fit;
  const std::vector<std::string> note = {
      Form("no oscillation: #chi^{2} = %.1f", best("chi2_null")),
      Form("global fit: #chi^{2} = %.1f for ndf = %.0f at", best("best_chi2"), fit.ndf),
      Form("   #Deltam^{2}_{41} = %.3g eV^{2}", best("best_dm2_41")),
      Form("   sin^{2}#theta_{14} (eff.) = %.3g", best("best_sin2_2theta_14")),
      Form("   sin^{2}#theta_{24} = %.3g", best("best_sin2_theta_24"))};
  DrawSpectra(channels, note, "global best fit",
              [&](TCanvas& canvas, const std::string& name) { files.WritePlot(canvas, name); });
}

}  // namespace

void WritePlots(OutputFiles& files, const PlaneView& view, const std::vector<Contour>& contours,
                const std::vector<ExclusionLimits>& limits, const std::vector<ItemResult>& results) {
  // The planes' and the toys' titles are drawn by Title(), above the legends.
  const Int_t saved_title = gStyle->GetOptTitle();
  // The setting is global to ROOT, so the previous value is put back before PlotSpectra, which
  // thereby draws under the caller's own title setting.
  gStyle->SetOptTitle(0);
  PlotSurface(files, view, contours);
  PlotFcWilks(files, view);
  PlotToysThrown(files, view);
  for (const ExclusionLimits& limit : limits) PlotBrazil(files, view, limit);
  PlotToyDistribution(files, view, results);
  gStyle->SetOptTitle(saved_title);
  PlotSpectra(files, view, results);
}

}  // namespace sterfit::scan
