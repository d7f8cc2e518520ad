/*
 * Draws channel spectra and a grid scan with ROOT. The spectra go out in pages of channel cells,
 * each cell split into a spectrum pad and a ratio pad, with a legend cell at the end of the page;
 * the scan becomes a colour map of delta chi2 with the CLs exclusion lines laid over it. A canvas
 * stores only pointers to what is drawn on it, so a Keep object owns the histograms, graphs and
 * texts and has to outlive the canvas until it is saved. Both drawings first set the global ROOT
 * style and detach from the current ROOT directory.
 */
#include "SterfitScan/FitPlots.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "Sterfit.h"
#include "TCanvas.h"
#include "TColor.h"
#include "TDirectory.h"
#include "TError.h"
#include "TFile.h"
#include "TGraph.h"
#include "TGraphErrors.h"
#include "TH1D.h"
#include "TH2D.h"
#include "TLatex.h"
#include "TLegend.h"
#include "TList.h"
#include "TObjArray.h"
#include "TROOT.h"
#include "TStyle.h"

namespace sterfit {
namespace {

// Tied to the 4 x 2 division of the page in DrawSpectra: seven cells for channels and the eighth
// for the legend. Changing one means changing the other.
constexpr int kPadsPerPage = 7;
// The legend entries of DrawGrid spell this level out as text, so they have to change with it.
constexpr double kExclusionLevel = 0.05;  // CLs below this is excluded at 95 % CL

// Keeps the drawn objects alive until the canvas is saved.
class Keep {
 public:
  // Takes ownership of an object made with new and hands the same pointer back, so that creation
  // and use fit in one expression. Nothing else may delete the object.
  template <class T>
  T* operator()(T* object) {
    objects_.emplace_back(object);
    return object;
  }

