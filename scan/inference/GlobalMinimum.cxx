// The global minimum of a chi-square: a screen of a stand-in chi-square on
// dense grids chooses the starts, Migrad with the gradient of the exact
// objective polishes them (GlobalMinimum.h).

#include "SterfitScan/GlobalMinimum.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sterfit.h"

namespace sterfit::scan {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The mixing grid's points next to 0 and 1.
constexpr double kMixingEnd = 1e-4;
// The basis of a polynomial of degree two from its values at 0, 1/2 and 1:
// kLagrange[node][power] is the coefficient of x^power in the node's
// Lagrange polynomial.
constexpr double kNodes[3] = {0, 0.5, 1};
constexpr double kLagrange[3][3] = {{1, -3, 2}, {0, 4, -4}, {0, -1, 2}};
// Off-grid bases and Gram matrices kept (a held dm2_41 per point).
constexpr std::size_t kOffGridKept = 8;
// A value seen below the fits' answer by more than this is fitted again
// from; a smaller gap only replaces the answer's point and value.
constexpr double kRefitGap = 1e-4;
// Separate minima of the screen per quadrant of the mixings ranked by the
// exact objective.
constexpr int kRankedPerQuadrant = 3;
// The weight of the stand-in in the rank of a candidate: the exact value at
// a screen cell lies above the minimum of its basin, by more where the
// stand-in that placed the cell is further off, so the rank moves the exact
// value this fraction of the way towards the stand-in.  On FC toys of a
// weak-signal point, where the landscape has many minima within a unit of
// chi-square, 0.3 halves the toys whose global basin is missing from the
// first three, against the exact value alone.
constexpr double kStandInRankWeight = 0.3;

std::vector<double> LogGrid(double low, double high, int points) {
  std::vector<double> grid(points);
  for (int k = 0; k < points; ++k) grid[k] = low * std::pow(high / low, k / double(points - 1));
  grid.back() = high;
  return grid;
}

// 0, 1 and between them points uniform in log(s / (1 - s)) from 1e-4 to
// 1 - 1e-4: steps of a fixed ratio towards both ends, where the minima at
// small mixing and at mixing 1 are narrow.
std::vector<double> LogitGrid(int points) {
  const double end = std::log((1 - kMixingEnd) / kMixingEnd);
  std::vector<double> grid(points);
  for (int k = 1; k + 1 < points; ++k) {
    const double u = -end + 2 * end * (k - 1) / std::max(points - 3, 1);
    grid[k] = 1 / (1 + std::exp(-u));
  }
  grid.front() = 0;
  grid.back() = 1;
  return grid;
}

// The real roots of a t^3 + b t^2 + c t + d (fewer when the leading
// coefficients vanish).
std::vector<double> CubicRoots(double a, double b, double c, double d) {
  const double scale = std::abs(a) + std::abs(b) + std::abs(c) + std::abs(d);
  if (!(scale > 0)) return {};
  if (std::abs(a) <= 1e-12 * scale) {
    if (std::abs(b) <= 1e-12 * scale) return std::abs(c) > 0 ? std::vector<double>{-d / c} : std::vector<double>{};
    const double discriminant = c * c - 4 * b * d;
    if (discriminant < 0) return {};
    const double root = std::sqrt(discriminant);
    return {(-c - root) / (2 * b), (-c + root) / (2 * b)};
  }
  const double B = b / a, C = c / a, D = d / a;
  const double p = C - B * B / 3;
  const double q = 2 * B * B * B / 27 - B * C / 3 + D;
  const double shift = -B / 3;
  const double discriminant = q * q / 4 + p * p * p / 27;
  if (discriminant > 0) {
    const double root = std::sqrt(discriminant);
    return {std::cbrt(-q / 2 + root) + std::cbrt(-q / 2 - root) + shift};
  }
  if (p == 0) return {shift};
  const double r = 2 * std::sqrt(-p / 3);
  const double phi = std::acos(std::clamp(3 * q / (p * r), -1.0, 1.0)) / 3;
  return {r * std::cos(phi) + shift, r * std::cos(phi - 2 * kPi / 3) + shift, r * std::cos(phi - 4 * kPi / 3) + shift};
}

template <class Map, class Key>
void KeepLatest(Map& map, std::vector<Key>& order, const Key& key) {
  order.push_back(key);
  if (order.size() > kOffGridKept) {
    map.erase(order.front());
    order.erase(order.begin());
  }
}

double Logit(double u) {
  const double clamped = std::clamp(u, kMixingEnd, 1 - kMixingEnd);
  return std::log(clamped / (1 - clamped));
}

// Whether two screen cells lie in one basin: dm2_41 at most two steps of the
// screen's grid apart, and |Ue4|^2 = s and |Umu4|^2 = (1 - s) t, which set
// the prediction, at most one and a half steps of the mixing grid apart in
// log(u / (1 - u)).  Near s = 1 the prediction hardly depends on t, so the
// one basin shows up in both halves of t; polishing it twice would take the
// place of another basin.
bool AlikeCells(const Point& a, const Point& b, const MixingBases& bases) {
  const std::vector<double>& dm2 = bases.Dm2Grid();
  const std::vector<double>& mixing = bases.MixingGrid();
  const double dm2_step = std::log(dm2[1] / dm2[0]);
  const double mixing_step = Logit(mixing[2]) - Logit(mixing[1]);
  if (std::abs(std::log(a[0] / b[0])) > 2 * dm2_step) return false;
  if (std::abs(Logit(a[1]) - Logit(b[1])) > 1.5 * mixing_step) return false;
  return std::abs(Logit((1 - a[1]) * a[2]) - Logit((1 - b[1]) * b[2])) <= 1.5 * mixing_step;
}

// The screen's lowest stand-in value in one quadrant of the mixings at one
// dm2_41.
struct ScreenCell {
  Point point = {0, 0, 0};
  double value = std::numeric_limits<double>::infinity();
};

}  // namespace

