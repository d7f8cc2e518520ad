#ifndef STERFIT_SCAN_CONFIG_H
#define STERFIT_SCAN_CONFIG_H

// The validated description of a scan over the oscillation plane, read from
// a TOML config: inputs, switches, exposure, grid, data, methods and their
// settings.  Every key is known, typed and range-checked; relative paths are
// taken relative to the config's folder and kept absolute.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sterfit::scan {

// The three fit parameters in the order FCN takes them.
inline constexpr int kNumParameters = 3;
inline constexpr const char* kParameterNames[kNumParameters] = {"dm2_41", "sin2_2theta_14", "sin2_theta_24"};
using Point = std::array<double, kNumParameters>;

struct Axis {
  int parameter = 0;  // index into kParameterNames
  double low = 0;
  double high = 0;
  int points = 0;
  bool log = true;
  // The points' values from low to high, ends included.
  std::vector<double> Values() const;
};

// What is fitted: the measurement, the Asimov spectrum or a toy of
// data_point, or the sensitivity (the Asimov spectrum of no oscillation).
enum class DataKind { kMeasurement, kAsimov, kToy, kSensitivity };

// What is scanned beside the global best fit: the grid of the plane, a list
// of chosen points, or a line along dm2_41.
enum class ScanKind { kGrid, kPoints, kLine };

// The screen that chooses the starts of every global fit (GlobalMinimum.h):
// a log-spaced dm2_41 grid, a grid of sin2_2theta_14 over [0, 1] (denser
// towards both ends), and how many of its separate minima are polished.
struct ScreenSettings {
  double dm2_low = 0.01;
  double dm2_high = 1000;
  int dm2_points = 300;
  int mixing_points = 121;
  int polish = 4;
};

struct ScanConfig {
  std::string origin;  // the config's path and the --set settings applied to it, named in error lines

  // Where the inputs lie: the event folder (holding
  // data_inputs/ktmb_BNBplusNuMI_OSC/) and the five files of
  // Set_default_cv_cov; the two directories end with "/".
  std::string folder;
  std::string cv_file;
  std::string dirt_file;
  std::string mcstat_file;
  std::string fluxxs_dir;
  std::string detector_dir;

  // Systematic switches by short name (dirt, mcstat, flux, geant, xs, det)
  // and sample switches by sample stem (e.g. BNB_nueCC_from_intnue).
  std::map<std::string, bool> systematics;
  std::map<std::string, bool> samples;
  double exposure_bnb = 1;
  double exposure_numi = 1;

  ScanKind kind = ScanKind::kGrid;
  std::vector<Point> points;  // the chosen points of ScanKind::kPoints
  // The line of ScanKind::kLine: dm2_41 along `line`, the mixings held at
  // line_mixing or fitted from it where line_profiled.
  Axis line = {0, 0.1, 100, 30, true};
  Point line_mixing = {0, 0.05, 0.01};
  std::array<bool, kNumParameters> line_profiled = {false, true, true};

  Axis x;
  Axis y;
  int third = 2;  // the parameter that is not an axis
  bool third_profiled = false;
  double third_value = 0;  // its value when fixed, the start of its fit when profiled

  DataKind data = DataKind::kMeasurement;
  Point data_point = {0, 0, 0};
  std::uint64_t data_seed = 1;

  bool surface = true;
  bool gaussian_cls = true;
  bool toy_cls = false;
  bool feldman_cousins = false;
  int toys = 0;  // per grid point at most, for toy CLs and Feldman-Cousins
  // Adaptive toys (Decisions.h): at least toys_min per point, then cycles of
  // toys_per_cycle until every decision lies `toys_significance` standard
  // errors from its level or `toys` are thrown.  toys_min == toys is a fixed
  // count.
  int toys_min = 0;
  int toys_per_cycle = 25;
  double toys_significance = 3;
  bool toys_expected_bands = true;  // whether the expected CLs band holds a point (Decisions.h)
  std::vector<double> levels = {0.9, 0.95};
  bool fixed_covariance = false;  // total covariance of the toys' generating point in toy fits
  std::array<bool, kNumParameters> fc_free = {true, true, false};

  ScreenSettings screen;  // of every global fit

  std::array<int, 2> plot_point = {-1, -1};  // grid indices (x, y) of the toy-distribution plot
  // What the plots' mixing axis shows: 0 its parameter, 1 .. 3 sin^2(2 theta_ee),
  // sin^2(2 theta_mumu), sin^2(2 theta_mue).
  int plot_mixing = 0;

  std::string output;
  std::uint64_t seed = 1;
};

// Reads a config from its text; `origin` names it in error lines and
// `base_dir` is the folder relative paths start from.  `overrides` are
// "key=value" settings whose values are read as TOML values (a value that is
// no TOML value is a string).  Any problem ends the process with one line
// naming the key and `origin`; an error of a setting names the setting
// ("--set grid.pionts=3: unknown key ..."), and an unknown key the nearest
// known one.
ScanConfig ParseConfig(const std::string& text, const std::string& origin, const std::string& base_dir,
                       const std::vector<std::string>& overrides = {});

// The config as TOML with every key, sorted, paths absolute; the toy count
// and the presentation (levels, plots) left out when `with_toy_counts` is
// false.  ParseConfig of it gives the same
// config back.
std::string CanonicalText(const ScanConfig& config, bool with_toy_counts);

}  // namespace sterfit::scan

#endif
