// Toy experiments: eigen-decomposition draws, the sign flip of low bins, the
// rejection of a whole draw, the order of the random draws and the bound on
// the redraws.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Sterfit.h"
#include "TMatrixDSym.h"
#include "TMatrixDSymEigen.h"
#include "TRandom3.h"
#include "TVectorD.h"
#include "TestSupport.h"

namespace {

// A generator whose Gaus returns mean + sigma * z for scripted z (then
// `fallback` once the script is used up) and whose PoissonD returns its mean;
// both record their arguments.
class ScriptedRandom : public TRandom3 {
 public:
  std::deque<double> z;
  double fallback = 0;
  std::vector<double> gaus_sigmas;
  std::vector<double> poisson_means;

  Double_t Gaus(Double_t mean, Double_t sigma) override {
    double value = fallback;
    if (!z.empty()) {
      value = z.front();
      z.pop_front();
    }
    gaus_sigmas.push_back(sigma);
    return mean + sigma * value;
  }
  Double_t PoissonD(Double_t mean) override {
    poisson_means.push_back(mean);
    return mean;
  }
};

TMatrixD GroupCollapse(int N, int M) {
  const int u = N / 6;
  TMatrixD collapse(N, M);
  for (int r = 0; r < 6 * u; ++r) collapse(r, (r / u < 3 ? 0 : u) + r % u) = 1;
  return collapse;
}

class Toys : public ::testing::Test {
 protected:
  // M = 2u newworld bins, every switch off.
  void Load(int u) {
    M = 2 * u;
    fit.flag_syst_dirt = fit.flag_syst_mcstat = fit.flag_syst_flux = false;
    fit.flag_syst_geant = fit.flag_syst_Xs = fit.flag_syst_det = false;
    const std::string cv = dir.Path("cv.root");
    testsupport::WriteCentralValueFile(cv, GroupCollapse(6 * u, M), {{M - 1, 0, 1, {}, ""}},
                                       {{6 * u - 1, 0, 1, {}, ""}});
    fit.Set_default_cv_cov(cv, "", "", "", "");
  }

  ScriptedRandom* Script() {
    delete fit.rand;
    auto* scripted = new ScriptedRandom;
    fit.rand = scripted;
    return scripted;
  }

  void SetPrediction(const std::vector<double>& pred) {
    for (int i = 0; i < M; ++i) fit.matrix_eff_newworld_pred(0, i) = pred[i];
  }

  void SetDiagonalCovariance(const std::vector<double>& diag) {
    fit.matrix_eff_newworld_abs_syst_total.Zero();
    for (int i = 0; i < M; ++i) fit.matrix_eff_newworld_abs_syst_total(i, i) = diag[i];
  }

  // The eigen-decomposition the toys use.
  void Eigen(TMatrixD* vectors, TVectorD* values) const {
    TMatrixDSym sym(M);
    for (int i = 0; i < M; ++i)
      for (int j = 0; j < M; ++j) sym(i, j) = fit.matrix_eff_newworld_abs_syst_total(i, j);
    TMatrixDSymEigen eigen(sym);
    vectors->ResizeTo(M, M);
    *vectors = eigen.GetEigenVectors();
    values->ResizeTo(M);
    *values = eigen.GetEigenValues();
  }

  // The standard-normal value that shifts `bin` by `shift` through the
  // eigenvector column `column` alone.
  double ZFor(int bin, int column, double shift) const {
    TMatrixD vectors;
    TVectorD values;
    Eigen(&vectors, &values);
    return shift / (std::sqrt(values(column)) * vectors(bin, column));
  }

