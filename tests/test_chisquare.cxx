// The chi-square of FCN and FCN_preCal: combined Neyman-Pearson statistical
// terms, the floors, the Cholesky solution against the general inversion, and
// the value returned for a covariance that cannot be inverted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ChiSquare.h"
#include "FastPath.h"
#include "SampleFixtures.h"
#include "SampleSwitches.h"
#include "Sterfit.h"
#include "TRandom3.h"
#include "TestSupport.h"

namespace {

// The chi-square returned for a total covariance that cannot be inverted.
constexpr double kSingularChi2 = 1e30;

TMatrixD GroupCollapse(int N, int M) {
  const int u = N / 6;
  TMatrixD collapse(N, M);
  for (int r = 0; r < 6 * u; ++r) collapse(r, (r / u < 3 ? 0 : u) + r % u) = 1;
  return collapse;
}

// Loads `fit` with N = 6u oldworld and M = 2u newworld entries, every switch
// off.
void LoadInto(Sterfit& fit, const testsupport::TempDir& dir, int u) {
  fit.flag_syst_dirt = fit.flag_syst_mcstat = fit.flag_syst_flux = false;
  fit.flag_syst_geant = fit.flag_syst_Xs = fit.flag_syst_det = false;
  for (bool Sterfit::*sample_switch : sterfit::kSampleSwitches) fit.*sample_switch = false;
  const std::string cv = dir.Path("cv.root");
  testsupport::WriteCentralValueFile(cv, GroupCollapse(6 * u, 2 * u), {{2 * u - 1, 0, 1, {}, ""}},
                                     {{6 * u - 1, 0, 1, {}, ""}});
  fit.Set_default_cv_cov(cv, "", "", "", "");
}

// An object with N = 6u oldworld and M = 2u newworld entries, every switch
// off.  With only flag_syst_mcstat on, the total covariance of Set_apply_POT
// is the MC-statistics matrix as set, so tests choose it freely.
class ChiSquare : public ::testing::Test {
 protected:
  void Load(int u) {
    M = 2 * u;
    N = 6 * u;
    LoadInto(fit, dir, u);
  }

  // The newworld prediction `pred` through the collapse: BNB bin i from
  // oldworld entry i, NuMI bin i from entry 3u + i.
  void SetPrediction(const std::vector<double>& pred) {
    const int u = M / 2;
    TMatrixD row(1, N);
    for (int i = 0; i < u; ++i) {
      row(0, i) = pred[i];
      row(0, 3 * u + i) = pred[u + i];
    }
    fit.matrix_oscillation_oldworld_pred = row;
  }

  void SetData(const std::vector<double>& data) {
    for (int i = 0; i < M; ++i) fit.matrix_fitdata_newworld(0, i) = data[i];
  }

  // A prediction of 1 to 200 per bin and data drawn around it.
  void SetRandomDataAndPrediction(TRandom3& random) {
    std::vector<double> data(M), pred(M);
    for (int i = 0; i < M; ++i) {
      pred[i] = random.Uniform(1, 200);
      data[i] = random.Poisson(pred[i] * random.Uniform(0.7, 1.3));
    }
    SetData(data);
    SetPrediction(pred);
  }

  void SetCovariance(const TMatrixD& cov) {
    fit.flag_syst_mcstat = true;
    fit.matrix_default_newworld_abs_syst_mcstat = cov;
  }

