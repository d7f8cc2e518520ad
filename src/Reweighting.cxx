// Histogramming of a sample container into its prediction channel: removed
// from the oscillation base unweighted, or added to the oscillated prediction
// with oscillation weights; and the oscillated prediction of the current
// parameters built from the base and every enabled sample.
//
// A file's contribution is what a TH1D clone of the channel's template,
// filled with the file's events in order and scaled by the file's POT ratio,
// would hold in bins 1 to n+1 (the underflow dropped).  It is computed
// without the histogram: the same bin rule (ChannelBinning::Bin), the weights
// summed per bin in event order, each sum multiplied by the ratio, then added
// to or subtracted from the channel's n+1 columns of the row, file by file.
// The numbers are the same, bit for bit.
//
// Apply_oscillation adds the catalogue's samples through the evaluation path
// (FastPath.h, exact or frozen mode) in the same order, file by file and bin
// by bin; only the sums inside a bin are formed differently.  It takes the
// direct way above when the CPU has no vector sine or when a call would stop
// there.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "CallOrder.h"
#include "FastPath.h"
#include "Progress.h"
#include "RootInput.h"
#include "SampleCatalogue.h"
#include "Sterfit.h"
#include "TH1D.h"

namespace sterfit {

void RequireOldworldRow(const TMatrixD& row, int N, const char* operation, const char* name) {
  const bool stored = row.GetNoElements() == row.GetNrows() * row.GetNcols() &&
                      (row.GetNoElements() == 0 || row.GetMatrixArray() != nullptr);
  const bool shaped = row.GetNcols() == N && (row.GetNrows() == 1 || (N == 0 && row.GetNrows() == 0));
  if (!stored || !shaped) {
    Fatal(TString::Format(" ERROR: %s, %s is %d x %d%s, expected 1 x %d", operation, name, row.GetNrows(),
                          row.GetNcols(), stored ? "" : " without elements", N)
              .Data());
  }
}

void CheckPredChannelIndex(const Sterfit& fit, int pred_channel_index) {
  const int total_pred_chs = static_cast<int>(fit.map_default_h1d_pred.size());
  if (pred_channel_index > total_pred_chs || pred_channel_index < 1) {
    Fatal(TString::Format(" ERROR: pred_channel_index(%d) > total_pred_chs(%d)", pred_channel_index, total_pred_chs)
              .Data());
  }
}

BinningProblem FindChannelBinning(const Sterfit& fit, int pred_channel_index, int row_columns,
                                  ChannelBinning& binning) {
  binning = ChannelBinning{};
  binning.channel = pred_channel_index;
  int first_column = 0;
  const TH1D* channel_template = nullptr;
  for (const auto& [channel, histogram] : fit.map_default_h1d_pred) {
    if (channel > pred_channel_index) break;
    if (!histogram) return BinningProblem::kMissingTemplate;
    if (channel == pred_channel_index) {
      channel_template = histogram;
      break;
    }
    first_column += histogram->GetNbinsX() + 1;
  }
  if (!channel_template) return BinningProblem::kNoTemplateOfChannel;
  const TAxis* axis = channel_template->GetXaxis();
  binning.nbins = axis->GetNbins();
  binning.xmin = axis->GetXmin();
  binning.xmax = axis->GetXmax();
  binning.width = (binning.xmax - binning.xmin) / binning.nbins;
  binning.variable_axis = axis->IsVariableBinSize() ? axis : nullptr;
  binning.first_column = first_column;
  if (first_column + binning.nbins + 1 > row_columns) return BinningProblem::kTooFewColumns;
  return BinningProblem::kNone;
}

ChannelBinning ResolveChannelBinning(const Sterfit& fit, int pred_channel_index, int row_columns) {
  const auto broken = [pred_channel_index](const char* what) {
    Fatal(TString::Format(" ERROR: pred_channel_index(%d): %s", pred_channel_index, what).Data());
  };
  ChannelBinning binning;
  switch (FindChannelBinning(fit, pred_channel_index, row_columns, binning)) {
    case BinningProblem::kNone:
      break;
    case BinningProblem::kMissingTemplate:
      broken("a prediction channel has no binning template");
      break;
    case BinningProblem::kNoTemplateOfChannel:
      broken("no binning template of this channel");
      break;
    case BinningProblem::kTooFewColumns:
      Fatal(TString::Format(" ERROR: pred_channel_index(%d) needs oldworld columns %d to %d, the row has %d columns",
                            pred_channel_index, binning.first_column, binning.first_column + binning.nbins,
                            row_columns)
                .Data());
  }
  return binning;
}

}  // namespace sterfit

