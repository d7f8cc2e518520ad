// The outputs of a scan, all derived from the results alone: the CSV table,
// the ROOT file (TTree, surfaces, contours), the HEPData contour tables and
// the plots.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "SterfitErrors.h"
#include "PlaneAnalysis.h"
#include "ResultTable.h"
#include "SterfitScan/Calculators.h"
#include "SterfitScan/Intervals.h"
#include "TCanvas.h"
#include "TError.h"
#include "TFile.h"
#include "TGraph.h"
#include "TH1D.h"
#include "TH2D.h"
#include "TLegend.h"
#include "TLine.h"
#include "TList.h"
#include "TObjArray.h"
#include "TROOT.h"
#include "TTree.h"
#include "yaml-cpp/yaml.h"

namespace sterfit::scan {

namespace fs = std::filesystem;

namespace {

using Line = std::vector<std::pair<double, double>>;

// sin2_2theta_14 is the library's effective sin^2(theta_14).
const char* const kAxisTitles[kNumParameters] = {"#Deltam^{2}_{41} [eV^{2}]", "sin^{2}#theta_{14}   (sin2_2theta_14)",
                                                 "sin^{2}#theta_{24}"};
const char* const kUnits[kNumParameters] = {"eV^2", "", ""};

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string WriteCsv(const ResultTable& table, const std::string& dir) {
  const std::string path = dir + "/points.csv";
  std::ofstream out(path);
  for (std::size_t c = 0; c < table.columns.size(); ++c) out << (c ? "," : "") << table.columns[c];
  out << "\n";
  for (const std::vector<double>& row : table.rows) {
    for (std::size_t c = 0; c < row.size(); ++c) out << (c ? "," : "") << Number(row[c]);
    out << "\n";
  }
  if (!out) Fatal("ERROR: cannot write " + path);
  return path;
}

// Bin edges around the grid's values: midpoints (geometric on a log axis),
// the outer edges mirrored.
std::vector<double> Edges(const Axis& axis) {
  const std::vector<double> v = axis.Values();
  const auto mid = [&](double a, double b) { return axis.log ? std::sqrt(a * b) : 0.5 * (a + b); };
  std::vector<double> edges = {axis.log ? v[0] * v[0] / mid(v[0], v[1]) : 2 * v[0] - mid(v[0], v[1])};
  for (std::size_t i = 0; i + 1 < v.size(); ++i) edges.push_back(mid(v[i], v[i + 1]));
  const std::size_t n = v.size();
  edges.push_back(axis.log ? v[n - 1] * v[n - 1] / mid(v[n - 2], v[n - 1]) : 2 * v[n - 1] - mid(v[n - 2], v[n - 1]));
  return edges;
}

// The map of one column over the grid, on axes of the parameters' values.
std::unique_ptr<TH2D> Surface(const ScanConfig& config, const ResultTable& table, const std::string& column) {
  const std::vector<double> xe = Edges(config.x);
  const std::vector<double> ye = Edges(config.y);
  auto h = std::make_unique<TH2D>(column.c_str(), column.c_str(), xe.size() - 1, xe.data(), ye.size() - 1, ye.data());
  h->SetDirectory(nullptr);
  h->SetStats(false);
  h->SetXTitle(kAxisTitles[config.x.parameter]);
  h->SetYTitle(kAxisTitles[config.y.parameter]);
  for (std::size_t r = 0; r < table.rows.size(); ++r)
    h->SetBinContent(int(table.At(r, "ix")) + 1, int(table.At(r, "iy")) + 1, table.At(r, column));
  return h;
}

// A grid coordinate t (point index, fractional between points) as the
// parameter's value, interpolated like the axis is spaced.
double ValueAt(const Axis& axis, const std::vector<double>& values, double t) {
  const double clamped = std::clamp(t, 0.0, double(values.size() - 1));
  const std::size_t i = std::min(static_cast<std::size_t>(clamped), values.size() - 2);
  const double f = clamped - i;
  return axis.log ? values[i] * std::pow(values[i + 1] / values[i], f) : values[i] + f * (values[i + 1] - values[i]);
}

// The lines where a column crosses `level`, from ROOT's contour finder run
// on the grid in index coordinates (so that it interpolates between grid
// points as the axes are spaced).
std::vector<Line> Contours(const ScanConfig& config, const ResultTable& table, const std::string& column,
                           double level) {
  const int n = config.x.points;
  TH2D grid("contour_grid", "", n, -0.5, n - 0.5, n, -0.5, n - 0.5);
  grid.SetDirectory(nullptr);
  bool finite = true;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const double value = table.At(r, column);
    finite = finite && std::isfinite(value);
    grid.SetBinContent(int(table.At(r, "ix")) + 1, int(table.At(r, "iy")) + 1, value);
  }
  std::vector<Line> lines;
  if (!finite) return lines;
  TCanvas canvas("contour_canvas", "", 200, 200);
  grid.SetContour(1, &level);
  grid.Draw("CONT LIST");
  canvas.Update();
  auto* specials = dynamic_cast<TObjArray*>(gROOT->GetListOfSpecials()->FindObject("contours"));
  if (!specials || specials->GetEntries() == 0) return lines;
  const std::vector<double> xs = config.x.Values();
  const std::vector<double> ys = config.y.Values();
  for (TObject* object : *static_cast<TList*>(specials->At(0))) {
    const auto* graph = static_cast<TGraph*>(object);
    Line line;
    for (int k = 0; k < graph->GetN(); ++k)
      line.emplace_back(ValueAt(config.x, xs, graph->GetX()[k]), ValueAt(config.y, ys, graph->GetY()[k]));
    lines.push_back(line);
  }
  return lines;
}

// One contour of the outputs: which column crosses which value.
struct ContourSpec {
  std::string name;    // e.g. "surface_90"
  std::string column;  // of the table
  double value;
  std::string method;
  double level;
};

std::vector<ContourSpec> ContourSpecs(const ScanConfig& config) {
  std::vector<ContourSpec> specs;
  for (double level : config.levels) {
    const std::string name = LevelName(level);
    if (config.surface) specs.push_back({"surface_" + name, "dchi2", WilksThreshold(level, 2), "surface", level});
    if (config.gaussian_cls) {
      specs.push_back({"gcls_obs_" + name, "gcls_obs", 1 - level, "Gaussian CLs observed", level});
      specs.push_back({"gcls_median_" + name, "gcls_median", 1 - level, "Gaussian CLs expected median", level});
    }
    if (config.toy_cls) specs.push_back({"tcls_obs_" + name, "tcls_obs", 1 - level, "toy CLs observed", level});
    if (config.feldman_cousins)
      specs.push_back({"fc_" + name, "fc_margin_" + name, 0, "Feldman-Cousins", level});
  }
  return specs;
}

// Data Δχ² minus the critical value: negative inside the FC region.
void AddFcMargins(const ScanConfig& config, ResultTable& table) {
  if (!config.feldman_cousins) return;
  for (double level : config.levels) {
    const std::string name = LevelName(level);
    table.columns.push_back("fc_margin_" + name);
    for (std::size_t r = 0; r < table.rows.size(); ++r)
      table.rows[r].push_back(table.At(r, "fc_dchi2_data") - table.At(r, "fc_crit_" + name));
  }
}

std::string WriteHepData(const ScanConfig& config, const ContourSpec& spec, const Line& line, int piece,
                         const std::string& dir) {
  YAML::Emitter out;
  out.SetDoublePrecision(17);
  const auto variable = [&](int parameter, const std::vector<double>& values, bool qualifiers) {
    out << YAML::BeginMap << YAML::Key << "header" << YAML::Value << YAML::BeginMap << YAML::Key << "name"
        << YAML::Value << kParameterNames[parameter];
    if (kUnits[parameter][0]) out << YAML::Key << "units" << YAML::Value << kUnits[parameter];
    out << YAML::EndMap;
    if (qualifiers) {
      out << YAML::Key << "qualifiers" << YAML::Value << YAML::BeginSeq;
      out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "CL" << YAML::Key << "value" << YAML::Value
          << LevelName(spec.level) + "%" << YAML::EndMap;
      out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "method" << YAML::Key << "value" << YAML::Value
          << spec.method << YAML::EndMap;
      out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << kParameterNames[config.third] << YAML::Key
          << "value" << YAML::Value << (config.third_profiled ? "profiled" : Number(config.third_value))
          << YAML::EndMap;
      out << YAML::EndSeq;
    }
    out << YAML::Key << "values" << YAML::Value << YAML::BeginSeq;
    for (double v : values) out << YAML::Flow << YAML::BeginMap << YAML::Key << "value" << YAML::Value << v << YAML::EndMap;
    out << YAML::EndSeq << YAML::EndMap;
  };
  std::vector<double> xs, ys;
  for (const auto& [x, y] : line) {
    xs.push_back(x);
    ys.push_back(y);
  }
  out << YAML::BeginMap;
  out << YAML::Key << "independent_variables" << YAML::Value << YAML::BeginSeq;
  variable(config.x.parameter, xs, false);
  out << YAML::EndSeq;
  out << YAML::Key << "dependent_variables" << YAML::Value << YAML::BeginSeq;
  variable(config.y.parameter, ys, true);
  out << YAML::EndSeq << YAML::EndMap;
  const std::string path = dir + "/contour_" + spec.name + "_" + std::to_string(piece) + ".yaml";
  std::ofstream file(path);
  file << out.c_str() << "\n";
  if (!file) Fatal("ERROR: cannot write " + path);
  return path;
}

// The submission file that lists the contour tables, one YAML document
// each, as HEPData reads a submission.
std::string WriteHepDataSubmission(const std::vector<std::pair<std::string, std::string>>& tables,
                                   const std::string& dir) {
  YAML::Emitter out;
  for (const auto& [file, description] : tables) {
    out << YAML::BeginDoc << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value << fs::path(file).stem().string();
    out << YAML::Key << "description" << YAML::Value << description;
    out << YAML::Key << "data_file" << YAML::Value << fs::path(file).filename().string();
    out << YAML::EndMap;
  }
  const std::string path = dir + "/submission.yaml";
  std::ofstream file(path);
  file << out.c_str() << "\n";
  if (!file) Fatal("ERROR: cannot write " + path);
  return path;
}

TGraph GraphOf(const Line& line) {
  TGraph graph(line.size());
  for (std::size_t k = 0; k < line.size(); ++k) graph.SetPoint(k, line[k].first, line[k].second);
  return graph;
}

void SavePlot(TCanvas& canvas, const std::string& dir, const std::string& name, std::vector<std::string>& written) {
  for (const char* extension : {".png", ".pdf"}) {
    const std::string path = dir + "/" + name + extension;
    canvas.SaveAs(path.c_str());
    written.push_back(path);
  }
}

void SetAxesScale(TCanvas& canvas, const ScanConfig& config) {
  canvas.SetLogx(config.x.log);
  canvas.SetLogy(config.y.log);
  canvas.SetRightMargin(0.16);
}

void PlotSurface(const ScanConfig& config, const ResultTable& table,
                 const std::map<std::string, std::vector<Line>>& contours, const std::string& dir,
                 std::vector<std::string>& written) {
  if (!config.surface) return;
  TCanvas canvas("surface", "", 800, 700);
  SetAxesScale(canvas, config);
  std::unique_ptr<TH2D> h = Surface(config, table, "dchi2");
  h->SetTitle("#Delta#chi^{2} against the global best fit");
  // The colours resolve the region around the contours; larger values saturate.
  h->SetMaximum(5 * WilksThreshold(config.levels.back(), 2));
  h->Draw("COLZ");
  TLegend legend(0.15, 0.75, 0.5, 0.88);
  std::vector<std::unique_ptr<TGraph>> graphs;  // stable addresses: the canvas keeps pointers to them
  int style = 1;
  for (double level : config.levels) {
    bool first = true;
    for (const Line& line : contours.at("surface_" + LevelName(level))) {
      graphs.push_back(std::make_unique<TGraph>(GraphOf(line)));
      TGraph& graph = *graphs.back();
      graph.SetLineWidth(2);
      graph.SetLineStyle(style);
      graph.Draw("L SAME");
      if (first) legend.AddEntry(&graph, (LevelName(level) + "% (Wilks, 2 dof)").c_str(), "l");
      first = false;
    }
    ++style;
  }
  TGraph best(1);
  best.SetPoint(0, table.best.at(std::string("best_") + kParameterNames[config.x.parameter]),
                table.best.at(std::string("best_") + kParameterNames[config.y.parameter]));
  best.SetMarkerStyle(29);
  best.SetMarkerSize(2);
  best.Draw("P SAME");
  legend.AddEntry(&best, "global best fit", "p");
  legend.Draw();
  SavePlot(canvas, dir, "surface", written);
}

void PlotFcWilks(const ScanConfig& config, const ResultTable& table, const std::string& dir,
                 std::vector<std::string>& written) {
  if (!config.feldman_cousins) return;
  for (double level : config.levels) {
    const std::string name = LevelName(level);
    TCanvas canvas(("fc_wilks_" + name).c_str(), "", 800, 700);
    SetAxesScale(canvas, config);
    std::unique_ptr<TH2D> h = Surface(config, table, "fc_ratio_" + name);
    h->SetTitle(Form("Feldman-Cousins critical value / Wilks' %.3g at %s%%", table.At(0, "fc_wilks_" + name),
                     name.c_str()));
    h->Draw("COLZ TEXT");
    SavePlot(canvas, dir, "fc_over_wilks_" + name, written);
  }
}

// Per x column, the y at which a CLs column first falls below alpha going
// up the y axis (interpolated between grid points as the axis is spaced).
TGraph ExclusionLimit(const ScanConfig& config, const ResultTable& table, const std::string& column, double alpha) {
  const int n = config.x.points;
  std::vector<std::vector<double>> cls(n, std::vector<double>(n));
  for (std::size_t r = 0; r < table.rows.size(); ++r) cls[int(table.At(r, "ix"))][int(table.At(r, "iy"))] = table.At(r, column);
  const std::vector<double> xs = config.x.Values();
  const std::vector<double> ys = config.y.Values();
  TGraph graph;
  for (int ix = 0; ix < n; ++ix) {
    for (int iy = 1; iy < n; ++iy) {
      const double a = cls[ix][iy - 1];
      const double b = cls[ix][iy];
      if (a >= alpha && b < alpha) {
        graph.SetPoint(graph.GetN(), xs[ix], ValueAt(config.y, ys, iy - 1 + (a - alpha) / (a - b)));
        break;
      }
    }
  }
  return graph;
}

// A band between two limit curves as one closed polygon.
TGraph Band(const TGraph& low, const TGraph& high) {
  TGraph band;
  for (int k = 0; k < low.GetN(); ++k) band.SetPoint(band.GetN(), low.GetX()[k], low.GetY()[k]);
  for (int k = high.GetN() - 1; k >= 0; --k) band.SetPoint(band.GetN(), high.GetX()[k], high.GetY()[k]);
  return band;
}

void PlotBrazil(const ScanConfig& config, const ResultTable& table, const std::string& prefix, const std::string& dir,
                std::vector<std::string>& written) {
  const double level = config.levels.back();
  const double alpha = 1 - level;
  TCanvas canvas(("brazil_" + prefix).c_str(), "", 800, 700);
  canvas.SetLogx(config.x.log);
  canvas.SetLogy(config.y.log);
  TH2D frame(("frame_" + prefix).c_str(), "", 10, config.x.low, config.x.high, 10, config.y.low, config.y.high);
  frame.SetDirectory(nullptr);
  frame.SetStats(false);
  frame.SetXTitle(kAxisTitles[config.x.parameter]);
  frame.SetYTitle(kAxisTitles[config.y.parameter]);
  frame.SetTitle(Form("%s CLs exclusion at %s%%: observed and expected under no oscillation",
                      prefix == "gcls" ? "Gaussian" : "toy", LevelName(level).c_str()));
  frame.Draw("AXIS");
  TGraph two = Band(ExclusionLimit(config, table, prefix + "_m2", alpha), ExclusionLimit(config, table, prefix + "_p2", alpha));
  TGraph one = Band(ExclusionLimit(config, table, prefix + "_m1", alpha), ExclusionLimit(config, table, prefix + "_p1", alpha));
  TGraph median = ExclusionLimit(config, table, prefix + "_median", alpha);
  TGraph observed = ExclusionLimit(config, table, prefix + "_obs", alpha);
  two.SetFillColor(kOrange);
  one.SetFillColor(kGreen + 1);
  median.SetLineStyle(2);
  median.SetLineWidth(2);
  observed.SetLineWidth(2);
  TLegend legend(0.6, 0.15, 0.88, 0.35);
  const struct {
    TGraph* graph;
    int min_points;
    const char* option;
    const char* label;
    const char* style;
  } layers[] = {{&two, 3, "F SAME", "expected #pm2#sigma", "f"},
                {&one, 3, "F SAME", "expected #pm1#sigma", "f"},
                {&median, 2, "L SAME", "expected median", "l"},
                {&observed, 2, "L SAME", "observed", "l"}};
  for (const auto& layer : layers) {
    if (layer.graph->GetN() < layer.min_points) continue;
    layer.graph->Draw(layer.option);
    legend.AddEntry(layer.graph, layer.label, layer.style);
  }
  legend.Draw();
  frame.Draw("AXIS SAME");
  SavePlot(canvas, dir, "brazil_" + prefix, written);
}

void PlotToyDistribution(const PlaneAnalysis& analysis, const ResultTable& table,
                         const std::vector<ItemResult>& results, const std::string& dir,
                         std::vector<std::string>& written) {
  const ScanConfig& config = analysis.config();
  if (!config.toy_cls && !config.feldman_cousins) return;
  int row = 0;
  for (std::size_t r = 0; r < table.rows.size(); ++r)
    if (table.At(r, "ix") == config.plot_point[0] && table.At(r, "iy") == config.plot_point[1]) row = r;
  const int item = static_cast<int>(table.At(row, "item"));
  const ItemResult* result = nullptr;
  for (const ItemResult& r : results)
    if (r.item == item) result = &r;
  const struct {
    bool on;
    const char* name;
    std::vector<std::string> toys;
    std::string observed;
    std::string critical;  // a column drawn as a dashed line, or empty
    const char* title;
  } panels[] = {
      {config.toy_cls, "toy_cls", {"tcls_null", "tcls_point"}, "dchi2_null", "",
       "#chi^{2}(point) - #chi^{2}(no oscillation)"},
      {config.feldman_cousins, "fc", {"fc_dchi2"}, "fc_dchi2_data", "fc_crit_" + LevelName(config.levels.front()),
       "#chi^{2}(point) - #chi^{2}_{min}"},
  };
  for (const auto& panel : panels) {
    if (!panel.on) continue;
    double low = result->toys.at(panel.toys.front()).front();
    double high = low;
    for (const std::string& name : panel.toys)
      for (double v : result->toys.at(name)) low = std::min(low, v), high = std::max(high, v);
    // The observed value widens the range only when that keeps the toys readable.
    const double observed_value = table.At(row, panel.observed);
    const bool observed_on_scale = observed_value >= low - (high - low) && observed_value <= high + (high - low);
    if (observed_on_scale) low = std::min(low, observed_value), high = std::max(high, observed_value);
    const double margin = 0.05 * (high - low) + 1e-9;
    TCanvas canvas(Form("toys_%s", panel.name), "", 800, 600);
    TLegend legend(0.55, 0.7, 0.88, 0.88);
    std::vector<std::unique_ptr<TH1D>> histograms;
    int color = kBlue;
    for (const std::string& name : panel.toys) {
      histograms.push_back(std::make_unique<TH1D>(name.c_str(), "", 50, low - margin, high + margin));
      TH1D& h = *histograms.back();
      h.SetDirectory(nullptr);
      h.SetStats(false);
      for (double v : result->toys.at(name)) h.Fill(v);
      h.SetLineColor(color);
      h.SetLineWidth(2);
      h.SetXTitle(panel.title);
      h.SetTitle(Form("%zu toys at %s %.3g, %s %.3g", result->toys.at(name).size(),
                      kParameterNames[config.x.parameter], table.At(row, kParameterNames[config.x.parameter]),
                      kParameterNames[config.y.parameter], table.At(row, kParameterNames[config.y.parameter])));
      h.Draw(histograms.size() == 1 ? "HIST" : "HIST SAME");
      legend.AddEntry(&h, name == "tcls_null" ? "toys of no oscillation" : "toys of the point", "l");
      color = kRed;
    }
    double top = 0;
    for (const auto& h : histograms) top = std::max(top, h->GetMaximum());
    histograms.front()->SetMaximum(1.2 * top);
    TLine observed(observed_value, 0, observed_value, 1.2 * top);
    observed.SetLineWidth(3);
    if (observed_on_scale) observed.Draw();
    legend.AddEntry(&observed, Form("observed %.4g%s", observed_value, observed_on_scale ? "" : " (off scale)"), "l");
    TLine critical;
    if (!panel.critical.empty()) {
      const double value = table.At(row, panel.critical);
      critical = TLine(value, 0, value, 1.2 * top);
      critical.SetLineStyle(2);
      critical.SetLineWidth(2);
      critical.Draw();
      legend.AddEntry(&critical, Form("critical value %.3g at %s%%", value, LevelName(config.levels.front()).c_str()),
                      "l");
    }
    legend.Draw();
    SavePlot(canvas, dir, std::string("toys_") + panel.name, written);
  }
}

std::string WriteRootFile(const ScanConfig& config, const ResultTable& table,
                          const std::map<std::string, std::vector<Line>>& contours, const std::string& dir) {
  const std::string path = dir + "/scan.root";
  TFile file(path.c_str(), "RECREATE");
  if (file.IsZombie()) Fatal("ERROR: cannot write " + path);
  // The file owns the tree and deletes it when it closes.
  auto* tree = new TTree("points", "per-point results of the scan");
  std::vector<double> row(table.columns.size());
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    tree->Branch(table.columns[c].c_str(), &row[c], (table.columns[c] + "/D").c_str());
  for (const std::vector<double>& values : table.rows) {
    std::copy(values.begin(), values.end(), row.begin());
    tree->Fill();
  }
  tree->Write();
  for (const std::string& column : table.columns) {
    if (column == "item" || column == "ix" || column == "iy") continue;
    std::unique_ptr<TH2D> h = Surface(config, table, column);
    h->Write(("h2_" + column).c_str());
  }
  for (const auto& [name, lines] : contours) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
      TGraph graph = GraphOf(lines[k]);
      graph.Write(("contour_" + name + "_" + std::to_string(k)).c_str());
    }
  }
  file.Close();
  return path;
}