  testsupport::TempDir dir;
  Sterfit fit;
  int N = 0;
  int M = 0;
};

TMatrixD Matrix2(double a, double b, double c, double d) {
  TMatrixD m(2, 2);
  m(0, 0) = a;
  m(0, 1) = b;
  m(1, 0) = c;
  m(1, 1) = d;
  return m;
}

// The chi-square of the matrix steps: statistical variances, floors, general
// inversion and (delta C^-1) delta^T.
double LiteralChi2(const TMatrixD& data, const TMatrixD& pred, const TMatrixD& syst) {
  const int rows = syst.GetNrows();
  TMatrixD cov_syst = syst;
  TMatrixD cov_stat(rows, rows);
  for (int idx = 0; idx < rows; ++idx) {
    const double d = data(0, idx);
    const double p = pred(0, idx);
    double v = d == 0 ? p / 2 : (p != 0 ? 3 / (1 / d + 2 / p) : d);
    if (v == 0) v = 0.000001;
    if (cov_syst(idx, idx) == 0) cov_syst(idx, idx) = 0.000001;
    cov_stat(idx, idx) = v;
  }
  TMatrixD cov_total = cov_syst + cov_stat;
  cov_total.Invert();
  TMatrixD delta = pred - data;
  TMatrixD delta_T(TMatrixD::kTransposed, delta);
  return ((delta * cov_total) * delta_T)(0, 0);
}

TEST_F(ChiSquare, StatisticalVarianceTable) {
  Load(1);
  // Bin 1 (data 2, prediction 4, variance 3) is correlated with bin 0, so the
  // variance of bin 0 shows in the chi-square even when its data equal its
  // prediction.
  struct Row {
    double data, pred, variance;
  };
  const Row rows[] = {{0, 4, 2}, {4, 4, 4}, {2, 4, 3}, {4, 0, 4}, {0, 0, 0.000001}};
  const double c = 0.5;
  SetCovariance(Matrix2(1, c, c, 1));
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "data " << row.data << ", prediction " << row.pred);
    SetData({row.data, 2});
    SetPrediction({row.pred, 4});
    const double c00 = 1 + row.variance, c11 = 1 + 3;
    const double d0 = row.pred - row.data, d1 = 2;
    const double expected = (c11 * d0 * d0 - 2 * c * d0 * d1 + c00 * d1 * d1) / (c00 * c11 - c * c);
    EXPECT_NEAR(fit.FCN_preCal(), expected, 1e-12 * expected);
  }
}

TEST_F(ChiSquare, OneBinWithUnitSystematicVariance) {
  Load(1);
  SetCovariance(Matrix2(1, 0, 0, 1));
  SetData({4, 5});
  SetPrediction({6, 5});  // bin 1 agrees and adds nothing
  EXPECT_NEAR(fit.FCN_preCal(), 28.0 / 43.0, 1e-14);
  EXPECT_NEAR(fit.FCN_preCal(), 0.651163, 1e-6);
}

TEST_F(ChiSquare, ZeroSystematicDiagonalIsFlooredInTheEvaluationOnly) {
  Load(1);
  SetData({4, 5});
  SetPrediction({6, 5});
  const double chi2 = fit.FCN_preCal();
  EXPECT_NEAR(chi2, 4 / (0.000001 + 36.0 / 7.0), 1e-14);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(fit.matrix_eff_newworld_abs_syst_total(i, j), 0);
}

TEST_F(ChiSquare, OffDiagonalElementsAreNotFloored) {
  Load(1);
  SetCovariance(Matrix2(0, 0, 0, 2));
  SetData({4, 1});
  SetPrediction({6, 3});
  const double chi2 = fit.FCN_preCal();
  // (0, 0) becomes 1e-6, the zero off-diagonal stays zero.
  const double v1 = 3 / (1.0 / 1 + 2.0 / 3);
  EXPECT_NEAR(chi2, 4 / (0.000001 + 36.0 / 7.0) + 4 / (2 + v1), 1e-13);
}

TEST_F(ChiSquare, PredictionEqualToDataGivesZero) {
  Load(3);
  TMatrixD cov(6, 6);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) cov(i, j) = (i == j ? 4 : 0.5);
  SetCovariance(cov);
  const std::vector<double> spectrum = {3, 0, 7, 1.5, 0, 12};
  SetData(spectrum);
  SetPrediction(spectrum);
  EXPECT_EQ(fit.FCN_preCal(), 0);
}

TEST_F(ChiSquare, ExchangingDataAndPredictionChangesTheResult) {
  Load(1);
  SetCovariance(Matrix2(1, 0, 0, 1));
  SetData({2, 5});
  SetPrediction({4, 5});
  const double forward = fit.FCN_preCal();
  EXPECT_NEAR(forward, 4 / (1 + 3.0), 1e-14);
  SetData({4, 5});
  SetPrediction({2, 5});
  const double backward = fit.FCN_preCal();
  EXPECT_NEAR(backward, 4 / (1 + 3 / (1.0 / 4 + 2.0 / 2)), 1e-14);
  EXPECT_NE(forward, backward);
}

