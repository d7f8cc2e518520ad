// The life of a fit on one input folder, with a readable summary and plots:
// switches, loading, the oscillation base, the chi-square of no oscillation,
// a free fit to the measurement, an Asimov fit that recovers an injected
// point, toys with fits to a few of them, a Gaussian CLs value and a grid
// scan of the oscillation plane.  `sterfit_example_fit --help` lists the
// options.
//
// Without --inputs the generated demo set is used (and generated first when
// missing or of another generator version).  The library reads the event samples from
// "./data_inputs/ktmb_BNBplusNuMI_OSC/", so the program works in the input
// folder; every path option is taken relative to where it was started.


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SterfitScan/FitPlots.h"
#include "InputGenerator.h"
#include "Sterfit.h"
#include "SterfitVersion.h"
#include "SterfitScan/Calculators.h"
#include "SterfitScan/Config.h"
#include "SterfitScan/Distribution.h"
#include "TError.h"
#include "TROOT.h"

namespace {

namespace fs = std::filesystem;

// A point of the fit parameters in the order FCN takes them.
struct Point {
  // FCN reads these three values through data(), so their order here is the order of the fit
  // parameters.
  double dm2_41;
  double sin2_2theta_14;
  double sin2_theta_24;
  // Hands the point out as an array that starts at dm2_41. This relies on the three doubles lying
  // next to each other in this order, so no member may be put before or between them.
  const double* data() const { return &dm2_41; }
};

// Reference point of the program: each delta chi-square is taken against the chi-square here, and
// the toys are drawn around its prediction.
constexpr Point kNull = {0, 0, 0};
// The point whose Asimov spectrum is fitted back, where the Gaussian CLs is
// quoted, and the fit's start near it.
constexpr Point kInjected = {1.5, 0.10, 0.02};
// Differs from kInjected in all three parameters (1.2 against 1.5, 0.07 against 0.10, 0.03 against
// 0.02), so the fit has to move to recover the point.
constexpr Point kAsimovStart = {1.2, 0.07, 0.03};
// Starts of the fits to the measurement and the toys; the best is kept.
const std::vector<Point> kFreeStarts = {{0.5, 0.05, 0.01}, {2.0, 0.05, 0.01}, {8.0, 0.05, 0.01}};

// The grid scan: sin2_2theta_14 on a log axis against dm2_41, with
// sin2_theta_24 held fixed.
constexpr double kGridDm2Low = 0.1;
constexpr double kGridDm2High = 100;
// The lower ends of both axes are above zero, as a logarithmic axis needs.
constexpr double kGridMixingLow = 1e-3;
constexpr double kGridMixingHigh = 0.5;
constexpr double kGridFixedT24 = 0.0;
// A point counts as excluded when its CLs is strictly below this value, which is the 95%
// confidence level quoted in the output.
constexpr double kExclusionCls = 0.05;

constexpr const char* kDefaultPlots = "sterfit-plots";
constexpr int kDefaultGrid = 20;
constexpr int kDefaultToys = 20;
// The quick values replace the defaults only where --grid or --toys was not given.
constexpr int kQuickGrid = 5;
constexpr int kQuickToys = 3;

// What the library and the minimiser print besides the program's own
// sections: by default the library's progress lines without Minuit2's
// iteration messages; --verbose adds those, --quiet silences both.
enum class Verbosity { kQuiet, kDefault, kVerbose };

// Filled by ParseArguments and constant from then on. The raw command-line values and the resolved
// ones are kept apart where both are needed.
struct Options {
  std::string inputs;
  std::string plots = kDefaultPlots;
  sterfit::InputPaths given;  // path options as given, empty when not
  sterfit::InputPaths paths;  // the five arguments of Set_default_cv_cov
  bool demo = false;          // no --inputs: the generated demo set
  // Set by each of the five single-path options. It stops EnsureDemoInputs from generating a set,
  // since the inputs then no longer come from the demo folder alone.
  bool explicit_paths = false;
  int grid = kDefaultGrid;
  int toys = kDefaultToys;
  // Has no option of its own: it is 1 with --quick and never more than the number of toys drawn.
  int toy_fits = 3;
  // These two flags let an explicit --grid or --toys win over --quick, wherever it stands on the
  // command line.
  bool grid_given = false;
  bool toys_given = false;
  // Threads of the evaluation path: the CPUs this process may use (its
  // affinity and cgroup quota), at most 8; the results do not depend on it.
  int threads = std::clamp(sterfit::scan::AvailableCpus(), 1, 8);
  Verbosity verbosity = Verbosity::kDefault;
  bool quick = false;
  bool check = false;
};

// A usage or environment error of the program: one line on standard error,
// exit status 1.
[[noreturn]] void Fail(const std::string& line) {
  // Standard output is flushed first so that the progress printed so far comes before the error
  // line when both streams go to the same place. std::exit does not run the destructors of main's
  // local objects.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::exit(1);
}

[[noreturn]] void UsageError(const std::string& problem) {
  Fail("ERROR: " + problem + " (sterfit_example_fit --help shows the options)");
}

// Accepts the text only when strtol consumes all of it, so "20x" and an empty text are refused. A
// number too large for long comes back as the limit of long, which the range check then rejects.
// The bounds are ints, so the final cast cannot lose digits.
int ParseCount(const std::string& option, const std::string& text, int low, int high) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end != text.c_str() + text.size() || value < low || value > high) {
    UsageError(option + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<int>(value);
}

// Set_default_cv_cov takes its two directories with a closing slash, while a user may leave it
// out: "cov" becomes "cov/" and "cov/" stays as it is.
std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// One command-line option: its name, the name of its value (empty for a
// flag), what it does with its default, and how it sets the options.
struct CommandOption {
  const char* name;
  // Must be an empty string rather than null for a flag, because the parser and the help text both
  // test its first character.
  const char* value;
  std::string help;
  std::function<void(Options&, const std::string&)> apply;
};

// Builds the action shared by the five path options: the pointer to member selects which entry of
// `given` the value goes to. The text is stored as typed; ParseArguments makes it absolute later.
std::function<void(Options&, const std::string&)> PathOption(std::string sterfit::InputPaths::*member) {
  return [member](Options& options, const std::string& value) {
    options.given.*member = value;
    options.explicit_paths = true;
  };
}

// Declared ahead of its body because the --help entry of the table calls it, while the body itself
// walks the table.
[[noreturn]] void PrintHelpAndExit();

[[noreturn]] void PrintVersionAndExit() {
  std::printf("sterfit_example_fit %s (build %s)\n", sterfit::LibraryVersion(), sterfit::LibraryBuild());
  std::exit(0);
}

// Single source for both the parser and the help text, so an option added here is recognised and
// listed at once. The table is built on the first call and lives until the program ends, which
// keeps the pointers returned by FindOption valid.
const std::vector<CommandOption>& OptionTable() {
  static const std::vector<CommandOption> table = {
      {"--inputs", "DIR",
       "input folder, the program's working directory (default: the demo set " STERFIT_DEMO_INPUTS
       ", generated when missing or of another generator version)",
       [](Options& o, const std::string& v) { o.inputs = v; }},
      {"--plots", "DIR", std::string("folder of the PNG and PDF plots (default: ") + kDefaultPlots +
                             " in the folder the program is started from)",
       [](Options& o, const std::string& v) { o.plots = v; }},
      {"--cv-file", "F", "central-value ROOT file (default: DIR/cv/central_value.root)",
       PathOption(&sterfit::InputPaths::cv_file)},
      {"--dirt-file", "F", "dirt covariance ROOT file (default: DIR/cv/dirt_cov.root)",
       PathOption(&sterfit::InputPaths::dirtadd_file)},
      {"--mcstat-file", "F", "simulation-statistics text file (default: DIR/cv/mc_stat.txt)",
       PathOption(&sterfit::InputPaths::mcstat_file)},
      {"--fluxxs-dir", "D", "folder of the flux, geant and cross-section covariances (default: DIR/cov_flux_xs/)",
       PathOption(&sterfit::InputPaths::fluxXs_dir)},
      {"--detector-dir", "D", "folder of the detector covariances (default: DIR/cov_detector/)",
       PathOption(&sterfit::InputPaths::detector_dir)},
      {"--grid", "N",
       "points per axis of the grid scan, 2 to 200 (default " + std::to_string(kDefaultGrid) + ", " +
           std::to_string(kQuickGrid) + " with --quick)",
       [](Options& o, const std::string& v) {
         // The range is checked while parsing, so a bad value ends the program before any input is
         // read.
         o.grid = ParseCount("--grid", v, 2, 200);
         o.grid_given = true;
       }},
      {"--toys", "N",
       "toy experiments drawn, 1 to 100000 (default " + std::to_string(kDefaultToys) + ", " +
           std::to_string(kQuickToys) + " with --quick)",
       [](Options& o, const std::string& v) {
         o.toys = ParseCount("--toys", v, 1, 100000);
         o.toys_given = true;
       }},
      {"--threads", "N",
       "threads of each evaluation, 1 to 256; the results do not depend on it (default: the CPUs this process may use, at most "
       "8)",
       [](Options& o, const std::string& v) { o.threads = ParseCount("--threads", v, 1, 256); }},
      {"--quick", "", "a small grid, few toys, one start per fit (default: off)",
       [](Options& o, const std::string&) { o.quick = true; }},
      {"--quiet", "",
       "only the program's own sections and results: no progress lines of the library, no minimiser messages "
       "(default: off)",
       [](Options& o, const std::string&) { o.verbosity = Verbosity::kQuiet; }},
      {"--verbose", "", "also Minuit2's messages during every fit (default: off)",
       [](Options& o, const std::string&) { o.verbosity = Verbosity::kVerbose; }},
      {"--check", "", "exit with status 1 when a self-check of the results fails (default: off)",
       [](Options& o, const std::string&) { o.check = true; }},
      {"--version", "", "print the version and build of the library and exit",
       [](Options&, const std::string&) { PrintVersionAndExit(); }},
      {"--help", "", "print this list and exit", [](Options&, const std::string&) { PrintHelpAndExit(); }},
  };
  return table;
}

// Prints one line per table entry, with the option and its value name padded to 18 characters. A
// flag has an empty value name and is shown alone.
void PrintHelpAndExit() {
  std::printf("usage: sterfit_example_fit [options]\n\n"
              "Runs the life of a fit on one input folder and writes its plots. By default it prints its own\n"
              "sections, the library's progress lines and the summary line of every fit. Path options are taken\n"
              "relative to the folder the program is started from.\n\n");
  for (const CommandOption& entry : OptionTable()) {
    const std::string left = std::string(entry.name) + (entry.value[0] ? std::string(" ") + entry.value : "");
    std::printf("  %-18s %s\n", left.c_str(), entry.help.c_str());
  }
  std::exit(0);
}

// Needs an exact match: a value joined to the name, as in "--grid=5", finds nothing and is
// reported as an unknown option. Returns null when there is no match.
const CommandOption* FindOption(const std::string& name) {
  for (const CommandOption& entry : OptionTable()) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// Applies the options from left to right, so the last of a repeated option wins and --help or
// --version exits as soon as it is reached. What depends on several options, or on the starting
// folder, is settled after the loop.
Options ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i] == std::string("-h") ? "--help" : argv[i];
    const CommandOption* entry = FindOption(option);
    // rfind with position 0 tests only the start of the text, so this asks whether the argument
    // begins with "--".
    if (!entry) UsageError(option.rfind("--", 0) == 0 ? "unknown option " + option : "unknown argument " + option);
    std::string value;
    // The next argument is taken as the value whatever it looks like, and the increment keeps the
    // loop from reading it again as an option.
    if (entry->value[0]) {
      if (i + 1 >= argc) UsageError(option + " needs a value");
      value = argv[++i];
    }
    entry->apply(options, value);
  }
  // Done after the loop so that "--quick --grid 50" and "--grid 50 --quick" both end with a grid
  // of 50.
  if (options.quick) {
    if (!options.grid_given) options.grid = kQuickGrid;
    if (!options.toys_given) options.toys = kQuickToys;
    options.toy_fits = 1;
  }
  // Only toys that were drawn can be fitted: "--toys 2" without --quick lowers the 3 fits to 2.
  options.toy_fits = std::min(options.toy_fits, options.toys);

  // Paths are taken relative to where the program was started, before it
  // moves into the input folder.
  options.demo = options.inputs.empty();
  // `demo` is worked out just before this, while an empty folder still means that --inputs was not
  // given.
  if (options.demo) options.inputs = STERFIT_DEMO_INPUTS;
  // Works on the text of the path alone, so the folder need not exist yet; the demo folder may
  // still have to be generated.
  options.inputs = fs::absolute(options.inputs).lexically_normal().string();
  options.plots = fs::absolute(options.plots).lexically_normal().string();
  const sterfit::InputPaths defaults = sterfit::InputPathsOf(options.inputs);
  // Resolves the five library paths alike: a given one is taken relative to the starting folder,
  // the others come from the input folder. Started in /work, "--cv-file my.root" gives
  // /work/my.root; without it the path is DIR/cv/central_value.root.
  std::string sterfit::InputPaths::*const path_members[] = {
      &sterfit::InputPaths::cv_file, &sterfit::InputPaths::dirtadd_file, &sterfit::InputPaths::mcstat_file,
      &sterfit::InputPaths::fluxXs_dir, &sterfit::InputPaths::detector_dir};
  for (auto member : path_members) {
    const std::string& value = options.given.*member;
    options.paths.*member = value.empty() ? defaults.*member : fs::absolute(value).string();
  }
  options.paths.fluxXs_dir = WithTrailingSlash(options.paths.fluxXs_dir);
  options.paths.detector_dir = WithTrailingSlash(options.paths.detector_dir);
  return options;
}

