// The kinds of scan on a small generated input set: chosen points and the
// line along dm2_41 are the items in their order, each point's chi-square
// the library's at that point; the delta chi-square takes Wilks' threshold
// of the parameters a point holds; the sensitivity is the Asimov spectrum of
// no oscillation, its own best fit; the outputs of a list are its table, its
// curves and its plots.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "InputGenerator.h"
#include "Sterfit.h"
#include "SterfitScan/Analysis.h"
#include "SterfitScan/Intervals.h"
#include "SterfitScan/ScanKinds.h"
#include "TFile.h"
#include "TGraph.h"
#include "TTree.h"
#include "SharedInputSet.h"
#include "TestSupport.h"

namespace {

using sterfit::scan::Analysis;
using sterfit::scan::ItemResult;
using sterfit::scan::Point;

// The configs and LibraryChi2 use the same folder, so the chi-squares compared below belong to the
// same measurement.
std::string SharedInputs() { return scantest::SharedInputSet(7); }

// A file that cannot be opened gives an empty string and no error; a missing output then shows as
// a failed comparison in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The config text of a scan on the shared set: `extra` adds keys.
std::string ConfigText(const std::string& output, const std::string& extra) {
  // `extra` is appended as it stands, so it has to consist of whole lines, each with its own line
  // end.
  return "inputs.folder = \"" + SharedInputs() + "\"\noutput = \"" + output + "\"\nseed = 4\n" +
         "fit.screen_dm2_points = 60\n" + extra;
}

std::unique_ptr<Analysis> MakeAnalysis(const std::string& output, const std::string& extra) {
  auto analysis = Analysis::FromConfigText(ConfigText(output, extra), "kind config", "/");
  analysis->SetQuiet(true);
  return analysis;
}

// The index in the returned vector is the item number: the tests below read the global best fit at
// 0 and the scan's points from 1 on.
std::vector<ItemResult> ComputeAll(Analysis& analysis) {
  std::vector<ItemResult> results;
  testsupport::Quietly([&] {
    for (int item = 0; item < analysis.NumItems(); ++item)
      results.push_back(analysis.Compute(item, {0, analysis.ToysOfItem(item)}));
  });
  return results;
}

// The library's chi-square of the measurement at points, from an object of
// its own.
class LibraryChi2 {
 public:
  // Loads a bare Sterfit from the shared folder without an Analysis, so its chi-square is an
  // independent reference for the scan layer. The paths start from ".", which ties the loading to
  // the scope of in_inputs.
  LibraryChi2() {
    testsupport::Quietly([&] {
      testsupport::ScopedWorkingDir in_inputs(SharedInputs());
      const sterfit::InputPaths paths = sterfit::InputPathsOf(".");
      // The same systematic sources as in the scan have to be on, or the chi-squares would differ
      // by far more than the tolerance of the tests.
      for (bool Sterfit::*flag : {&Sterfit::flag_syst_dirt, &Sterfit::flag_syst_mcstat, &Sterfit::flag_syst_flux,
                                  &Sterfit::flag_syst_geant, &Sterfit::flag_syst_Xs, &Sterfit::flag_syst_det})
        fit_.*flag = true;
      fit_.Set_default_cv_cov(paths.cv_file, paths.dirtadd_file, paths.mcstat_file, paths.fluxXs_dir,
                              paths.detector_dir);
      fit_.Set_oscillation_base();
    });
    // Makes the measurement the fit data once; after this the call operator only evaluates and
    // does not change what is fitted.
    fit_.Set_meas2fitdata();
  }
  // Evaluates at the point as given, without a fit, in the order dm2_41, sin2_2theta_14,
  // sin2_theta_24.
  double operator()(Point point) { return fit_.FCN(point.data()); }