TEST_F(ChiSquare, PreCalTwiceGivesTheSameValueAndKeepsTheParameters) {
  Load(2);
  TMatrixD cov(4, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) cov(i, j) = (i == j ? 3 : 1);
  SetCovariance(cov);
  SetData({1, 2, 3, 4});
  SetPrediction({2, 2, 5, 1});
  fit.Set_oscillation_pars(1.5, 0.1, 0.02, 0.3);
  const double first = fit.FCN_preCal();
  const double second = fit.FCN_preCal();
  EXPECT_EQ(first, second);
  EXPECT_EQ(fit.dm2_41, 1.5);
  EXPECT_EQ(fit.sin2_2theta_14, 0.1);
  EXPECT_EQ(fit.sin2_theta_24, 0.02);
  EXPECT_EQ(fit.sin2_theta_34, 0.3);
}

TEST_F(ChiSquare, EvaluationWorksOnCopies) {
  Load(2);
  TMatrixD cov(4, 4);
  for (int i = 0; i < 4; ++i) cov(i, i) = i;  // a zero diagonal element that the evaluation floors
  SetCovariance(cov);
  SetData({0, 2, 3, 4});
  SetPrediction({0, 2, 5, 0});
  fit.Set_apply_POT();
  const TMatrixD data = fit.matrix_fitdata_newworld;
  const TMatrixD pred = fit.matrix_eff_newworld_pred;
  const TMatrixD total = fit.matrix_eff_newworld_abs_syst_total;
  fit.FCN_preCal();
  EXPECT_TRUE(fit.matrix_fitdata_newworld == data);
  EXPECT_TRUE(fit.matrix_eff_newworld_pred == pred);
  EXPECT_TRUE(fit.matrix_eff_newworld_abs_syst_total == total);
}

// A random symmetric positive definite M x M matrix of scale `scale`.
TMatrixD RandomCovariance(TRandom3& random, int M, double scale) {
  TMatrixD B(M, M);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < M; ++j) B(i, j) = random.Gaus(0, 1);
  TMatrixD cov(B, TMatrixD::kTransposeMult, B);
  cov *= scale / M;
  return cov;
}

TEST_F(ChiSquare, CholeskyAgreesWithTheGeneralInversion) {
  Load(10);
  TRandom3 random(7);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    SetCovariance(RandomCovariance(random, M, random.Uniform(0.1, 100)));
    SetRandomDataAndPrediction(random);
    const double chi2 = fit.FCN_preCal();
    const double expected =
        LiteralChi2(fit.matrix_fitdata_newworld, fit.matrix_eff_newworld_pred, fit.matrix_eff_newworld_abs_syst_total);
    EXPECT_NEAR(chi2, expected, 1e-10 * expected);
  }
}

TEST_F(ChiSquare, FractionalCovarianceThroughTheProjectionAgreesWithTheGeneralInversion) {
  Load(8);
  TRandom3 random(11);
  // A positive semi-definite fractional covariance: its collapse is symmetric
  // only to rounding, since the group sums add (i, j) and (j, i) in different
  // orders.
  TMatrixD B(N, N);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) B(i, j) = random.Gaus(0, 0.1);
  fit.matrix_default_oldworld_rel_syst_flux = TMatrixD(B, TMatrixD::kTransposeMult, B);
  fit.flag_syst_flux = true;
  TMatrixD pred(1, N);
  for (int k = 0; k < N; ++k) pred(0, k) = random.Uniform(5, 50);
  fit.matrix_oscillation_oldworld_pred = pred;
  std::vector<double> data(M);
  for (int i = 0; i < M; ++i) data[i] = random.Uniform(20, 150);
  SetData(data);
  const double chi2 = fit.FCN_preCal();
  const double expected =
      LiteralChi2(fit.matrix_fitdata_newworld, fit.matrix_eff_newworld_pred, fit.matrix_eff_newworld_abs_syst_total);
  EXPECT_NEAR(chi2, expected, 1e-10 * expected);
}

TEST_F(ChiSquare, IndefiniteInvertibleCovarianceUsesTheGeneralInversion) {
  Load(1);
  SetCovariance(Matrix2(1, 5, 5, 1));
  SetData({4, 2});
  SetPrediction({5, 4});
  const double chi2 = fit.FCN_preCal();
  const double expected =
      LiteralChi2(fit.matrix_fitdata_newworld, fit.matrix_eff_newworld_pred, fit.matrix_eff_newworld_abs_syst_total);
  EXPECT_NEAR(chi2, expected, 1e-12 * std::fabs(expected));
  EXPECT_LT(chi2, 0);  // an indefinite covariance can give a negative value
}

