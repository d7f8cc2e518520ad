// Toy CLs against the Gaussian CLs of func_CLs.  Where the signal is large
// enough for the asymptotic form (mu0 of a few units), the expected median
// CLs of the toys agrees with the Gaussian one within the toys' binomial
// error.  Near no oscillation it does not hold: the toy rule (negative means
// rejected, which lifts the toys' counts) and a covariance that follows the
// prediction push the toys' delta chi-square above the Asimov values, so
// that under the 3+1 point its mean comes out above mu1 (and positive)
// instead of at mu1 <= 0.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "InputGenerator.h"
#include "SterfitScan/Analysis.h"
#include "SterfitScan/Calculators.h"
#include "SterfitScan/Intervals.h"
#include "TestSupport.h"

namespace {

using sterfit::scan::Analysis;
using sterfit::scan::ItemResult;

constexpr int kToys = 200;

using testsupport::Mean;
using testsupport::StandardErrorOfMean;

class ToyAgainstGaussianCls : public ::testing::Test {
 protected:
  // dm2_41 = 2.154 eV^2 against sin2_2theta_14 = 0.0067 (near no
  // oscillation, mu0 about 0.06) and 0.0448 (mu0 about 3).
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    sterfit::GeneratorOptions options;
    options.folder = dir_->Path("set");
    options.seed = 5;
    options.scale = 0.03;
    testsupport::Quietly([&] { sterfit::GenerateInputs(options); });
    const std::string text = "inputs.folder = \"" + dir_->Path("set") + "\"\noutput = \"" + dir_->Path("out") +
                             "\"\nseed = 99\ngrid.points = 2\ngrid.x_min = 2.154\ngrid.x_max = 10.0\n"
                             "grid.y_min = 0.0067\ngrid.y_max = 0.0448\nmethods.toy_cls = true\n"
                             "toys.per_point = " + std::to_string(kToys) + "\n";
    std::unique_ptr<Analysis> analysis = Analysis::FromConfigText(text, "cls config", "/");
    analysis->SetQuiet(true);
    testsupport::Quietly([&] {
      near_null_ = new ItemResult(analysis->Compute(1, {0, kToys}));
      large_signal_ = new ItemResult(analysis->Compute(2, {0, kToys}));
    });
  }
  static void TearDownTestSuite() {
    delete near_null_;
    delete large_signal_;
    delete dir_;
  }
  static testsupport::TempDir* dir_;
  static ItemResult* near_null_;
  static ItemResult* large_signal_;
};
testsupport::TempDir* ToyAgainstGaussianCls::dir_ = nullptr;
ItemResult* ToyAgainstGaussianCls::near_null_ = nullptr;
ItemResult* ToyAgainstGaussianCls::large_signal_ = nullptr;

TEST_F(ToyAgainstGaussianCls, ExpectedMedianAgreesWithinToyErrorForALargeSignal) {
  const ItemResult& r = *large_signal_;
  ASSERT_DOUBLE_EQ(r.values.at("sin2_2theta_14"), 0.0448);
  ASSERT_GT(r.values.at("gcls_mu0"), 2);
  const std::vector<double>& null_toys = r.toys.at("tcls_null");
  const std::vector<double>& point_toys = r.toys.at("tcls_point");
  const double median = sterfit::scan::Quantile(null_toys, 0.5);
  const double p_null = sterfit::scan::TailFraction(null_toys, median);
  const double p_point = sterfit::scan::TailFraction(point_toys, median);
  ASSERT_GT(p_point, 0);
  const double toy_cls = p_point / p_null;
  // Binomial errors of both tail fractions, taken as independent.
  const double error =
      toy_cls * std::sqrt((1 - p_point) / (kToys * p_point) + (1 - p_null) / (kToys * p_null));
  EXPECT_NEAR(toy_cls, r.values.at("gcls_median"), 3 * error);
  std::printf("      ---> mu0 %.3g: expected median CLs, toys %.4f +/- %.4f, Gaussian %.4f\n",
              r.values.at("gcls_mu0"), toy_cls, error, r.values.at("gcls_median"));
}

TEST_F(ToyAgainstGaussianCls, NearNoOscillationTheToysLieAboveTheAsimovValues) {
  const ItemResult& r = *near_null_;
  ASSERT_DOUBLE_EQ(r.values.at("sin2_2theta_14"), 0.0067);
  ASSERT_LT(r.values.at("gcls_mu0"), 0.2);
  const double mu1 = r.values.at("gcls_mu1");
  ASSERT_LT(mu1, 0);
  const std::vector<double>& point_toys = r.toys.at("tcls_point");
  EXPECT_GT(Mean(point_toys), mu1 + 3 * StandardErrorOfMean(point_toys));
  EXPECT_GT(Mean(point_toys), 0);
  const std::vector<double>& null_toys = r.toys.at("tcls_null");
  EXPECT_GT(Mean(null_toys), r.values.at("gcls_mu0") + 3 * StandardErrorOfMean(null_toys));
  std::printf("      ---> mu0 %.3g, mu1 %.3g: toy means %.3g +/- %.2g (no oscillation), %.3g +/- %.2g (point)\n",
              r.values.at("gcls_mu0"), mu1, Mean(null_toys), StandardErrorOfMean(null_toys), Mean(point_toys),
              StandardErrorOfMean(point_toys));
}

}  // namespace