 private:
  Sterfit fit_;
};

// at() throws for a name that the result lacks, so a missing value fails the test and cannot pass
// as 0.
double ValueOf(const ItemResult& result, const std::string& name) { return result.values.at(name); }

TEST(ScanKinds, ChosenPointsAreTheItemsInTheirOrderWithTheLibrarysChi2) {
  testsupport::TempDir out;
  // The dm2_41 values 3.0, 0.5, 1.0 are in no sorted order, so a scan that sorted its points would
  // fail the comparison by index below.
  const std::vector<Point> listed = {{3.0, 0.02, 0.01}, {0.5, 0.25, 0.0}, {1.0, 0.1, 0.0}};
  auto analysis = MakeAnalysis(out.Path("out"), "scan.kind = \"points\"\n"
                                                "scan.points = [[3.0, 0.02, 0.01], [0.5, 0.25, 0.0], [1.0, 0.1, 0.0]]\n"
                                                "methods.levels = [0.9, 0.95]\n");
  // The three listed points and the global best fit, which is item 0.
  ASSERT_EQ(analysis->NumItems(), 4);
  const std::vector<ItemResult> results = ComputeAll(*analysis);
  LibraryChi2 library;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const ItemResult& r = results[k + 1];
    for (int p = 0; p < 3; ++p) EXPECT_EQ(ValueOf(r, sterfit::scan::kParameterNames[p]), listed[k][p]);
    EXPECT_NEAR(ValueOf(r, "chi2"), library(listed[k]), 1e-9 * library(listed[k]));
    // A listed point has no place on a grid, so it carries no grid index, and the header of the
    // table below has no such column either.
    EXPECT_EQ(r.values.count("ix"), 0u);
  }
  // The global best fit frees all three parameters: no listed point lies
  // below it.
  for (int k = 1; k < 4; ++k) EXPECT_LE(ValueOf(results[0], "best_chi2"), ValueOf(results[k], "chi2") + 1e-9);

  testsupport::Quietly([&] { analysis->WriteOutputs(results); });
  const std::string csv = ReadFile(out.Path("out/points.csv"));
  // The names of the wilks columns carry the degrees of freedom and the level: wilks3_90 is the
  // threshold for 3 parameters at 90 %. The gcls columns are there because the config does not
  // switch that method off.
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "item,dm2_41,sin2_theta_14,sin2_theta_24,sin2_2theta_ee,sin2_2theta_mumu,sin2_2theta_mue,chi2,status,"
            "chi2_null,dchi2_null,prediction_total,dchi2,wilks3_90,wilks3_95,gcls_mu0,gcls_mu1,gcls_obs,gcls_m2,"
            "gcls_m1,gcls_median,gcls_p1,gcls_p2");
  // The header and three points; the best fit is not a row of this table.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);
  const std::string table = ReadFile(out.Path("out/points.txt"));
  EXPECT_NE(table.find("surface: delta chi2 above Wilks' threshold for 3 dof"), std::string::npos) << table;
  // Two lines of heading and three points.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 5) << table;
  TFile file(out.Path("out/scan.root").c_str(), "read");
  // ROOT does not throw for a file it cannot open but marks the object as a zombie, so this is
  // checked before anything is read.
  ASSERT_FALSE(file.IsZombie());
  auto* points = file.Get<TTree>("points");
  ASSERT_NE(points, nullptr);
  EXPECT_EQ(points->GetEntries(), 3);
  auto* best = file.Get<TTree>("best_fit");
  ASSERT_NE(best, nullptr);
  double best_chi2 = 0;
  // The address has to be set before GetEntry, which fills the variable. A tree branch of doubles
  // keeps the full precision, so the comparison below can be exact.
  best->SetBranchAddress("chi2_min", &best_chi2);
  best->GetEntry(0);
  EXPECT_EQ(best_chi2, ValueOf(results[0], "best_chi2"));
}

