// The outputs from results made by hand: contours lie where the table
// crosses the level, interpolated as the axes are spaced and not transposed;
// the CSV holds one row per point with the derived columns; incomplete
// results stop with their line; the ROOT file holds the same table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "SterfitScan/Analysis.h"
#include "TFile.h"
#include "TGraph.h"
#include "TH2D.h"
#include "TTree.h"
#include "SterfitScan/Intervals.h"
#include "TestSupport.h"

namespace {

using sterfit::scan::Analysis;
using sterfit::scan::ItemResult;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// All numbers after "value: " in a block of a HEPData table.
std::vector<double> ValuesIn(const std::string& block) {
  std::vector<double> values;
  const std::regex number(R"(\{value: ([-0-9.e+]+)\})");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), number); it != std::sregex_iterator(); ++it)
    values.push_back(std::stod((*it)[1]));
  return values;
}

class HandMadeResults : public ::testing::Test {
 protected:
  HandMadeResults() {
    for (const char* d : {"in/data_inputs/ktmb_BNBplusNuMI_OSC", "in/cv", "in/cov_flux_xs", "in/cov_detector"})
      testsupport::MakeDirs(dir_.Path(d));
    for (const char* f : {"in/cv/central_value.root", "in/cv/dirt_cov.root", "in/cv/mc_stat.txt"})
      testsupport::WriteText(dir_.Path(f), "");
  }
  // A 3 x 3 grid, dm2_41 on a linear axis from 0 to 2, sin2_2theta_14 on a
  // log axis from 0.01 to 1; the surface only, at 90 %.
  std::unique_ptr<Analysis> MakeAnalysis() {
    const std::string text = "inputs.folder = \"" + dir_.Path("in") + "\"\noutput = \"" + dir_.Path("out") +
                             "\"\ngrid.points = 3\ngrid.x_min = 0.0\ngrid.x_max = 2.0\ngrid.x_log = false\n"
                             "grid.y_min = 0.01\ngrid.y_max = 1.0\nmethods.gaussian_cls = false\n"
                             "methods.levels = [0.9]\n";
    return Analysis::FromConfigText(text, "hand config", "/");
  }
  // chi2 = 10 ix + 0.001 iy above a best fit of 0: the surface rises along x.
  static std::vector<ItemResult> Results(const Analysis& analysis) {
    std::vector<ItemResult> results(analysis.NumItems());
    results[0].item = 0;
    results[0].values = {{"best_chi2", 0.0}, {"best_dm2_41", 0.0}, {"best_sin2_2theta_14", 0.01},
                         {"best_sin2_theta_24", 0.0}, {"best_status", 0.0}, {"chi2_null", 0.0}};
    const double xs[3] = {0, 1, 2};
    const double ys[3] = {0.01, 0.1, 1};
    for (int item = 1; item < analysis.NumItems(); ++item) {
      ItemResult& r = results[item];
      r.item = item;
      const int ix = (item - 1) / 3;  // dm2_41 outermost
      const int iy = (item - 1) % 3;
      r.values = {{"ix", double(ix)}, {"iy", double(iy)}, {"dm2_41", xs[ix]}, {"sin2_2theta_14", ys[iy]},
                  {"sin2_theta_24", 0.0}, {"chi2", 10.0 * ix + 0.001 * iy}, {"status", 0.0},
                  {"chi2_null", 0.0}, {"prediction_total", 100.0}};
    }
    return results;
  }
  testsupport::TempDir dir_;
};

TEST_F(HandMadeResults, TheSurfaceContourCrossesWhereTheTableDoes) {
  const auto analysis = MakeAnalysis();
  const std::vector<ItemResult> results = Results(*analysis);
  testsupport::Quietly([&] { analysis->WriteOutputs(results); });
  const std::string yaml = ReadFile(dir_.Path("out/contour_surface_90_0.yaml"));
  const std::size_t split = yaml.find("\ndependent_variables");
  ASSERT_NE(split, std::string::npos) << yaml;
  const std::vector<double> xs = ValuesIn(yaml.substr(0, split));
  const std::vector<double> ys = ValuesIn(yaml.substr(split));
  ASSERT_EQ(xs.size(), ys.size());
  ASSERT_GE(xs.size(), 2u);
  // dchi2 from 0 to 10 between dm2_41 = 0 and 1 reaches Wilks' 4.605 near
  // dm2_41 = 0.4605 (the small rise along y tilts it by under 1e-3).
  const double wilks = sterfit::scan::WilksThreshold(0.9, 2);
  for (double x : xs) EXPECT_NEAR(x, wilks / 10, 1e-3);
  // The line runs up the whole y axis, through the rows at their values.
  std::vector<double> sorted = ys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_NEAR(sorted.front(), 0.01, 1e-12);
  EXPECT_NEAR(sorted.back(), 1, 1e-12);
  EXPECT_TRUE(std::any_of(ys.begin(), ys.end(), [](double y) { return std::fabs(y - 0.1) < 1e-12; }));
  EXPECT_NE(yaml.find("name: dm2_41"), std::string::npos);
  EXPECT_NE(yaml.find("value: 90%"), std::string::npos);

  const std::string csv = ReadFile(dir_.Path("out/points.csv"));
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "item,ix,iy,dm2_41,sin2_2theta_14,sin2_theta_24,chi2,status,chi2_null,dchi2_null,prediction_total,dchi2,"
            "wilks2_90");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 10);
  EXPECT_NE(csv.find("\n5,1,1,1,0.10000000000000001,0,10.000999999999999,"), std::string::npos) << csv;

  TFile file(dir_.Path("out/scan.root").c_str(), "read");
  ASSERT_FALSE(file.IsZombie());
  auto* tree = file.Get<TTree>("points");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->GetEntries(), 9);
  double dchi2 = 0;
  tree->SetBranchAddress("dchi2", &dchi2);
  tree->GetEntry(4);
  EXPECT_DOUBLE_EQ(dchi2, 10.001);
  auto* surface = file.Get<TH2D>("h2_dchi2");
  ASSERT_NE(surface, nullptr);
  EXPECT_DOUBLE_EQ(surface->GetBinContent(3, 1), 20);
  EXPECT_DOUBLE_EQ(surface->GetXaxis()->GetBinCenter(2), 1);
  // A graph read from a file belongs to the reader.
  const std::unique_ptr<TGraph> contour(file.Get<TGraph>("contour_surface_90_0"));
  EXPECT_NE(contour, nullptr);
}

TEST_F(HandMadeResults, IncompleteResultsStopWithTheirLine) {
  const auto analysis = MakeAnalysis();
  std::vector<ItemResult> results = Results(*analysis);
  results.pop_back();
  EXPECT_EXIT(analysis->WriteOutputs(results), ::testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: hand config: 9 results for 10 items"));
}

}  // namespace
