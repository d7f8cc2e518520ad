#ifndef STERFIT_FITPLOTS_H
#define STERFIT_FITPLOTS_H

// The plots of a fit: the spectra of the data against the predictions with
// ratio panels (of the example driver and of the scan's best fit) and the
// example's grid, drawn with ROOT canvases in batch mode and styled with the
// library's plot helpers.

#include <functional>
#include <string>
#include <vector>

class TCanvas;

namespace sterfit {

// One observation channel in the measurement binning: regular bins from
// xlow to xhgh, then the overflow bin, in every vector.
struct ChannelSpectrum {
  std::string title;
  int bins = 0;
  double xlow = 0;
  double xhgh = 0;
  std::vector<double> measured;
  std::vector<double> predicted;   // no oscillation
  std::vector<double> syst_sigma;  // square root of the diagonal of the total systematic covariance
  std::vector<double> best_fit;    // prediction at the best fit to the measurement
};

// Draws `channels` in pages of up to seven cells, each the spectra above a
// panel of their ratios to the no-oscillation prediction, and writes one PNG
// and one PDF per page into `folder`; `note` is printed in the free cell.
// Returns the files.
std::vector<std::string> DrawSpectra(const std::vector<ChannelSpectrum>& channels, const std::string& folder,
                                     const std::vector<std::string>& note);
// The same pages handed to `save` with their names (without extension);
// `best_fit_label` names the best-fit line in the legend.
void DrawSpectra(const std::vector<ChannelSpectrum>& channels, const std::vector<std::string>& note,
                 const std::string& best_fit_label, const std::function<void(TCanvas&, const std::string&)>& save);

// The titles of the observation channels stored in a central-value file
// (hdata_obsch_<c>); a channel without one is named by its number.
std::vector<std::string> ChannelTitles(const std::string& cv_file, int channels);

// A grid of the oscillation plane: delta chi-square against no oscillation
// and the Gaussian CLs at every point, indexed [mixing][dm2].
struct GridScan {
  std::vector<double> mixing;  // log-spaced grid points
  std::vector<double> dm2;     // log-spaced grid points, eV^2
  std::vector<std::vector<double>> delta_chi2;
  std::vector<std::vector<double>> cls;
  std::string mixing_title;  // axis title
  std::string fixed_note;    // what is held fixed, printed on the plot
  double best_mixing = -1;   // best fit to the measurement, drawn when inside the plane
  double best_dm2 = -1;
};

// Draws the delta chi-square map with the 95 % CLs exclusion contour and
// writes it into `folder` as PNG and PDF.  Returns the files.
std::vector<std::string> DrawGrid(const GridScan& scan, const std::string& folder);

}  // namespace sterfit

#endif