MixingBases::MixingBases(Sterfit& fit, const ScreenSettings& settings)
    : fit_(fit),
      dm2_grid_(LogGrid(settings.dm2_low, settings.dm2_high, settings.dm2_points)),
      mixing_grid_(LogitGrid(settings.mixing_points)) {
  const TMatrixD& transform = fit_.matrix_transform;
  bins_ = transform.GetNcols();
  for (int i = 0; i < transform.GetNrows(); ++i)
    for (int j = 0; j < transform.GetNcols(); ++j)
      if (transform(i, j) != 0) {
        collapse_from_to_.push_back({i, j});
        collapse_weight_.push_back(transform(i, j));
      }
}

MixingBasis MixingBases::Compute(double dm2) {
  std::vector<double> at_node[3][3];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      fit_.Set_oscillation_pars(dm2, kNodes[a], kNodes[b], 0);
      fit_.Apply_oscillation();
      const TMatrixD& oscillated = fit_.matrix_oscillation_oldworld_pred;
      std::vector<double>& spectrum = at_node[a][b];
      spectrum.assign(bins_, 0.0);
      for (std::size_t e = 0; e < collapse_weight_.size(); ++e)
        spectrum[collapse_from_to_[e][1]] += oscillated(0, collapse_from_to_[e][0]) * collapse_weight_[e];
    }
  MixingBasis basis;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      std::vector<double>& spectrum = basis.spectra[3 * i + j];
      spectrum.assign(bins_, 0.0);
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
          const double weight = kLagrange[a][i] * kLagrange[b][j];
          if (weight == 0) continue;
          for (int bin = 0; bin < bins_; ++bin) spectrum[bin] += weight * at_node[a][b][bin];
        }
    }
  return basis;
}

const MixingBasis& MixingBases::OnGrid(int k) {
  if (grid_bases_.empty())
    for (double dm2 : dm2_grid_) grid_bases_.push_back(Compute(dm2));
  return grid_bases_[k];
}