TEST_F(ChiSquare, AsymmetricCovarianceUsesTheGeneralInversion) {
  Load(1);
  SetCovariance(Matrix2(1, 0.2, 0.7, 1));
  SetData({4, 2});
  SetPrediction({6, 4});
  const double chi2 = fit.FCN_preCal();
  const double expected =
      LiteralChi2(fit.matrix_fitdata_newworld, fit.matrix_eff_newworld_pred, fit.matrix_eff_newworld_abs_syst_total);
  EXPECT_NEAR(chi2, expected, 1e-12 * expected);
}

TEST_F(ChiSquare, SingularCovarianceGivesTheLargeValue) {
  Load(1);
  // Statistical variances 4 and 3 turn this into (1, 1; 1, 1).
  SetCovariance(Matrix2(-3, 1, 1, -2));
  SetData({4, 2});
  SetPrediction({4, 4});
  EXPECT_EQ(fit.FCN_preCal(), kSingularChi2);
}

TEST_F(ChiSquare, SingularLargerCovarianceGivesTheLargeValue) {
  Load(3);
  // Rank one systematic part on top of variances that cancel it: all rows equal.
  TMatrixD cov(6, 6);
  const std::vector<double> spectrum = {4, 4, 4, 4, 4, 4};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) cov(i, j) = (i == j ? 1 - 4 : 1);
  SetCovariance(cov);
  SetData(spectrum);
  SetPrediction({5, 4, 4, 4, 4, 3});
  // Prediction 5 or 3 against data 4 gives another variance; fix it with the
  // diagonal so that the total is the all-ones matrix.
  fit.matrix_default_newworld_abs_syst_mcstat(0, 0) = 1 - 3 / (1.0 / 4 + 2.0 / 5);
  fit.matrix_default_newworld_abs_syst_mcstat(5, 5) = 1 - 3 / (1.0 / 4 + 2.0 / 3);
  EXPECT_EQ(fit.FCN_preCal(), kSingularChi2);
}

TEST_F(ChiSquare, UndefinedOrInfiniteCovarianceGivesTheLargeValue) {
  Load(1);
  SetData({4, 2});
  SetPrediction({6, 4});
  SetCovariance(Matrix2(1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), 1));
  EXPECT_EQ(fit.FCN_preCal(), kSingularChi2);
  SetCovariance(Matrix2(std::numeric_limits<double>::infinity(), 0, 0, 1));
  EXPECT_EQ(fit.FCN_preCal(), kSingularChi2);
}

TEST_F(ChiSquare, FcnSetsTheParametersAndResetsTheta34) {
  Load(1);
  SetCovariance(Matrix2(1, 0.2, 0.2, 2));
  SetData({4, 2});
  TMatrixD base(1, 6);
  base(0, 0) = 6;
  base(0, 3) = 4;
  fit.matrix_oscillation_base_oldworld_pred = base;
  fit.Set_oscillation_pars(0, 0, 0, 0.2);
  const double par[3] = {1.25, 0.05, 0.01};
  const double chi2 = fit.FCN(par);
  EXPECT_EQ(fit.dm2_41, 1.25);
  EXPECT_EQ(fit.sin2_2theta_14, 0.05);
  EXPECT_EQ(fit.sin2_theta_24, 0.01);
  EXPECT_EQ(fit.sin2_theta_34, 0);
  // No sample is enabled: the prediction is the base.
  EXPECT_TRUE(fit.matrix_oscillation_oldworld_pred == base);
  EXPECT_EQ(fit.matrix_eff_newworld_pred(0, 0), 6);
  EXPECT_EQ(fit.matrix_eff_newworld_pred(0, 1), 4);
  EXPECT_EQ(chi2, fit.FCN_preCal());
  const double expected =
      LiteralChi2(fit.matrix_fitdata_newworld, fit.matrix_eff_newworld_pred, fit.matrix_eff_newworld_abs_syst_total);
  EXPECT_NEAR(chi2, expected, 1e-12 * expected);
}

