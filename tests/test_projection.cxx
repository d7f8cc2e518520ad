// Projection of the oscillated prediction to the measurement binning and the
// collapsed total covariance of Set_apply_POT.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "LiteralReference.h"
#include "TailState.h"
#include "Sterfit.h"
#include "TRandom3.h"
#include "TestSupport.h"

namespace {

// The collapse matrix that adds the three groups of each beam entry by entry;
// rows past 6u (N not a multiple of 6) go to the first measurement bin.
TMatrixD GroupCollapse(int N, int M) {
  // Integer division gives the group length u: 12 entries make u = 2, 13 also make u = 2 and leave
  // row 12 over, 5 make u = 0.
  const int u = N / 6;
  TMatrixD collapse(N, M);
  for (int r = 0; r < N; ++r) {
    // This test has to come before r / u: with fewer than six rows u is 0, and every row must take
    // this branch rather than divide by zero.
    if (r >= 6 * u) {
      collapse(r, 0) = 1;
      continue;
    }
    const int g = r / u;
    // Groups 0 to 2 form the first beam in columns 0 to u - 1, groups 3 to 5 the second in columns
    // u to 2u - 1. With N = 72, u is 12, so row 37 has g = 3 and offset 1 and goes to column 12 +
    // 1 = 13. M must be at least 2u.
    collapse(r, (g < 3 ? 0 : u) + r % u) = 1;
  }
  return collapse;
}

// An object with N oldworld and M newworld entries (one prediction channel of
// N - 1 bins, one observation channel of M - 1 bins), every systematic switch
// off, so that only the central-value file is read.  The measurement is
// 1, 2, ..., M.
void Load(Sterfit& fit, const testsupport::TempDir& dir, int N, int M) {
  fit.flag_syst_dirt = fit.flag_syst_mcstat = fit.flag_syst_flux = false;
  fit.flag_syst_geant = fit.flag_syst_Xs = fit.flag_syst_det = false;
  const std::string cv = dir.Path("cv.root");
  testsupport::WriteCentralValueFile(cv, GroupCollapse(N, M), {{M - 1, 0, 1, {}, ""}}, {{N - 1, 0, 1, {}, ""}});
  fit.Set_default_cv_cov(cv, "", "", "", "");
}

void SetRow(TMatrixD& row, const std::vector<double>& values) {
  for (size_t k = 0; k < values.size(); ++k) row(0, k) = values[k];
}

TMatrixD Identity(int n) {
  TMatrixD m(n, n);
  for (int i = 0; i < n; ++i) m(i, i) = 1;
  return m;
}

// A failed ASSERT leaves this helper but not the calling test. Checking the sizes first keeps the
// indexing inside both arrays.
void ExpectMatrix(const TMatrixD& actual, const std::vector<std::vector<double>>& expected) {
  ASSERT_EQ(actual.GetNrows(), static_cast<int>(expected.size()));
  for (int i = 0; i < actual.GetNrows(); ++i) {
    ASSERT_EQ(actual.GetNcols(), static_cast<int>(expected[i].size()));
    for (int j = 0; j < actual.GetNcols(); ++j) EXPECT_DOUBLE_EQ(actual(i, j), expected[i][j]) << i << "," << j;
  }
}

// The total covariance of the literal chain of matrix steps (outer product,
// in-place scaling of the lower triangle, dirt, GetSub block cuts and sums).
TMatrixD LiteralTotal(const Sterfit& f) {
  // The reference works from what f holds at this moment and writes to local matrices, so the
  // total stored in f stays available for the comparison. Call it before any further edit of f.
  TMatrixD eff_pred, total;
  literal::SetApplyPOT(f, f.matrix_oscillation_oldworld_pred, eff_pred, total);
  return total;
}

TMatrixD RandomMatrix(TRandom3& random, int rows, int cols, double low, double high) {
  TMatrixD m(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) m(i, j) = random.Uniform(low, high);
  return m;
}

// Fills every input of the projection with random numbers: a prediction, four
// fractional covariances and a dirt matrix that are not symmetric (so that the
// lower-triangle read and the blocks that are read show), and an MC-statistics
// matrix.
void RandomInputs(Sterfit& fit, int N, int M, UInt_t seed) {
  // A single generator feeds all matrices in turn, so a seed fixes the whole set, and swapping two
  // of these lines would change the numbers in both.
  TRandom3 random(seed);
  // ROOT's matrix assignment does not resize its target, so Load must have run with the same N and
  // M. matrix_transform and the measurement keep their values from Load.
  fit.matrix_oscillation_oldworld_pred = RandomMatrix(random, 1, N, 0, 50);
  fit.matrix_default_oldworld_rel_syst_flux = RandomMatrix(random, N, N, -0.05, 0.1);
  fit.matrix_default_oldworld_rel_syst_geant = RandomMatrix(random, N, N, -0.05, 0.1);
  fit.matrix_default_oldworld_rel_syst_Xs = RandomMatrix(random, N, N, -0.05, 0.1);
  fit.matrix_default_oldworld_rel_syst_det = RandomMatrix(random, N, N, -0.05, 0.1);
  fit.matrix_default_oldworld_abs_syst_addi = RandomMatrix(random, N, N, -3, 5);
  fit.matrix_default_newworld_abs_syst_mcstat = RandomMatrix(random, M, M, 0, 4);
}

// The tolerance is relative to the largest expected element, not to each one, so a small element
// left by cancellation is not held to its own size. If the expected matrix is all zeros, the
// allowance is 0 and the zeros must be exact.
void ExpectClose(const TMatrixD& actual, const TMatrixD& expected, double relative) {
  ASSERT_EQ(actual.GetNrows(), expected.GetNrows());
  ASSERT_EQ(actual.GetNcols(), expected.GetNcols());
  double scale = 0;
  for (int i = 0; i < expected.GetNrows(); ++i)
    for (int j = 0; j < expected.GetNcols(); ++j) scale = std::max(scale, std::fabs(expected(i, j)));
  for (int i = 0; i < expected.GetNrows(); ++i)
    for (int j = 0; j < expected.GetNcols(); ++j)
      EXPECT_NEAR(actual(i, j), expected(i, j), relative * scale) << i << "," << j;
}

class Projection : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  Sterfit fit;
};