 private:
  std::vector<std::unique_ptr<TObject>> objects_;
};

// Changes the global gStyle, so it also affects whatever the program draws later. It runs before
// the histograms and canvases are made because they take style settings over when they are
// constructed.
void ApplyStyle() {
  gStyle->SetOptStat(0);
  gStyle->SetTitleBorderSize(0);
  gStyle->SetTitleFillColor(0);
  gStyle->SetTitleStyle(0);
  gStyle->SetTitleX(0.5);
  gStyle->SetTitleAlign(23);
  gStyle->SetTitleFontSize(0.065);
  gStyle->SetPalette(kBird);
  gStyle->SetNumberContours(60);
}

// Writes the canvas as `name`.png and `name`.pdf into `folder`; returns both files.
std::vector<std::string> SaveCanvas(TCanvas& canvas, const std::string& folder, const std::string& name) {
  std::vector<std::string> files;
  const Int_t saved = gErrorIgnoreLevel;
  // Silences ROOT's info message for each written file; warnings and errors still appear. The
  // level is global, hence the restore after the loop.
  gErrorIgnoreLevel = kWarning;
  for (const char* extension : {".png", ".pdf"}) {
    files.push_back((std::filesystem::path(folder) / (name + extension)).string());
    canvas.SaveAs(files.back().c_str());
  }
  gErrorIgnoreLevel = saved;
  return files;
}

// The selections in a channel title, spelled for ROOT's TLatex.
std::string DisplayTitle(std::string title) {
  static const std::pair<const char*, const char*> kSpelled[] = {{"CCpi0", "CC#pi^{0}"}, {"NCpi0", "NC#pi^{0}"}};
  for (const auto& [plain, latex] : kSpelled) {
    for (std::size_t at = title.find(plain); at != std::string::npos; at = title.find(plain, at)) {
      title.replace(at, std::strlen(plain), latex);
      // Resumes the search behind the inserted text, so the loop ends even for a spelling that
      // contains the plain name itself.
      at += std::strlen(latex);
    }
  }
  return title;
}

// Fills bins 1 to channel.bins from values 0 to channel.bins - 1, as ROOT keeps bin 0 for the
// underflow. A shorter vector throws through at(); entries beyond the drawn bins are ignored. The
// caller's Keep owns the histogram.
TH1D* ChannelHistogram(Keep& keep, const ChannelSpectrum& channel, const std::vector<double>& values,
                       const std::string& name) {
  TH1D* histogram =
      keep(new TH1D(name.c_str(), DisplayTitle(channel.title).c_str(), channel.bins, channel.xlow, channel.xhgh));
  for (int bin = 1; bin <= channel.bins; ++bin) histogram->SetBinContent(bin, values.at(bin - 1));
  return histogram;
}

// Colours of the no-oscillation band and line and of the best fit.
const char* const kBandColor = "#a6c8ea";
const char* const kPredictedColor = "#1f4e99";
const char* const kBestFitColor = "#c0392b";

// Share of a channel's cell taken by the ratio panel under the spectrum.
constexpr double kRatioShare = 0.3;

// Shared by the spectrum, the ratio panel and the legend, so that the dashed line looks the same
// in all three.
void StyleBestFit(TH1D* best) {
  best->SetLineColor(TColor::GetColor(kBestFitColor));
  best->SetLineStyle(2);
  best->SetLineWidth(2);
}

// The spectra: the no-oscillation prediction with its systematic band, the
// best fit and the measurement with its statistical errors.
void DrawSpectrum(Keep& keep, const ChannelSpectrum& channel, const std::string& tag) {
  TH1D* band = ChannelHistogram(keep, channel, channel.predicted, "band_" + tag);
  double top = 0;
  for (int bin = 1; bin <= channel.bins; ++bin) {
    band->SetBinError(bin, channel.syst_sigma.at(bin - 1));
    const double measured = channel.measured.at(bin - 1);
    // The highest point of either the band or a measured error bar. With predicted 120, sigma 5
    // and measured 121 the candidates are 125 and 121 + 11 = 132, so the axis ends at 1.3 * 132 =
    // 171.6. The lower limit of 1 on the next use keeps a usable axis for an empty channel.
    top = std::max({top, channel.predicted[bin - 1] + channel.syst_sigma[bin - 1], measured + std::sqrt(measured)});
  }
  band->SetMinimum(0);
  band->SetMaximum(1.3 * std::max(top, 1.0));
  band->SetFillColor(TColor::GetColor(kBandColor));
  band->SetLineColor(TColor::GetColor(kBandColor));
  band->SetMarkerSize(0);
  func_xy_title(band, "", "events / bin");
  func_title_size(band, 0, 0, 0.065, 0.07);
  func_center_title(band);
  band->GetXaxis()->SetNdivisions(505);
  band->GetYaxis()->SetTitleOffset(1.4);
  band->GetYaxis()->SetMaxDigits(4);
  // Drawn first because it brings the axes; everything after it uses SAME and lies on top, the
  // measurement last. E2 paints only the error rectangles, which is why the central line needs a
  // histogram of its own.
  band->Draw("E2");

  TH1D* predicted = ChannelHistogram(keep, channel, channel.predicted, "predicted_" + tag);
  predicted->SetLineColor(TColor::GetColor(kPredictedColor));
  predicted->SetLineWidth(2);
  predicted->Draw("HIST SAME");

  // An empty vector means that there is no best fit to show.
  if (!channel.best_fit.empty()) {
    TH1D* best = ChannelHistogram(keep, channel, channel.best_fit, "best_" + tag);
    StyleBestFit(best);
    best->Draw("HIST SAME");
  }

  TGraphErrors* measured = keep(new TGraphErrors(channel.bins));
  const double width = (channel.xhgh - channel.xlow) / channel.bins;
  for (int bin = 0; bin < channel.bins; ++bin) {
    // Graph points count from 0, unlike histogram bins, and sit at bin centres: with xlow 0 and
    // width 100 the first is at 50.
    measured->SetPoint(bin, channel.xlow + (bin + 0.5) * width, channel.measured[bin]);
    measured->SetPointError(bin, 0, std::sqrt(channel.measured[bin]));
  }
  func_style_graph(measured, ("measured_" + tag).c_str(), kBlack, 20, 0.8);
  measured->Draw("P SAME");

  // The numbers are the last entries of the vectors, so both have to carry the overflow behind the
  // channel.bins drawn values.
  TLatex* overflow = keep(new TLatex(0.93, 0.80, Form("overflow: %.0f meas. / %.1f pred.", channel.measured.back(),
                                                       channel.predicted.back())));
  overflow->SetNDC();
  overflow->SetTextAlign(31);
  overflow->SetTextSize(0.05);
  overflow->SetTextColor(kGray + 2);
  overflow->Draw();
  // The filled band covers the ticks and the frame, so the axes are painted again on top.
  gPad->RedrawAxis();
}

// The ratio panel: measurement and best fit divided by the no-oscillation
// prediction, around the relative systematic band.  Bins without prediction
// are left out.
void DrawRatio(Keep& keep, const ChannelSpectrum& channel, const std::string& tag) {
  TH1D* band = ChannelHistogram(keep, channel, std::vector<double>(channel.bins, 1.0), "ratio_band_" + tag);
  band->SetTitle("");
  TH1D* best = channel.best_fit.empty() ? nullptr : ChannelHistogram(keep, channel, channel.best_fit, "ratio_best_" + tag);
  TGraphErrors* measured = keep(new TGraphErrors());
  const double width = (channel.xhgh - channel.xlow) / channel.bins;
  double reach = 0.1;
  for (int bin = 0; bin < channel.bins; ++bin) {
    const double predicted = channel.predicted[bin];
    // Guards the divisions below; written as a negation so that a NaN prediction is skipped along
    // with zero and negative ones.
    if (!(predicted > 0)) continue;
    const double sigma = channel.syst_sigma[bin] / predicted;
    band->SetBinError(bin + 1, sigma);
    if (best) best->SetBinContent(bin + 1, channel.best_fit[bin] / predicted);
    const double ratio = channel.measured[bin] / predicted;
    const double error = std::sqrt(channel.measured[bin]) / predicted;
    // Skipped bins leave no point, so the next index is the current size of the graph and not the
    // bin number; SetPoint at that index extends the graph.
    const int point = measured->GetN();
    measured->SetPoint(point, channel.xlow + (bin + 0.5) * width, ratio);
    measured->SetPointError(point, 0, error);
    // The largest distance from 1 that the band or an error bar reaches, at least 0.1.
    reach = std::max({reach, sigma, std::fabs(ratio - 1) + error});
  }
  // A round half-range keeps the axis labels short.
  const double kReaches[] = {0.1, 0.2, 0.3, 0.5, 1.0};
  // Picks the first half-range with 10 % to spare: a reach of 0.15 asks for 0.165 and gets 0.2, an
  // axis from 0.8 to 1.2. The search stops before the last element, so when none fits it returns
  // 1.0, which is still valid to dereference; points beyond 0 to 2 then fall outside the panel.
  const double* round_reach = std::find_if(std::begin(kReaches), std::end(kReaches) - 1,
                                           [&](double r) { return r >= 1.1 * reach; });
  reach = *round_reach;
  band->SetMinimum(1 - reach);
  band->SetMaximum(1 + reach);
  band->SetFillColor(TColor::GetColor(kBandColor));
  band->SetLineColor(TColor::GetColor(kPredictedColor));
  band->SetLineWidth(2);
  band->SetMarkerSize(0);
  // Sizes are fractions of the pad's height, which is a third of the spectrum's.
  const double scale = (1 - kRatioShare) / kRatioShare;
  func_xy_title(band, "E_{reco} [MeV]", "meas. / pred.");
  func_title_size(band, 0.065 * scale, 0.07 * scale, 0.065 * scale, 0.06 * scale);
  func_center_title(band);
  band->GetXaxis()->SetNdivisions(505);
  band->GetXaxis()->SetTitleOffset(1.0);
  band->GetXaxis()->SetTickLength(0.03 * scale);
  band->GetYaxis()->SetNdivisions(503);
  // ROOT multiplies the offset by the title size, so it has to shrink as the size grows: 1.4 /
  // 2.33 * 1.1 is about 0.66.
  band->GetYaxis()->SetTitleOffset(1.4 / scale * 1.1);
  band->Draw("E2");
  // The prediction divided by itself, hence its colour; the E2 band draws no line at 1.
  TH1D* unity = ChannelHistogram(keep, channel, std::vector<double>(channel.bins, 1.0), "ratio_unity_" + tag);
  unity->SetLineColor(TColor::GetColor(kPredictedColor));
  unity->SetLineWidth(2);
  unity->Draw("HIST SAME");
  if (best) {
    StyleBestFit(best);
    best->Draw("HIST SAME");
  }
  func_style_graph(measured, ("ratio_measured_" + tag).c_str(), kBlack, 20, 0.7);
  measured->Draw("P SAME");
  gPad->RedrawAxis();
}

// One channel's cell: the spectrum above, the ratio panel below.
void DrawChannel(Keep& keep, TVirtualPad* cell, const ChannelSpectrum& channel, int index) {
  const std::string tag = std::to_string(index);
  // Divide only creates the two pads, in equal halves without gaps; the SetPad calls then give
  // them their shares of the cell. Both panels need the same horizontal margins for their bins to
  // line up.
  cell->Divide(1, 2, 0, 0);
  TVirtualPad* upper = cell->cd(1);
  upper->SetPad(0, kRatioShare, 1, 1);
  func_canv_margin(upper, 0.19, 0.06, 0.12, 0.02);
  DrawSpectrum(keep, channel, tag);
  TVirtualPad* lower = cell->cd(2);
  lower->SetPad(0, 0, 1, kRatioShare);
  func_canv_margin(lower, 0.19, 0.06, 0.03, 0.36);
  DrawRatio(keep, channel, tag);
}

// The marker, band and line made here are never drawn; they only lend their styles to the legend
// entries, which point to them, so Keep has to hold them too. The note lines start at y = 0.50 and
// go down by 0.07, so the eighth sits at 0.01 and further ones leave the pad.
void DrawLegendPad(Keep& keep, TVirtualPad* pad, bool with_best_fit, const std::string& best_fit_label,
                   const std::vector<std::string>& note) {
  pad->cd();
  TLegend* legend = keep(new TLegend(0.06, 0.58, 0.98, 0.92));
  legend->SetBorderSize(0);
  legend->SetFillStyle(0);
  legend->SetTextSize(0.055);
  TGraphErrors* marker = keep(new TGraphErrors(1));
  func_style_graph(marker, "legend_measured", kBlack, 20, 0.8);
  TH1D* band = keep(new TH1D("legend_band", "", 1, 0, 1));
  band->SetFillColor(TColor::GetColor(kBandColor));
  band->SetLineColor(TColor::GetColor(kPredictedColor));
  band->SetLineWidth(2);
  TH1D* best = keep(new TH1D("legend_best", "", 1, 0, 1));
  StyleBestFit(best);
  legend->AddEntry(marker, "measurement (stat. error)", "PE");
  legend->AddEntry(band, "no oscillation #pm syst.", "LF");
  if (with_best_fit) legend->AddEntry(best, best_fit_label.c_str(), "L");
  legend->Draw();
  double y = 0.50;
  for (const std::string& line : note) {
    TLatex* text = keep(new TLatex(0.08, y, line.c_str()));
    text->SetNDC();
    text->SetTextFont(42);
    text->SetTextSize(0.05);
    text->Draw();
    y -= 0.07;
  }
}

// Log-spaced bin edges around log-spaced grid points.
std::vector<double> EdgesAround(const std::vector<double>& points) {
  const std::size_t n = points.size();
  // Taken from the first two points alone, so the points must be positive and evenly spaced in
  // log10, and there must be at least one. Points 0.01, 0.1 and 1 give a step of 1 and the edges
  // 0.00316, 0.0316, 0.316 and 3.16. A single point gets a bin one decade wide.
  const double step = n > 1 ? std::log10(points[1] / points[0]) : 1;
  std::vector<double> edges;
  for (std::size_t i = 0; i < n; ++i) edges.push_back(points[i] * std::pow(10, -step / 2));
  edges.push_back(points[n - 1] * std::pow(10, step / 2));
  return edges;
}

// The CLs = 0.05 contour lines in the plane's own coordinates.  ROOT finds
// contours between bin centres, so they are taken on a histogram in log10
// coordinates (where the grid is uniform) and mapped back.
std::vector<TGraph*> ExclusionContours(Keep& keep, const GridScan& scan) {
  const int nx = scan.mixing.size();
  const int ny = scan.dm2.size();
  const auto log_edges = [](const std::vector<double>& points) {
    std::vector<double> edges = EdgesAround(points);
    for (double& edge : edges) edge = std::log10(edge);
    return edges;
  };
  const std::vector<double> xedges = log_edges(scan.mixing);
  const std::vector<double> yedges = log_edges(scan.dm2);
  TH2D* cls = keep(new TH2D("cls_log10", "", nx, xedges.data(), ny, yedges.data()));
  for (int i = 0; i < nx; ++i) {
    for (int j = 0; j < ny; ++j) cls->SetBinContent(i + 1, j + 1, scan.cls[i][j]);
  }
  double level = kExclusionLevel;
  cls->SetContour(1, &level);
  // ROOT computes the contour lists only while painting, so the histogram is drawn on a canvas of
  // its own and Update forces the painting. The lists then appear among gROOT's specials under the
  // name "contours".
  TCanvas scratch("contour_scratch", "", 400, 400);
  cls->Draw("CONT LIST");
  scratch.Update();

  std::vector<TGraph*> lines;
  auto* contours = dynamic_cast<TObjArray*>(gROOT->GetListOfSpecials()->FindObject("contours"));
  if (!contours || contours->GetEntries() == 0) return lines;
  // There is one list per contour level, and only one level was set; each graph in it is one
  // connected line.
  auto* at_level = dynamic_cast<TList*>(contours->At(0));
  if (!at_level) return lines;
  for (TObject* object : *at_level) {
    auto* graph = dynamic_cast<TGraph*>(object);
    if (!graph) continue;
    // Copied because ROOT owns the listed graphs and replaces them at the next drawing with CONT
    // LIST.
    TGraph* line = keep(new TGraph(graph->GetN()));
    for (int k = 0; k < graph->GetN(); ++k) {
      line->SetPoint(k, std::pow(10, graph->GetX()[k]), std::pow(10, graph->GetY()[k]));
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

// Calls `save` once per page, while the page's objects are still alive, so the callback has to
// write the canvas before it returns. Nine channels give two pages, named for channels 1-7 and
// 8-9; no channels give no call at all.
void DrawSpectra(const std::vector<ChannelSpectrum>& channels, const std::vector<std::string>& note,
                 const std::string& best_fit_label, const std::function<void(TCanvas&, const std::string&)>& save) {
  ApplyStyle();
  // With no current directory new histograms are registered nowhere, so repeated names do not
  // clash and Keep remains the only owner.
  TDirectory::TContext detached(nullptr);
  for (std::size_t first = 0; first < channels.size(); first += kPadsPerPage) {
    // Declared before the canvas so that it is destroyed after it.
    Keep keep;
    const std::size_t last = std::min(channels.size(), first + kPadsPerPage);
    TCanvas canvas(Form("spectra_%zu", first), "", 1800, 1200);
    canvas.Divide(4, 2, 0.002, 0.004);
    for (std::size_t c = first; c < last; ++c) {
      // Pads count from 1 within the page, while the index passed on counts through all channels.
      canvas.cd(c - first + 1);
      DrawChannel(keep, gPad, channels[c], c + 1);
    }
    // The legend stays in the eighth cell on a partly filled page as well. The page's first
    // channel decides whether the best fit is listed, so the channels of a page should agree on
    // having one.
    DrawLegendPad(keep, canvas.cd(kPadsPerPage + 1), !channels[first].best_fit.empty(), best_fit_label, note);
    save(canvas, Form("spectra_channels_%zu-%zu", first + 1, last));
  }
}

std::vector<std::string> DrawSpectra(const std::vector<ChannelSpectrum>& channels, const std::string& folder,
                                     const std::vector<std::string>& note) {
  std::vector<std::string> files;
  DrawSpectra(channels, note, "best fit to the measurement", [&](TCanvas& canvas, const std::string& name) {
    for (const std::string& file : SaveCanvas(canvas, folder, name)) files.push_back(file);
  });
  return files;
}

// Returns exactly `channels` titles whatever the file holds: a file that cannot be opened, a
// missing histogram or an empty title gives the numbered default.
std::vector<std::string> ChannelTitles(const std::string& cv_file, int channels) {
  std::vector<std::string> titles;
  const Int_t saved = gErrorIgnoreLevel;
  // One above kError hides even the error about a file that does not open, since that case is
  // handled by the default titles.
  gErrorIgnoreLevel = kError + 1;
  std::unique_ptr<TFile> file(TFile::Open(cv_file.c_str(), "read"));
  gErrorIgnoreLevel = saved;
  for (int c = 1; c <= channels; ++c) {
    // Get<TH1> checks the stored class, so an object of another class reads as null.
    std::unique_ptr<TH1> histogram(file && !file->IsZombie() ? file->Get<TH1>(Form("hdata_obsch_%d", c)) : nullptr);
    // Detaches the histogram from the file, which would otherwise own it alongside the unique_ptr.
    if (histogram) histogram->SetDirectory(nullptr);
    titles.push_back(histogram && histogram->GetTitle()[0] ? histogram->GetTitle() : Form("observation channel %d", c));
  }
  return titles;
}

std::vector<std::string> DrawGrid(const GridScan& scan, const std::string& folder) {
  ApplyStyle();
  TDirectory::TContext detached(nullptr);
  Keep keep;
  // Has to come before the canvas below: it draws on a scratch canvas, and Draw goes to the canvas
  // made last.
  const std::vector<TGraph*> contours = ExclusionContours(keep, scan);

  const int nx = scan.mixing.size();
  const int ny = scan.dm2.size();
  const std::vector<double> xedges = EdgesAround(scan.mixing);
  const std::vector<double> yedges = EdgesAround(scan.dm2);
  TCanvas canvas("grid", "", 1100, 1000);
  // The legend sits in the top margin, above the frame, so that it never
  // covers a point of the plane.
  func_canv_margin(&canvas, 0.13, 0.19, 0.23, 0.12);
  canvas.SetLogx();
  canvas.SetLogy();
  canvas.SetLogz(false);
  TH2D* map = keep(new TH2D("delta_chi2", "Grid scan: #Delta#chi^{2} against no oscillation", nx, xedges.data(), ny,
                            yedges.data()));
  // Starting from 0 keeps the no-oscillation value on the colour scale; points that fit better
  // have negative values and pull the minimum down.
  double lowest = 0;
  for (int i = 0; i < nx; ++i) {
    for (int j = 0; j < ny; ++j) {
      map->SetBinContent(i + 1, j + 1, scan.delta_chi2[i][j]);
      lowest = std::min(lowest, scan.delta_chi2[i][j]);
    }
  }
  // Large values far from the contour would wash out the colours near it.
  map->SetMinimum(lowest);
  // A largest value of 250 is cut to 40, while 12 stays 12. The axis title names the cap and has
  // to follow it.
  map->SetMaximum(std::min(map->GetMaximum(), 40.0));
  func_xy_title(map, scan.mixing_title.c_str(), "#Deltam^{2}_{41} [eV^{2}]");
  func_title_size(map, 0.045, 0.05, 0.045, 0.05);
  func_center_title(map);
  map->GetXaxis()->SetTitleOffset(1.15);
  map->GetYaxis()->SetTitleOffset(1.1);
  map->GetZaxis()->SetTitle("#Delta#chi^{2} = #chi^{2}_{3+1} #minus #chi^{2}_{no osc.}  (capped at 40)");
  map->GetZaxis()->SetTitleSize(0.04);
  map->GetZaxis()->SetTitleOffset(1.45);
  map->GetZaxis()->CenterTitle();
  map->GetZaxis()->SetLabelSize(0.04);
  map->Draw("COLZ");

  TLegend* legend = keep(new TLegend(0.14, 0.78, 0.81, 0.925));
  legend->SetFillStyle(0);
  legend->SetBorderSize(0);
  legend->SetTextFont(42);
  legend->SetTextSize(0.03);
  legend->SetHeader(scan.fixed_note.c_str());
  for (TGraph* line : contours) {
    line->SetLineColor(kRed + 1);
    line->SetLineWidth(4);
    line->Draw("L SAME");
  }
  if (!contours.empty()) {
    // One entry stands for all the lines, as they share one style.
    legend->AddEntry(contours.front(), "95% CL exclusion (CLs < 0.05)", "L");
  } else {
    // The cast selects the overload that takes an object; a null object with an empty option
    // leaves a line of text without a symbol.
    legend->AddEntry(static_cast<TObject*>(nullptr), "no point excluded at 95% CL", "");
  }
  // A best fit outside the outer bin edges, half a grid step beyond the outer points, gets neither
  // a marker nor a legend entry.
  if (scan.best_mixing >= xedges.front() && scan.best_mixing <= xedges.back() && scan.best_dm2 >= yedges.front() &&
      scan.best_dm2 <= yedges.back()) {
    TGraph* best = keep(new TGraph(1));
    best->SetPoint(0, scan.best_mixing, scan.best_dm2);
    func_style_graph(best, "best_fit", kBlack, 29, 2.6);
    best->Draw("P SAME");
    legend->AddEntry(best, "best fit to the measurement", "P");
  }
  legend->Draw();
  canvas.RedrawAxis();
  return SaveCanvas(canvas, folder, "grid_delta_chi2_cls");
}

}  // namespace sterfit