const MixingBasis& MixingBases::At(double dm2) {
  const auto on_grid = std::find(dm2_grid_.begin(), dm2_grid_.end(), dm2);
  if (on_grid != dm2_grid_.end()) return OnGrid(static_cast<int>(on_grid - dm2_grid_.begin()));
  const auto found = off_grid_.find(dm2);
  if (found != off_grid_.end()) return found->second;
  KeepLatest(off_grid_, off_grid_order_, dm2);
  return off_grid_.emplace(dm2, Compute(dm2)).first->second;
}

StandIn::StandIn(Sterfit& fit, MixingBases& bases, const Point& reference)
    : bases_(bases), fit_(fit), reference_(reference) {
  grid_grams_.resize(bases_.Dm2Grid().size());
  grid_gram_done_.assign(bases_.Dm2Grid().size(), false);
}

// W on first use, so that a stand-in that no fit asks for costs nothing.
const std::vector<double>& StandIn::Weight() {
  if (weight_.empty()) {
    const TMatrixD inverse = HeldInverse(fit_, reference_);
    weight_.assign(inverse.GetMatrixArray(), inverse.GetMatrixArray() + inverse.GetNoElements());
  }
  return weight_;
}

// G_kl = B_k^T W B_l, with the nine spectra interleaved so that one pass
// over W forms W B for all of them.
StandIn::Gram StandIn::MakeGram(const MixingBasis& basis) {
  const std::vector<double>& weight = Weight();
  const int bins = bases_.Bins();
  std::vector<double> interleaved(9 * bins);
  for (int bin = 0; bin < bins; ++bin)
    for (int k = 0; k < 9; ++k) interleaved[9 * bin + k] = basis.spectra[k][bin];
  Gram gram{};
  for (int i = 0; i < bins; ++i) {
    double weighted[9] = {};
    const double* row = &weight[static_cast<std::size_t>(i) * bins];
    for (int j = 0; j < bins; ++j) {
      const double w = row[j];
      const double* b = &interleaved[9 * j];
      for (int k = 0; k < 9; ++k) weighted[k] += w * b[k];
    }
    const double* b = &interleaved[9 * i];
    for (int k = 0; k < 9; ++k)
      for (int l = 0; l < 9; ++l) gram[9 * k + l] += b[k] * weighted[l];
  }
  return gram;
}

const StandIn::Gram& StandIn::GramOnGrid(int k) {
  if (!grid_gram_done_[k]) {
    grid_grams_[k] = MakeGram(bases_.OnGrid(k));
    grid_gram_done_[k] = true;
  }
  return grid_grams_[k];
}

const StandIn::Gram& StandIn::GramAt(double dm2) {
  const std::vector<double>& grid = bases_.Dm2Grid();
  const auto on_grid = std::find(grid.begin(), grid.end(), dm2);
  if (on_grid != grid.end()) return GramOnGrid(static_cast<int>(on_grid - grid.begin()));
  const auto found = off_grid_grams_.find(dm2);
  if (found != off_grid_grams_.end()) return found->second;
  const Gram gram = MakeGram(bases_.At(dm2));
  KeepLatest(off_grid_grams_, off_grid_gram_order_, dm2);
  return off_grid_grams_.emplace(dm2, gram).first->second;
}

void StandIn::ProjectData() {
  const std::vector<double>& weight = Weight();
  const TMatrixD& data = fit_.matrix_fitdata_newworld;
  const int bins = bases_.Bins();
  weighted_data_.assign(bins, 0.0);
  data_norm_ = 0;
  for (int i = 0; i < bins; ++i) {
    const double* row = &weight[static_cast<std::size_t>(i) * bins];
    double sum = 0;
    for (int j = 0; j < bins; ++j) sum += row[j] * data(0, j);
    weighted_data_[i] = sum;
    data_norm_ += data(0, i) * sum;
  }
}

