#ifndef STERFIT_INPUTGENERATOR_H
#define STERFIT_INPUTGENERATOR_H

// Writes a complete, self-consistent input set for the fit into one folder:
// the central-value file, the systematic covariances and every event sample
// and POT file that the sample catalogue reads, with realistic energies,
// baselines, exposures and uncertainties.
//
// Layout of an input folder DIR (the five arguments of Set_default_cv_cov
// are the first five entries):
//
//   DIR/cv/central_value.root     "mat_collapse", "hdata_obsch_1..14", "histo_1..42"
//   DIR/cv/dirt_cov.root          "cov_mat_add"
//   DIR/cv/mc_stat.txt            simulation-statistics variances
//   DIR/cov_flux_xs/              "cov_1.root" ... "cov_17.root"
//   DIR/cov_detector/             "cov_LYDown.root" ... (nine detector variations)
//   DIR/data_inputs/ktmb_BNBplusNuMI_OSC/   event and POT files of the catalogue
//   DIR/generation.txt            seed, scale, true point and event counts
//   DIR/generator-stamp.txt       generator version and options, written last
//
// The same options write the same bytes in every file, whichever the folder:
// the ROOT files are written in ROOT's reproducible mode and no file holds
// the folder's path.
//
// The library reads the event samples relative to the working directory, so
// a fit on DIR runs with DIR as its working directory.

#include <string>

namespace sterfit {

// A point of the oscillation parameters, as the library takes them.
struct OscillationPoint {
  double dm2_41 = 0;          // eV^2
  double sin2_2theta_14 = 0;  // used by the library as the effective sin^2(theta_14)
  double sin2_theta_24 = 0;
};

struct GeneratorOptions {
  std::string folder;  // created when missing
  unsigned int seed = 1;
  // Factor on the simulated events of every tree; the simulation POT grows
  // with it, so the expected data do not change.  1 is the default set.
  double scale = 1;
  // The measurement is drawn around the prediction at this point (default:
  // no oscillation) as the library draws a toy: a shift from the systematic
  // covariance the set gives there, then a Poisson draw per bin.
  OscillationPoint truth;
  // False: the measurement is a Poisson draw of the prediction at the true
  // point alone, as if there were no systematic uncertainties (statistics
  // only); its chi-square against that prediction falls short of what the
  // covariance of the set lets the toys expect.
  bool systematic_shift = true;
};

// Raised whenever the same options write different files, so that a set of
// an earlier generator is written again rather than reused.
inline constexpr int kGeneratorVersion = 3;

// The stamp file of a set, relative to its folder, and its content for
// `options`: the generator version and every option but the folder.
inline constexpr const char* kStampFile = "generator-stamp.txt";
std::string StampOf(const GeneratorOptions& options);

// True when options.folder holds a complete set that this generator version
// wrote with these options (the stamp file is written after every other).
bool InputSetIsCurrent(const GeneratorOptions& options);

// What GenerateInputs wrote.
struct GeneratorReport {
  long long events = 0;  // simulated events in all trees
  int trees = 0;
  int files = 0;  // ROOT and text files
};

// The five arguments of Set_default_cv_cov for the input folder `folder`;
// the two directories end with "/".
struct InputPaths {
  std::string cv_file;
  std::string dirtadd_file;
  std::string mcstat_file;
  std::string fluxXs_dir;
  std::string detector_dir;
};
InputPaths InputPathsOf(const std::string& folder);

// Where the event samples of an input folder lie, relative to it.
inline constexpr const char* kEventSampleDir = "data_inputs/ktmb_BNBplusNuMI_OSC/";

// Events per tree factor of the scale names "default" (1) and "large" (at
// least 3 million events in all).
inline constexpr double kDefaultScale = 1;
inline constexpr double kLargeScale = 10;

// Reads a scale: "default", "large" or a positive number.  False when the
// text is none of these.
bool ParseScale(const std::string& text, double& scale);

// Writes the whole input set, the stamp file last.  A folder or file that
// cannot be written is fatal: "ERROR: cannot write <path>".
GeneratorReport GenerateInputs(const GeneratorOptions& options);

}  // namespace sterfit

#endif