  testsupport::TempDir dir;
  Sterfit fit;
  int M = 0;
};

TEST_F(Toys, LowBinWithNegativeMeanIsMirrored) {
  Load(1);
  SetPrediction({0.5, 5});
  SetDiagonalCovariance({1, 0});  // eigenvalues 1 and 0: the second shifts nothing
  ScriptedRandom* random = Script();
  random->z = {ZFor(0, 0, -0.7), 0.3};
  fit.Set_toy_variations(1);
  ASSERT_EQ(random->poisson_means.size(), 2u);
  EXPECT_NEAR(random->poisson_means[0], 1.2, 1e-12);
  EXPECT_DOUBLE_EQ(random->poisson_means[1], 5);
  EXPECT_EQ(random->gaus_sigmas, (std::vector<double>{1, 0}));
  ASSERT_EQ(fit.map_matrix_toy_pred.count(1), 1u);
  EXPECT_NEAR(fit.map_matrix_toy_pred[1](0, 0), 1.2, 1e-12);
}

TEST_F(Toys, NegativeMeanOfABinAtOneRejectsTheWholeDraw) {
  Load(1);
  SetPrediction({1, 5});
  SetDiagonalCovariance({4, 0});
  ScriptedRandom* random = Script();
  random->z = {ZFor(0, 0, -1.5), 0, ZFor(0, 0, 0.25), 0};
  fit.Set_toy_variations(1);
  EXPECT_EQ(random->gaus_sigmas, (std::vector<double>{2, 0, 2, 0}));
  ASSERT_EQ(random->poisson_means.size(), 2u);
  EXPECT_NEAR(random->poisson_means[0], 1.25, 1e-12);
}

TEST_F(Toys, PredictionOfExactlyPointEightIsNotMirrored) {
  Load(1);
  SetPrediction({0.8, 5});
  SetDiagonalCovariance({1, 0});
  ScriptedRandom* random = Script();
  random->z = {ZFor(0, 0, -0.9), 0, ZFor(0, 0, -0.5), 0};
  fit.Set_toy_variations(1);
  EXPECT_EQ(random->gaus_sigmas.size(), 4u);
  ASSERT_EQ(random->poisson_means.size(), 2u);
  EXPECT_NEAR(random->poisson_means[0], 0.3, 1e-12);
}

TEST_F(Toys, RejectedDrawKeepsNoMirroringOfItsOwn) {
  Load(1);
  SetPrediction({0.5, 1});
  SetDiagonalCovariance({2, 1});
  ScriptedRandom* random = Script();
  // Attempt 1: bin 0 is mirrored, then bin 1 rejects the draw.  Attempt 2:
  // bin 0 shifts by -0.2 (mean 0.3, no mirroring), bin 1 by +0.1.
  random->z = {ZFor(0, 0, -0.7), ZFor(1, 1, -1.5), ZFor(0, 0, -0.2), ZFor(1, 1, 0.1)};
  fit.Set_toy_variations(1);
  ASSERT_EQ(random->poisson_means.size(), 2u);
  EXPECT_NEAR(random->poisson_means[0], 0.3, 1e-12);
  EXPECT_NEAR(random->poisson_means[1], 1.1, 1e-12);
}

TEST_F(Toys, NegativeEigenvalueConsumesNoDraw) {
  Load(1);
  SetPrediction({10, 20});
  SetDiagonalCovariance({4, -1});  // eigenvalues 4 and -1
  ScriptedRandom* random = Script();
  random->z = {ZFor(0, 0, 1.5), ZFor(0, 0, 2.5)};
  fit.Set_toy_variations(2);
  // One draw per toy, of width 2; the second script value serves toy 2.
  EXPECT_EQ(random->gaus_sigmas, (std::vector<double>{2, 2}));
  ASSERT_EQ(random->poisson_means.size(), 4u);
  EXPECT_NEAR(random->poisson_means[0], 11.5, 1e-12);
  EXPECT_DOUBLE_EQ(random->poisson_means[1], 20);
  EXPECT_NEAR(random->poisson_means[2], 12.5, 1e-12);
  EXPECT_DOUBLE_EQ(random->poisson_means[3], 20);
}

TEST_F(Toys, ZeroCovarianceStillDrawsWithWidthZero) {
  Load(2);
  SetPrediction({3, 0, 7, 2.5});
  SetDiagonalCovariance({0, 0, 0, 0});
  ScriptedRandom* random = Script();
  random->fallback = 1;
  fit.Set_toy_variations(3);
  EXPECT_EQ(random->gaus_sigmas, std::vector<double>(12, 0));
  EXPECT_EQ(random->poisson_means, (std::vector<double>{3, 0, 7, 2.5, 3, 0, 7, 2.5, 3, 0, 7, 2.5}));
}

// The toys as the rules give them, drawn from a generator of its own.
std::vector<TMatrixD> ReferenceToys(TRandom3& random, const TMatrixD& pred, const TMatrixD& vectors,
                                    const TVectorD& values, int num_toys, int* flips, int* rejections) {
  const int M = pred.GetNcols();
  std::vector<TMatrixD> toys;
  for (int itoy = 1; itoy <= num_toys; ++itoy) {
    std::vector<double> shift(M);
    for (bool rejected = true; rejected;) {
      std::vector<double> g(M, 0.0);
      for (int k = 0; k < M; ++k)
        if (values(k) >= 0) g[k] = random.Gaus(0, std::sqrt(values(k)));
      for (int i = 0; i < M; ++i) {
        shift[i] = 0;
        for (int k = 0; k < M; ++k) shift[i] += vectors(i, k) * g[k];
      }
      rejected = false;
      for (int i = 0; i < M && !rejected; ++i) {
        if (shift[i] + pred(0, i) < 0) {
          if (pred(0, i) < 0.8) {
            shift[i] = -shift[i];
            ++*flips;
          } else {
            rejected = true;
            ++*rejections;
          }
        }
      }
    }
    TMatrixD toy(1, M);
    for (int i = 0; i < M; ++i) toy(0, i) = random.PoissonD(shift[i] + pred(0, i));
    toys.push_back(toy);
  }
  return toys;
}

TEST_F(Toys, SeededGeneratorGivesTheReferenceDraws) {
  Load(3);
  // Correlated covariance and low bins, so that mirroring and rejections occur.
  SetPrediction({0.3, 2, 15, 0.9, 40, 6});
  TMatrixD B(6, 6);
  TRandom3 filler(3);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) B(i, j) = filler.Gaus(0, 0.8);
  fit.matrix_eff_newworld_abs_syst_total = TMatrixD(B, TMatrixD::kTransposeMult, B);
  TMatrixD vectors;
  TVectorD values;
  Eigen(&vectors, &values);