// Hand-made results of three points against a best fit of chi2 = 0: delta
// chi2 of 0.5, 7 and 20 against Wilks' 6.25 (90 %) and 7.81 (95 %) for 3 dof.
TEST(ScanKinds, TheTableOfPointsNamesTheLevelsThatExcludeEach) {
  testsupport::TempDir out;
  // Gaussian CLs is off because the hand-made results below hold no gcls values for the writer to
  // read.
  auto analysis = MakeAnalysis(out.Path("out"), "scan.kind = \"points\"\n"
                                                "scan.points = [[1.0, 0.1, 0.0], [2.0, 0.1, 0.0], [3.0, 0.1, 0.0]]\n"
                                                "methods.levels = [0.9, 0.95]\nmethods.gaussian_cls = false\n");
  std::vector<ItemResult> results(4);
  results[0].item = 0;
  // With a best chi-square of 0, the delta chi-square of a point is simply its own chi-square.
  results[0].values = {{"best_chi2", 0.0}, {"best_dm2_41", 1.0}, {"best_sin2_2theta_14", 0.1},
                       {"best_sin2_theta_24", 0.0}, {"best_status", 0.0}, {"chi2_null", 3.0}};
  const double chi2[3] = {0.5, 7.0, 20.0};
  for (int k = 1; k < 4; ++k) {
    results[k].item = k;
    results[k].values = {{"dm2_41", double(k)}, {"sin2_2theta_14", 0.1}, {"sin2_theta_24", 0.0},
                         {"chi2", chi2[k - 1]}, {"status", 0.0}, {"chi2_null", 3.0}, {"prediction_total", 100.0}};
  }
  testsupport::Quietly([&] { analysis->WriteOutputs(results); });
  std::stringstream table(ReadFile(out.Path("out/points.txt")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(table, line);) lines.push_back(line);
  // Has to stop the test on a wrong count, since the checks below index up to lines[4].
  ASSERT_EQ(lines.size(), 5u);
  // Without a space find_last_of gives npos, and npos + 1 wraps to 0, so a line of one word is
  // returned whole.
  const auto last_word = [](const std::string& line) { return line.substr(line.find_last_of(' ') + 1); };
  // The second heading line ends with the name of the column under test, so the last word of each
  // point's line is its entry in that column.
  EXPECT_EQ(last_word(lines[1]), "surface");
  // 0.5 passes neither threshold, 7 passes 6.25 but not 7.81, and 20 passes both, which are then
  // joined by a comma.
  EXPECT_EQ(last_word(lines[2]), "none");
  EXPECT_EQ(last_word(lines[3]), "90");
  EXPECT_EQ(last_word(lines[4]), "90,95");
}

TEST(ScanKinds, TheLineRunsUpInDm2AtItsMixingsHeldOrFitted) {
  testsupport::TempDir out;
  // An empty line.profiled holds both mixings, so a point's chi-square is a plain evaluation that
  // LibraryChi2 can reproduce without a fit.
  auto held = MakeAnalysis(out.Path("held"), "scan.kind = \"line\"\nline.points = 4\nline.dm2_min = 0.5\n"
                                             "line.dm2_max = 20.0\nline.sin2_2theta_14 = 0.1\nline.sin2_theta_24 = 0.0\n"
                                             "line.profiled = []\n");
  const std::vector<ItemResult> results = ComputeAll(*held);
  ASSERT_EQ(results.size(), 5u);
  // Built with the bounds and number of points of the config, so Values() gives the very doubles
  // the line should run through and dm2_41 can be compared exactly.
  sterfit::scan::Axis axis{0, 0.5, 20.0, 4, true};
  LibraryChi2 library;
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const Point point = {axis.Values()[k], 0.1, 0.0};
    EXPECT_EQ(ValueOf(results[k + 1], "dm2_41"), point[0]);
    EXPECT_EQ(ValueOf(results[k + 1], "sin2_2theta_14"), 0.1);
    EXPECT_NEAR(ValueOf(results[k + 1], "chi2"), library(point), 1e-9 * library(point));
  }
  // The best fit moves dm2_41 only.
  EXPECT_EQ(ValueOf(results[0], "best_sin2_2theta_14"), 0.1);
  EXPECT_EQ(ValueOf(results[0], "best_sin2_theta_24"), 0.0);

  testsupport::Quietly([&] { held->WriteOutputs(results); });
  for (const char* file : {"points.csv", "best_fit.csv", "columns.csv", "scan.root", "line_dchi2.png", "line_dchi2.pdf", "line_cls.png", "line_cls.pdf"})
    EXPECT_TRUE(std::ifstream(out.Path("held/") + file).good()) << file;
  const std::string csv = ReadFile(out.Path("held/points.csv"));
  // A point of the line holds dm2_41 alone, hence one degree of freedom in the names. The commas
  // at both ends make the search match whole column names that stand side by side.
  EXPECT_NE(csv.find(",dchi2,wilks1_90,wilks1_95,"), std::string::npos) << csv.substr(0, csv.find('\n'));
  TFile file(out.Path("held/scan.root").c_str(), "read");
  // Unlike a tree, a graph read from a file is not owned by the file, so the caller has to delete
  // it.
  const std::unique_ptr<TGraph> curve(file.Get<TGraph>("dchi2_vs_dm2_41"));
  ASSERT_NE(curve, nullptr);
  ASSERT_EQ(curve->GetN(), 4);
  double lowest = ValueOf(results[0], "best_chi2");
  // The curve is measured from the lowest chi-square of the best fit and the points together, so
  // it does not go below 0 even where a point lies slightly under the fitted minimum.
  for (int k = 1; k < 5; ++k) lowest = std::min(lowest, ValueOf(results[k], "chi2"));
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(curve->GetX()[k], ValueOf(results[k + 1], "dm2_41"));
    EXPECT_NEAR(curve->GetY()[k], ValueOf(results[k + 1], "chi2") - lowest, 1e-12);
  }

  // Profiled in sin2_theta_24: its fit from the held value is never above it.
  auto profiled = MakeAnalysis(out.Path("profiled"), "scan.kind = \"line\"\nline.points = 4\nline.dm2_min = 0.5\n"
                                                     "line.dm2_max = 20.0\nline.sin2_2theta_14 = 0.1\n"
                                                     "line.sin2_theta_24 = 0.0\nline.profiled = [\"sin2_theta_24\"]\n");
  // The same four dm2_41 values as the held line, so `fitted` and `results` can be compared index
  // by index.
  const std::vector<ItemResult> fitted = ComputeAll(*profiled);
  for (int k = 1; k < 5; ++k) EXPECT_LE(ValueOf(fitted[k], "chi2"), ValueOf(results[k], "chi2") + 1e-9);
  // Shows that the parameter really moved. Had it stayed at its held value of 0, the profiled
  // chi-squares would equal the held ones and the check above would pass without testing anything.
  EXPECT_GT(std::fabs(ValueOf(fitted[1], "sin2_theta_24")) + std::fabs(ValueOf(fitted[2], "sin2_theta_24")), 0);
}