// N = 6, M = 2, prediction 1..6, identity flux matrix.
class ProjectionSixBins : public Projection {
 protected:
  // The flux switch is set after Load, because Load turns the switches off.
  void SetUp() override {
    Load(fit, dir, 6, 2);
    SetRow(fit.matrix_oscillation_oldworld_pred, {1, 2, 3, 4, 5, 6});
    fit.matrix_default_oldworld_rel_syst_flux = Identity(6);
    fit.flag_syst_flux = true;
  }
};

// A covariance element is P(i) P(j) times the fractional one, so the identity leaves the squares:
// 1 + 4 + 9 = 14 for the first beam and 16 + 25 + 36 = 77 for the second. The predictions are 1 +
// 2 + 3 = 6 and 4 + 5 + 6 = 15.
TEST_F(ProjectionSixBins, IdentityFluxGivesTheSumsOfSquaresPerBeam) {
  fit.Set_apply_POT();
  ExpectMatrix(fit.matrix_eff_newworld_abs_syst_total, {{14, 0}, {0, 77}});
  ExpectMatrix(fit.matrix_eff_newworld_pred, {{6, 15}});
  ExpectMatrix(fit.matrix_eff_newworld_meas, {{1, 2}});
}

// With u = 1 each element of the total sums nine oldworld elements, three groups by three groups,
// so ones add 9: 14 + 9 = 23, 77 + 9 = 86 and 0 + 9 off the diagonal.
TEST_F(ProjectionSixBins, DirtOfOnesAddsNineToEveryElement) {
  fit.flag_syst_dirt = true;
  fit.matrix_default_oldworld_abs_syst_addi = TMatrixD(6, 6);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) fit.matrix_default_oldworld_abs_syst_addi(i, j) = 1;
  fit.Set_apply_POT();
  ExpectMatrix(fit.matrix_eff_newworld_abs_syst_total, {{23, 9}, {9, 86}});

  // MC statistics already have the measurement binning and are added after the collapse without a
  // factor: 23 + 4 = 27 and 86 + 9 = 95.
  fit.flag_syst_mcstat = true;
  fit.matrix_default_newworld_abs_syst_mcstat(0, 0) = 4;
  fit.matrix_default_newworld_abs_syst_mcstat(1, 1) = 9;
  fit.Set_apply_POT();
  ExpectMatrix(fit.matrix_eff_newworld_abs_syst_total, {{27, 9}, {9, 95}});
}