  fit.rand->SetSeed(2024);
  fit.Set_toy_variations(50);
  TRandom3 reference(2024);
  int flips = 0, rejections = 0;
  const std::vector<TMatrixD> expected =
      ReferenceToys(reference, fit.matrix_eff_newworld_pred, vectors, values, 50, &flips, &rejections);
  EXPECT_GT(flips, 0);
  EXPECT_GT(rejections, 0);
  ASSERT_EQ(fit.map_matrix_toy_pred.size(), 50u);
  EXPECT_EQ(fit.NUM_TOYS, 50);
  for (int itoy = 1; itoy <= 50; ++itoy) {
    ASSERT_EQ(fit.map_matrix_toy_pred.count(itoy), 1u) << itoy;
    const TMatrixD& toy = fit.map_matrix_toy_pred[itoy];
    ASSERT_EQ(toy.GetNrows(), 1);
    ASSERT_EQ(toy.GetNcols(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(toy(0, i), expected[itoy - 1](0, i)) << itoy << "," << i;
  }
  // The generator is where the reference is.
  EXPECT_EQ(fit.rand->Rndm(), reference.Rndm());
}

TEST_F(Toys, SameSeedGivesTheSameToys) {
  Load(2);
  SetPrediction({5, 8, 1, 12});
  SetDiagonalCovariance({2, 1, 0.5, 3});
  fit.rand->SetSeed(77);
  fit.Set_toy_variations(10);
  const std::map<int, TMatrixD> first = fit.map_matrix_toy_pred;
  fit.rand->SetSeed(77);
  fit.Set_toy_variations(10);
  ASSERT_EQ(fit.map_matrix_toy_pred.size(), first.size());
  for (const auto& entry : first) EXPECT_TRUE(fit.map_matrix_toy_pred[entry.first] == entry.second) << entry.first;
}

TEST_F(Toys, KeysStartAtOneAndASecondCallReplacesAll) {
  Load(1);
  SetPrediction({5, 8});
  SetDiagonalCovariance({1, 1});
  fit.Set_toy_variations(5);
  ASSERT_EQ(fit.map_matrix_toy_pred.size(), 5u);
  EXPECT_EQ(fit.map_matrix_toy_pred.begin()->first, 1);
  EXPECT_EQ(fit.map_matrix_toy_pred.rbegin()->first, 5);
  fit.Set_toy_variations(2);
  ASSERT_EQ(fit.map_matrix_toy_pred.size(), 2u);
  EXPECT_EQ(fit.map_matrix_toy_pred.begin()->first, 1);
  EXPECT_EQ(fit.map_matrix_toy_pred.rbegin()->first, 2);
  EXPECT_EQ(fit.NUM_TOYS, 2);
}

TEST_F(Toys, ZeroOrNegativeCountLeavesNoToysAndDrawsNothing) {
  Load(1);
  SetPrediction({5, 8});
  SetDiagonalCovariance({1, 1});
  fit.Set_toy_variations(3);
  ScriptedRandom* random = Script();
  fit.Set_toy_variations(0);
  EXPECT_TRUE(fit.map_matrix_toy_pred.empty());
  EXPECT_EQ(fit.NUM_TOYS, 0);
  fit.Set_toy_variations(-4);
  EXPECT_TRUE(fit.map_matrix_toy_pred.empty());
  EXPECT_EQ(fit.NUM_TOYS, -4);
  EXPECT_TRUE(random->gaus_sigmas.empty());
  EXPECT_TRUE(random->poisson_means.empty());
}

TEST_F(Toys, ToysDoNotFollowLaterChangesOfThePrediction) {
  Load(1);
  SetPrediction({5, 8});
  SetDiagonalCovariance({1, 1});
  fit.Set_toy_variations(2);
  const TMatrixD toy = fit.map_matrix_toy_pred[1];
  SetPrediction({500, 800});
  EXPECT_TRUE(fit.map_matrix_toy_pred[1] == toy);
}

// The Poisson means of one toy as a fresh decomposition of the current
// covariance gives them, with every Gaus of the scripted generator at z = 1
// (so the means carry the bits of the draw) and no bin below zero.
std::vector<double> FreshMeans(const TMatrixD& pred, const TMatrixD& vectors, const TVectorD& values) {
  const int M = pred.GetNcols();
  std::vector<double> means(M);
  for (int i = 0; i < M; ++i) {
    double shift = 0;
    for (int k = 0; k < M; ++k) shift += vectors(i, k) * (values(k) >= 0 ? 0 + std::sqrt(values(k)) * 1.0 : 0.0);
    means[i] = shift + pred(0, i);
  }
  return means;
}

// Two correlated covariances of six bins, as at a point and without oscillation.
TMatrixD CorrelatedCovariance(unsigned seed, double width) {
  TMatrixD B(6, 6);
  TRandom3 filler(seed);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) B(i, j) = filler.Gaus(0, width);
  return TMatrixD(B, TMatrixD::kTransposeMult, B);
}

TEST_F(Toys, KeptDecompositionsGiveTheDrawsOfAFreshOne) {
  Load(3);
  SetPrediction({30, 42, 55, 61, 70, 88});
  const TMatrixD at_point = CorrelatedCovariance(5, 0.9);
  const TMatrixD no_oscillation = CorrelatedCovariance(6, 1.1);
  ScriptedRandom* random = Script();
  random->fallback = 1;
  // The toys alternate between the two covariances, then a third and a
  // fourth push the first out of the kept ones, and it is decomposed anew.
  const TMatrixD third = CorrelatedCovariance(7, 0.7);
  const TMatrixD fourth = CorrelatedCovariance(8, 0.6);
  const TMatrixD* sequence[] = {&at_point, &no_oscillation, &at_point, &no_oscillation, &third,
                                &fourth,   &at_point,       &third,    &at_point};
  for (const TMatrixD* covariance : sequence) {
    fit.matrix_eff_newworld_abs_syst_total = *covariance;
    TMatrixD vectors;
    TVectorD values;
    Eigen(&vectors, &values);
    random->poisson_means.clear();
    fit.Set_toy_variations(2);
    std::vector<double> expected = FreshMeans(fit.matrix_eff_newworld_pred, vectors, values);
    expected.insert(expected.end(), expected.begin(), expected.end());
    EXPECT_EQ(random->poisson_means, expected) << covariance - &at_point;
  }
}

TEST_F(Toys, CovarianceEditedBetweenToysGivesTheNewDraws) {
  Load(3);
  SetPrediction({30, 42, 55, 61, 70, 88});
  fit.matrix_eff_newworld_abs_syst_total = CorrelatedCovariance(5, 0.9);
  ScriptedRandom* random = Script();
  random->fallback = 1;
  fit.Set_toy_variations(1);
  // In place, through the same array: one symmetric pair, then a diagonal
  // element by a relative 1e-9.
  const std::vector<std::function<void(TMatrixD&)>> edits = {
      [](TMatrixD& m) { m(1, 4) = m(4, 1) = m(1, 4) + 0.25; },
      [](TMatrixD& m) { m(2, 2) *= 1 + 1e-9; }};
  std::vector<double> previous = random->poisson_means;
  for (const auto& edit : edits) {
    edit(fit.matrix_eff_newworld_abs_syst_total);
    TMatrixD vectors;
    TVectorD values;
    Eigen(&vectors, &values);
    random->poisson_means.clear();
    fit.Set_toy_variations(1);
    EXPECT_EQ(random->poisson_means, FreshMeans(fit.matrix_eff_newworld_pred, vectors, values));
    EXPECT_NE(random->poisson_means, previous);
    previous = random->poisson_means;
  }
}

using ToysDeathTest = Toys;

TEST_F(ToysDeathTest, EndlessRejectionStopsAfterAMillionAttempts) {
  Load(1);
  SetPrediction({1, 1});
  SetDiagonalCovariance({1, 1});
  ScriptedRandom* random = Script();
  random->z = {0.1, 0.1};  // toy 1 is accepted at once
  random->fallback = -1e6;  // every later draw is rejected
  EXPECT_EXIT(fit.Set_toy_variations(3), ::testing::ExitedWithCode(1),
              testsupport::ExactLine(
                  " ERROR: Set_toy_variations, toy 2: no draw without a negative bin after 1000000 attempts"));
}

TEST_F(ToysDeathTest, PredictionOfAnotherLengthStops) {
  Load(1);
  fit.matrix_eff_newworld_pred.ResizeTo(1, 3);
  EXPECT_EXIT(fit.Set_toy_variations(1), ::testing::ExitedWithCode(1),
              testsupport::ExactLine(" ERROR: Set_toy_variations, the prediction (1 x 3) and the covariance (2 x 2) "
                                     "are not 1 x 2 and 2 x 2"));
}

}  // namespace