TEST(ScanKinds, WilksThresholdsCountTheFittedParametersThatAPointHolds) {
  struct DofCase {
    const char* extra;
    int dof;
  };
  // A parameter counts if the best fit frees it and the point holds it. On the grid that leaves
  // two in both cases: a profiled third parameter is fitted at the point as well, and a held one
  // is fitted nowhere. A listed point holds three, and a point of the line holds dm2_41 alone
  // whatever is profiled.
  const DofCase cases[] = {
      {"grid.third_profiled = false\n", 2},
      {"grid.third_profiled = true\n", 2},
      {"scan.kind = \"points\"\nscan.points = [[1.0, 0.1, 0.0]]\n", 3},
      {"scan.kind = \"line\"\n", 1},
      {"scan.kind = \"line\"\nline.profiled = []\n", 1},
  };
  for (const DofCase& c : cases) {
    SCOPED_TRACE(c.extra);
    // The config is only parsed and no Analysis is built from it, so the output folder is just a
    // name here.
    const sterfit::scan::ScanConfig config = sterfit::scan::ParseConfig(ConfigText("/tmp/none", c.extra), "dof", "/");
    EXPECT_EQ(sterfit::scan::DeltaChi2Dof(config), c.dof);
  }
}

TEST(ScanKinds, TheGridKeepsTheDm2AxisOutermost) {
  // The second case swaps the axes, so dm2_41 is once the x axis and once the y axis.
  for (const char* axes : {"", "grid.x = \"sin2_2theta_14\"\ngrid.y = \"dm2_41\"\n"}) {
    SCOPED_TRACE(axes);
    const sterfit::scan::ScanConfig config =
        sterfit::scan::ParseConfig(ConfigText("/tmp/none", std::string("grid.points = 3\n") + axes), "grid", "/");
    const std::vector<sterfit::scan::ScanPoint> points = sterfit::scan::ScanPoints(config);
    ASSERT_EQ(points.size(), 9u);
    for (std::size_t k = 0; k < points.size(); ++k) {
      // k - k % 3 is the first point of the block of three that k lies in: for k = 7 it is 6, so
      // points 6, 7 and 8 have to share one dm2_41.
      EXPECT_EQ(points[k].point[0], points[k - k % 3].point[0]) << k;
      // ix and iy keep counting along the configured axes whatever the order of the points; with
      // the axes swapped it is ix that runs fastest.
      EXPECT_EQ(points[k].point[config.x.parameter], config.x.Values()[points[k].ix]);
      EXPECT_EQ(points[k].point[config.y.parameter], config.y.Values()[points[k].iy]);
    }
  }
}