// One line for the points where more than 1 % of the toys have no
// converged global fit.
void WarnOfFailedToys(const ScanConfig& config, const ResultTable& table) {
  if (!config.feldman_cousins) return;
  int points = 0;
  int worst = -1;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const double share = table.At(r, "fc_failed_toys") / table.At(r, "toys");
    if (!(share > 0.01)) continue;
    ++points;
    if (worst < 0 || share > table.At(worst, "fc_failed_toys") / table.At(worst, "toys")) worst = static_cast<int>(r);
  }
  if (points == 0) return;
  Warn("WARNING: " + config.origin + ": " + std::to_string(points) +
       " grid points have more than 1 % of their toys without a converged fit (the most: " +
       std::to_string(static_cast<int>(table.At(worst, "fc_failed_toys"))) + " of " +
       std::to_string(static_cast<int>(table.At(worst, "toys"))) + " at grid point (" +
       std::to_string(static_cast<int>(table.At(worst, "ix"))) + ", " +
       std::to_string(static_cast<int>(table.At(worst, "iy"))) +
       ")); their delta chi-square is placed above every other toy's in the critical values");
}

}  // namespace

void PlaneAnalysis::WriteOutputs(const std::vector<ItemResult>& results) const {
  ResultTable table = MakeTable(*this, BestFitNotAboveGrid(results));
  WarnOfFailedToys(config_, table);
  AddFcMargins(config_, table);
  const std::string& dir = config_.output;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) Fatal("ERROR: cannot write " + dir);
  gROOT->SetBatch(kTRUE);
  const Int_t saved_level = gErrorIgnoreLevel;
  gErrorIgnoreLevel = kWarning;

  std::vector<std::string> written;
  written.push_back(WriteCsv(table, dir));
  std::map<std::string, std::vector<Line>> contours;
  std::vector<std::pair<std::string, std::string>> tables;
  for (const ContourSpec& spec : ContourSpecs(config_)) {
    contours[spec.name] = Contours(config_, table, spec.column, spec.value);
    for (std::size_t k = 0; k < contours[spec.name].size(); ++k) {
      written.push_back(WriteHepData(config_, spec, contours[spec.name][k], k, dir));
      tables.emplace_back(written.back(), spec.method + " contour at " + LevelName(spec.level) + "% CL, line " +
                                              std::to_string(k + 1) + " of " +
                                              std::to_string(contours[spec.name].size()));
    }
  }
  written.push_back(WriteHepDataSubmission(tables, dir));
  written.push_back(WriteRootFile(config_, table, contours, dir));
  PlotSurface(config_, table, contours, dir, written);
  PlotFcWilks(config_, table, dir, written);
  if (config_.gaussian_cls) PlotBrazil(config_, table, "gcls", dir, written);
  if (config_.toy_cls) PlotBrazil(config_, table, "tcls", dir, written);
  PlotToyDistribution(*this, table, results, dir, written);
  gErrorIgnoreLevel = saved_level;

  std::printf("      ---> results of %zu grid points in %s:\n", table.rows.size(), dir.c_str());
  for (const std::string& path : written) std::printf("      --->   %s\n", fs::path(path).filename().c_str());
  std::fflush(stdout);
}

}  // namespace sterfit::scan