TEST_F(ChiSquare, TiledCholeskyAgreesWithTheGeneralInversionAndHasTheSameBitsForEveryThreadCount) {
  // 354 bins: seven whole tiles of the factorisation and a part tile, enough
  // to spread it over the threads.
  Load(177);
  TRandom3 random(13);
  for (int trial = 0; trial < 2; ++trial) {
    SCOPED_TRACE(trial);
    SetCovariance(RandomCovariance(random, M, random.Uniform(1, 100)));
    SetRandomDataAndPrediction(random);
    fit.Set_num_threads(1);
    const double chi2 = fit.FCN_preCal();
    const double expected =
        LiteralChi2(fit.matrix_fitdata_newworld, fit.matrix_eff_newworld_pred, fit.matrix_eff_newworld_abs_syst_total);
    EXPECT_NEAR(chi2, expected, 1e-10 * expected);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      fit.Set_num_threads(threads);
      EXPECT_TRUE(testsupport::SameBits(fit.FCN_preCal(), chi2));
    }
  }
}

TEST_F(ChiSquare, CovarianceThatIsNotPositiveDefiniteInALaterTileOnEightThreads) {
  // The last pivot fails: the factorisation's other threads must give up
  // waiting, and the general inversion decides.
  Load(177);
  TRandom3 random(17);
  TMatrixD cov = RandomCovariance(random, M, 10);
  std::vector<double> spectrum(M, 50);
  SetData(spectrum);
  SetPrediction(spectrum);
  cov(M - 1, M - 1) = -1e6;
  SetCovariance(cov);
  spectrum[M - 1] = 60;
  SetData(spectrum);
  fit.Set_num_threads(8);
  const double chi2 = fit.FCN_preCal();
  const double expected =
      LiteralChi2(fit.matrix_fitdata_newworld, fit.matrix_eff_newworld_pred, fit.matrix_eff_newworld_abs_syst_total);
  EXPECT_NEAR(chi2, expected, 1e-10 * std::fabs(expected));
  fit.Set_num_threads(1);
  EXPECT_TRUE(testsupport::SameBits(fit.FCN_preCal(), chi2));
}

// A symmetric positive definite n x n matrix by rows: B^T B / n plus the
// identity, B standard normal.
std::vector<double> PositiveDefinite(TRandom3& random, int n) {
  std::vector<double> b(static_cast<std::size_t>(n) * n), a(b.size());
  for (double& x : b) x = random.Gaus(0, 1);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double sum = 0;
      for (int k = 0; k < n; ++k) sum += b[static_cast<std::size_t>(k) * n + i] * b[static_cast<std::size_t>(k) * n + j];
      a[static_cast<std::size_t>(i) * n + j] = sum / n + (i == j);
    }
  }
  return a;
}

// The Cholesky factor by its definition, column by column.
std::vector<double> PlainCholesky(const std::vector<double>& a, int n) {
  std::vector<double> L(a.size(), 0.0);
  for (int j = 0; j < n; ++j) {
    double d = a[static_cast<std::size_t>(j) * n + j];
    for (int k = 0; k < j; ++k) d -= L[static_cast<std::size_t>(j) * n + k] * L[static_cast<std::size_t>(j) * n + k];
    L[static_cast<std::size_t>(j) * n + j] = std::sqrt(d);
    for (int i = j + 1; i < n; ++i) {
      double x = a[static_cast<std::size_t>(i) * n + j];
      for (int k = 0; k < j; ++k) x -= L[static_cast<std::size_t>(i) * n + k] * L[static_cast<std::size_t>(j) * n + k];
      L[static_cast<std::size_t>(i) * n + j] = x / L[static_cast<std::size_t>(j) * n + j];
    }
  }
  return L;
}

// The evaluation threads of a chi-square: `count` in all.
std::unique_ptr<SterfitFastPath> Threads(int count) {
  auto threads = std::make_unique<SterfitFastPath>();
  if (count > 1) threads->pool = std::make_unique<sterfit::WorkerPool>(count - 1);
  threads->num_threads = count;
  return threads;
}

// The single-thread factors this CPU runs.
std::vector<sterfit::FactorUnits> AvailableFactorUnits() {
  std::vector<sterfit::FactorUnits> units = {sterfit::FactorUnits::kPortable};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    units.push_back(sterfit::FactorUnits::kAvx2);
    if (__builtin_cpu_supports("avx512f")) units.push_back(sterfit::FactorUnits::kAvx512);
  }
  return units;
}