TEST(ScanKinds, TheSensitivityIsTheAsimovSpectrumOfNoOscillationAndItsOwnBestFit) {
  testsupport::TempDir out;
  const std::string grid = "grid.points = 2\ngrid.x_min = 0.5\ngrid.x_max = 5.0\ngrid.y_min = 0.05\ngrid.y_max = 0.3\n";
  auto sensitivity = MakeAnalysis(out.Path("s"), grid + "data.kind = \"sensitivity\"\n");
  auto asimov = MakeAnalysis(out.Path("a"), grid + "data.kind = \"asimov\"\n");
  const std::vector<ItemResult> s = ComputeAll(*sensitivity);
  const std::vector<ItemResult> a = ComputeAll(*asimov);
  // Exact zeros: the spectrum of no oscillation is fitted perfectly by no oscillation, whereas a
  // numerical fit might stop close to the minimum.
  EXPECT_EQ(ValueOf(s[0], "best_chi2"), 0.0);
  for (const char* name : {"best_dm2_41", "best_sin2_2theta_14", "best_sin2_theta_24"}) EXPECT_EQ(ValueOf(s[0], name), 0.0);
  // The best fit holds what the outputs need of any best fit.
  for (const auto& [name, value] : a[0].values) EXPECT_EQ(s[0].values.count(name), 1u) << name;
  // Together with the loop above this makes the two sets of names equal: nothing is missing and
  // nothing is added.
  EXPECT_EQ(s[0].values.size(), a[0].values.size());
  // Item 0 is left out because the best fits of the two kinds may differ in their numbers; the
  // points have to agree to the last bit.
  for (std::size_t k = 1; k < s.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(s[k].values.size(), a[k].values.size());
    for (const auto& [name, value] : s[k].values)
      EXPECT_EQ(std::memcmp(&value, &a[k].values.at(name), sizeof value), 0) << name;
    // The data are the median expectation of no oscillation.
    EXPECT_NEAR(ValueOf(s[k], "gcls_obs"), ValueOf(s[k], "gcls_median"), 1e-12);
    // The best chi-square is 0, so a negative value here would put a point below the best fit.
    EXPECT_GE(ValueOf(s[k], "chi2"), 0.0);
  }
}

}  // namespace