namespace {

using sterfit::ChannelBinning;
using sterfit::EventContainer;
using sterfit::RatioContainer;

// The values of a row that passed RequireOldworldRow.
double* RowValues(TMatrixD& row, int& columns) {
  columns = row.GetNrows() >= 1 ? row.GetNcols() : 0;
  return row.GetMatrixArray();
}

[[noreturn]] void MissingRatio(const Sterfit& fit, const RatioContainer* ratios, const EventContainer* events) {
  const std::string ratio_name = sterfit::CatalogueContainerName(fit, ratios);
  const std::string event_name = sterfit::CatalogueContainerName(fit, events);
  std::string line = " ERROR: ratio container";
  if (!ratio_name.empty()) line += " " + ratio_name;
  line += " holds " + std::to_string(ratios ? ratios->size() : 0) + " ratios for " + std::to_string(events->size()) +
          " event files";
  if (!event_name.empty()) line += " of " + event_name;
  sterfit::Fatal(line);
}

// For every file k of `events`: sums weight(event) per bin of `binning` in
// event order, multiplies each sum by ratio k and adds it to (kAdd) or
// subtracts it from the channel's columns of `row`.
template <bool kAdd, class Weight>
void AccumulateFiles(const Sterfit& fit, const RatioContainer* ratios, const EventContainer* events,
                     const ChannelBinning& binning, double* row, Weight weight) {
  if (!events || events->empty()) return;
  std::vector<double> bins(binning.nbins + 2);
  double* const block = row + binning.first_column;
  for (std::size_t k = 0; k < events->size(); ++k) {
    if (!ratios || k >= ratios->size()) MissingRatio(fit, ratios, events);
    std::fill(bins.begin(), bins.end(), 0.0);
    for (const EventInfo& event : (*events)[k]) bins[binning.Bin(event.e2e_Ereco)] += weight(event);
    const double ratio = (*ratios)[k];
    for (int ibin = 0; ibin <= binning.nbins; ++ibin) {
      const double contribution = bins[ibin + 1] * ratio;
      if (kAdd) {
        block[ibin] += contribution;
      } else {
        block[ibin] -= contribution;
      }
    }
  }
}

// Entries of the oscillated prediction below this are set to 0.
constexpr double kLowerCut = 0.0001;

}  // namespace

void Sterfit::Set_oscillation_base_minus(std::vector<double>* vec_ratioPOT,
                                         std::vector<std::vector<EventInfo>>* vec_vec_eventinfo, int pred_channel_index,
                                         TString str_osc_mode) {
  sterfit::ProgressScope progress(*this);
  sterfit::CheckPredChannelIndex(*this, pred_channel_index);
  sterfit::Progress("            ---> (self-check) work on pred_channel: %3d,  oscillation mode: %-10s\n", pred_channel_index,
              str_osc_mode.Data());
  sterfit::RequireOldworldRow(matrix_oscillation_base_oldworld_pred, default_oldworld_rows,
                              "Set_oscillation_base_minus", "matrix_oscillation_base_oldworld_pred");
  int columns = 0;
  double* row = RowValues(matrix_oscillation_base_oldworld_pred, columns);
  const ChannelBinning binning = sterfit::ResolveChannelBinning(*this, pred_channel_index, columns);
  AccumulateFiles<false>(*this, vec_ratioPOT, vec_vec_eventinfo, binning, row,
                         [](const EventInfo& event) { return event.e2e_weight_xs; });
}

void Sterfit::Set_oscillation_base_added(std::vector<double>* vec_ratioPOT,
                                         std::vector<std::vector<EventInfo>>* vec_vec_eventinfo, int pred_channel_index,
                                         TString str_osc_mode) {
  sterfit::ProgressScope progress(*this);
  sterfit::CheckPredChannelIndex(*this, pred_channel_index);
  const int flag_osc = sterfit::OscillationModeFromName(str_osc_mode);
  if (flag_osc == -1) {
    sterfit::Fatal(std::string(" ERROR: flag_osc==-1, str_osc_mode==") + str_osc_mode.Data() +
                   " ---> Candidates: nue2nue numu2numu numu2nue nue2numu nueNC numuNC");
  }
  sterfit::RequireOldworldRow(matrix_oscillation_oldworld_pred, default_oldworld_rows, "Set_oscillation_base_added",
                              "matrix_oscillation_oldworld_pred");
  int columns = 0;
  double* row = RowValues(matrix_oscillation_oldworld_pred, columns);
  const ChannelBinning binning = sterfit::ResolveChannelBinning(*this, pred_channel_index, columns);
  AccumulateFiles<true>(*this, vec_ratioPOT, vec_vec_eventinfo, binning, row, [this, flag_osc](const EventInfo& event) {
    return Prob_oscillaion(event.e2e_Etrue, event.e2e_baseline, flag_osc) * event.e2e_weight_xs;
  });
}

void Sterfit::Apply_oscillation() {
  sterfit::RequireInputsLoaded(sterfit::InputsLoaded(*fast_path, default_oldworld_rows, default_newworld_rows),
                               "Apply_oscillation");
  sterfit::RequireOldworldRow(matrix_oscillation_base_oldworld_pred, default_oldworld_rows, "Apply_oscillation",
                              "matrix_oscillation_base_oldworld_pred");
  matrix_oscillation_oldworld_pred.ResizeTo(matrix_oscillation_base_oldworld_pred);
  matrix_oscillation_oldworld_pred = matrix_oscillation_base_oldworld_pred;

  if (!sterfit::AddSamples(*this, *fast_path)) {
    for (const sterfit::SampleRow* row : sterfit::AdditionOrder()) {
      if (!(this->*row->flag)) continue;
      sterfit::ForEachChannelCall(*this, *row, [this](const sterfit::ChannelCall& call) {
        Set_oscillation_base_added(call.ratios, call.events, call.channel, sterfit::ModeName(call.mode));
      });
    }
  }

  // Strict comparison: exactly kLowerCut stays, and a value that is not a
  // number fails the test and stays as it is.
  int columns = 0;
  double* values = RowValues(matrix_oscillation_oldworld_pred, columns);
  const int cut_columns = std::min(default_oldworld_rows, columns);
  for (int idx = 0; idx < cut_columns; ++idx) {
    if (values[idx] < kLowerCut) values[idx] = 0;
  }
}
