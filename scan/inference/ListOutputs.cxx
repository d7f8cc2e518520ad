// The outputs of chosen points and of the line along dm2_41, all derived
// from the results alone and written through OutputFiles: under temporary
// names, checked, and renamed once all are written.

#include "ListOutputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "OutputFiles.h"
#include "OutputParts.h"
#include "ResultTable.h"
#include "SterfitErrors.h"
#include "SterfitScan/Calculators.h"
#include "SterfitScan/Intervals.h"
#include "SterfitScan/ScanKinds.h"
#include "TCanvas.h"
#include "TError.h"
#include "TFile.h"
#include "TGraph.h"
#include "TH1D.h"
#include "TLegend.h"
#include "TLine.h"
#include "TNamed.h"
#include "TROOT.h"
#include "TTree.h"

namespace sterfit::scan {

namespace {

// ROOT markup for the axis. It is placed between semicolons in the titles below, so it must not
// contain one itself.
constexpr const char* kDm2Title = "#Deltam^{2}_{41} [eV^{2}]";
const std::string kMixingColumn = kOutputNames[1];  // the library's sin2_2theta_14, named for what it holds

// How the line holds its mixings, for titles: "sin^{2}#theta_{14} = 0.1,
// sin^{2}#theta_{24} profiled".
std::string LineMixings(const ScanConfig& config) {
  // Index 0 is dm2_41, which runs along the line and is not held, so its name stays empty and the
  // loop starts at 1.
  const char* const names[kNumParameters] = {"", "sin^{2}#theta_{14}", "sin^{2}#theta_{24}"};
  std::string text;
  for (int p = 1; p < kNumParameters; ++p)
    text += std::string(p > 1 ? ", " : "") + names[p] +
            (config.line_profiled[p] ? " profiled" : " = " + ShortNumber(config.line_mixing[p]));
  return text;
}

// One curve of a column against dm2_41 along the line.
TGraph Curve(const ResultTable& table, const std::string& column, const std::string& title) {
  // Points are added in row order, and the curve is drawn connecting them in that order. The
  // column must exist in the table, so callers ask only for columns of calculators that are
  // switched on.
  TGraph graph;
  for (std::size_t r = 0; r < table.rows.size(); ++r) graph.SetPoint(r, table.At(r, "dm2_41"), table.At(r, column));
  // The name is also the key under which WriteRootContents stores the graph, for example
  // dchi2_vs_dm2_41; it differs per column, so the curves do not collide.
  graph.SetName((column + "_vs_dm2_41").c_str());
  // ROOT splits the string at semicolons into the graph title, the x title and the y title.
  graph.SetTitle((title + ";" + kDm2Title + ";" + title).c_str());
  return graph;
}

// The columns drawn against dm2_41 along the line, with their titles.
std::vector<std::pair<std::string, std::string>> LineCurves(const ScanConfig& config) {
  // Each group depends on the switch of its calculator. Feldman-Cousins adds one critical curve
  // per level, so two levels give three curves with the data curve included.
  std::vector<std::pair<std::string, std::string>> curves;
  if (config.surface) curves.push_back({"dchi2", "#Delta#chi^{2} against the global best fit"});
  if (config.gaussian_cls) {
    curves.push_back({"gcls_obs", "Gaussian CLs observed"});
    for (const char* band : kBandNames)
      curves.push_back({std::string("gcls_") + band, std::string("Gaussian CLs expected ") + band});
  }
  if (config.toy_cls) curves.push_back({"tcls_obs", "toy CLs observed"});
  if (config.feldman_cousins) {
    curves.push_back({"fc_dchi2_data", "#Delta#chi^{2} of Feldman-Cousins"});
    for (double level : config.levels)
      curves.push_back({"fc_crit_" + LevelName(level), "Feldman-Cousins critical value at " + LevelName(level) + "%"});
  }
  return curves;
}

// Splits the named values of the best fit into parallel lists of names and numbers, the form that
// the tree and CSV writers take. Callers wrap the numbers in braces to make a table of one row.
std::pair<std::vector<std::string>, std::vector<double>> BestFitColumns(const ResultTable& table) {
  std::pair<std::vector<std::string>, std::vector<double>> best;
  for (const auto& [name, value] : table.BestFitRow()) {
    best.first.push_back(name);
    best.second.push_back(value);
  }
  return best;
}

// Writes everything even after a failure and reports one combined result, which WriteRoot receives
// through the lambda in WriteListOutputs.
bool WriteRootContents(TFile& file, const PlaneAnalysis& analysis, const ResultTable& table) {
  const ScanConfig& config = analysis.config();
  bool ok = WriteTree(file, "points", "per-point results of the scan", table.columns, table.rows);
  const auto [best_columns, best_values] = BestFitColumns(table);
  // The write stands to the left of `&& ok` on purpose: with the operands swapped, an earlier
  // failure would skip this write.
  ok = WriteTree(file, "best_fit", "the lowest chi-square of the scan", best_columns, {best_values}) && ok;
  if (config.kind == ScanKind::kLine) {
    for (const auto& [column, title] : LineCurves(config)) {
      // WriteTObject stores the graph at once and returns the number of bytes, with 0 for failure,
      // so the local object may end with each pass of the loop.
      TGraph curve = Curve(table, column, title);
      ok = file.WriteTObject(&curve) > 0 && ok;
    }
  }
  // Keeps the configuration as text in the title of a named object, so that the ROOT file records
  // which settings its results belong to.
  TNamed canonical("config", analysis.CanonicalText(true).c_str());
  return file.WriteTObject(&canonical) > 0 && ok;
}

// The levels (in %) at which each method excludes the table's row r.
struct Verdict {
  // Points to a string literal, so nothing has to be freed.
  const char* method;
  std::string levels;
};

// Which methods appear, and in what order, depends on the config alone and not on the row.
// PointsTable relies on this to line up its header with every row.
std::vector<Verdict> Verdicts(const ScanConfig& config, const ResultTable& table, std::size_t r) {
  // Tests each level and joins those that exclude the point with commas. With levels 0.9 and 0.95
  // and a CLs of 0.07, only the first passes, as 0.07 is below 0.1 but not below 0.05.
  const auto excluded_at = [&](auto excludes) {
    std::string levels;
    for (double level : config.levels)
      if (excludes(level)) levels += (levels.empty() ? "" : ",") + LevelName(level);
    return levels.empty() ? std::string("none") : levels;
  };
  const int dof = DeltaChi2Dof(config);
  std::vector<Verdict> verdicts;
  // Delta chi-square excludes above its threshold, while CLs excludes below 1 - level, so the
  // comparisons point in opposite directions. All are strict, so a value exactly on the limit does
  // not count as excluded.
  if (config.surface)
    verdicts.push_back({"surface", excluded_at([&](double level) { return table.At(r, "dchi2") > WilksThreshold(level, dof); })});
  if (config.gaussian_cls)
    verdicts.push_back({"gaussian_cls", excluded_at([&](double level) { return table.At(r, "gcls_obs") < 1 - level; })});
  if (config.toy_cls)
    verdicts.push_back({"toy_cls", excluded_at([&](double level) { return table.At(r, "tcls_obs") < 1 - level; })});
  // The Feldman-Cousins decision is already stored per level as a flag; 0 means the point lies
  // outside the accepted region.
  if (config.feldman_cousins)
    verdicts.push_back(
        {"feldman_cousins", excluded_at([&](double level) { return table.At(r, "fc_in_" + LevelName(level)) == 0; })});
  return verdicts;
}

// The table of chosen points: where each lies, its chi-square and delta
// chi-square, and the levels (in %) at which each method excludes it.
std::string PointsTable(const ScanConfig& config, const ResultTable& table) {
  std::string text = "# the levels (CL in %) at which each method excludes the point; surface: delta chi2 above Wilks' "
                     "threshold for " + std::to_string(DeltaChi2Dof(config)) + " dof\n";
  char line[512];
  // The widths of this header match those of the row format further down; change both together or
  // the columns drift apart.
  std::snprintf(line, sizeof line, "%5s %16s %16s %16s %14s %12s", "point", "dm2_41[eV^2]", kMixingColumn.c_str(),
                "sin2_theta_24", "chi2", "dchi2");
  text += line;
  // The method names are taken from the verdicts of row 0, which needs at least one row; an empty
  // table ends after the fixed header.
  if (table.rows.empty()) return text + "\n";
  for (const Verdict& verdict : Verdicts(config, table, 0)) {
    std::snprintf(line, sizeof line, " %16s", verdict.method);
    text += line;
  }
  text += "\n";
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    // Points are numbered from 1 in the text, while the table rows count from 0.
    std::snprintf(line, sizeof line, "%5zu %16.6g %16.6g %16.6g %14.6f %12.6f", r + 1, table.At(r, "dm2_41"),
                  table.At(r, kMixingColumn), table.At(r, "sin2_theta_24"), table.At(r, "chi2"),
                  table.At(r, "dchi2"));
    text += line;
    for (const Verdict& verdict : Verdicts(config, table, r)) {
      std::snprintf(line, sizeof line, " %16s", verdict.levels.c_str());
      text += line;
    }
    text += "\n";
  }
  return text;
}

// The dm2_41 ranges of the line's points whose delta chi-square lies above
// Wilks' threshold at each level.
std::string LineSummary(const ScanConfig& config, const ResultTable& table) {
  // Everything below rests on the dchi2 column and Wilks' thresholds, so without the surface there
  // is nothing to summarise.
  if (!config.surface) return "";
  std::string text;
  // The comparison is strict, so of several equal minima the first along the line is reported.
  std::size_t lowest = 0;
  for (std::size_t r = 0; r < table.rows.size(); ++r)
    if (table.At(r, "dchi2") < table.At(lowest, "dchi2")) lowest = r;
  text += "      ---> lowest delta chi2 of the line: " + ShortNumber(table.At(lowest, "dchi2")) + " at dm2_41 = " +
          ShortNumber(table.At(lowest, "dm2_41")) + " eV^2\n";
  const int dof = DeltaChi2Dof(config);
  for (double level : config.levels) {
    const double threshold = WilksThreshold(level, dof);
    std::string ranges;
    // Groups neighbouring excluded rows into ranges. With a threshold of 5.99 and values 1, 7, 8,
    // 2, 9, rows 1 and 2 give "a to b" and row 4 stands alone. The ends are scanned points, with
    // no interpolation to the crossing.
    for (std::size_t r = 0; r < table.rows.size();) {
      if (!(table.At(r, "dchi2") > threshold)) {
        ++r;
        continue;
      }
      std::size_t end = r;
      while (end + 1 < table.rows.size() && table.At(end + 1, "dchi2") > threshold) ++end;
      ranges += (ranges.empty() ? "" : ", ") + ShortNumber(table.At(r, "dm2_41"));
      if (end > r) ranges += " to " + ShortNumber(table.At(end, "dm2_41"));
      // Continues behind the range just printed, so no row is counted twice.
      r = end + 1;
    }
    text += "      ---> excluded at " + LevelName(level) + "% CL (Wilks, " + std::to_string(dof) +
            " dof), points of dm2_41 in eV^2: " + (ranges.empty() ? "none" : ranges) + "\n";
  }
  return text;
}

// Draws a horizontal line and hands it to the caller's `lines`. The canvas and the legend keep
// only pointers to it, so that vector has to live until the plot is written.
void DrawLevelLine(double low, double high, double value, int style, TLegend& legend, const std::string& label,
                   std::vector<std::unique_ptr<TLine>>& lines) {
  lines.push_back(std::make_unique<TLine>(low, value, high, value));
  lines.back()->SetLineStyle(style);
  lines.back()->SetLineColor(kGray + 2);
  lines.back()->Draw();
  legend.AddEntry(lines.back().get(), label.c_str(), "l");
}

// Draws the delta chi-square of the data with the threshold of each level, and the critical values
// as well if Feldman-Cousins ran. An excluded point is one where the data curve lies above the
// line of that level.
void PlotLineDeltaChi2(const ScanConfig& config, const ResultTable& table, OutputFiles& files) {
  if (!config.surface) return;
  TCanvas canvas("line_dchi2", "", 800, 600);
  canvas.SetLogx(config.line.log);
  TGraph curve = Curve(table, "dchi2", "#Delta#chi^{2} against the global best fit");
  curve.SetTitle(("#Delta#chi^{2} against the global best fit, " + LineMixings(config) + ";" + kDm2Title +
                  ";#Delta#chi^{2}").c_str());
  const int dof = DeltaChi2Dof(config);
  // Starts from the threshold of the last level, so that its line fits even when the curve stays
  // low; this takes the levels to be in ascending order.
  double top = WilksThreshold(config.levels.back(), dof);
  // An infinite value would make the axis range useless, so only finite ones can raise the top.
  for (std::size_t r = 0; r < table.rows.size(); ++r)
    if (std::isfinite(table.At(r, "dchi2"))) top = std::max(top, table.At(r, "dchi2"));
  curve.SetLineWidth(2);
  curve.SetMarkerStyle(20);
  curve.SetMinimum(0);
  curve.SetMaximum(1.6 * top);  // room for the legend above the curve
  curve.Draw("ALP");
  // Sets the x range to that of the scan, so the level lines span the frame from edge to edge.
  curve.GetXaxis()->SetLimits(config.line.low, config.line.high);
  TLegend legend(0.55, 0.68, 0.88, 0.88);
  legend.AddEntry(&curve, "#Delta#chi^{2} of the data", "lp");
  std::vector<std::unique_ptr<TLine>> lines;
  // Style 1 is solid and belongs to the data curve; the levels count up from 2 and so differ from
  // it and from each other.
  int style = 2;
  for (double level : config.levels)
    DrawLevelLine(config.line.low, config.line.high, WilksThreshold(level, dof), style++, legend,
                  LevelName(level) + "% CL (Wilks, " + std::to_string(dof) + " dof)", lines);
  std::vector<std::unique_ptr<TGraph>> critical;
  if (config.feldman_cousins) {
    int color = kRed;
    for (double level : config.levels) {
      // Each curve is held on the heap because the pad and legend refer to it by address until
      // WritePlot has run.
      critical.push_back(std::make_unique<TGraph>(Curve(table, "fc_crit_" + LevelName(level), "")));
      critical.back()->SetLineColor(color++);
      critical.back()->SetLineStyle(2);
      critical.back()->Draw("L SAME");
      legend.AddEntry(critical.back().get(), ("Feldman-Cousins critical value, " + LevelName(level) + "%").c_str(), "l");
    }
  }
  legend.Draw();
  files.WritePlot(canvas, "line_dchi2");
}

// Puts all CLs curves on one logarithmic frame. One of the two calculators is enough, and each
// adds only its own curves.
void PlotLineCls(const ScanConfig& config, const ResultTable& table, OutputFiles& files) {
  if (!config.gaussian_cls && !config.toy_cls) return;
  TCanvas canvas("line_cls", "", 800, 600);
  canvas.SetLogx(config.line.log);
  canvas.SetLogy(true);
  // An empty histogram supplies the axes, so the curves can all be drawn with SAME and any of them
  // may be absent.
  TH1D frame("line_cls_frame", ("CLs along the line, " + LineMixings(config) + ";" + kDm2Title + ";CLs").c_str(), 10,
             config.line.low, config.line.high);
  // Detaches the frame from ROOT's current directory, which would otherwise also take ownership of
  // this local object.
  frame.SetDirectory(nullptr);
  frame.SetStats(false);
  frame.SetLineColor(0);
  // Leaves room below the lowest level line and stays above zero, as the log axis needs. A last
  // level of 0.95 gives min(0.0001, 0.025) = 0.0001; 0.9999 gives 0.00005.
  frame.SetMinimum(std::min(1e-4, 0.5 * (1 - config.levels.back())));
  frame.SetMaximum(1.5);
  frame.Draw();
  TLegend legend(0.15, 0.15, 0.5, 0.4);
  std::vector<std::unique_ptr<TGraph>> curves;
  // An empty label leaves the curve out of the legend. The two one-sigma curves use this to share
  // a single entry.
  const auto draw = [&](const std::string& column, int color, int style, const char* label) {
    curves.push_back(std::make_unique<TGraph>(Curve(table, column, label)));
    curves.back()->SetLineColor(color);
    curves.back()->SetLineStyle(style);
    curves.back()->SetLineWidth(2);
    curves.back()->Draw("L SAME");
    if (label[0]) legend.AddEntry(curves.back().get(), label, "l");
  };
  if (config.gaussian_cls) {
    draw("gcls_obs", kBlack, 1, "Gaussian CLs observed");
    draw("gcls_median", kBlack, 2, "Gaussian CLs expected median");
    draw("gcls_m1", kGreen + 2, 3, "Gaussian CLs expected #pm1#sigma");
    draw("gcls_p1", kGreen + 2, 3, "");
  }
  if (config.toy_cls) draw("tcls_obs", kBlue, 1, "toy CLs observed");
  std::vector<std::unique_ptr<TLine>> lines;
  int style = 2;
  // A curve below the line at 1 - level means exclusion at that level, the same rule as in
  // Verdicts.
  for (double level : config.levels)
    DrawLevelLine(config.line.low, config.line.high, 1 - level, style++, legend,
                  "CLs = " + ShortNumber(1 - level) + " (" + LevelName(level) + "% CL)", lines);
  legend.Draw();
  files.WritePlot(canvas, "line_cls");
}

// The point is stored as dm2_41, then the two mixings, and is printed in that order. The last
// number says how much better the best fit describes the data than no oscillation does.
std::string BestFitLine(const ResultTable& table) {
  const ScanBestFit& best = table.best_fit;
  return "      ---> best fit: chi2_min = " + ShortNumber(best.chi2) + " for ndf = " + ShortNumber(best.ndf) + " at dm2_41 = " +
         ShortNumber(best.point[0]) + " eV^2, " + kMixingColumn + " = " + ShortNumber(best.point[1]) + ", sin2_theta_24 = " +
         ShortNumber(best.point[2]) + "; Minuit2 status " + ShortNumber(best.status) + "; chi2(no oscillation) - chi2_min = " +
         ShortNumber(best.chi2_null - best.chi2) + "\n";
}

// The schema of the tables written: one row per column.
std::string ColumnsText(const ResultTable& table) {
  // Starts from the per-point columns and appends those found only in the best fit, so a name used
  // in both tables is described once.
  std::vector<std::string> columns = table.columns;
  for (const auto& [name, value] : table.BestFitRow())
    if (std::find(columns.begin(), columns.end(), name) == columns.end()) columns.push_back(name);
  // A comma inside a description would split it into two fields, so such text is put in quotes.
  const auto cell = [](const std::string& text) {
    return text.find_first_of(",\"") == std::string::npos ? text : "\"" + text + "\"";
  };
  std::string text = "column,unit,type,description\n";
  for (const std::string& column : columns) {
    const ColumnInfo info = DescribeColumn(column);
    text += column + "," + cell(info.unit) + "," + (info.integer ? "integer" : "real") + "," + cell(info.description) +
            "\n";
  }
  return text;
}

}  // namespace