// The flush puts the title out before any text that follows through another stream or buffer.
void Section(const char* title) {
  std::printf("\n==================== %s ====================\n\n", title);
  std::fflush(stdout);
}

// Generates the demo set when its folder holds none of this generator
// version; a folder given with --inputs is never written.
void EnsureDemoInputs(const Options& options) {
  // Only the folder is set, so the check and the generation both use the default options: seed 1,
  // scale 1, no oscillation and the systematic shift on. A demo folder written with other options
  // therefore does not count as current.
  sterfit::GeneratorOptions generator;
  generator.folder = options.inputs;
  if (!options.demo || options.explicit_paths || sterfit::InputSetIsCurrent(generator)) return;
  std::printf("      ---> no input set of generator version %d in %s: generating the default one (seed 1)\n",
              sterfit::kGeneratorVersion, options.inputs.c_str());
  std::fflush(stdout);
  const sterfit::GeneratorReport report = sterfit::GenerateInputs(generator);
  std::printf("      ---> %lld simulated events in %d trees\n", report.events, report.trees);
}

// Copy of one fit's outcome, independent of the Sterfit object. Recovers accepts only status 0.
struct FitResult {
  int status = 0;
  double chi2 = 0;
  Point value = {0, 0, 0};
  Point error = {0, 0, 0};
};

