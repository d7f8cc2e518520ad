// The analysis over the oscillation plane: loading once per process, and the
// items (the global best fit, the grid points with their toys).

#include "PlaneAnalysis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "SterfitErrors.h"
#include "Minuit2/MnPrint.h"
#include "SterfitMembers.h"
#include "SterfitScan/Calculators.h"
#include "SterfitScan/Fits.h"
#include "SterfitScan/TestStatistic.h"
#include "TError.h"

namespace sterfit::scan {

namespace fs = std::filesystem;

namespace {

constexpr Point kNull = {0, 0, 0};

double Total(const TMatrixD& row) {
  double total = 0;
  for (int i = 0; i < row.GetNcols(); ++i) total += row(0, i);
  return total;
}

// The non-throwing forms: a symlink loop or an unreadable folder ends the
// listing there instead of the program.
void ListFiles(const std::string& dir, std::vector<std::string>& files) {
  std::error_code error;
  for (fs::recursive_directory_iterator entry(dir, error), end; !error && entry != end; entry.increment(error))
    if (entry->is_regular_file(error)) files.push_back(entry->path().lexically_normal().string());
}

// A config is a regular file of at most this size: a FIFO or a device would
// block or never end.
constexpr std::size_t kMaxConfigBytes = 16 << 20;

std::string ConfigFileText(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  const bool regular = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  std::string text;
  if (regular && static_cast<std::size_t>(info.st_size) <= kMaxConfigBytes) {
    text.resize(kMaxConfigBytes + 1);
    std::size_t size = 0;
    for (ssize_t n; size < text.size() && (n = read(fd, &text[size], text.size() - size)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      size += n;
    }
    text.resize(size);
  }
  if (fd >= 0) close(fd);
  if (!regular) Fatal("ERROR: cannot read the config file " + path + (fd >= 0 ? ": not a regular file" : ""));
  if (text.size() > kMaxConfigBytes)
    Fatal("ERROR: cannot read the config file " + path + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes");
  return text;
}

}  // namespace

std::unique_ptr<Analysis> Analysis::FromConfigFile(const std::string& path, const std::vector<std::string>& overrides) {
  const std::string text = ConfigFileText(path);
  std::error_code error;
  const std::string base = fs::absolute(path, error).parent_path().string();
  return std::make_unique<PlaneAnalysis>(ParseConfig(text, path, base, overrides));
}


std::unique_ptr<Analysis> Analysis::FromConfigText(const std::string& text, const std::string& origin,
                                                   const std::string& base_dir) {
  return std::make_unique<PlaneAnalysis>(ParseConfig(text, origin, base_dir));
}

Analysis::~Analysis() = default;

int Analysis::ToysStillNeeded(const ItemResult& stored) const {
  return std::max(0, ToysOfItem(stored.item) - stored.toys_end);
}

unsigned Analysis::SettledMethods(const ItemResult&) const { return 0; }

int Analysis::ToysPerCycle() const { return std::numeric_limits<int>::max(); }

PlaneAnalysis::PlaneAnalysis(ScanConfig config) : config_(std::move(config)), points_(ScanPoints(config_)) {}

std::string PlaneAnalysis::CanonicalText(bool with_toy_counts) const {
  return scan::CanonicalText(config_, with_toy_counts);
}

std::vector<std::string> PlaneAnalysis::InputFiles() const {
  std::vector<std::string> files = {config_.cv_file, config_.dirt_file, config_.mcstat_file};
  ListFiles(config_.fluxxs_dir, files);
  ListFiles(config_.detector_dir, files);
  ListFiles(config_.folder + "data_inputs/ktmb_BNBplusNuMI_OSC/", files);
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

int PlaneAnalysis::ToysOfItem(int item) const {
  return item > 0 && (config_.toy_cls || config_.feldman_cousins) ? config_.toys : 0;
}

DecisionRule PlaneAnalysis::Rule() const {
  DecisionRule rule;
  rule.min = config_.toys_min;
  rule.max = config_.toys;
  rule.significance = config_.toys_significance;
  rule.levels = config_.levels;
  rule.feldman_cousins = config_.feldman_cousins;
  rule.toy_cls = config_.toy_cls;
  rule.expected_bands = config_.toys_expected_bands;
  return rule;
}

int PlaneAnalysis::ToysStillNeeded(const ItemResult& stored) const {
  if (ToysOfItem(stored.item) == 0) return 0;
  return scan::ToysStillNeeded(stored, Rule(), config_.toys_per_cycle);
}

unsigned PlaneAnalysis::SettledMethods(const ItemResult& stored) const {
  if (ToysOfItem(stored.item) == 0) return 0;
  return DecidePoint(stored, Rule()).settled;
}

std::vector<ItemResult> PlaneAnalysis::ToysDecided(const std::vector<ItemResult>& results) const {
  std::vector<ItemResult> decided;
  const DecisionRule rule = Rule();
  for (const ItemResult& result : results) {
    if (ToysOfItem(result.item) == 0) {
      decided.push_back(result);
      continue;
    }
    const PointDecision decision = DecidePoint(result, rule);
    if (decision.reason == StopReason::kNeedsMore)
      Fatal("ERROR: " + config_.origin + ": the results of item " + std::to_string(result.item) + " are incomplete");
    decided.push_back(WithToysUsed(result, decision));
  }
  return decided;
}

// A grid point by its indices and its grid coordinates (the third parameter
// may be fitted, so it names nothing), a point of a list or of the line by
// the coordinates it holds; the best fit by nothing.
std::map<std::string, double> PlaneAnalysis::ItemCoordinates(int item) const {
  if (item <= 0 || item >= NumItems()) return {};
  const ScanPoint& scan_point = ScanPointOf(item);
  const bool grid = config_.kind == ScanKind::kGrid;
  std::map<std::string, double> coordinates;
  if (grid) coordinates = {{"ix", scan_point.ix}, {"iy", scan_point.iy}};
  const std::array<bool, kNumParameters> profiled = Profiled();
  for (int p = 0; p < kNumParameters; ++p)
    if (grid ? p == config_.x.parameter || p == config_.y.parameter : !profiled[p])
      coordinates[kParameterNames[p]] = scan_point.point[p];
  return coordinates;
}

void PlaneAnalysis::SetQuiet(bool quiet) {
  quiet_ = quiet;
  if (fit_) fit_->Set_quiet(quiet);
}

GridIndex PlaneAnalysis::IndexOfItem(int item) const {
  const ScanPoint& point = ScanPointOf(item);
  return {point.ix, point.iy};
}

std::array<bool, kNumParameters> PlaneAnalysis::Profiled() const { return ProfiledParameters(config_); }

std::array<bool, kNumParameters> PlaneAnalysis::SurfaceFree() const { return FittedParameters(config_); }

// Exposure factors scale every predicted event of a beam: the oscillation
// base, the POT ratios of the beam's samples, and the absolute covariances
// (dirt, simulation statistics) by the product of the two bins' factors.
// Done before the inputs are frozen.
void PlaneAnalysis::ApplyExposure() {
  const double bnb = config_.exposure_bnb;
  const double numi = config_.exposure_numi;
  if (bnb == 1 && numi == 1) return;
  Sterfit& fit = *fit_;
  for (const SampleSwitch& sample : kSampleSwitches) {
    const double factor = std::string(sample.stem).rfind("BNB_", 0) == 0 ? bnb : numi;
    for (double& ratio : fit.*sample.pot_ratios) ratio *= factor;
  }
  const int oldworld = fit.matrix_oscillation_base_oldworld_pred.GetNcols();
  const int unit = oldworld / 6;
  const auto old_factor = [&](int i) { return i / unit < 3 ? bnb : numi; };
  for (int i = 0; i < oldworld; ++i) {
    fit.matrix_oscillation_base_oldworld_pred(0, i) *= old_factor(i);
    fit.matrix_default_oldworld_pred(0, i) *= old_factor(i);
    for (int j = 0; j < oldworld; ++j) fit.matrix_default_oldworld_abs_syst_addi(i, j) *= old_factor(i) * old_factor(j);
  }
  const int newworld = fit.matrix_default_newworld_abs_syst_mcstat.GetNrows();
  const auto new_factor = [&](int i) { return i < newworld / 2 ? bnb : numi; };
  for (int i = 0; i < newworld; ++i)
    for (int j = 0; j < newworld; ++j) fit.matrix_default_newworld_abs_syst_mcstat(i, j) *= new_factor(i) * new_factor(j);
}

void PlaneAnalysis::Load(int threads) {
  if (fit_) return;
  fit_ = std::make_unique<Sterfit>();
  Sterfit& fit = *fit_;
  fit.Set_quiet(quiet_);
  fit.Set_minimizer_quiet(true);
  ROOT::Minuit2::MnPrint::SetGlobalLevel(-1);
  gErrorIgnoreLevel = std::max(gErrorIgnoreLevel, static_cast<Int_t>(kWarning));
  fit.Set_num_threads(threads);
  for (const SystematicSwitch& sw : kSystematicSwitches) fit.*sw.flag = config_.systematics.at(sw.name);
  for (const SampleSwitch& sw : kSampleSwitches) fit.*sw.flag = config_.samples.at(sw.stem);
  std::error_code error;
  fs::current_path(config_.folder, error);
  if (error) Fatal("ERROR: " + config_.origin + ": cannot enter inputs.folder " + config_.folder);
  fit.Set_default_cv_cov(config_.cv_file, config_.dirt_file, config_.mcstat_file, config_.fluxxs_dir,
                         config_.detector_dir);
  fit.Set_oscillation_base();
  ApplyExposure();
  fit.Freeze_inputs();

  fit.Set_meas2fitdata();
  fit.FCN(kNull.data());
  fit.Set_asimov2fitdata();
  null_asimov_.ResizeTo(fit.matrix_fitdata_newworld);
  null_asimov_ = fit.matrix_fitdata_newworld;
  if (config_.data == DataKind::kMeasurement) {
    fit.Set_meas2fitdata();
  } else if (config_.data == DataKind::kSensitivity) {
    fit.matrix_fitdata_newworld = null_asimov_;
  } else if (config_.data == DataKind::kAsimov) {
    fit.FCN(config_.data_point.data());
    fit.Set_asimov2fitdata();
  } else {
    const TMatrixD toy = DrawToy(fit, config_.data_point, ToySeed(config_.data_seed, 0, 0, ToyKind::kData));
    fit.matrix_fitdata_newworld.ResizeTo(toy);
    fit.matrix_fitdata_newworld = toy;
  }
  data_.ResizeTo(fit.matrix_fitdata_newworld);
  data_ = fit.matrix_fitdata_newworld;
}

ItemResult PlaneAnalysis::Compute(int item, ToyRange toys) {
  if (item < 0 || item >= NumItems() || toys.begin < 0 || toys.end < toys.begin)
    Fatal("ERROR: " + config_.origin + ": no item " + std::to_string(item) + " with toys [" +
          std::to_string(toys.begin) + ", " + std::to_string(toys.end) + ")");
  Load(1);
  ItemResult result;
  result.item = item;
  const bool has_toys = item > 0 && (config_.toy_cls || config_.feldman_cousins);
  result.toys_begin = has_toys ? toys.begin : 0;
  result.toys_end = has_toys ? toys.end : 0;
  if (item == 0 && config_.data == DataKind::kSensitivity) {
    ComputeSensitivityBestFit(result);
  } else if (item == 0) {
    ComputeBestFit(result);
  } else {
    ComputePoint(result, {result.toys_begin, result.toys_end, toys.settled});
  }
  return result;
}

std::string PlaneAnalysis::PointName(int item) const {
  const ScanPoint& point = ScanPointOf(item);
  if (config_.kind == ScanKind::kGrid)
    return "grid point (" + std::to_string(point.ix) + ", " + std::to_string(point.iy) + ")";
  return "point " + std::to_string(point.ix + 1) + (config_.kind == ScanKind::kPoints ? " of scan.points" : " of the line");
}

StandIn& PlaneAnalysis::StandInAt(const Point& reference) {
  if (!bases_) bases_ = std::make_unique<MixingBases>(*fit_, config_.screen);
  std::unique_ptr<StandIn>& stand_in = reference == kNull ? null_stand_in_ : point_stand_in_;
  if (!stand_in || stand_in->Reference() != reference) stand_in = std::make_unique<StandIn>(*fit_, *bases_, reference);
  return *stand_in;
}

// The global minimum over the surface's free parameters, the third held at
// its value unless profiled; `known` are fits in that space it must not be
// above.
void PlaneAnalysis::ComputeBestFit(ItemResult& result, const std::vector<FitResult>& known) {
  Objective objective(*fit_);
  objective.SetData(data_);
  Point base = kNull;
  base[config_.third] = config_.third_value;
  // A parameter that the fit holds has the same value at every point.
  const std::array<bool, kNumParameters> free = SurfaceFree();
  for (int p = 0; p < kNumParameters; ++p)
    if (!free[p]) base[p] = points_.front().point[p];
  const FitResult best = GlobalMinimum(objective, StandInAt(kNull), base, free, config_.screen.polish, known);
  for (int p = 0; p < kNumParameters; ++p) result.values[std::string("best_") + kParameterNames[p]] = best.value[p];
  result.values["best_chi2"] = best.chi2;
  result.values["best_status"] = best.status;
  result.values["chi2_null"] = objective(kNull);
  RecordSpectra(result, best.value);
}

// What the plot of the data against the prediction needs, kept with the
// best fit so that outputs are drawn from the results alone: the channels'
// binning, the fitted data, the prediction of no oscillation with its
// systematic error and the prediction at the best fit.
void PlaneAnalysis::RecordSpectra(ItemResult& result, const Point& best) {
  auto& values = result.values;
  Sterfit& fit = *fit_;
  for (const auto& [channel, bins] : fit.map_default_h1d_meas_bins) {
    const std::string c = std::to_string(channel);
    values["channel_bins_" + c] = bins;
    values["channel_xlow_" + c] = fit.map_default_h1d_meas_xlow.at(channel);
    values["channel_xhgh_" + c] = fit.map_default_h1d_meas_xhgh.at(channel);
  }
  const int bins = data_.GetNcols();
  values["bins"] = bins;
  fit.FCN(kNull.data());
  for (int i = 0; i < bins; ++i) {
    const std::string b = std::to_string(i);
    values["spectrum_data_" + b] = data_(0, i);
    values["spectrum_null_" + b] = fit.matrix_eff_newworld_pred(0, i);
    values["spectrum_null_sigma_" + b] = std::sqrt(fit.matrix_eff_newworld_abs_syst_total(i, i));
  }
  fit.FCN(best.data());
  for (int i = 0; i < bins; ++i) values["spectrum_best_" + std::to_string(i)] = fit.matrix_eff_newworld_pred(0, i);
}

std::vector<ItemResult> PlaneAnalysis::BestFitNotAboveGrid(const std::vector<ItemResult>& results) const {
  const auto chi2_of = [](const ItemResult& r, const char* name) {
    const auto found = r.values.find(name);
    return found == r.values.end() ? std::numeric_limits<double>::quiet_NaN() : found->second;
  };
  int best = -1;
  int lowest = -1;
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (results[k].item == 0) best = static_cast<int>(k);
    if (results[k].item > 0 && (lowest < 0 || chi2_of(results[k], "chi2") < chi2_of(results[lowest], "chi2")))
      lowest = static_cast<int>(k);
  }
  if (best < 0 || lowest < 0) return results;
  const ItemResult& grid = results[lowest];
  const double best_chi2 = chi2_of(results[best], "best_chi2");
  const double grid_chi2 = chi2_of(grid, "chi2");
  if (!(grid_chi2 < best_chi2)) return results;
  FitResult known;
  for (int p = 0; p < kNumParameters; ++p) known.value[p] = chi2_of(grid, kParameterNames[p]);
  known.chi2 = grid_chi2;
  known.status = static_cast<int>(chi2_of(grid, "status"));
  PlaneAnalysis refit(config_);
  refit.SetQuiet(true);
  refit.Load(1);
  std::vector<ItemResult> checked = results;
  refit.ComputeBestFit(checked[best], {known});
  char line[512];
  std::snprintf(line, sizeof line,
                "WARNING: %s: the %s has chi2 %.6g, below the global best fit's %.6g; the best fit "
                "was fitted again from it: chi2 %.6g at dm2_41 %.6g, sin2_2theta_14 %.6g, sin2_theta_24 %.6g",
                config_.origin.c_str(), PointName(grid.item).c_str(),
                grid_chi2, best_chi2, checked[best].values.at("best_chi2"), checked[best].values.at("best_dm2_41"),
                checked[best].values.at("best_sin2_2theta_14"), checked[best].values.at("best_sin2_theta_24"));
  Warn(line);
  return checked;
}

// The Asimov spectrum of no oscillation is its own best fit: its chi-square
// there is the objective's minimum (a quadratic form of data minus
// prediction), and no oscillation lies in every fit's space (dm2_41 = 0, or
// both mixing axes at 0).
void PlaneAnalysis::ComputeSensitivityBestFit(ItemResult& result) {
  Objective objective(*fit_);
  objective.SetData(data_);
  const double chi2 = objective(kNull);
  for (int p = 0; p < kNumParameters; ++p) result.values[std::string("best_") + kParameterNames[p]] = kNull[p];
  result.values["best_chi2"] = chi2;
  result.values["best_status"] = 0;
  result.values["chi2_null"] = chi2;
  RecordSpectra(result, kNull);
}

void PlaneAnalysis::ComputePoint(ItemResult& result, ToyRange toys) {
  const ScanPoint& scan_point = ScanPointOf(result.item);
  if (config_.kind == ScanKind::kGrid) {
    result.values["ix"] = scan_point.ix;
    result.values["iy"] = scan_point.iy;
  }
  Objective library(*fit_);
  library.SetData(data_);
  const Point point = ComputeChi2(result, library, scan_point.point);
  if (config_.gaussian_cls) ComputeGaussianCls(result, library, point);
  std::unique_ptr<Objective> fixed;
  if (config_.feldman_cousins && config_.fixed_covariance) fixed = std::make_unique<Objective>(*fit_, point);
  Objective& fc_objective = fixed ? *fixed : library;
  if (config_.feldman_cousins) {
    fc_objective.SetData(data_);
    FitResult best;
    result.values["fc_dchi2_data"] =
        FcStatistic(fc_objective, StandInAt(point), point, Profiled(), config_.fc_free, config_.screen.polish, best);
    result.values["fc_data_status"] = best.status;
  }
  if (config_.toy_cls || config_.feldman_cousins) ComputeToys(result, toys, library, fc_objective, point);
}

// The chi-square at the point on the data (its profiled parameters fitted)
// and the point with their fitted values.
Point PlaneAnalysis::ComputeChi2(ItemResult& result, Objective& library, Point point) {
  const std::array<bool, kNumParameters> profiled = Profiled();
  const FitResult at_point = PointChi2(library, StandInAt(kNull), point, profiled, config_.screen.polish);
  for (int p = 0; p < kNumParameters; ++p)
    if (profiled[p]) point[p] = at_point.value[p];
  auto& values = result.values;
  for (int p = 0; p < kNumParameters; ++p) values[kParameterNames[p]] = point[p];
  values["chi2"] = at_point.chi2;
  values["status"] = at_point.status;
  values["chi2_null"] = library(kNull);
  fit_->FCN(point.data());
  values["prediction_total"] = Total(fit_->matrix_eff_newworld_pred);
  return point;
}

// func_CLs from the data's statistic and its Asimov values under no
// oscillation (mu0) and under the point (mu1), with the expected band.
void PlaneAnalysis::ComputeGaussianCls(ItemResult& result, Objective& library, const Point& point) {
  auto& values = result.values;
  const double delta_obs = values.at("chi2") - values.at("chi2_null");
  StandIn& stand_in = StandInAt(kNull);
  library.SetData(null_asimov_);
  const double mu0 = ClsStatistic(library, stand_in, point, Profiled(), config_.screen.polish);
  fit_->FCN(point.data());
  fit_->Set_asimov2fitdata();
  const double mu1 = ClsStatistic(library, stand_in, point, Profiled(), config_.screen.polish);
  library.SetData(data_);
  const GaussianClsResult cls = GaussianCls(*fit_, delta_obs, mu0, mu1);
  values["gcls_dchi2"] = delta_obs;
  values["gcls_mu0"] = mu0;
  values["gcls_mu1"] = mu1;
  values["gcls_obs"] = cls.observed;
  for (int k = 0; k < 5; ++k) values[std::string("gcls_") + kBandNames[k]] = cls.expected[k];
}

// Per toy of the range: the toy drawn at the point (its total count, its
// CLs statistic, its FC delta chi-square) and the toy drawn at no
// oscillation (its CLs statistic), each from its own stream.  Both
// statistics of the toy at the point start from the point's own fit, made
// once when both use the library's chi-square.  A method that the point's
// earlier toys settled (toys.settled) stores LeftOut() instead: its
// decisions use none of these toys.
void PlaneAnalysis::ComputeToys(ItemResult& result, ToyRange toys, Objective& library, Objective& fc_objective,
                                const Point& point) {
  const std::array<bool, kNumParameters> profiled = Profiled();
  const int polish = config_.screen.polish;
  const bool toy_cls = config_.toy_cls && !(toys.settled & kToyClsSettled);
  const bool feldman_cousins = config_.feldman_cousins && !(toys.settled & kFcSettled);
  StandIn& stand_in = StandInAt(point);
  std::map<std::string, std::vector<double>>& out = result.toys;
  std::vector<std::string> names = {"toy_total"};
  if (config_.toy_cls) names.insert(names.end(), {"tcls_null", "tcls_point"});
  if (config_.feldman_cousins) names.insert(names.end(), {"fc_dchi2", "fc_status"});
  for (const std::string& name : names) out[name].reserve(toys.end - toys.begin);
  for (int toy = toys.begin; toy < toys.end; ++toy) {
    const TMatrixD at_point = DrawToy(*fit_, point, ToySeed(config_.seed, result.item, toy, ToyKind::kAtPoint));
    out["toy_total"].push_back(Total(at_point));
    std::optional<FitResult> library_fit_at_point;
    if (toy_cls) {
      library.SetData(at_point);
      library_fit_at_point = PointChi2(library, stand_in, point, profiled, polish);
      out["tcls_point"].push_back(ClsStatistic(library, *library_fit_at_point));
      library.SetData(DrawToy(*fit_, kNull, ToySeed(config_.seed, result.item, toy, ToyKind::kNoOscillation)));
      out["tcls_null"].push_back(ClsStatistic(library, stand_in, point, profiled, polish));
    } else if (config_.toy_cls) {
      out["tcls_point"].push_back(LeftOut());
      out["tcls_null"].push_back(LeftOut());
    }
    if (feldman_cousins) {
      fc_objective.SetData(at_point);
      const FitResult fit_at_point = &fc_objective == &library && library_fit_at_point
                                         ? *library_fit_at_point
                                         : PointChi2(fc_objective, stand_in, point, profiled, polish);
      FitResult best;
      out["fc_dchi2"].push_back(FcStatistic(fc_objective, stand_in, fit_at_point, point, config_.fc_free, polish, best));
      out["fc_status"].push_back(best.status);
    } else if (config_.feldman_cousins) {
      out["fc_dchi2"].push_back(LeftOut());
      out["fc_status"].push_back(LeftOut());
    }
  }
}

}  // namespace sterfit::scan
