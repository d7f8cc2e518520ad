// The outputs from results made by hand: contours lie where the table
// crosses the level, interpolated as the axes are spaced and not transposed;
// the CSV holds one row per point with the derived columns; incomplete
// results stop with their line; the ROOT file holds the same table; the
// toy summaries (toy CLs, FC critical values, toy-mean ratio) follow from
// the toys.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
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

// Toys made by hand at every point: no-oscillation statistics 0 .. 99, the
// point's 50 lower, FC delta chi-squares 1 .. 100, toy counts 10 % above the
// prediction; the data's CLs statistic 30 and FC delta chi-square 50.
TEST_F(HandMadeResults, ToySummariesFollowFromTheToys) {
  const std::string text = "inputs.folder = \"" + dir_.Path("in") + "\"\noutput = \"" + dir_.Path("toys") +
                           "\"\ngrid.points = 2\nmethods.toy_cls = true\nmethods.feldman_cousins = true\n"
                           "methods.gaussian_cls = false\nmethods.surface = false\nmethods.levels = [0.9]\n"
                           "toys.per_point = 100\n";
  const auto analysis = Analysis::FromConfigText(text, "toy config", "/");
  std::vector<ItemResult> results(analysis->NumItems());
  results[0].item = 0;
  results[0].values = {{"best_chi2", 0.0}, {"best_dm2_41", 1.0}, {"best_sin2_2theta_14", 0.1},
                       {"best_sin2_theta_24", 0.0}, {"best_status", 0.0}, {"chi2_null", 0.0}};
  for (int item = 1; item < analysis->NumItems(); ++item) {
    ItemResult& r = results[item];
    r.item = item;
    r.toys_end = 100;
    r.values = {{"ix", double((item - 1) / 2)}, {"iy", double((item - 1) % 2)}, {"chi2", 100.0},
                {"chi2_null", 70.0}, {"prediction_total", 100.0}, {"fc_dchi2_data", 50.0}, {"fc_data_status", 0}};
    for (int k = 0; k < 100; ++k) {
      r.toys["tcls_null"].push_back(k);
      r.toys["tcls_point"].push_back(k - 50);
      r.toys["fc_dchi2"].push_back(k + 1);
      r.toys["fc_status"].push_back(k >= 95 ? 3 : 0);
      r.toys["toy_total"].push_back(110);
    }
  }
  testsupport::Quietly([&] { analysis->WriteOutputs(results); });
  const std::string csv = ReadFile(dir_.Path("toys/points.csv"));
  std::vector<std::string> names;
  std::stringstream header(csv.substr(0, csv.find('\n')));
  for (std::string name; std::getline(header, name, ',');) names.push_back(name);
  std::stringstream first_row(csv.substr(csv.find('\n') + 1));
  std::map<std::string, double> row;
  for (const std::string& name : names) {
    std::string cell;
    std::getline(first_row, cell, name == names.back() ? '\n' : ',');
    row[name] = std::stod(cell);
  }
  EXPECT_EQ(row.at("toys"), 100);
  EXPECT_DOUBLE_EQ(row.at("toy_mean_ratio"), 1.1);
  // Observed 30: 70 of the no-oscillation toys and 20 of the point's reach it.
  EXPECT_DOUBLE_EQ(row.at("tcls_obs"), 0.2 / 0.7);
  // At the no-oscillation median 49.5 no toy of the point reaches it.
  EXPECT_EQ(row.at("tcls_median"), 0);
  // Quantile 0.9 of 1 .. 100 (the five failed toys are the largest already),
  // within the order statistics 87 and 94: the count of 100 toys below the
  // true quantile lies from 87 to 93 with probability 0.759, each tail
  // beyond at most (1 - 0.683) / 2.
  EXPECT_NEAR(row.at("fc_crit_90"), 90.1, 1e-9);
  EXPECT_EQ(row.at("fc_crit_low_90"), 87);
  EXPECT_EQ(row.at("fc_crit_high_90"), 94);
  EXPECT_NEAR(row.at("fc_crit_err_90"), 3.5, 1e-12);
  EXPECT_EQ(row.at("fc_failed_toys"), 5);
  EXPECT_NEAR(row.at("fc_wilks_90"), sterfit::scan::WilksThreshold(0.9, 2), 1e-12);
  EXPECT_EQ(row.at("fc_in_90"), 1);
  EXPECT_DOUBLE_EQ(row.at("fc_valid_fraction"), 0.95);
  EXPECT_DOUBLE_EQ(row.at("fc_mean_dchi2"), 50.5);
}

TEST_F(HandMadeResults, IncompleteResultsStopWithTheirLine) {
  const auto analysis = MakeAnalysis();
  std::vector<ItemResult> results = Results(*analysis);
  results.pop_back();
  EXPECT_EXIT(analysis->WriteOutputs(results), ::testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: hand config: 9 results for 10 items"));
}

}  // namespace