// Fits whatever spectrum is currently set as fit data. The results are left in members of `fit`,
// which the next fit overwrites, so they are copied out here.
FitResult Fit(Sterfit& fit, const Point& start) {
  fit.Minimization_OscPars_FullCov(start.dm2_41, start.sin2_2theta_14, start.sin2_theta_24, 0, "");
  return {fit.minimization_status,
          fit.minimization_chi2,
          {fit.minimization_dm2_41_val, fit.minimization_sin2_2theta_14_val, fit.minimization_sin2_theta_24_val},
          {fit.minimization_dm2_41_err, fit.minimization_sin2_2theta_14_err, fit.minimization_sin2_theta_24_err}};
}

// The errors are left out on purpose of the comparison in BestFit: a fit with a usable minimum but
// no finite errors can still be chosen.
bool Finite(const FitResult& r) {
  const double numbers[] = {r.chi2, r.value.dm2_41, r.value.sin2_2theta_14, r.value.sin2_theta_24};
  return std::all_of(std::begin(numbers), std::end(numbers), [](double x) { return std::isfinite(x); });
}

// The fit data must already be set.  Of the fits from `starts`, the one with
// the lowest chi-square among those with finite results, whatever their
// status (which Describe reports): a fit that reached a lower minimum but
// could not confirm it is still the better description of the data.  When no
// fit has finite results, the first.
FitResult BestFit(Sterfit& fit, const std::vector<Point>& starts) {
  FitResult best;
  bool have_finite = false;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const FitResult result = Fit(fit, starts[k]);
    const bool finite = Finite(result);
    // The first result is taken unconditionally so that there is one to return. The first finite
    // result then replaces a non-finite one, and after that only a strictly lower chi-square does.
    // With chi-squares of NaN, 90 and 88 the choice moves to 90 and then to 88; on a tie the
    // earlier start stays.
    if (k == 0 || (finite && (!have_finite || result.chi2 < best.chi2))) best = result;
    have_finite = have_finite || finite;
  }
  return best;
}