// The two triangles get different values so that the result tells which one was read: 0.5 on both
// sides would give 2, each side with its own value 1.2, and 0.1 on both sides gives 0.4.
TEST_F(ProjectionSixBins, OnlyTheLowerTriangleOfTheFractionalSumIsRead) {
  fit.matrix_default_oldworld_rel_syst_flux = TMatrixD(6, 6);
  fit.matrix_default_oldworld_rel_syst_flux(0, 1) = 0.5;
  fit.matrix_default_oldworld_rel_syst_flux(1, 0) = 0.1;
  fit.Set_apply_POT();
  // A(0, 1) = A(1, 0) = P(0) P(1) 0.1 = 0.2, both added into the BNB element.
  ExpectMatrix(fit.matrix_eff_newworld_abs_syst_total, {{0.4, 0}, {0, 0}});
}

// The fractional part carries the factor P(i) P(j) and vanishes with P(1) = 0, while the dirt
// matrix is absolute and does not depend on the prediction.
TEST_F(ProjectionSixBins, ZeroPredictionZeroesItsFractionalRowAndColumnButNotTheDirt) {
  SetRow(fit.matrix_oscillation_oldworld_pred, {1, 0, 3, 4, 5, 6});
  fit.matrix_default_oldworld_rel_syst_flux = TMatrixD(6, 6);
  fit.matrix_default_oldworld_abs_syst_addi = TMatrixD(6, 6);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      fit.matrix_default_oldworld_rel_syst_flux(i, j) = 1;
      fit.matrix_default_oldworld_abs_syst_addi(i, j) = 1;
    }
  fit.Set_apply_POT();
  // Fractional part: (sum of the BNB prediction)^2 = 16, (4 + 5 + 6)^2 = 225,
  // 4 x 15 = 60; the dirt adds 9 everywhere.
  ExpectMatrix(fit.matrix_eff_newworld_abs_syst_total, {{16, 60}, {60, 225}});
  fit.flag_syst_dirt = true;
  fit.Set_apply_POT();
  ExpectMatrix(fit.matrix_eff_newworld_abs_syst_total, {{25, 69}, {69, 234}});
}

// The prediction and the measurement are written whatever the switches say. The 5 put into the
// total would survive a call that returned early or added into the old matrix.
TEST_F(ProjectionSixBins, AllSwitchesOffGiveZeroCovarianceButStillProject) {
  fit.flag_syst_flux = false;
  fit.matrix_eff_newworld_abs_syst_total(0, 1) = 5;  // overwritten
  fit.Set_apply_POT();
  ExpectMatrix(fit.matrix_eff_newworld_abs_syst_total, {{0, 0}, {0, 0}});
  ExpectMatrix(fit.matrix_eff_newworld_pred, {{6, 15}});
  ExpectMatrix(fit.matrix_eff_newworld_meas, {{1, 2}});
}

TEST_F(ProjectionSixBins, ExposureFactorsHaveNoInfluence) {
  fit.Set_apply_POT();
  const TMatrixD total = fit.matrix_eff_newworld_abs_syst_total;
  const TMatrixD pred = fit.matrix_eff_newworld_pred;
  fit.scaleF_POT_BNB = 3;
  fit.scaleF_POT_NuMI = 0.25;
  fit.Set_apply_POT();
  EXPECT_TRUE(fit.matrix_eff_newworld_abs_syst_total == total);
  EXPECT_TRUE(fit.matrix_eff_newworld_pred == pred);
}

TEST_F(Projection, TwelveBinsMatchTheMatrixStepsForEverySwitchSet) {
  Load(fit, dir, 12, 4);
  RandomInputs(fit, 12, 4, 17);
  // Each bit of mask is one switch, so 64 values cover all 2^6 sets; mask 20 = 4 + 16 turns on Xs
  // and dirt alone. For mask 0 the reference is zero and ExpectClose demands exact zeros.
  for (int mask = 0; mask < 64; ++mask) {
    fit.flag_syst_flux = mask & 1;
    fit.flag_syst_geant = mask & 2;
    fit.flag_syst_Xs = mask & 4;
    fit.flag_syst_det = mask & 8;
    fit.flag_syst_dirt = mask & 16;
    fit.flag_syst_mcstat = mask & 32;
    fit.Set_apply_POT();
    SCOPED_TRACE(mask);
    ExpectClose(fit.matrix_eff_newworld_abs_syst_total, LiteralTotal(fit), 1e-12);
    TMatrixD projected = fit.matrix_oscillation_oldworld_pred * fit.matrix_transform;
    ExpectClose(fit.matrix_eff_newworld_pred, projected, 1e-12);
  }
}