// The chi-square's factor of `a` (n x n by rows), its lower triangle only
// written, on `threads` (or on one thread with the given units); false when
// it fails.
bool Factor(const std::vector<double>& a, int n, SterfitFastPath& threads, std::vector<double>& lower,
            const sterfit::FactorUnits* units = nullptr) {
  sterfit::CholeskyScratch& scratch = threads.tail.cholesky;
  sterfit::PrepareCholeskyScratch(scratch, n);
  for (int i = 0; i < n; ++i) {
    scratch.diagonal[i] = a[static_cast<std::size_t>(i) * n + i];
    for (int j = 0; j <= i; ++j) scratch.factor[static_cast<std::size_t>(i) * n + j] = a[static_cast<std::size_t>(i) * n + j];
  }
  if (units ? !sterfit::SingleThreadFactor(scratch, n, *units) : !sterfit::CholeskyFactor(scratch, n, threads))
    return false;
  lower.assign(a.size(), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) lower[static_cast<std::size_t>(i) * n + j] = scratch.factor[static_cast<std::size_t>(i) * n + j];
  return true;
}

TEST(CholeskyFactor, AgreesWithThePlainFactorAtOddSizesAndEveryPanelAndTileEdge) {
  // Sizes around the panels of twelve columns and the blocks of four rows,
  // and around the size from which the factor runs in tiles of 48 on the
  // threads (384).
  TRandom3 random(21);
  for (int n : {1, 2, 3, 4, 5, 7, 11, 12, 13, 16, 23, 24, 25, 29, 36, 47, 48, 49, 61, 97, 383, 384, 385}) {
    SCOPED_TRACE(n);
    const std::vector<double> a = PositiveDefinite(random, n);
    const std::vector<double> expected = PlainCholesky(a, n);
    std::vector<double> one_thread;
    ASSERT_TRUE(Factor(a, n, *Threads(1), one_thread));
    double largest = 0;
    for (std::size_t k = 0; k < a.size(); ++k) largest = std::max(largest, std::fabs(one_thread[k] - expected[k]));
    EXPECT_LT(largest, 1e-12);
    for (int count : {2, 3, 8}) {
      std::vector<double> threaded;
      ASSERT_TRUE(Factor(a, n, *Threads(count), threaded));
      EXPECT_EQ(std::memcmp(threaded.data(), one_thread.data(), a.size() * sizeof(double)), 0) << count << " threads";
    }
    if (n > 200) continue;  // larger ones are factored in tiles
    for (sterfit::FactorUnits units : AvailableFactorUnits()) {
      std::vector<double> on_units;
      ASSERT_TRUE(Factor(a, n, *Threads(1), on_units, &units));
      largest = 0;
      for (std::size_t k = 0; k < a.size(); ++k) largest = std::max(largest, std::fabs(on_units[k] - expected[k]));
      EXPECT_LT(largest, 1e-12) << "units " << static_cast<int>(units);
    }
  }
}

TEST(CholeskyFactor, PivotThatIsNotPositiveFailsInAnyPanel) {
  TRandom3 random(22);
  const int n = 61;
  for (int failing : {0, 5, 11, 12, 13, 30, 59, 60}) {
    SCOPED_TRACE(failing);
    std::vector<double> a = PositiveDefinite(random, n);
    a[static_cast<std::size_t>(failing) * n + failing] = -1;
    std::vector<double> lower;
    for (sterfit::FactorUnits units : AvailableFactorUnits())
      EXPECT_FALSE(Factor(a, n, *Threads(1), lower, &units)) << "units " << static_cast<int>(units);
  }
}