namespace {

// The stand-in at one dm2_41 as a function of the mixings: the quadratic
// form in the monomials s^i t^j, held as a quartic in t per value of s.
class MixingForm {
 public:
  MixingForm(const std::array<double, 81>& gram, const MixingBasis& basis, const std::vector<double>& weighted_data,
             double data_norm)
      : gram_(gram), data_norm_(data_norm) {
    for (int k = 0; k < 9; ++k) {
      double sum = 0;
      for (std::size_t bin = 0; bin < weighted_data.size(); ++bin) sum += basis.spectra[k][bin] * weighted_data[bin];
      projection_[k] = sum;
    }
  }

  // The quartic's coefficients in t at this s, lowest power first.
  std::array<double, 5> InT(double s) const {
    const double a[3] = {1, s, s * s};
    double h[3][3] = {};
    double linear[3] = {};
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) {
        const double weight = a[i] * a[k];
        for (int j = 0; j < 3; ++j)
          for (int l = 0; l < 3; ++l) h[j][l] += weight * gram_[9 * (3 * i + j) + 3 * k + l];
      }
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) linear[j] += a[i] * projection_[3 * i + j];
    return {h[0][0] - 2 * linear[0] + data_norm_, 2 * h[0][1] - 2 * linear[1], h[1][1] + 2 * h[0][2] - 2 * linear[2],
            2 * h[1][2], h[2][2]};
  }

  static double Evaluate(const std::array<double, 5>& c, double t) {
    return (((c[4] * t + c[3]) * t + c[2]) * t + c[1]) * t + c[0];
  }

 private:
  const std::array<double, 81>& gram_;
  std::array<double, 9> projection_;
  double data_norm_;
};

}  // namespace

double StandIn::Value(const Point& point) {
  ProjectData();
  const MixingForm form(GramAt(point[0]), bases_.At(point[0]), weighted_data_, data_norm_);
  return MixingForm::Evaluate(form.InT(point[1]), point[2]);
}

std::vector<ScreenCandidate> StandIn::Starts(const Point& base, const std::array<bool, kNumParameters>& free, int count) {
  ProjectData();
  const std::vector<double>& grid = bases_.MixingGrid();
  const std::vector<double> s_values = free[1] ? grid : std::vector<double>{base[1]};
  const int dm2_count = free[0] ? static_cast<int>(bases_.Dm2Grid().size()) : 1;

  // cells[quadrant][d]: the lowest stand-in in each quadrant of the mixings
  // (each half of a free mixing: below or above 1/2).
  std::vector<ScreenCell> cells[4];
  for (std::vector<ScreenCell>& curve : cells) curve.resize(dm2_count);
  for (int d = 0; d < dm2_count; ++d) {
    const double dm2 = free[0] ? bases_.Dm2Grid()[d] : base[0];
    const MixingForm form(free[0] ? GramOnGrid(d) : GramAt(dm2), free[0] ? bases_.OnGrid(d) : bases_.At(dm2),
                          weighted_data_, data_norm_);
    for (double s : s_values) {
      const std::array<double, 5> quartic = form.InT(s);
      const int s_half = free[1] && s > 0.5;
      const auto keep = [&](double t, int t_half) {
        const double value = MixingForm::Evaluate(quartic, t);
        ScreenCell& cell = cells[s_half + 2 * t_half][d];
        if (value < cell.value) cell = {{dm2, s, t}, value};
      };
      if (!free[2]) {
        keep(base[2], 0);
        continue;
      }
      // The quartic's lowest points in each half of t: its ends and the
      // stationary points inside.
      for (double t : {0.0, 0.5}) keep(t, 0);
      keep(1.0, 1);
      for (double t : CubicRoots(4 * quartic[4], 3 * quartic[3], 2 * quartic[2], quartic[1]))
        if (t > 0 && t < 1) keep(t, t > 0.5);
    }
  }

  // The separate minima: the cells lower than their dm2_41 neighbours (the
  // first of a flat run).  Of each quadrant, the `count` lowest and the
  // lowest of every half decade of dm2_41, so that each region of the plane has
  // its say however the held covariance tilts the stand-in; cells of the
  // same value (the plateau of no oscillation, e.g. at mixing 1) once.
  std::vector<ScreenCandidate> starts;
  const auto take = [&](const ScreenCell& cell) {
    for (const ScreenCandidate& start : starts)
      if (std::abs(start.stand_in - cell.value) <= 1e-9 * std::abs(start.stand_in)) return;
    starts.push_back({cell.point, cell.value});
  };
  for (const std::vector<ScreenCell>& curve : cells) {
    std::vector<ScreenCell> minima;
    std::map<int, ScreenCell> per_half_decade;
    for (int d = 0; d < dm2_count; ++d) {
      if (!std::isfinite(curve[d].value)) continue;
      const bool below_previous = d == 0 || curve[d].value < curve[d - 1].value;
      const bool not_above_next = d + 1 == dm2_count || curve[d].value <= curve[d + 1].value;
      if (!below_previous || !not_above_next) continue;
      minima.push_back(curve[d]);
      const int half_decade = static_cast<int>(std::floor(2 * std::log10(std::max(curve[d].point[0], 1e-300))));
      const auto found = per_half_decade.find(half_decade);
      if (found == per_half_decade.end() || curve[d].value < found->second.value) per_half_decade[half_decade] = curve[d];
    }
    std::stable_sort(minima.begin(), minima.end(),
                     [](const ScreenCell& a, const ScreenCell& b) { return a.value < b.value; });
    if (static_cast<int>(minima.size()) > count) minima.resize(count);
    for (const ScreenCell& cell : minima) take(cell);
    for (const auto& [half_decade, cell] : per_half_decade) take(cell);
  }
  return starts;
}

