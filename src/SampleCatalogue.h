#ifndef STERFIT_SAMPLECATALOGUE_H
#define STERFIT_SAMPLECATALOGUE_H

// The catalogue of oscillating event samples as data: which switch selects
// which files, trees, containers, prediction channels and oscillation mode.
// Set_oscillation_base walks it in catalogue order to read and subtract the
// samples, Apply_oscillation walks it in addition order to add them back, and
// any other evaluation path walks the same rows.

#include <string>
#include <vector>

#include "OscillationModes.h"
#include "Sterfit.h"
#include "TAxis.h"
#include "TMatrixD.h"

namespace sterfit {

// Fixed input directory of the event and POT files, relative to the working
// directory; file names are appended to it directly.
inline constexpr const char* kSampleInputDirectory = "./data_inputs/ktmb_BNBplusNuMI_OSC/";

// Value of EventInfo::e2e_flag_FC in every record read from a sample tree:
// the trees carry no containment flag, FC and PC events are told apart by the
// container that holds them.
inline constexpr int kFlagFCNotSet = -1;

using EventContainer = std::vector<std::vector<EventInfo>>;
using RatioContainer = std::vector<double>;

// The three files read together for one beam, file kind and run: simulation
// POT file, data POT file and event file (names without the directory).
struct FileSet {
  const char* beam;  // "NuMI" or "BNB"
  const char* kind;  // "intrinsic", "overlay" or "appearance"
  int run;
  const char* mc_pot_file;
  const char* data_pot_file;
  const char* event_file;
};

// The 12 file sets: NuMI run 1 of each kind, then BNB runs 1, 2, 3 of each.
const std::vector<FileSet>& FileSets();

// One tree of a sample: its name in the event file, the container that
// receives one inner vector per run, and the prediction channel into which the
// container is histogrammed.
struct SampleTree {
  const char* tree_name;
  const char* selection_part;  // "FC", "PC", or "" for the single-tree selection
  EventContainer Sterfit::*events;
  int channel;
};

// One row of the catalogue.
struct SampleRow {
  const char* stem;                 // e.g. "BNB_nueCC_from_intnue"
  bool Sterfit::*flag;              // flag_<stem>
  bool always_read;                 // read and subtracted whatever the switch holds
  RatioContainer Sterfit::*ratios;  // vector_<stem>_scaleFPOT, one ratio per run
  std::vector<SampleTree> trees;    // FC then PC, or the single tree
  OscillationMode mode;
  std::vector<const FileSet*> runs;  // in run order
  const char* progress_suffix;       // appended to the row's progress line
};

// The 34 rows, in the order in which Set_oscillation_base reads them.
const std::vector<SampleRow>& SampleCatalogue();

// The same 34 rows in the order in which Apply_oscillation adds them back.
const std::vector<const SampleRow*>& AdditionOrder();

// The exact name of an oscillation mode ("nue2nue", ...).
const char* ModeName(OscillationMode mode);

// One reweighting call of a row: the arguments of Set_oscillation_base_minus
// and Set_oscillation_base_added.
struct ChannelCall {
  RatioContainer* ratios;
  EventContainer* events;
  int channel;
  OscillationMode mode;
};

// Calls `f(const ChannelCall&)` for every (container, channel, mode) of `row`
// on `fit`, FC before PC.
template <class F>
void ForEachChannelCall(Sterfit& fit, const SampleRow& row, F&& f) {
  for (const SampleTree& tree : row.trees)
    f(ChannelCall{&(fit.*row.ratios), &(fit.*tree.events), tree.channel, row.mode});
}

// Where and how a prediction channel is histogrammed: the binning of its
// template and its first column in the oldworld row (bin_index_base).
struct ChannelBinning {
  int channel;
  int nbins;
  double xmin;
  double xmax;
  double width;                // (xmax - xmin) / nbins
  const TAxis* variable_axis;  // the template's axis when its bins are not of equal width, else null
  int first_column;

  // The bin a fill at x goes to, 0 (underflow) to nbins + 1 (overflow), as a
  // TH1D with this binning finds it (TAxis::FindFixBin of the ROOT the
  // library is built on): below xmin underflow; at or above xmax, or not a
  // number, overflow; otherwise the bin from the division by the bin width,
  // moved by one when rounding put x outside the edges
  // xmin + (bin - 1) * width <= x < xmin + bin * width.  (Older ROOT
  // releases took 1 + int(nbins * (x - xmin) / (xmax - xmin)) as it stands;
  // near an edge the two can differ by one bin.  The tests compare this rule
  // with TAxis::FindFixBin and with filled TH1Ds on and around every edge.)
  int Bin(double x) const {
    if (x < xmin) return 0;
    if (!(x < xmax)) return nbins + 1;
    if (variable_axis) return variable_axis->FindFixBin(x);
    const int index = static_cast<int>((x - xmin) / width);
    const double low_edge = static_cast<double>(index) * width + xmin;
    const double up_edge = static_cast<double>(index + 1) * width + xmin;
    return index + 1 - (low_edge > x ? 1 : 0) + (x >= up_edge ? 1 : 0);
  }
};

// Stops with " ERROR: <operation>, <name> is <r> x <c>, expected 1 x <N>"
// (" ... is <r> x <c> without elements, ..." for a matrix emptied by Clear,
// which keeps its shape) unless `row` is a 1 x N row with its elements; with
// N = 0 (no defaults loaded) an empty matrix of no rows passes too.
void RequireOldworldRow(const TMatrixD& row, int N, const char* operation, const char* name);

// Stops with " ERROR: pred_channel_index(<i>) > total_pred_chs(<count>)"
// unless 1 <= pred_channel_index <= the number of prediction channels.
void CheckPredChannelIndex(const Sterfit& fit, int pred_channel_index);

// The binning of a channel that passed CheckPredChannelIndex, for a row of
// `row_columns` columns; a missing template or a channel that does not fit
// in the row is fatal.
ChannelBinning ResolveChannelBinning(const Sterfit& fit, int pred_channel_index, int row_columns);

// Member names, for messages: "vector_<stem>_scaleFPOT" of a row, and
// "vector_vector_<stem>_<FC|PC>_eventinfo" (or "..._eventinfo") of a tree.
std::string RatioContainerName(const SampleRow& row);
std::string EventContainerName(const SampleRow& row, const SampleTree& tree);

// The member name of `container` if it is one of the catalogue's ratio or
// event containers of `fit`, else an empty string.
std::string CatalogueContainerName(const Sterfit& fit, const void* container);

}  // namespace sterfit

#endif