TEST_F(ChiSquare, TotalFormedByTheProjectionGivesTheBitsOfTheCopiedTotal) {
  // Group lengths that put the beam boundary inside a block of four and the
  // matrix edge inside a tile of the formation; an MC-statistics matrix
  // symmetric, symmetric to rounding only, or not symmetric (the general
  // inversion then decides in both).
  for (int u : {1, 3, 7, 17, 35}) {
    for (double asymmetry : {0.0, 1e-15, 1e-3}) {
      SCOPED_TRACE(testing::Message() << "u " << u << ", asymmetry " << asymmetry);
      Sterfit object;
      testsupport::TempDir folder;
      LoadInto(object, folder, u);
      const int bins = 2 * u;
      TRandom3 random(100 * u + 7);
      TMatrixD fraction(6 * u, 6 * u);
      for (int i = 0; i < 6 * u; ++i)
        for (int j = 0; j <= i; ++j) fraction(i, j) = fraction(j, i) = random.Uniform(-0.002, 0.01) + (i == j) * 0.02;
      object.matrix_default_oldworld_rel_syst_flux = fraction;
      object.flag_syst_flux = true;
      TMatrixD mcstat = RandomCovariance(random, bins, 20);
      for (int i = 0; i < bins; ++i)
        for (int j = i + 1; j < bins; ++j) mcstat(i, j) *= 1 + asymmetry;
      object.matrix_default_newworld_abs_syst_mcstat = mcstat;
      object.flag_syst_mcstat = true;
      TMatrixD pred(1, 6 * u);
      for (int k = 0; k < 6 * u; ++k) pred(0, k) = random.Uniform(5, 50);
      object.matrix_oscillation_oldworld_pred = pred;
      for (int i = 0; i < bins; ++i) object.matrix_fitdata_newworld(0, i) = random.Uniform(10, 150);
      const double formed = object.FCN_preCal();
      EXPECT_TRUE(testsupport::SameBits(formed, sterfit::EvaluateChi2(object)));
      const double expected = LiteralChi2(object.matrix_fitdata_newworld, object.matrix_eff_newworld_pred,
                                          object.matrix_eff_newworld_abs_syst_total);
      EXPECT_NEAR(formed, expected, 1e-10 * std::fabs(expected));
    }
  }
}

// The warning line of the first 1e30 answer of an object, for each reason,
// and the silence of its later ones.
TEST_F(ChiSquare, FirstLargeValueOfAnObjectIsExplainedOnce) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* reason;
    double pred0;
    TMatrixD cov;
  };
  const Row rows[] = {
      {"the total covariance is singular", 4, Matrix2(-3, 1, 1, -2)},
      {"the prediction is not finite", nan, Matrix2(1, 0, 0, 1)},
      {"the total covariance is not finite", 4, Matrix2(nan, 0, 0, 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    Sterfit object;
    LoadInto(object, dir, 1);
    object.Set_oscillation_pars(0.5, 0.25, 0.125, 0);
    object.matrix_fitdata_newworld(0, 0) = 4;
    object.matrix_fitdata_newworld(0, 1) = 2;
    object.matrix_oscillation_oldworld_pred(0, 0) = row.pred0;
    object.matrix_oscillation_oldworld_pred(0, 3) = 4;
    object.flag_syst_mcstat = true;
    object.matrix_default_newworld_abs_syst_mcstat = row.cov;
    testing::internal::CaptureStderr();
    EXPECT_EQ(object.FCN_preCal(), kSingularChi2);
    EXPECT_EQ(object.FCN_preCal(), kSingularChi2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(" WARNING: FCN_preCal returns 1e30: ") + row.reason +
                  " at dm2_41 = 0.5, sin2_2theta_14 = 0.25, sin2_theta_24 = 0.125\n");
  }
}

TEST_F(ChiSquare, FcnNamesItselfInTheWarning) {
  Load(1);
  SetCovariance(Matrix2(-3, 1, 1, -2));
  SetData({4, 2});
  TMatrixD base(1, 6);
  base(0, 0) = 4;
  base(0, 3) = 4;
  fit.matrix_oscillation_base_oldworld_pred = base;
  const double par[3] = {2, 0.5, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(fit.FCN(par), kSingularChi2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " WARNING: FCN returns 1e30: the total covariance is singular at dm2_41 = 2, sin2_2theta_14 = 0.5, "
            "sin2_theta_24 = 0\n");
}

using ChiSquareDeathTest = ChiSquare;

TEST_F(ChiSquareDeathTest, FitDataOfAnotherLengthStops) {
  Load(1);
  fit.matrix_fitdata_newworld.ResizeTo(1, 3);
  EXPECT_EXIT(fit.FCN_preCal(), ::testing::ExitedWithCode(1),
              testsupport::ExactLine(" ERROR: chi-square, matrix_fitdata_newworld is 1 x 3, expected 1 x 2"));
}

TEST_F(ChiSquareDeathTest, FitDataEmptiedByClearStops) {
  Load(1);
  fit.matrix_fitdata_newworld.Clear();
  EXPECT_EXIT(fit.FCN_preCal(), ::testing::ExitedWithCode(1),
              testsupport::ExactLine(
                  " ERROR: chi-square, matrix_fitdata_newworld is 1 x 2 without elements, expected 1 x 2"));
}

}  // namespace