std::string Describe(const Point& p) {
  char text[128];
  std::snprintf(text, sizeof text, "dm2_41 %.3g eV^2, sin2_2theta_14 %.3g, sin2_theta_24 %.3g", p.dm2_41,
                p.sin2_2theta_14, p.sin2_theta_24);
  return text;
}

std::string Describe(const FitResult& r) {
  char text[256];
  std::snprintf(text, sizeof text,
                "dm2_41 %.3g +/- %.2g eV^2, sin2_2theta_14 %.3g +/- %.2g, sin2_theta_24 %.3g +/- %.2g (status %d)",
                r.value.dm2_41, r.error.dm2_41, r.value.sin2_2theta_14, r.error.sin2_2theta_14, r.value.sin2_theta_24,
                r.error.sin2_theta_24, r.status);
  return text;
}

// Requires each parameter to lie within its own fitted error of the injected value, and status 0.
// A fitted 1.45 +/- 0.10 matches an injected 1.5, since 0.05 is at most 0.10.
bool Recovers(const FitResult& r, const Point& injected) {
  const double values[] = {r.value.dm2_41, r.value.sin2_2theta_14, r.value.sin2_theta_24};
  const double errors[] = {r.error.dm2_41, r.error.sin2_2theta_14, r.error.sin2_theta_24};
  const double truth[] = {injected.dm2_41, injected.sin2_2theta_14, injected.sin2_theta_24};
  for (int k = 0; k < 3; ++k) {
    // Written as a negated "less or equal" so that a NaN value or error counts as not recovered; a
    // plain "greater than" would let it through.
    if (!(std::fabs(values[k] - truth[k]) <= errors[k])) return false;
  }
  return r.status == 0;
}

// The inputs of the Gaussian CLs at a 3+1 point and its value: the delta
// chi-square (3+1 point minus no oscillation) on the measurement, on the
// Asimov spectrum of no oscillation (mu0 >= 0) and on the Asimov spectrum of
// the point (mu1 <= 0).  `chi2_null_meas` is no oscillation on the measurement.
struct Cls {
  // Positive when no oscillation describes the measurement better than the 3+1 point.
  double delta_chi2_obs;
  double mu0;
  double mu1;
  double cls;
};

