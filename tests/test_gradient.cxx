// The analytic gradient of the chi-square against Richardson-extrapolated
// differences of FCN, in exact and frozen mode, on a small generated input
// set: at 50 points over the plane (mixings at 0 and 1 with one-sided
// differences, small and large dm2), each step on its own (chi-square,
// collapse, prediction) against differences of what it differentiates, the
// same bits for every thread count, and the fit with the gradient against the
// fit with Minuit2's numerical derivatives.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChiSquare.h"
#include "FastPath.h"
#include "Gradient.h"
#include "InputGenerator.h"
#include "SampleCatalogue.h"
#include "Sterfit.h"
#include "TRandom3.h"
#include "SampleFixtures.h"
#include "TestSupport.h"

namespace {

using testsupport::SameBits;

// One generated set for the whole program, made on first use.
testsupport::TempDir* shared_dir = nullptr;
std::string shared_folder;

class SharedSetRelease : public ::testing::Environment {
 public:
  void TearDown() override {
    delete shared_dir;
    shared_dir = nullptr;
  }
};
::testing::Environment* const shared_set_release = ::testing::AddGlobalTestEnvironment(new SharedSetRelease);

std::unique_ptr<Sterfit> LoadFit(bool frozen) {
  if (!shared_dir) {
    shared_dir = new testsupport::TempDir;
    sterfit::GeneratorOptions options;
    options.folder = shared_dir->Path("set");
    options.seed = 7;
    options.scale = 0.05;
    // Statistics only: the fits below start and end inside the ranges.
    options.systematic_shift = false;
    sterfit::GenerateInputs(options);
    shared_folder = options.folder;
  }
  testsupport::ScopedWorkingDir in_folder(shared_folder);
  auto fit = std::make_unique<Sterfit>();
  const sterfit::InputPaths paths = sterfit::InputPathsOf(".");
  testsupport::Quietly([&] {
    fit->Set_default_cv_cov(paths.cv_file, paths.dirtadd_file, paths.mcstat_file, paths.fluxXs_dir,
                            paths.detector_dir);
    fit->Set_oscillation_base();
    fit->Set_meas2fitdata();
  });
  fit->Set_quiet(true);
  if (frozen) fit->Freeze_inputs();
  return fit;
}

// A derivative from differences and the size of its own error.
struct Difference {
  double value;
  double error;
};

// Richardson extrapolation of difference quotients D(h), D(h/2), ... whose
// error is a series in h^order, h^(2 order), ... (central: order 2, one-sided:
// order 1); the error estimate is the last correction.
Difference Richardson(const std::function<double(double)>& quotient, double h, int order, int levels = 4) {
  std::vector<std::vector<double>> table(levels);
  for (int i = 0; i < levels; ++i) {
    table[i].push_back(quotient(h / std::pow(2.0, i)));
    for (int k = 1; k <= i; ++k) {
      const double factor = std::pow(2.0, order * k);
      table[i].push_back((factor * table[i][k - 1] - table[i - 1][k - 1]) / (factor - 1));
    }
  }
  const double best = table[levels - 1][levels - 1];
  return {best, std::fabs(best - table[levels - 1][levels - 2])};
}

// The derivative of f at x by central differences, or forward (backward)
// ones when x - h (x + h) leaves [low, high].  The first step is h, divided
// by 4 until every point the differences use lies on the branch of x
// (`same_branch`), so that no difference straddles a point where the
// function is not smooth.
Difference Derivative(const std::function<double(double)>& f, double x, double h, double low, double high,
                      const std::function<bool(double)>& same_branch = [](double) { return true; }) {
  const bool one_sided = x - h < low || x + h > high;
  const double direction = x - h < low ? 1 : -1;
  const auto on_branch = [&](double step) {
    return one_sided ? same_branch(x + direction * step) && same_branch(x + 2 * direction * step)
                     : same_branch(x + step) && same_branch(x - step);
  };
  for (int k = 0; k < 12 && !on_branch(h); ++k) h /= 4;
  if (one_sided) {
    const double f0 = f(x);
    // (-3 f(x) + 4 f(x + d) - f(x + 2d)) / (2d): error in d^2, d^3, ...
    return Richardson(
        [&](double step) {
          const double d = direction * step;
          return (-3 * f0 + 4 * f(x + d) - f(x + 2 * d)) / (2 * d);
        },
        h, 1);
  }
  return Richardson([&](double step) { return (f(x + step) - f(x - step)) / (2 * step); }, h, 2);
}

// Which oldworld entries the lower cut holds at zero: where the pattern
// changes, the chi-square jumps.
std::vector<bool> CutEntries(const Sterfit& fit) {
  std::vector<bool> cut;
  for (int r = 0; r < fit.matrix_oscillation_oldworld_pred.GetNcols(); ++r)
    cut.push_back(fit.matrix_oscillation_oldworld_pred(0, r) == 0);
  return cut;
}

// Points over the plane: corners and edges of the mixings' square at small,
// middle and large dm2, then points spread over the rest.
std::vector<std::array<double, 3>> GradientPoints() {
  std::vector<std::array<double, 3>> points = {
      {0.05, 0, 0.1},  {0.05, 1, 0.3}, {0.05, 0.2, 0},  {0.05, 0.4, 1},  {1.2, 0, 0},    {1.2, 1, 1},
      {1.2, 0, 1},     {1.2, 1, 0},    {1.2, 0.5, 0},   {1.2, 0.05, 1},  {80, 0, 0.02},  {80, 1, 0.5},
      {80, 0.3, 0},    {80, 0.02, 1},  {0.01, 0.1, 0.1}, {100, 0.1, 0.1},
  };
  TRandom3 random(18);
  while (points.size() < 50) {
    points.push_back({std::pow(10.0, random.Uniform(-2, 2)), random.Uniform(0, 1), random.Uniform(0, 1)});
  }
  return points;
}

// Where sin^2(2 theta_14) sin^2(theta_24) = 0 (s = 0, s = 1 or t = 0) the
// appearance entries are 0, held there by the lower cut, and a step of 1e-8
// off the edge already lifts some of them past the cut: the chi-square jumps
// right beside such a point, and the gradient there is the one of the branch
// with those entries held at 0.  That branch is the chi-square without the
// appearance samples (the same value at the point), whose differences are
// smooth.
bool AppearanceVanishes(const std::array<double, 3>& point) {
  return point[1] == 0 || point[1] == 1 || point[2] == 0;
}

// The appearance samples switched off for the lifetime of the object when
// `off`, and back on afterwards.
class AppearanceBranch {
 public:
  AppearanceBranch(Sterfit& fit, bool off) : fit_(fit), off_(off) { Set(!off); }
  ~AppearanceBranch() { Set(true); }
  AppearanceBranch(const AppearanceBranch&) = delete;
  AppearanceBranch& operator=(const AppearanceBranch&) = delete;