TEST_F(Projection, LargerRandomCaseMatchesTheMatrixSteps) {
  Load(fit, dir, 48, 16);
  RandomInputs(fit, 48, 16, 5);
  fit.flag_syst_flux = fit.flag_syst_geant = fit.flag_syst_Xs = fit.flag_syst_det = true;
  fit.flag_syst_dirt = fit.flag_syst_mcstat = true;
  fit.Set_apply_POT();
  ExpectClose(fit.matrix_eff_newworld_abs_syst_total, LiteralTotal(fit), 1e-12);
}

// With u = 2, entries 0 and 1 share a group but go to measurement bins 0 and 1, so the mirrored
// element stays visible: P(1) P(0) x 0.1 = 0.2 appears at (1, 0) and again at (0, 1). In the
// six-bin case both fall into one element.
TEST_F(Projection, LowerTriangleInsideAGroupBlock) {
  Load(fit, dir, 12, 4);
  std::vector<double> pred(12);
  for (int k = 0; k < 12; ++k) pred[k] = k + 1;
  SetRow(fit.matrix_oscillation_oldworld_pred, pred);
  fit.flag_syst_flux = true;
  fit.matrix_default_oldworld_rel_syst_flux(0, 1) = 0.5;
  fit.matrix_default_oldworld_rel_syst_flux(1, 0) = 0.1;
  fit.Set_apply_POT();
  ExpectMatrix(fit.matrix_eff_newworld_abs_syst_total, {{0, 0.2, 0, 0}, {0.2, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
}

TEST_F(Projection, EntriesPastSixGroupsAreProjectedButLeftOutOfTheCovariance) {
  Load(fit, dir, 13, 4);
  RandomInputs(fit, 13, 4, 99);
  fit.flag_syst_flux = fit.flag_syst_dirt = fit.flag_syst_mcstat = true;
  fit.Set_apply_POT();
  ExpectClose(fit.matrix_eff_newworld_abs_syst_total, LiteralTotal(fit), 1e-12);
  const TMatrixD total = fit.matrix_eff_newworld_abs_syst_total;
  const double before = fit.matrix_eff_newworld_pred(0, 0);
  // With 13 entries u is 2, so entry 12 lies past 6u = 12, and all three edits touch it.
  // GroupCollapse sends it to bin 0, where the prediction rises by the full 7, while the
  // covariance must stay exactly equal.
  fit.matrix_oscillation_oldworld_pred(0, 12) += 7;
  fit.matrix_default_oldworld_rel_syst_flux(12, 12) = 100;
  fit.matrix_default_oldworld_abs_syst_addi(12, 3) = 100;
  fit.Set_apply_POT();
  EXPECT_TRUE(fit.matrix_eff_newworld_abs_syst_total == total);
  EXPECT_DOUBLE_EQ(fit.matrix_eff_newworld_pred(0, 0), before + 7);
}

// A call that added into the matrices of the call before, instead of starting afresh, would double
// the result here.
TEST_F(Projection, SecondCallGivesTheSameResult) {
  Load(fit, dir, 12, 4);
  RandomInputs(fit, 12, 4, 3);
  fit.flag_syst_flux = fit.flag_syst_det = fit.flag_syst_dirt = true;
  fit.Set_apply_POT();
  const TMatrixD total = fit.matrix_eff_newworld_abs_syst_total;
  const TMatrixD pred = fit.matrix_eff_newworld_pred;
  fit.Set_apply_POT();
  EXPECT_TRUE(fit.matrix_eff_newworld_abs_syst_total == total);
  EXPECT_TRUE(fit.matrix_eff_newworld_pred == pred);
}

// Stricter than ==: 0.0 and -0.0 count as different, and NaNs with the same bits as equal. The
// sizes are compared first because memcmp reads the element count of a from both arrays.
bool SameBits(const TMatrixD& a, const TMatrixD& b) {
  return a.GetNrows() == b.GetNrows() && a.GetNcols() == b.GetNcols() &&
         std::memcmp(a.GetMatrixArray(), b.GetMatrixArray(), sizeof(double) * a.GetNoElements()) == 0;
}

void AllSwitches(Sterfit& fit, bool on) {
  fit.flag_syst_flux = fit.flag_syst_geant = fit.flag_syst_Xs = fit.flag_syst_det = on;
  fit.flag_syst_dirt = fit.flag_syst_mcstat = on;
}

// An in-place edit of one element of an input of the collapse, at a size
// where the frozen guard only samples elements.
struct Edit {
  // Used as the trace label and, in the death test, inside the expected error line, so it must
  // match the member's name exactly.
  const char* member_name;
  // A pointer to member lets one table row be applied to whichever object a test holds, as in
  // fit.*edit.member.
  TMatrixD Sterfit::*member;
  int row, col;
};

// N = 72 (u = 12), M = 24: 5184 elements per oldworld matrix, more than the
// guard compares one by one.
constexpr int kLargeN = 72;
// Has to be 2 x (kLargeN / 6) = 24, or Set_apply_POT stops with the error on the row counts.
constexpr int kLargeM = 24;

// Element (37, 37) is not among the frozen guard's samples of a 72 x 72
// matrix, element (0, 0) is; (37, 13) of matrix_transform is one of its zero
// elements, (37, 1) the one non-zero element of its row 37.
const Edit kUnsampledEdits[] = {
    {"matrix_default_oldworld_rel_syst_flux", &Sterfit::matrix_default_oldworld_rel_syst_flux, 37, 37},
    {"matrix_default_oldworld_rel_syst_geant", &Sterfit::matrix_default_oldworld_rel_syst_geant, 37, 37},
    {"matrix_default_oldworld_rel_syst_Xs", &Sterfit::matrix_default_oldworld_rel_syst_Xs, 37, 37},
    {"matrix_default_oldworld_rel_syst_det", &Sterfit::matrix_default_oldworld_rel_syst_det, 37, 37},
    {"matrix_default_oldworld_abs_syst_addi", &Sterfit::matrix_default_oldworld_abs_syst_addi, 37, 37},
    {"matrix_default_newworld_abs_syst_mcstat", &Sterfit::matrix_default_newworld_abs_syst_mcstat, 13, 13},
    {"matrix_transform", &Sterfit::matrix_transform, 37, 13},
};

TEST_F(Projection, AnEditOfAnyElementIsFollowedAtTheNextCall) {
  Load(fit, dir, kLargeN, kLargeM);
  RandomInputs(fit, kLargeN, kLargeM, 23);
  AllSwitches(fit, true);
  for (const Edit& edit : kUnsampledEdits) {
    SCOPED_TRACE(edit.member_name);
    // The call before the edit makes sure that a result from the old inputs exists; the call after
    // it must not reuse anything outdated. The edits stay in place, so each row is tested on top
    // of the ones before.
    fit.Set_apply_POT();
    (fit.*edit.member)(edit.row, edit.col) += 4;
    fit.Set_apply_POT();
    ExpectClose(fit.matrix_eff_newworld_abs_syst_total, LiteralTotal(fit), 1e-12);
    ExpectClose(fit.matrix_eff_newworld_pred, fit.matrix_oscillation_oldworld_pred * fit.matrix_transform, 1e-12);
  }
}

// u = 17 puts the beam boundary inside the first tile and the matrix edge at 34, just past the
// tile end at 32; u = 35 puts the boundary in the second tile and the edge at 70 in the third. The
// short lengths end inside blocks of four, as 3 and 6 do.
TEST_F(Projection, GroupLengthsAtTheEdgesOfTheTotalsBlocksMatchTheMatrixSteps) {
  // The total is formed in tiles of 32 and blocks of four: beam boundaries
  // and the matrix edge inside a block or a tile, in both modes, with a full
  // and with a diagonal MC-statistics matrix (frozen mode adds the latter's
  // diagonal alone).
  for (int u : {1, 3, 7, 17, 35}) {
    for (bool diagonal_mcstat : {false, true}) {
      SCOPED_TRACE(testing::Message() << "u " << u << (diagonal_mcstat ? ", diagonal MC statistics" : ""));
      Sterfit object;
      testsupport::TempDir folder;
      Load(object, folder, 6 * u, 2 * u);
      // The seed depends on u alone, so the full and the diagonal case share all their other
      // numbers.
      RandomInputs(object, 6 * u, 2 * u, 40 + u);
      AllSwitches(object, true);
      if (diagonal_mcstat) {
        TMatrixD& mcstat = object.matrix_default_newworld_abs_syst_mcstat;
        for (int i = 0; i < 2 * u; ++i)
          for (int j = 0; j < 2 * u; ++j)
            if (i != j) mcstat(i, j) = 0;
      }
      object.Set_apply_POT();
      const TMatrixD exact = object.matrix_eff_newworld_abs_syst_total;
      ExpectClose(exact, LiteralTotal(object), 1e-12);
      object.Freeze_inputs();
      object.Set_apply_POT();
      EXPECT_TRUE(SameBits(object.matrix_eff_newworld_abs_syst_total, exact));
    }
  }
}

TEST_F(Projection, FrozenInputsGiveTheBitsOfTheExactCollapseForEverySwitchSet) {
  Load(fit, dir, kLargeN, kLargeM);
  RandomInputs(fit, kLargeN, kLargeM, 29);
  for (int mask = 0; mask < 64; ++mask) {
    SCOPED_TRACE(mask);
    fit.flag_syst_flux = mask & 1;
    fit.flag_syst_geant = mask & 2;
    fit.flag_syst_Xs = mask & 4;
    fit.flag_syst_det = mask & 8;
    fit.flag_syst_dirt = mask & 16;
    fit.flag_syst_mcstat = mask & 32;
    fit.Set_apply_POT();
    const TMatrixD exact_total = fit.matrix_eff_newworld_abs_syst_total;
    const TMatrixD exact_pred = fit.matrix_eff_newworld_pred;
    fit.Freeze_inputs();
    fit.Set_apply_POT();
    EXPECT_TRUE(SameBits(fit.matrix_eff_newworld_abs_syst_total, exact_total));
    EXPECT_TRUE(SameBits(fit.matrix_eff_newworld_pred, exact_pred));
    // Without the thaw the reference of the next mask would come from the frozen mode as well, and
    // the test would compare that mode with itself.
    fit.Thaw_inputs();
  }
}

TEST_F(Projection, EveryThreadCountGivesTheSameBitsInBothModes) {
  Load(fit, dir, 6 * 50, 2 * 50);
  RandomInputs(fit, 6 * 50, 2 * 50, 31);
  AllSwitches(fit, true);
  for (bool frozen : {false, true}) {
    SCOPED_TRACE(frozen);
    // Each mode has its own reference, the result with one thread. The unfrozen pass has to come
    // first, since nothing here thaws the object again.
    if (frozen) fit.Freeze_inputs();
    fit.Set_num_threads(1);
    fit.Set_apply_POT();
    const TMatrixD total = fit.matrix_eff_newworld_abs_syst_total;
    const TMatrixD pred = fit.matrix_eff_newworld_pred;
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      fit.Set_num_threads(threads);
      fit.Set_apply_POT();
      EXPECT_TRUE(SameBits(fit.matrix_eff_newworld_abs_syst_total, total));
      EXPECT_TRUE(SameBits(fit.matrix_eff_newworld_pred, pred));
    }
  }
}

// Entry 5 belongs to bin 5 alone, yet the full product also multiplies it by the zeros of the
// other columns, and infinity x 0 is NaN. So with inf, bin 5 is infinite and the other bins are
// NaN; a projection that skipped the zero elements would leave those finite.
TEST_F(Projection, FrozenProjectionOfAPredictionThatIsNotFiniteIsTheFullProduct) {
  Load(fit, dir, kLargeN, kLargeM);
  RandomInputs(fit, kLargeN, kLargeM, 37);
  fit.Freeze_inputs();
  fit.Set_apply_POT();
  const struct {
    const char* name;
    double value;
  } rows[] = {{"inf", INFINITY}, {"nan", NAN}, {"-inf", -INFINITY}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fit.matrix_oscillation_oldworld_pred(0, 5) = row.value;
    fit.Set_apply_POT();
    const TMatrixD product = fit.matrix_oscillation_oldworld_pred * fit.matrix_transform;
    for (int j = 0; j < kLargeM; ++j) {
      SCOPED_TRACE(j);
      // NaN is unequal to itself, so it needs a test of its own; other values, infinities
      // included, must match exactly.
      EXPECT_TRUE(std::isnan(product(0, j)) ? std::isnan(fit.matrix_eff_newworld_pred(0, j))
                                            : product(0, j) == fit.matrix_eff_newworld_pred(0, j));
    }
  }
}

// The switches are not part of the freeze: geant and dirt are dropped afterwards, and the next
// call must give the total of the four sources that remain.
TEST_F(Projection, FrozenInputsFollowAChangeOfTheSwitches) {
  Load(fit, dir, kLargeN, kLargeM);
  RandomInputs(fit, kLargeN, kLargeM, 41);
  AllSwitches(fit, true);
  fit.Freeze_inputs();
  fit.Set_apply_POT();
  fit.flag_syst_geant = false;
  fit.flag_syst_dirt = false;
  fit.Set_apply_POT();
  ExpectClose(fit.matrix_eff_newworld_abs_syst_total, LiteralTotal(fit), 1e-12);
}

TEST_F(Projection, ThawedInputsFollowEditsMadeDuringTheFreeze) {
  Load(fit, dir, kLargeN, kLargeM);
  RandomInputs(fit, kLargeN, kLargeM, 43);
  AllSwitches(fit, true);
  fit.Freeze_inputs();
  fit.Set_apply_POT();
  fit.matrix_default_oldworld_rel_syst_flux(37, 37) += 4;  // unsampled: the caller's broken promise
  // No Set_apply_POT lies between the edit and the thaw, so the first collapse after the edit is
  // an unfrozen one, which must read the matrix again.
  fit.Thaw_inputs();
  fit.Set_apply_POT();
  ExpectClose(fit.matrix_eff_newworld_abs_syst_total, LiteralTotal(fit), 1e-12);
}

using ProjectionDeathTest = Projection;

TEST_F(ProjectionDeathTest, AnEditThatTheFrozenGuardSeesStops) {
  Load(fit, dir, kLargeN, kLargeM);
  RandomInputs(fit, kLargeN, kLargeM, 47);
  AllSwitches(fit, true);
  const Edit edits[] = {
      {"matrix_default_oldworld_rel_syst_flux", &Sterfit::matrix_default_oldworld_rel_syst_flux, 0, 0},
      {"matrix_default_oldworld_rel_syst_geant", &Sterfit::matrix_default_oldworld_rel_syst_geant, 0, 0},
      {"matrix_default_oldworld_rel_syst_Xs", &Sterfit::matrix_default_oldworld_rel_syst_Xs, 0, 0},
      {"matrix_default_oldworld_rel_syst_det", &Sterfit::matrix_default_oldworld_rel_syst_det, 0, 0},
      {"matrix_default_oldworld_abs_syst_addi", &Sterfit::matrix_default_oldworld_abs_syst_addi, 0, 0},
      {"matrix_transform", &Sterfit::matrix_transform, 37, 1},
      {"matrix_default_newworld_abs_syst_mcstat", &Sterfit::matrix_default_newworld_abs_syst_mcstat, 0, 0},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.member_name);
    Sterfit& f = fit;
    // The freeze and the edit happen in the child process, so fit stays unfrozen and unedited for
    // the next row. The first call runs on the inputs as they were frozen; the full guard period
    // of calls after the edit gives the check its turn.
    EXPECT_EXIT(
        {
          f.Freeze_inputs();
          f.Set_apply_POT();
          (f.*edit.member)(edit.row, edit.col) += 0.5;
          for (int call = 0; call < sterfit::kGuardPeriod; ++call) f.Set_apply_POT();  // the guard is due in these
        },
        ::testing::ExitedWithCode(1),
        testsupport::ExactLine(std::string(" ERROR: ") + edit.member_name + " changed after the inputs were frozen"));
  }
}

TEST_F(ProjectionDeathTest, MeasurementNotTwiceTheGroupLengthStops) {
  Load(fit, dir, 6, 3);
  EXPECT_EXIT(fit.Set_apply_POT(), ::testing::ExitedWithCode(1),
              testsupport::ExactLine(
                  " ERROR: Set_apply_POT, default_newworld_rows(3) != 2 x (default_oldworld_rows(6) / 6)"));
}

// 5 / 6 is 0 in integers, so a match would need 0 measurement bins, and 2 already fail.
TEST_F(ProjectionDeathTest, FewerThanSixEntriesNeedAnEmptyMeasurement) {
  Load(fit, dir, 5, 2);
  EXPECT_EXIT(fit.Set_apply_POT(), ::testing::ExitedWithCode(1),
              testsupport::ExactLine(
                  " ERROR: Set_apply_POT, default_newworld_rows(2) != 2 x (default_oldworld_rows(5) / 6)"));
}

TEST_F(ProjectionDeathTest, InputOfAnotherShapeStops) {
  Load(fit, dir, 6, 2);
  struct Row {
    TMatrixD Sterfit::*member;
    bool Sterfit::*flag;  // the switch that makes the member read, or null
    int rows, cols;  // 0 x 0: emptied by Clear, which keeps the shape
    const char* line;
  };
  const Row rows[] = {
      {&Sterfit::matrix_oscillation_oldworld_pred, nullptr, 1, 5,
       " ERROR: Set_apply_POT, matrix_oscillation_oldworld_pred is 1 x 5, expected 1 x 6"},
      {&Sterfit::matrix_transform, nullptr, 6, 3, " ERROR: Set_apply_POT, matrix_transform is 6 x 3, expected 6 x 2"},
      {&Sterfit::matrix_default_newworld_meas, nullptr, 2, 2,
       " ERROR: Set_apply_POT, matrix_default_newworld_meas is 2 x 2, expected 1 x 2"},
      {&Sterfit::matrix_default_oldworld_rel_syst_flux, &Sterfit::flag_syst_flux, 6, 5,
       " ERROR: Set_apply_POT, matrix_default_oldworld_rel_syst_flux is 6 x 5, expected 6 x 6"},
      {&Sterfit::matrix_default_oldworld_rel_syst_geant, &Sterfit::flag_syst_geant, 5, 6,
       " ERROR: Set_apply_POT, matrix_default_oldworld_rel_syst_geant is 5 x 6, expected 6 x 6"},
      {&Sterfit::matrix_default_oldworld_rel_syst_Xs, &Sterfit::flag_syst_Xs, 7, 7,
       " ERROR: Set_apply_POT, matrix_default_oldworld_rel_syst_Xs is 7 x 7, expected 6 x 6"},
      {&Sterfit::matrix_default_oldworld_rel_syst_det, &Sterfit::flag_syst_det, 0, 0,
       " ERROR: Set_apply_POT, matrix_default_oldworld_rel_syst_det is 6 x 6 without elements, expected 6 x 6"},
      {&Sterfit::matrix_default_oldworld_abs_syst_addi, &Sterfit::flag_syst_dirt, 2, 2,
       " ERROR: Set_apply_POT, matrix_default_oldworld_abs_syst_addi is 2 x 2, expected 6 x 6"},
      {&Sterfit::matrix_default_newworld_abs_syst_mcstat, &Sterfit::flag_syst_mcstat, 6, 6,
       " ERROR: Set_apply_POT, matrix_default_newworld_abs_syst_mcstat is 6 x 6, expected 2 x 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Sterfit& f = fit;
    // Load has turned the switches off, so the row's switch must go on before its matrix is looked
    // at. Resizing and clearing take place in the child and leave fit intact for the next row.
    EXPECT_EXIT(
        {
          if (row.flag) f.*row.flag = true;
          if (row.rows == 0)
            (f.*row.member).Clear();
          else
            (f.*row.member).ResizeTo(row.rows, row.cols);
          f.Set_apply_POT();
        },
        ::testing::ExitedWithCode(1), testsupport::ExactLine(row.line));
  }
}

// The counterpart of the test above: wrong shapes cause no exit while their switches are off, and
// the total is zero.
TEST_F(ProjectionDeathTest, MatrixOfAnotherShapeBehindASwitchThatIsOffIsNotRead) {
  Load(fit, dir, 6, 2);
  fit.matrix_default_oldworld_rel_syst_flux.ResizeTo(3, 3);
  fit.matrix_default_newworld_abs_syst_mcstat.ResizeTo(3, 3);
  fit.Set_apply_POT();
  ExpectMatrix(fit.matrix_eff_newworld_abs_syst_total, {{0, 0}, {0, 0}});
}

}  // namespace
