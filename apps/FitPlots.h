#ifndef STERFIT_FITPLOTS_H
#define STERFIT_FITPLOTS_H

// The example driver's plots, drawn with ROOT canvases in batch mode and
// styled with the library's plot helpers.

#include <string>
#include <vector>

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