FitResult GlobalMinimum(Objective& objective, StandIn& stand_in, const Point& base,
                        const std::array<bool, kNumParameters>& free, int polish, const std::vector<FitResult>& known,
                        GlobalFitStats* stats) {
  LowestSeen seen;
  FitResult best;
  best.chi2 = std::numeric_limits<double>::infinity();
  const auto fit_from = [&](const Point& start) {
    const FitResult result = Migrad(objective, start, free, &seen);
    if (stats) {
      ++stats->polishes;
      stats->calls += result.calls;
    }
    if (Better(result, best)) best = result;
  };
  // The stand-in finds the basins; the exact objective at their cells, a
  // call each, together with the stand-in ranks them for the polish.
  struct Ranked {
    Point start;
    double rank;
  };
  std::vector<Ranked> ranked;
  for (const ScreenCandidate& candidate : stand_in.Starts(base, free, kRankedPerQuadrant)) {
    const double chi2 = objective(candidate.point);
    seen.See(candidate.point, chi2);
    if (stats) ++stats->ranking_calls;
    const double rank = chi2 + kStandInRankWeight * (candidate.stand_in - chi2);
    ranked.push_back({candidate.point, std::isfinite(rank) ? rank : std::numeric_limits<double>::infinity()});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  std::vector<Point> polished;
  for (const Ranked& candidate : ranked) {
    if (static_cast<int>(polished.size()) == polish) break;
    const auto alike = [&](const Point& other) { return AlikeCells(candidate.start, other, stand_in.Bases()); };
    if (std::any_of(polished.begin(), polished.end(), alike)) continue;
    fit_from(candidate.start);
    polished.push_back(candidate.start);
  }
  // No oscillation belongs to every free space that can reach it (dm2_41 =
  // 0 gives it at any mixing, and so do both mixings at 0), and on a toy
  // near no oscillation it can lie below every basin the screen found.
  if (free[0] || (free[1] && free[2])) {
    Point none = base;
    for (int p = 0; p < kNumParameters; ++p)
      if (free[p]) none[p] = 0;
    seen.See(none, objective(none));
    if (stats) ++stats->ranking_calls;
  }
  for (const FitResult& result : known) seen.See(result.value, result.chi2);
  if (seen.any && seen.chi2 < best.chi2 - kRefitGap) {
    if (stats) ++stats->refits;
    fit_from(seen.value);
  }
  if (seen.any && seen.chi2 < best.chi2) {
    best.value = seen.value;
    best.chi2 = seen.chi2;
  }
  return best;
}

}  // namespace sterfit::scan