// Three spectra become the fit data in turn, and the Asimov spectrum of `point` is the one left
// set on return, so a caller that goes on with the measurement must set it again. The
// no-oscillation Asimov spectrum has to be stored by Set_asimov2noosc before the call.
Cls GaussianCls(Sterfit& fit, const Point& point, double chi2_null_meas) {
  Cls result;
  fit.Set_meas2fitdata();
  // This FCN call also leaves the prediction at `point` in `fit`. The two FCN_preCal calls and
  // Set_asimov2fitdata below work from that state, so no other point may be evaluated before them.
  result.delta_chi2_obs = fit.FCN(point.data()) - chi2_null_meas;
  // No oscillation against its own Asimov spectrum is 0.
  fit.Set_noosc2fitdata();
  result.mu0 = fit.FCN_preCal();
  fit.Set_asimov2fitdata();
  const double chi2_point_own = fit.FCN_preCal();
  // No oscillation is evaluated last because it replaces the prediction at `point`. If the point
  // gives 0 on its own spectrum and no oscillation gives 12, mu1 is -12.
  result.mu1 = chi2_point_own - fit.FCN(kNull.data());
  result.cls = fit.func_CLs(result.delta_chi2_obs, result.mu0, result.mu1);
  return result;
}

// Copies row 0 of a one-row matrix. The copy matters for predictions, since the next evaluation
// changes the matrix in `fit`.
std::vector<double> Row(const TMatrixD& row) {
  std::vector<double> values(row.GetNcols());
  for (int i = 0; i < row.GetNcols(); ++i) values[i] = row(0, i);
  return values;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Cuts the flat arrays, which hold the channels one after another, into one spectrum per channel.
// The four arrays share one binning, and the map must run through the channels in the order in
// which they lie in the arrays.
std::vector<sterfit::ChannelSpectrum> ChannelSpectra(const Sterfit& fit, const std::vector<std::string>& titles,
                                                     const std::vector<double>& predicted,
                                                     const std::vector<double>& sigma,
                                                     const std::vector<double>& best_fit) {
  const std::vector<double> measured = Row(fit.matrix_default_newworld_meas);
  std::vector<sterfit::ChannelSpectrum> channels;
  int base = 0;
  for (const auto& [c, bins] : fit.map_default_h1d_meas_bins) {
    sterfit::ChannelSpectrum channel;
    // Channel numbers start at 1 and the titles at index 0. A channel without a title throws
    // std::out_of_range.
    channel.title = titles.at(c - 1);
    channel.bins = bins;
    channel.xlow = fit.map_default_h1d_meas_xlow.at(c);
    channel.xhgh = fit.map_default_h1d_meas_xhgh.at(c);
    const auto slice = [&](const std::vector<double>& all) {
      // Each channel takes one entry more than its bin count. A first channel of 25 bins covers
      // entries 0 to 25, and the next one starts at 26; `base` must advance by the same bins + 1
      // below.
      return std::vector<double>(all.begin() + base, all.begin() + base + bins + 1);
    };
    channel.measured = slice(measured);
    channel.predicted = slice(predicted);
    channel.syst_sigma = slice(sigma);
    channel.best_fit = slice(best_fit);
    channels.push_back(channel);
    base += bins + 1;
  }
  return channels;
}

// Collects what is printed at the end. `failures` fills whether or not --check is given; the
// option only decides if they change the exit status.
struct Summary {
  std::vector<std::string> lines;
  std::vector<std::string> failures;
  // `format` must hold exactly one %s and no other conversion. A line longer than 511 characters
  // is cut.
  void Add(const char* format, const std::string& text) {
    char line[512];
    std::snprintf(line, sizeof line, format, text.c_str());
    lines.push_back(line);
  }
};

}  // namespace