 private:
  void Set(bool on) {
    if (!off_) return;
    for (const sterfit::SampleRow& row : sterfit::SampleCatalogue())
      if (row.mode == sterfit::numu2nue) fit_.*row.flag = on;
  }
  Sterfit& fit_;
  bool off_;
};

// The worst relative agreement of FCN_gradient with the differences of FCN
// at `points`; every component within 1e-6 of its difference (relative to
// the larger of the difference and chi2 x 1e-4 per unit of the parameter's
// scale), and every difference's own error at most a quarter of that, so that
// the differences decide.
double WorstAgreement(Sterfit& fit, const std::vector<std::array<double, 3>>& points) {
  double worst = 0;
  for (const auto& point : points) {
    const AppearanceBranch branch(fit, AppearanceVanishes(point));
    double grad[3];
    const double chi2 = fit.FCN_gradient(point.data(), grad);
    for (int p = 0; p < 3; ++p) {
      const double scale = p == 0 ? point[0] : 1;
      const auto f = [&](double x) {
        std::array<double, 3> moved = point;
        moved[p] = x;
        return fit.FCN(moved.data());
      };
      const std::vector<bool> cut = CutEntries(fit);
      const auto same_branch = [&](double x) {
        f(x);
        return CutEntries(fit) == cut;
      };
      const double high = p == 0 ? 1e300 : 1;
      // dm2 moves the phases of the longest L / E by 6 rad per eV^2: steps
      // of 1e-4 dm2 keep the differences' truncation small at large dm2.
      const double step = p == 0 ? 1e-4 * scale : 1e-3;
      const Difference difference = Derivative(f, point[p], step, 0, high, same_branch);
      const double reference = std::max(std::fabs(difference.value), 1e-4 * chi2 / scale);
      const double agreement = std::fabs(grad[p] - difference.value) / reference;
      worst = std::max(worst, agreement);
      EXPECT_LE(difference.error, 0.25e-6 * reference) << "difference not accurate enough at " << point[0] << " "
                                                    << point[1] << " " << point[2] << ", parameter " << p;
      EXPECT_LE(agreement, 1e-6) << "at " << point[0] << " " << point[1] << " " << point[2] << ", parameter " << p
                                 << ": gradient " << grad[p] << ", differences " << difference.value << " +- "
                                 << difference.error;
    }
  }
  return worst;
}

class GradientModes : public ::testing::TestWithParam<bool> {};

TEST_P(GradientModes, AgreesWithDifferencesOfFcnAtFiftyPointsBoundariesIncluded) {
  std::unique_ptr<Sterfit> fit = LoadFit(GetParam());
  const double worst = WorstAgreement(*fit, GradientPoints());
  std::printf("worst relative agreement, %s mode: %.3g\n", GetParam() ? "frozen" : "exact", worst);
}

TEST_P(GradientModes, ReturnsFcnsChiSquareAndLeavesTheMembersAsFcnDoes) {
  std::unique_ptr<Sterfit> with_gradient = LoadFit(GetParam());
  std::unique_ptr<Sterfit> plain = LoadFit(GetParam());
  // A first evaluation elsewhere prepares the frozen blocks, so that the
  // gradient's own pass over them (whose sums of weight x S then serve its
  // FCN) is the one compared.
  const double elsewhere[3] = {0.7, 0.1, 0.1};
  with_gradient->FCN(elsewhere);
  plain->FCN(elsewhere);
  const double point[3] = {2.5, 0.3, 0.2};
  double grad[3];
  plain->sin2_theta_34 = 0.3;
  with_gradient->sin2_theta_34 = 0.3;
  const double chi2 = with_gradient->FCN_gradient(point, grad);
  EXPECT_TRUE(SameBits(chi2, plain->FCN(point)));
  EXPECT_TRUE(SameBits(with_gradient->FCN(point), chi2));
  for (const auto member : {&Sterfit::matrix_oscillation_oldworld_pred, &Sterfit::matrix_eff_newworld_pred,
                            &Sterfit::matrix_eff_newworld_abs_syst_total, &Sterfit::matrix_eff_newworld_meas}) {
    const TMatrixD& a = with_gradient.get()->*member;
    const TMatrixD& b = plain.get()->*member;
    ASSERT_EQ(a.GetNoElements(), b.GetNoElements());
    for (int k = 0; k < a.GetNoElements(); ++k) ASSERT_TRUE(SameBits(a.GetMatrixArray()[k], b.GetMatrixArray()[k]));
  }
  for (const auto member : {&Sterfit::dm2_41, &Sterfit::sin2_2theta_14, &Sterfit::sin2_theta_24,
                            &Sterfit::sin2_theta_34})
    EXPECT_TRUE(SameBits(with_gradient.get()->*member, plain.get()->*member));
}

TEST_P(GradientModes, SameBitsForEveryThreadCount) {
  const std::vector<std::array<double, 3>> points = {{0.3, 0.1, 0.05}, {7, 0.9, 0.4}, {40, 0, 1}, {40, 0.5, 0.5}};
  std::vector<std::array<double, 4>> one_thread;
  for (int threads : {1, 3, 8}) {
    // A fresh object each time, so that no sums kept at one thread count
    // serve another; its first evaluation prepares the frozen blocks.
    std::unique_ptr<Sterfit> fit = LoadFit(GetParam());
    fit->Set_num_threads(threads);
    const double elsewhere[3] = {0.7, 0.1, 0.1};
    fit->FCN(elsewhere);
    for (std::size_t i = 0; i < points.size(); ++i) {
      std::array<double, 4> result;
      result[3] = fit->FCN_gradient(points[i].data(), result.data());
      if (threads == 1) {
        one_thread.push_back(result);
        continue;
      }
      for (int k = 0; k < 4; ++k) EXPECT_TRUE(SameBits(result[k], one_thread[i][k])) << threads << " threads";
    }
  }
}

TEST_P(GradientModes, WhereTheAppearanceVanishesFollowsTheBranchWithoutIt) {
  std::unique_ptr<Sterfit> fit = LoadFit(GetParam());
  for (const std::array<double, 3>& point : {std::array<double, 3>{1.2, 0, 0.3}, {3, 1, 0.5}, {0.4, 0.3, 0}}) {
    double full[3], branch[3];
    const double chi2 = fit->FCN_gradient(point.data(), full);
    {
      const AppearanceBranch without(*fit, true);
      EXPECT_EQ(fit->FCN_gradient(point.data(), branch), chi2);
    }
    for (int p = 0; p < 3; ++p) EXPECT_NEAR(full[p], branch[p], 1e-12 * std::fabs(branch[p]) + 1e-12) << p;
  }
}

// The first enabled catalogue call with events, whose POT ratio and switch
// the edits below change.
sterfit::CatalogueCall FirstCallWithEvents(Sterfit& fit) {
  for (const sterfit::CatalogueCall& call : sterfit::CatalogueCalls(fit))
    if (fit.*call.flag && !call.call.events->empty() && !call.call.events->front().empty()) return call;
  ADD_FAILURE() << "no enabled call with events";
  return sterfit::CatalogueCalls(fit).front();
}

// FCN_gradient's answer at a point and every member FCN writes.
struct Evaluation {
  double chi2;
  std::array<double, 3> grad;
  std::vector<std::vector<double>> matrices;
  std::array<double, 4> parameters;
};

Evaluation GradientAndMembers(Sterfit& fit, const double* point) {
  Evaluation made;
  made.chi2 = fit.FCN_gradient(point, made.grad.data());
  for (const auto member : {&Sterfit::matrix_oscillation_oldworld_pred, &Sterfit::matrix_eff_newworld_pred,
                            &Sterfit::matrix_eff_newworld_abs_syst_total, &Sterfit::matrix_eff_newworld_meas}) {
    const TMatrixD& matrix = fit.*member;
    made.matrices.emplace_back(matrix.GetMatrixArray(), matrix.GetMatrixArray() + matrix.GetNoElements());
  }
  made.parameters = {fit.dm2_41, fit.sin2_2theta_14, fit.sin2_theta_24, fit.sin2_theta_34};
  return made;
}

void ExpectSameBits(const Evaluation& a, const Evaluation& b, const char* edit) {
  EXPECT_TRUE(SameBits(a.chi2, b.chi2)) << edit;
  for (int p = 0; p < 3; ++p) EXPECT_TRUE(SameBits(a.grad[p], b.grad[p])) << edit << ", parameter " << p;
  for (int p = 0; p < 4; ++p) EXPECT_TRUE(SameBits(a.parameters[p], b.parameters[p])) << edit << ", member " << p;
  ASSERT_EQ(a.matrices.size(), b.matrices.size());
  for (std::size_t m = 0; m < a.matrices.size(); ++m) {
    ASSERT_EQ(a.matrices[m].size(), b.matrices[m].size()) << edit;
    for (std::size_t k = 0; k < a.matrices[m].size(); ++k)
      ASSERT_TRUE(SameBits(a.matrices[m][k], b.matrices[m][k])) << edit << ", matrix " << m << ", element " << k;
  }
}

// FCN_gradient right after an FCN at the same point may take that FCN's
// results (frozen mode); an edit of anything FCN reads or writes in between
// must never be served stale.  Each case runs FCN at the point, makes the
// edit and asks for the gradient at the point, twice; then, after an FCN
// elsewhere, which leaves nothing to take, once more, evaluated anew.  All
// three must agree bit for bit, members included.
// The gradient at the point of an FCN (whose sums of weight x S then serve
// it, frozen) has the bits of the gradient at a point evaluated by nothing
// before.
TEST_P(GradientModes, AtThePointOfAnFcnHasTheBitsOfAFreshGradient) {
  std::unique_ptr<Sterfit> after_fcn = LoadFit(GetParam());
  std::unique_ptr<Sterfit> alone = LoadFit(GetParam());
  for (const std::array<double, 3>& point : {std::array<double, 3>{0.7, 0.1, 0.1}, {3.3, 0.6, 0.05}, {45, 0.02, 0.9}}) {
    double grad_after_fcn[3], grad_alone[3];
    after_fcn->FCN(point.data());
    const double chi2 = after_fcn->FCN_gradient(point.data(), grad_after_fcn);
    EXPECT_TRUE(SameBits(chi2, alone->FCN_gradient(point.data(), grad_alone)));
    for (int p = 0; p < 3; ++p) EXPECT_TRUE(SameBits(grad_after_fcn[p], grad_alone[p])) << "parameter " << p;
  }
}

// Sets `slot` to `value` and gives back what puts the old value back.
template <class T>
std::function<void()> Replace(T& slot, T value) {
  const T old = slot;
  slot = value;
  return [&slot, old] { slot = old; };
}

TEST_P(GradientModes, AnEditBetweenFcnAndGradientAtThePointIsFollowed) {
  const double point[3] = {2.5, 0.3, 0.2};
  const double elsewhere[3] = {0.7, 0.1, 0.1};
  const auto nothing_to_undo = [] {};
  // Each edit gives back its undo, so that the cases share one object.
  const struct {
    const char* name;
    std::function<std::function<void()>(Sterfit&)> edit;
  } cases[] = {
      {"nothing", [&](Sterfit&) { return nothing_to_undo; }},
      {"a bin of the fit data",
       [](Sterfit& fit) { return Replace(fit.matrix_fitdata_newworld(0, 5), fit.matrix_fitdata_newworld(0, 5) + 1); }},
      {"a POT ratio",
       [](Sterfit& fit) {
         double& ratio = (*FirstCallWithEvents(fit).call.ratios)[0];
         return Replace(ratio, ratio * 1.25);
       }},
      {"a sample switch", [](Sterfit& fit) { return Replace(fit.*FirstCallWithEvents(fit).flag, false); }},
      {"a systematic switch", [](Sterfit& fit) { return Replace(fit.flag_syst_det, !fit.flag_syst_det); }},
      {"the oscillation base",
       [](Sterfit& fit) {
         double& entry = fit.matrix_oscillation_base_oldworld_pred(0, 3);
         return Replace(entry, entry + 2);
       }},
      {"the measurement",
       [](Sterfit& fit) {
         double& entry = fit.matrix_default_newworld_meas(0, 2);
         return Replace(entry, entry + 1);
       }},
      {"sin2_theta_34", [&](Sterfit& fit) { return Replace(fit.sin2_theta_34, 0.3); }},
      {"the oscillation parameters",
       [&](Sterfit& fit) {
         fit.Set_oscillation_pars(1, 0.1, 0.1, 0);
         return nothing_to_undo;
       }},
      {"the oscillated prediction",
       [&](Sterfit& fit) {
         fit.matrix_oscillation_oldworld_pred(0, 4) *= 2;
         return nothing_to_undo;
       }},
      {"the projected prediction",
       [&](Sterfit& fit) {
         fit.matrix_eff_newworld_pred(0, 4) *= 2;
         return nothing_to_undo;
       }},
      {"the projected measurement",
       [&](Sterfit& fit) {
         fit.matrix_eff_newworld_meas(0, 4) += 1;
         return nothing_to_undo;
       }},
      {"the total covariance",
       [&](Sterfit& fit) {
         fit.matrix_eff_newworld_abs_syst_total(3, 3) *= 2;
         return nothing_to_undo;
       }},
      {"a chi-square of the state",
       [&](Sterfit& fit) {
         fit.FCN_preCal();
         return nothing_to_undo;
       }},
      {"an event weight (exact mode only)",
       [&](Sterfit& fit) -> std::function<void()> {
         if (fit.Inputs_frozen()) return nothing_to_undo;
         double& weight = FirstCallWithEvents(fit).call.events->front().front().e2e_weight_xs;
         return Replace(weight, weight * 3);
       }},
  };
  std::unique_ptr<Sterfit> fit = LoadFit(GetParam());
  double grad[3];
  fit->FCN_gradient(elsewhere, grad);
  for (const auto& c : cases) {
    fit->FCN(point);
    const std::function<void()> undo = c.edit(*fit);
    const Evaluation after_fcn = GradientAndMembers(*fit, point);
    const Evaluation after_gradient = GradientAndMembers(*fit, point);
    fit->FCN(elsewhere);
    const Evaluation fresh = GradientAndMembers(*fit, point);
    ExpectSameBits(after_fcn, fresh, c.name);
    ExpectSameBits(after_gradient, fresh, c.name);
    undo();
  }
}

INSTANTIATE_TEST_SUITE_P(ExactAndFrozen, GradientModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Frozen" : "Exact"; });

// ---- the fit with the gradient ------------------------------------------------

struct FitResult {
  double chi2;
  double par[3];
  double err[3];
  int status;
  int calls;
};

FitResult Fit(Sterfit& fit, bool gradient, const double* start, const char* fix) {
  fit.Set_minimizer_gradient(gradient);
  fit.Set_minimizer_quiet(true);
  fit.Minimization_OscPars_FullCov(start[0], start[1], start[2], 0, fix);
  return {fit.minimization_chi2,
          {fit.minimization_dm2_41_val, fit.minimization_sin2_2theta_14_val, fit.minimization_sin2_theta_24_val},
          {fit.minimization_dm2_41_err, fit.minimization_sin2_2theta_14_err, fit.minimization_sin2_theta_24_err},
          fit.minimization_status,
          fit.Minimization_fcn_calls()};
}

TEST(GradientFit, ReachesTheSameMinimumWithFewerFcnCalls) {
  std::unique_ptr<Sterfit> fit = LoadFit(true);
  const struct {
    const char* fix;
    double start[3];
  } cases[] = {{"", {1.0, 0.1, 0.05}}, {"", {2, 0.05, 0.3}},   {"", {10, 0.2, 0.1}}, {"dm2", {4.0, 0.3, 0.2}},
               {"dm2", {2, 0.05, 0.3}}, {"t24", {1.0, 0.1, 0.05}}, {"t24", {0.5, 0.5, 0.5}}};
  for (const auto& c : cases) {
    const FitResult numerical = Fit(*fit, false, c.start, c.fix);
    const FitResult analytic = Fit(*fit, true, c.start, c.fix);
    std::printf("fix \"%s\" start (%g, %g, %g): chi2 %.6f / %.6f, FCN calls %d numerical, %d with the gradient\n",
                c.fix, c.start[0], c.start[1], c.start[2], numerical.chi2, analytic.chi2, numerical.calls,
                analytic.calls);
    EXPECT_EQ(numerical.status, 0);
    EXPECT_EQ(analytic.status, 0);
    // Migrad stops at an estimated distance to the minimum of 2e-7 (tolerance
    // 1e-4, up 1): both minima agree to a few of that, their points within a
    // small part of their errors.
    EXPECT_NEAR(analytic.chi2, numerical.chi2, 1e-5);
    for (int p = 0; p < 3; ++p)
      EXPECT_NEAR(analytic.par[p], numerical.par[p], 0.05 * numerical.err[p] + 1e-9) << "parameter " << p;
    EXPECT_LT(analytic.calls, numerical.calls);
  }
}

// ---- each step on its own -----------------------------------------------------

// The chi-square step: d chi2 / d P(I) with the systematic covariance held,
// against differences of the chi-square evaluation.
TEST(GradientSteps, ChiSquareSlopesByTheNewworldPrediction) {
  std::unique_ptr<Sterfit> fit = LoadFit(false);
  const double point[3] = {1.5, 0.2, 0.1};
  fit->FCN(point);
  SterfitFastPath path;
  const double chi2_at_point = sterfit::EvaluateChi2(*fit, path);
  sterfit::ChiSquareSlopes slopes;
  ASSERT_TRUE(sterfit::ChiSquareStep(*fit, path, chi2_at_point, slopes));
  const int M = fit->matrix_eff_newworld_pred.GetNcols();
  for (int I : {0, 7, M / 2, M - 1}) {
    const double saved = fit->matrix_eff_newworld_pred(0, I);
    if (saved == 0) continue;
    const auto chi2 = [&](double x) {
      fit->matrix_eff_newworld_pred(0, I) = x;
      return sterfit::EvaluateChi2(*fit);
    };
    const Difference difference = Derivative(chi2, saved, 1e-3 * saved, 0, 1e300);
    fit->matrix_eff_newworld_pred(0, I) = saved;
    EXPECT_NEAR(slopes.prediction[I], difference.value, 1e-7 * std::fabs(difference.value) + 10 * difference.error)
        << "bin " << I;
  }
  // A symmetric change of the covariance at (I, J) changes chi2 by -2 a(I) a(J).
  const int I = 3, J = M - 2;
  const double saved = fit->matrix_eff_newworld_abs_syst_total(I, J);
  const auto chi2 = [&](double x) {
    fit->matrix_eff_newworld_abs_syst_total(I, J) = fit->matrix_eff_newworld_abs_syst_total(J, I) = x;
    return sterfit::EvaluateChi2(*fit);
  };
  const Difference difference = Derivative(chi2, saved, 1e-3 * std::fabs(saved), -1e300, 1e300);
  const double expected = -2 * slopes.adjoint[I] * slopes.adjoint[J];
  EXPECT_NEAR(expected, difference.value, 1e-7 * std::fabs(difference.value) + 10 * difference.error);
}

// The adjoint is the same whether the chi-square's factor serves, or is one
// of another covariance (then the residual check refuses it), or is missing
// (both then fall back to the general inversion).
TEST(GradientSteps, ChiSquareAdjointWithoutTheChiSquaresFactor) {
  std::unique_ptr<Sterfit> fit = LoadFit(false);
  const double other[3] = {20, 0.6, 0.4};
  fit->FCN(other);
  SterfitFastPath stale;
  sterfit::EvaluateChi2(*fit, stale);
  const double point[3] = {1.5, 0.2, 0.1};
  fit->FCN(point);
  SterfitFastPath current;
  const double chi2 = sterfit::EvaluateChi2(*fit, current);
  sterfit::ChiSquareSlopes by_factor, by_stale_factor, without_factor;
  ASSERT_TRUE(sterfit::ChiSquareStep(*fit, current, chi2, by_factor));
  ASSERT_TRUE(sterfit::ChiSquareStep(*fit, stale, chi2, by_stale_factor));
  SterfitFastPath none;
  ASSERT_TRUE(sterfit::ChiSquareStep(*fit, none, chi2, without_factor));
  for (std::size_t i = 0; i < by_factor.adjoint.size(); ++i) {
    const double scale = 1e-9 * (std::fabs(by_factor.adjoint[i]) + 1e-12);
    EXPECT_NEAR(by_stale_factor.adjoint[i], by_factor.adjoint[i], scale) << i;
    EXPECT_NEAR(without_factor.adjoint[i], by_factor.adjoint[i], scale) << i;
  }
}

// The collapse step: d chi2 / d p(r) against differences of FCN_preCal, which
// projects and collapses the oldworld prediction it finds.
TEST(GradientSteps, CollapseSlopesByTheOldworldPrediction) {
  for (bool frozen : {false, true}) {
    std::unique_ptr<Sterfit> fit = LoadFit(frozen);
    const double point[3] = {3.0, 0.3, 0.15};
    fit->FCN(point);
    sterfit::ChiSquareSlopes slopes;
    SterfitFastPath path;
    path.frozen = frozen;
    path.freeze_generation = 1;
    const double chi2 = sterfit::EvaluateChi2(*fit, path);
    ASSERT_TRUE(sterfit::ChiSquareStep(*fit, path, chi2, slopes));
    sterfit::GradientState state;
    std::vector<double> e;
    sterfit::CollapseStep(*fit, path, state, slopes, e);
    const int N = fit->matrix_oscillation_oldworld_pred.GetNcols();
    int checked = 0;
    for (int r = 0; r < N && checked < 12; r += 37) {
      const double saved = fit->matrix_oscillation_oldworld_pred(0, r);
      if (saved < 0.01) continue;
      ++checked;
      const auto chi2 = [&](double x) {
        fit->matrix_oscillation_oldworld_pred(0, r) = x;
        return fit->FCN_preCal();
      };
      const Difference difference = Derivative(chi2, saved, 1e-3 * saved, 0, 1e300);
      fit->matrix_oscillation_oldworld_pred(0, r) = saved;
      EXPECT_NEAR(e[r], difference.value, 1e-7 * std::fabs(difference.value) + 10 * difference.error)
          << (frozen ? "frozen" : "exact") << " entry " << r;
    }
    EXPECT_GE(checked, 8);
  }
}

// The prediction step: sum of e(r) d p(r) / d parameter for random e against
// differences of the same sum of Apply_oscillation's prediction.
TEST(GradientSteps, PredictionSlopesByTheParameters) {
  for (bool frozen : {false, true}) {
    std::unique_ptr<Sterfit> fit = LoadFit(frozen);
    const std::array<double, 3> point = {5.0, 0.4, 0.3};
    fit->FCN(point.data());
    const int N = fit->matrix_oscillation_oldworld_pred.GetNcols();
    TRandom3 random(5);
    std::vector<double> e(N);
    for (int r = 0; r < N; ++r) e[r] = fit->matrix_oscillation_oldworld_pred(0, r) == 0 ? 0 : random.Uniform(-1, 1);
    // A path of the test's own, in the object's mode, its calls prepared at
    // the point.
    SterfitFastPath path;
    path.frozen = frozen;
    path.freeze_generation = 1;
    fit->matrix_oscillation_oldworld_pred = fit->matrix_oscillation_base_oldworld_pred;
    ASSERT_TRUE(sterfit::AddSamples(*fit, path));
    sterfit::GradientState state;
    double grad[3];
    sterfit::PredictionStep(*fit, path, state, e.data(), grad);
    for (int p = 0; p < 3; ++p) {
      const auto contracted = [&](double x) {
        std::array<double, 3> moved = point;
        moved[p] = x;
        fit->Set_oscillation_pars(moved[0], moved[1], moved[2], 0);
        fit->Apply_oscillation();
        double sum = 0;
        for (int r = 0; r < N; ++r) sum += e[r] * fit->matrix_oscillation_oldworld_pred(0, r);
        return sum;
      };
      const double scale = p == 0 ? point[0] : 1;
      const Difference difference = Derivative(contracted, point[p], 1e-3 * scale, 0, p == 0 ? 1e300 : 1);
      EXPECT_NEAR(grad[p], difference.value, 1e-7 * std::fabs(difference.value) + 10 * difference.error)
          << (frozen ? "frozen" : "exact") << " parameter " << p;
    }
  }
}

// The singular answer has gradient 0.
TEST(GradientSteps, SingularChiSquareHasZeroGradient) {
  std::unique_ptr<Sterfit> fit = LoadFit(false);
  fit->matrix_fitdata_newworld(0, 0) = NAN;
  const double point[3] = {1, 0.1, 0.1};
  double grad[3] = {1, 1, 1};
  double chi2 = 0;
  testsupport::Quietly([&] { chi2 = fit->FCN_gradient(point, grad); });
  EXPECT_EQ(chi2, 1e30);
  for (double g : grad) EXPECT_EQ(g, 0);
}

}  // namespace
