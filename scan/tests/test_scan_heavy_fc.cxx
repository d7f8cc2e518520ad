// Feldman-Cousins where the answer is known: with the total covariance held
// at the toys' generating point the likelihood is Gaussian, and the toys'
// critical values follow Wilks' theorem (90 %: 2.71 for one free mixing,
// 4.61 for two) within three binomial standard errors, with a mean delta
// chi-square of the number of free parameters.  On the default-scale set:
// on much smaller ones the toy rule rejects many draws (toy counts 10-20 %
// above the prediction at a scale of 0.03) and the toys no longer follow the
// held Gaussian likelihood.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "InputGenerator.h"
#include "SterfitScan/Analysis.h"
#include "SterfitScan/Intervals.h"
#include "TestSupport.h"

namespace {

using sterfit::scan::Analysis;

constexpr double kLevel = 0.9;

// Two free parameters cost more fits per toy: fewer toys keep the test short.
struct WilksCase {
  const char* name;
  const char* free;
  int dof;
  int toys;
};
void PrintTo(const WilksCase& c, std::ostream* out) { *out << c.name; }

class FixedCovarianceFc : public ::testing::TestWithParam<WilksCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    sterfit::GeneratorOptions options;
    options.folder = dir_->Path("set");
    options.seed = 5;
    options.scale = 1;
    testsupport::Quietly([&] { sterfit::GenerateInputs(options); });
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testsupport::TempDir* dir_;
};
testsupport::TempDir* FixedCovarianceFc::dir_ = nullptr;

// The grid's first point is dm2_41 = 2 eV^2, sin2_2theta_14 = 0.2 with
// sin2_theta_24 = 0.2 held; its toys are fitted over the free parameters.
TEST_P(FixedCovarianceFc, CriticalValueFollowsWilks) {
  const WilksCase c = GetParam();
  const std::string text = "inputs.folder = \"" + dir_->Path("set") + "\"\noutput = \"" + dir_->Path("out") +
                           "\"\nseed = 2024\ngrid.points = 2\ngrid.x_min = 2.0\ngrid.x_max = 20.0\n"
                           "grid.y_min = 0.2\ngrid.y_max = 0.5\ngrid.third_value = 0.2\n"
                           "methods.feldman_cousins = true\nmethods.gaussian_cls = false\n"
                           "toys.fixed_covariance = true\ntoys.per_point = " +
                           std::to_string(c.toys) + "\nfeldman_cousins.free = " + c.free + "\n";
  std::unique_ptr<Analysis> analysis = Analysis::FromConfigText(text, "fc config", "/");
  analysis->SetQuiet(true);
  sterfit::scan::ItemResult result;
  testsupport::Quietly([&] { result = analysis->Compute(1, {0, c.toys}); });
  ASSERT_DOUBLE_EQ(result.values.at("dm2_41"), 2.0);
  ASSERT_DOUBLE_EQ(result.values.at("sin2_2theta_14"), 0.2);
  const std::vector<double>& toys = result.toys.at("fc_dchi2");
  ASSERT_EQ(toys.size(), static_cast<std::size_t>(c.toys));

  const sterfit::scan::CriticalValue critical = sterfit::scan::FcCriticalValue(toys, kLevel);
  const double wilks = sterfit::scan::WilksThreshold(kLevel, c.dof);
  EXPECT_GT(critical.error, 0);
  EXPECT_NEAR(critical.value, wilks, 3 * critical.error);
  // The mean of a chi-square with k degrees of freedom is k, its variance 2k.
  const double mean = std::accumulate(toys.begin(), toys.end(), 0.0) / toys.size();
  EXPECT_NEAR(mean, c.dof, 3 * std::sqrt(2.0 * c.dof / toys.size()));
  const std::vector<double>& statuses = result.toys.at("fc_status");
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(), [](double s) { return s > 1; }), 0);
  std::printf("      ---> %d free: critical value %.3f +/- %.3f (Wilks %.3f), mean %.3f\n", c.dof, critical.value,
              critical.error, wilks, mean);
}

INSTANTIATE_TEST_SUITE_P(OneAndTwoFree, FixedCovarianceFc,
                         ::testing::Values(WilksCase{"OneFree", "[\"sin2_2theta_14\"]", 1, 300},
                                           WilksCase{"TwoFree", "[\"sin2_2theta_14\", \"sin2_theta_24\"]", 2, 200}),
                         [](const ::testing::TestParamInfo<WilksCase>& info) { return std::string(info.param.name); });

}  // namespace