// Builds one table and derives every file and the printed summary from it, so they agree with each
// other. The summary is printed only after the commit, when the files carry their final names.
void WriteListOutputs(const PlaneAnalysis& analysis, const std::vector<ItemResult>& results) {
  const ScanConfig& config = analysis.config();
  const ResultTable table = MakeTable(analysis, results);
  // Batch mode lets the canvases be drawn without opening windows, so the program also runs
  // without a display.
  gROOT->SetBatch(kTRUE);
  // Raising the level hides ROOT's information messages, such as the one for each saved plot. The
  // setting is global, so the old value is kept and put back after the commit.
  const Int_t saved_level = gErrorIgnoreLevel;
  gErrorIgnoreLevel = kWarning;

  OutputFiles files(config.output);
  files.WriteText("points.csv", CsvText(table.columns, table.rows));
  const auto [best_columns, best_values] = BestFitColumns(table);
  files.WriteText("best_fit.csv", CsvText(best_columns, {best_values}));
  files.WriteText("columns.csv", ColumnsText(table));
  files.WriteRoot("scan.root", [&](TFile& file) { return WriteRootContents(file, analysis, table); });
  std::string summary = BestFitLine(table);
  if (config.kind == ScanKind::kPoints) {
    const std::string points = PointsTable(config, table);
    files.WriteText("points.txt", points);
    summary += points;
  } else {
    PlotLineDeltaChi2(config, table, files);
    PlotLineCls(config, table, files);
    summary += LineSummary(config, table);
  }
  // Has to follow the last write, since this is the step that gives the files their final names.
  files.Commit();
  gErrorIgnoreLevel = saved_level;

  if (config.data == DataKind::kSensitivity)
    std::printf("      ---> sensitivity: the data are the Asimov spectrum of no oscillation, so every result is the "
                "median expected one\n");
  std::printf("      ---> results of %zu %s in %s:\n", table.rows.size(),
              config.kind == ScanKind::kPoints ? "chosen points" : "points along dm2_41", config.output.c_str());
  for (const std::string& name : files.names()) std::printf("      --->   %s\n", name.c_str());
  std::fputs(summary.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace sterfit::scan