// One Sterfit object carries the state through all sections: the current fit data, the last
// evaluated prediction and the stored spectra. Moving a section, or adding an evaluation between a
// setter and its use, can change the results that follow.
int main(int argc, char** argv) {
  const Options options = ParseArguments(argc, argv);
  // Keeps ROOT from opening windows, so the plots can be made without a display.
  gROOT->SetBatch(kTRUE);
  const auto start = std::chrono::steady_clock::now();
  Summary summary;
  // Scratch buffer reused by most sections; whatever has to last is copied into a string before
  // the next snprintf.
  char text[512];

  Section("Sterfit example fit");
  // Comes before the change of directory because the demo folder may not exist until it is
  // generated.
  EnsureDemoInputs(options);
  std::printf("      ---> input folder (working directory)  %s\n", options.inputs.c_str());
  std::printf("      ---> plots                             %s\n", options.plots.c_str());
  std::error_code error;
  // From here on a relative path refers to the input folder, which is why ParseArguments made the
  // path options absolute. The error_code form reports a missing folder through Fail instead of an
  // exception.
  fs::current_path(options.inputs, error);
  if (error) Fail("ERROR: cannot enter the input folder " + options.inputs);
  summary.Add("  inputs          %s", options.inputs);

  Section("1. Switches");
  Sterfit fit;
  // Runs parallel to syst_names: a new switch needs an entry at the same position in both arrays
  // and a higher loop limit.
  bool Sterfit::*const syst_switches[] = {&Sterfit::flag_syst_dirt, &Sterfit::flag_syst_mcstat,
                                          &Sterfit::flag_syst_flux, &Sterfit::flag_syst_geant,
                                          &Sterfit::flag_syst_Xs,   &Sterfit::flag_syst_det};
  const char* const syst_names[] = {"dirt", "mcstat", "flux", "geant", "Xs", "det"};
  for (int k = 0; k < 6; ++k) {
    fit.*syst_switches[k] = true;
    std::printf("      ---> flag_syst_%-7s Yes\n", syst_names[k]);
  }
  std::printf("      ---> every sample switch as constructed (all samples of the catalogue on)\n");
  fit.Set_num_threads(options.threads);
  std::printf("      ---> evaluation threads %d\n", options.threads);
  fit.Set_quiet(options.verbosity == Verbosity::kQuiet);
  // Minuit2's messages stay off in both the quiet and the default mode; only --verbose lets them
  // through.
  fit.Set_minimizer_quiet(options.verbosity != Verbosity::kVerbose);

  Section("2. Loading the inputs");
  fit.Set_default_cv_cov(options.paths.cv_file, options.paths.dirtadd_file, options.paths.mcstat_file,
                         options.paths.fluxXs_dir, options.paths.detector_dir);
  // The clock starts after the central values and covariances are loaded, so the time reported
  // covers the oscillation base and the freeze.
  const auto load_start = std::chrono::steady_clock::now();
  fit.Set_oscillation_base();
  // The program never edits the loaded inputs, so evaluations may serve what
  // is prepared from them (and reuse the sums of a repeated dm2_41).
  fit.Freeze_inputs();
  const double load_seconds = Seconds(load_start);

  Section("3. The oscillation base");
  const TMatrixD& base = fit.matrix_oscillation_base_oldworld_pred;
  const TMatrixD& cv = fit.matrix_default_oldworld_pred;
  const int oldworld = base.GetNcols();
  const int newworld = fit.matrix_transform.GetNcols();
  int negative = 0;
  // Starts at 0 and so stays 0 when no entry is negative. Entries 3, -0.2 and 1 give one negative
  // entry with lowest -0.2.
  double lowest = 0;
  for (int i = 0; i < oldworld; ++i) {
    negative += base(0, i) < 0;
    lowest = std::min(lowest, base(0, i));
  }
  std::printf("      ---> %d prediction bins in %zu channels, %d measurement bins in %zu channels\n", oldworld,
              fit.map_default_h1d_pred.size(), newworld, fit.map_default_h1d_meas.size());
  std::printf("      ---> samples read and removed in %.1f s\n", load_seconds);
  // The table is printed only when the prediction bins split evenly into six groups. With 12 bins
  // each group has 2, and group 2 sums entries 2 and 3.
  if (oldworld % 6 == 0) {
    std::printf("      ---> %-7s %14s %14s\n", "group", "default", "base");
    const int unit = oldworld / 6;
    for (int g = 0; g < 6; ++g) {
      double sum_cv = 0;
      double sum_base = 0;
      for (int i = g * unit; i < (g + 1) * unit; ++i) {
        sum_cv += cv(0, i);
        sum_base += base(0, i);
      }
      std::printf("      ---> %-7d %14.4f %14.6g\n", g + 1, sum_cv, sum_base);
    }
  }
  std::snprintf(text, sizeof text, "%d negative entries (lowest %.3g)", negative, lowest);
  std::printf("      ---> %s\n", text);
  summary.Add("  base            %s", text);
  if (negative) summary.failures.push_back("the oscillation base has negative entries");

  Section("4. No oscillation");
  // The no-oscillation prediction and its covariance, before any fit data.
  fit.Set_oscillation_pars(kNull.dm2_41, kNull.sin2_2theta_14, kNull.sin2_theta_24, 0);
  // The prediction at zero mixing is completed step by step before Set_asimov2noosc stores it;
  // Set_noosc2fitdata below and in GaussianCls relies on that stored spectrum.
  fit.Apply_oscillation();
  fit.Set_apply_POT();
  fit.Set_asimov2noosc();
  // Copied now for the plots, because later evaluations at other points replace the matrix.
  const std::vector<double> null_prediction = Row(fit.matrix_eff_newworld_pred);
  std::vector<double> null_sigma(newworld);
  // The square root of the diagonal gives the uncertainty of each bin alone; the correlations
  // between bins do not enter the drawn band.
  for (int i = 0; i < newworld; ++i) null_sigma[i] = std::sqrt(fit.matrix_eff_newworld_abs_syst_total(i, i));
  fit.Set_noosc2fitdata();
  const double chi2_null_asimov = fit.FCN(kNull.data());
  fit.Set_meas2fitdata();
  // Kept as the reference for the free fit's delta chi-square and for the CLs value at the
  // injected point.
  const double chi2_null = fit.FCN(kNull.data());
  std::printf("      ---> chi2 against its own Asimov spectrum  %.3g\n", chi2_null_asimov);
  std::snprintf(text, sizeof text, "chi2 %.2f for %d measurement bins", chi2_null, newworld);
  std::printf("      ---> chi2 against the measurement          %s\n", text);
  summary.Add("  no oscillation  %s", text);
  // A spectrum compared with itself should give zero; the tolerance leaves room for rounding.
  if (std::fabs(chi2_null_asimov) > 1e-6) summary.failures.push_back("no oscillation does not fit its own Asimov spectrum");

  Section("5. Free fit to the measurement");
  // With --quick only the first start, (0.5, 0.05, 0.01), is used. The same list serves the toy
  // fits, so data and toys are minimised alike.
  const std::vector<Point> free_starts(kFreeStarts.begin(), options.quick ? kFreeStarts.begin() + 1 : kFreeStarts.end());
  const FitResult free_fit = BestFit(fit, free_starts);
  // The fits leave `fit` at the last point they evaluated, which need not be the best one, so the
  // prediction is computed again at the best point before it is copied.
  fit.FCN(free_fit.value.data());
  const std::vector<double> best_prediction = Row(fit.matrix_eff_newworld_pred);
  // The title is repeated because the output of the fits may separate the first one from the
  // result.
  Section("5. Free fit to the measurement: result");
  std::printf("      ---> best of %zu fits: %s\n", free_starts.size(), Describe(free_fit).c_str());
  std::snprintf(text, sizeof text, "chi2 %.2f, delta chi2 to no oscillation %.2f", free_fit.chi2,
                chi2_null - free_fit.chi2);
  std::printf("      ---> %s\n", text);
  summary.Add("  free fit        %s", Describe(free_fit));
  summary.Add("                  %s", text);

  Section("6. Asimov fit of an injected point");
  // Set_asimov2fitdata takes the prediction of the latest evaluation, so the injected point must
  // be evaluated directly before it.
  fit.FCN(kInjected.data());
  fit.Set_asimov2fitdata();
  std::printf("      ---> injected %s, fit started at %s\n", Describe(kInjected).c_str(),
              Describe(kAsimovStart).c_str());
  std::fflush(stdout);
  const FitResult asimov_fit = Fit(fit, kAsimovStart);
  const bool recovered = Recovers(asimov_fit, kInjected);
  Section("6. Asimov fit of an injected point: result");
  std::printf("      ---> injected %s\n", Describe(kInjected).c_str());
  std::printf("      ---> fitted   %s, chi2 %.2g\n", Describe(asimov_fit).c_str(), asimov_fit.chi2);
  std::printf("      ---> the fit %s the injected point within its errors\n", recovered ? "recovers" : "DOES NOT recover");
  summary.Add("  Asimov fit      injected %s", Describe(kInjected));
  summary.Add("                  fitted   %s", Describe(asimov_fit));
  summary.Add("                  %s", recovered ? "recovered within its errors" : "NOT recovered within its errors");
  if (!recovered) summary.failures.push_back("the Asimov fit does not recover the injected point");

  Section("7. Toy experiments around no oscillation");
  // Brings the prediction back to no oscillation before the toys are drawn; otherwise they would
  // be drawn around the point where the Asimov fit ended.
  fit.FCN(kNull.data());
  fit.Set_toy_variations(options.toys);
  std::vector<std::string> toy_lines;
  // Toys are numbered from 1, also as keys of map_matrix_toy_pred.
  for (int itoy = 1; itoy <= options.toy_fits; ++itoy) {
    fit.Set_toy2fitdata(itoy);
    // Both chi-squares of a toy's delta are taken on that same toy, so it stays the fit data until
    // its fits are done.
    const double toy_null = fit.FCN(kNull.data());
    const FitResult toy_fit = BestFit(fit, free_starts);
    std::snprintf(text, sizeof text, "toy %d: chi2 no oscillation %.2f, best fit %.2f (status %d), delta chi2 %.2f; %s",
                  itoy, toy_null, toy_fit.chi2, toy_fit.status, toy_null - toy_fit.chi2, Describe(toy_fit.value).c_str());
    toy_lines.push_back(text);
  }
  Section("7. Toy experiments around no oscillation: result");
  double toy_total = 0;
  // Toy 1 exists because --toys accepts no number below 1.
  for (int i = 0; i < newworld; ++i) toy_total += fit.map_matrix_toy_pred[1](0, i);
  double null_total = 0;
  for (double value : null_prediction) null_total += value;
  std::printf("      ---> %d toys drawn; toy 1 holds %.0f events, no oscillation predicts %.1f\n", options.toys,
              toy_total, null_total);
  for (const std::string& line : toy_lines) {
    std::printf("      ---> %s\n", line.c_str());
    summary.Add("  toys            %s", line);
  }

  Section("8. Gaussian CLs at the injected point");
  const Cls cls = GaussianCls(fit, kInjected, chi2_null);
  std::snprintf(text, sizeof text, "CLs %.3g (delta chi2 observed %.2f, mu0 %.2f, mu1 %.2f): %s at 95%% CL",
                cls.cls, cls.delta_chi2_obs, cls.mu0, cls.mu1, cls.cls < kExclusionCls ? "excluded" : "not excluded");
  std::printf("      ---> %s\n      ---> %s\n", Describe(kInjected).c_str(), text);
  summary.Add("  CLs             %s", text);

  Section("9. Grid scan of the oscillation plane");
  sterfit::GridScan scan;
  // Both axes have options.grid values, so the cost grows with its square: 400 points by default,
  // 25 with --quick.
  const sterfit::scan::Axis dm2_axis{0, kGridDm2Low, kGridDm2High, options.grid, true};
  const sterfit::scan::Axis mixing_axis{1, kGridMixingLow, kGridMixingHigh, options.grid, true};
  scan.mixing = mixing_axis.Values();
  scan.dm2 = dm2_axis.Values();
  scan.mixing_title = "sin^{2}#theta_{14}   (sin2_2theta_14)";
  std::snprintf(text, sizeof text, "Gaussian CLs, sin^{2}#theta_{24} = %g fixed", kGridFixedT24);
  scan.fixed_note = text;
  // The free fit also varies sin2_theta_24, while the scan holds it fixed, so the marked best fit
  // generally does not lie in the scanned plane.
  scan.best_mixing = free_fit.value.sin2_2theta_14;
  scan.best_dm2 = free_fit.value.dm2_41;
  std::printf("      ---> %d x %d points: dm2_41 from %g to %g eV^2, sin2_2theta_14 from %g to %g, sin2_theta_24 %g\n",
              options.grid, options.grid, kGridDm2Low, kGridDm2High, kGridMixingLow, kGridMixingHigh, kGridFixedT24);
  const auto grid_start = std::chrono::steady_clock::now();
  // The scan layer's Gaussian CLs grid, dm2_41 in its outer loop so that
  // the library's per-dm2 sums are reused along each row.
  fit.Set_meas2fitdata();
  // The measurement is set again just before this because GaussianCls left the Asimov spectrum of
  // the injected point as fit data.
  const sterfit::scan::ClsGrid grid = sterfit::scan::GaussianClsGrid(fit, dm2_axis, mixing_axis, kGridFixedT24);
  scan.delta_chi2 = grid.delta_chi2;
  scan.cls = grid.cls;
  int excluded = 0;
  // The inner `cls` is one grid value and hides the result of section 8. A NaN value compares
  // false and is not counted as excluded.
  for (const std::vector<double>& row : grid.cls)
    for (double cls : row) excluded += cls < kExclusionCls;
  std::snprintf(text, sizeof text, "%d x %d points in %.1f s, %d excluded at 95%% CL", options.grid, options.grid,
                Seconds(grid_start), excluded);
  std::printf("      ---> %s\n", text);
  summary.Add("  grid scan       %s", text);

  Section("10. Plots");
  // An existing folder is not an error. The path is absolute, so the plots land where the user
  // asked although the program now runs in the input folder.
  fs::create_directories(options.plots, error);
  if (error) Fail("ERROR: cannot write " + options.plots);
  // Form returns a pointer into a buffer that ROOT reuses, so each text is turned into a
  // std::string at once.
  std::vector<std::string> note = {Form("no oscillation: #chi^{2} = %.1f for %d bins", chi2_null, newworld),
                                   Form("best fit: #chi^{2} = %.1f at", free_fit.chi2),
                                   Form("   #Deltam^{2}_{41} = %.2f eV^{2}", free_fit.value.dm2_41),
                                   Form("   sin^{2}#theta_{14} = %.3f", free_fit.value.sin2_2theta_14),
                                   Form("   sin^{2}#theta_{24} = %.4f", free_fit.value.sin2_theta_24)};
  // Combines the copies made in sections 4 and 5 with the measurement, which is read from `fit`
  // here.
  const std::vector<sterfit::ChannelSpectrum> channels =
      ChannelSpectra(fit, sterfit::ChannelTitles(options.paths.cv_file, fit.map_default_h1d_meas.size()), null_prediction,
                     null_sigma, best_prediction);
  std::vector<std::string> plots = sterfit::DrawSpectra(channels, options.plots, note);
  for (const std::string& plot : sterfit::DrawGrid(scan, options.plots)) plots.push_back(plot);
  for (const std::string& plot : plots) {
    std::printf("      ---> %s\n", plot.c_str());
    // A plot counts as written only when its file is on disk, whatever the drawing functions
    // returned.
    if (!fs::exists(plot)) summary.failures.push_back("no plot " + plot);
  }

  Section("Summary");
  for (const std::string& line : summary.lines) std::printf("%s\n", line.c_str());
  std::printf("  run time        %.1f s\n", Seconds(start));
  std::printf("  plots in        %s\n", options.plots.c_str());
  for (const std::string& plot : plots) std::printf("                  %s\n", fs::path(plot).filename().c_str());
  std::fflush(stdout);
  // Checked after the summary so that all results are printed even when a check fails. The error
  // names the first failure only; without --check the program still ends with status 0.
  if (options.check && !summary.failures.empty()) Fail("ERROR: self-check failed: " + summary.failures[0]);
  return 0;
}
