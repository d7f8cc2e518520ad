// The outputs from results made by hand: contours lie where the table
// crosses the level, interpolated as the axes are spaced and not transposed;
// the CSV holds one row per point with the derived columns and names the
// mixing for what it holds; the ROOT file describes itself; the best fit is
// the lowest chi-square with its summary; the HEPData submission passes
// HEPData's own validator; the toy summaries follow from the toys; the
// README documents every column; incomplete results stop with their line.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ResultTable.h"
#include "SterfitScan/Analysis.h"
#include "SterfitScan/Intervals.h"
#include "TFile.h"
#include "TGraph.h"
#include "TH2D.h"
#include "TLeaf.h"
#include "TNamed.h"
#include "TTree.h"
#include "TestSupport.h"
#include "yaml-cpp/yaml.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using sterfit::scan::Analysis;
using sterfit::scan::ItemResult;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The values of one variable of a HEPData table.
std::vector<double> ValuesOf(const YAML::Node& variable) {
  std::vector<double> values;
  for (const YAML::Node& value : variable["values"]) values.push_back(value["value"].as<double>());
  return values;
}

// A CSV file as columns by name.
std::map<std::string, std::vector<double>> ReadCsv(const std::string& path) {
  std::stringstream in(ReadFile(path));
  std::string line;
  std::getline(in, line);
  std::vector<std::string> names;
  std::stringstream header(line);
  for (std::string name; std::getline(header, name, ',');) names.push_back(name);
  std::map<std::string, std::vector<double>> columns;
  while (std::getline(in, line)) {
    std::stringstream row(line);
    for (const std::string& name : names) {
      std::string cell;
      std::getline(row, cell, ',');
      columns[name].push_back(std::stod(cell));
    }
  }
  return columns;
}

// Runs a program without a shell; its output goes to `log`.
int RunProgram(const std::vector<std::string>& arguments, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

class HandMadeResults : public ::testing::Test {
 protected:
  HandMadeResults() {
    for (const char* d : {"in/data_inputs/ktmb_BNBplusNuMI_OSC", "in/cv", "in/cov_flux_xs", "in/cov_detector"})
      testsupport::MakeDirs(dir_.Path(d));
    for (const char* f : {"in/cv/central_value.root", "in/cv/dirt_cov.root", "in/cv/mc_stat.txt"})
      testsupport::WriteText(dir_.Path(f), "");
  }
  std::string Base(const std::string& output) const {
    return "inputs.folder = \"" + dir_.Path("in") + "\"\noutput = \"" + dir_.Path(output) + "\"\n";
  }
  // A 3 x 3 grid, dm2_41 on a linear axis from 0 to 2, the mixing on a log
  // axis from 0.01 to 1; the surface only, at 90 %.
  std::unique_ptr<Analysis> MakeAnalysis(const std::string& extra = "") {
    const std::string text = Base("out") +
                             "grid.points = 3\ngrid.x_min = 0.0\ngrid.x_max = 2.0\ngrid.x_log = false\n"
                             "grid.y_min = 0.01\ngrid.y_max = 1.0\nmethods.gaussian_cls = false\n"
                             "methods.levels = [0.9]\n" +
                             extra;
    return Analysis::FromConfigText(text, "hand config", "/");
  }
  // chi2 = 10 ix + 0.001 iy above a best fit of 0: the surface rises along x.
  static std::vector<ItemResult> Results(const Analysis& analysis, double third = 0) {
    std::vector<ItemResult> results(analysis.NumItems());
    results[0].item = 0;
    results[0].values = {{"best_chi2", 0.0}, {"best_dm2_41", 0.0}, {"best_sin2_2theta_14", 0.01},
                         {"best_sin2_theta_24", third}, {"best_status", 0.0}, {"chi2_null", 0.0}, {"bins", 50}};
    const double xs[3] = {0, 1, 2};
    const double ys[3] = {0.01, 0.1, 1};
    for (int item = 1; item < analysis.NumItems(); ++item) {
      ItemResult& r = results[item];
      r.item = item;
      const int ix = (item - 1) / 3;  // dm2_41 outermost
      const int iy = (item - 1) % 3;
      r.values = {{"ix", double(ix)}, {"iy", double(iy)}, {"dm2_41", xs[ix]}, {"sin2_2theta_14", ys[iy]},
                  {"sin2_theta_24", third}, {"chi2", 10.0 * ix + 0.001 * iy}, {"status", 0.0},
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
  const YAML::Node table = YAML::LoadFile(dir_.Path("out/hepdata/contour_surface_90_0.yaml"));
  const std::vector<double> xs = ValuesOf(table["independent_variables"][0]);
  const std::vector<double> ys = ValuesOf(table["dependent_variables"][0]);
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
  // The headers name the variables as HEPData writes them, with units.
  EXPECT_EQ(table["independent_variables"][0]["header"]["name"].as<std::string>(), "$\\Delta m^2_{41}$");
  EXPECT_EQ(table["independent_variables"][0]["header"]["units"].as<std::string>(), "eV$^2$");
  EXPECT_EQ(table["dependent_variables"][0]["header"]["name"].as<std::string>(), "$\\sin^2\\theta_{14}$ (effective)");
  std::map<std::string, std::string> qualifiers;
  for (const YAML::Node& q : table["dependent_variables"][0]["qualifiers"])
    qualifiers[q["name"].as<std::string>()] = q["value"].as<std::string>();
  EXPECT_EQ(qualifiers.at("CL"), "90%");
  EXPECT_EQ(qualifiers.at("method"), "surface");
  EXPECT_EQ(qualifiers.at("$\\sin^2\\theta_{24}$"), "fixed at 0");

  const std::string csv = ReadFile(dir_.Path("out/points.csv"));
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "item,ix,iy,dm2_41,sin2_theta_14,sin2_theta_24,sin2_2theta_ee,sin2_2theta_mumu,sin2_2theta_mue,chi2,status,"
            "chi2_null,dchi2_null,prediction_total,dchi2,wilks2_90");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 10);
  EXPECT_NE(csv.find("\n5,1,1,1,0.10000000000000001,0,"), std::string::npos) << csv;

  TFile file(dir_.Path("out/scan.root").c_str(), "read");
  ASSERT_FALSE(file.IsZombie());
  auto* tree = file.Get<TTree>("points");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->GetEntries(), 9);
  // Counts and indices are integers; every branch says what it holds.
  EXPECT_STREQ(tree->GetLeaf("ix")->GetTypeName(), "Int_t");
  EXPECT_STREQ(tree->GetLeaf("status")->GetTypeName(), "Int_t");
  EXPECT_STREQ(tree->GetLeaf("dchi2")->GetTypeName(), "Double_t");
  EXPECT_NE(std::string(tree->GetBranch("dm2_41")->GetTitle()).find("[eV^2]"), std::string::npos);
  double dchi2 = 0;
  tree->SetBranchAddress("dchi2", &dchi2);
  tree->GetEntry(4);
  EXPECT_DOUBLE_EQ(dchi2, 10.001);
  auto* surface = file.Get<TH2D>("h2_dchi2");
  ASSERT_NE(surface, nullptr);
  EXPECT_DOUBLE_EQ(surface->GetBinContent(3, 1), 20);
  EXPECT_DOUBLE_EQ(surface->GetXaxis()->GetBinCenter(2), 1);
  EXPECT_STREQ(surface->GetXaxis()->GetTitle(), "#Deltam^{2}_{41} [eV^{2}]");
  EXPECT_STREQ(surface->GetYaxis()->GetTitle(), "sin^{2}#theta_{14} (effective)");
  EXPECT_NE(std::string(surface->GetZaxis()->GetTitle()), "");
  // No maps of indices, of the axes or of constants.
  for (const char* constant : {"h2_ix", "h2_item", "h2_dm2_41", "h2_wilks2_90", "h2_sin2_theta_24", "h2_status"})
    EXPECT_EQ(file.Get<TH2D>(constant), nullptr) << constant;
  // The config and its provenance travel with the results.
  auto* config = file.Get<TNamed>("config");
  ASSERT_NE(config, nullptr);
  EXPECT_NE(std::string(config->GetTitle()).find("grid.points = 3\n"), std::string::npos);
  auto* provenance = file.Get<TNamed>("provenance");
  ASSERT_NE(provenance, nullptr);
  EXPECT_NE(std::string(provenance->GetTitle()).find("library_version = "), std::string::npos);
  // A graph read from a file belongs to the reader.
  const std::unique_ptr<TGraph> contour(file.Get<TGraph>("contour_surface_90_0"));
  ASSERT_NE(contour, nullptr);
  EXPECT_STREQ(contour->GetYaxis()->GetTitle(), "sin^{2}#theta_{14} (effective)");
}

// |Ue4|^2 = s and |Umu4|^2 = (1 - s) t give the three amplitudes; with
// plots.mixing_axis the ROOT file's contours show the chosen one.
TEST_F(HandMadeResults, DerivedMixingsFollowFromUe4AndUmu4) {
  const double t = 0.3;
  const auto analysis =
      MakeAnalysis("grid.third_value = 0.3\nplots.mixing_axis = \"sin2_2theta_mue\"\n");
  testsupport::Quietly([&] { analysis->WriteOutputs(Results(*analysis, t)); });
  const auto csv = ReadCsv(dir_.Path("out/points.csv"));
  for (std::size_t r = 0; r < csv.at("item").size(); ++r) {
    const double s = csv.at("sin2_theta_14")[r];
    const double umu = (1 - s) * t;
    EXPECT_DOUBLE_EQ(csv.at("sin2_2theta_ee")[r], 4 * s * (1 - s));
    EXPECT_DOUBLE_EQ(csv.at("sin2_2theta_mumu")[r], 4 * umu * (1 - umu));
    EXPECT_DOUBLE_EQ(csv.at("sin2_2theta_mue")[r], 4 * s * umu);
  }
  const YAML::Node table = YAML::LoadFile(dir_.Path("out/hepdata/contour_surface_90_0.yaml"));
  const std::vector<double> s = ValuesOf(table["dependent_variables"][0]);
  TFile file(dir_.Path("out/scan.root").c_str(), "read");
  const std::unique_ptr<TGraph> contour(file.Get<TGraph>("contour_surface_90_0"));
  ASSERT_NE(contour, nullptr);
  ASSERT_EQ(contour->GetN(), static_cast<int>(s.size()));
  for (int k = 0; k < contour->GetN(); ++k) EXPECT_NEAR(contour->GetY()[k], 4 * s[k] * (1 - s[k]) * t, 1e-12);
  EXPECT_STREQ(contour->GetYaxis()->GetTitle(), "sin^{2}2#theta_{#mue}");
}

// The global fit is the best fit; its table, the ROOT file and standard
// output say so, with what each level excludes.
TEST_F(HandMadeResults, TheBestFitIsSummarised) {
  const auto analysis = MakeAnalysis();
  std::vector<ItemResult> results = Results(*analysis);
  results[0].values["best_chi2"] = -0.5;
  results[0].values["best_dm2_41"] = 0.25;
  results[0].values["chi2_null"] = 4.0;
  testing::internal::CaptureStdout();
  analysis->WriteOutputs(results);
  const std::string out = testing::internal::GetCapturedStdout();
  const auto best = ReadCsv(dir_.Path("out/best_fit.csv"));
  EXPECT_EQ(best.at("chi2_min"), std::vector<double>{-0.5});
  EXPECT_EQ(best.at("dm2_41"), std::vector<double>{0.25});
  EXPECT_EQ(best.at("sin2_2theta_ee"), std::vector<double>{4 * 0.01 * 0.99});
  EXPECT_EQ(best.at("ndf"), std::vector<double>{48});
  EXPECT_EQ(best.at("dchi2_null"), std::vector<double>{-4.5});
  // The surface is taken against it.
  EXPECT_EQ(ReadCsv(dir_.Path("out/points.csv")).at("dchi2")[0], 0.5);
  EXPECT_NE(out.find("sterfit_scan: best fit: chi2_min = -0.5 for ndf = 48 at dm2_41 = 0.25 eV^2, sin2_theta_14 = "
                     "0.01, sin2_theta_24 = 0 (fixed); Minuit2 status 0; chi2(no oscillation) - chi2_min = 4.5\n"),
            std::string::npos)
      << out;
  // Points 3 .. 8 lie above Wilks' 4.605.
  EXPECT_NE(out.find("sterfit_scan: at 90% CL the data exclude, of 9 grid points, 6 by the surface (dchi2 above "
                     "4.605).\n"),
            std::string::npos)
      << out;
  TFile file(dir_.Path("out/scan.root").c_str(), "read");
  auto* tree = file.Get<TTree>("best_fit");
  ASSERT_NE(tree, nullptr);
  double chi2_min = 0;
  tree->SetBranchAddress("chi2_min", &chi2_min);
  tree->GetEntry(0);
  EXPECT_EQ(chi2_min, -0.5);
  auto* summary = file.Get<TNamed>("summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_NE(std::string(summary->GetTitle()).find("6 by the surface"), std::string::npos);
}

// On a plane of (sin2_2theta_14, dm2_41) the CLs exclusion limit lies on the
// mixing axis at every dm2_41: the Gaussian CLs falls from 0.2 to 0.01
// between sin2_theta_14 = 0.1 and 1, crossing 0.1 at 0.1 * 10^(0.1 / 0.19).
TEST_F(HandMadeResults, ExclusionLimitsLieOnTheMixingAxis) {
  const std::string text = Base("transposed") +
                           "grid.points = 3\ngrid.x = \"sin2_2theta_14\"\ngrid.y = \"dm2_41\"\n"
                           "grid.x_min = 0.01\ngrid.x_max = 1.0\ngrid.y_min = 0.0\ngrid.y_max = 2.0\n"
                           "grid.y_log = false\nmethods.surface = false\nmethods.levels = [0.9]\n";
  const auto analysis = Analysis::FromConfigText(text, "transposed config", "/");
  std::vector<ItemResult> results(analysis->NumItems());
  results[0].item = 0;
  results[0].values = {{"best_chi2", 0.0}, {"best_dm2_41", 1.0}, {"best_sin2_2theta_14", 0.01},
                       {"best_sin2_theta_24", 0.0}, {"best_status", 0.0}, {"chi2_null", 0.0}};
  const double cls[3] = {1, 0.2, 0.01};
  for (int item = 1; item < analysis->NumItems(); ++item) {
    ItemResult& r = results[item];
    r.item = item;
    const int ix = (item - 1) % 3;  // dm2_41 on y stays outermost
    const int iy = (item - 1) / 3;
    r.values = {{"ix", double(ix)}, {"iy", double(iy)}, {"dm2_41", double(iy)}, {"sin2_2theta_14", 0.01 * std::pow(10, ix)},
                {"sin2_theta_24", 0.0}, {"chi2", 1.0}, {"status", 0.0}, {"chi2_null", 0.0}, {"prediction_total", 100.0},
                {"gcls_mu0", 1}, {"gcls_mu1", -1}, {"gcls_obs", cls[ix]}};
    for (const char* band : {"m2", "m1", "median", "p1", "p2"}) r.values[std::string("gcls_") + band] = cls[ix];
  }
  testing::internal::CaptureStdout();
  analysis->WriteOutputs(results);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("sterfit_scan: at 90% CL the data exclude, of 9 grid points, 3 by the Gaussian CLs (3 expected "
                     "under no oscillation, the lowest excluded sin2_theta_14 = 0.336 at dm2_41 = 0 eV^2).\n"),
            std::string::npos)
      << out;
  const YAML::Node table = YAML::LoadFile(dir_.Path("transposed/hepdata/exclusion_gcls_90.yaml"));
  EXPECT_EQ(ValuesOf(table["independent_variables"][0]), (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(table["independent_variables"][0]["header"]["name"].as<std::string>(), "$\\Delta m^2_{41}$");
  const double expected = 0.1 * std::pow(10, 0.1 / 0.19);
  for (double s : ValuesOf(table["dependent_variables"][0])) EXPECT_NEAR(s, expected, 1e-12);
}

// Every method at two levels: HEPData's validator (the pinned release of
// PyPI's hepdata-validator in the project's virtual environment) accepts
// the submission folder, and it holds the tables physicists publish.
TEST_F(HandMadeResults, HepDataValidatorAcceptsTheSubmission) {
  const std::string text = Base("full") +
                           "grid.points = 3\nmethods.toy_cls = true\nmethods.feldman_cousins = true\n"
                           "methods.levels = [0.9, 0.95]\ntoys.per_point = 20\n";
  const auto analysis = Analysis::FromConfigText(text, "full config", "/");
  std::vector<ItemResult> results(analysis->NumItems());
  results[0].item = 0;
  results[0].values = {{"best_chi2", 0.0}, {"best_dm2_41", 1.0}, {"best_sin2_2theta_14", 0.1},
                       {"best_sin2_theta_24", 0.0}, {"best_status", 0.0}, {"chi2_null", 3.0}, {"bins", 50}};
  const char* const bands[] = {"m2", "m1", "median", "p1", "p2"};
  for (int item = 1; item < analysis->NumItems(); ++item) {
    ItemResult& r = results[item];
    r.item = item;
    r.toys_end = 20;
    const int ix = (item - 1) / 3;
    const int iy = (item - 1) % 3;
    const double rise = ix + 2.0 * iy;
    r.values = {{"ix", double(ix)}, {"iy", double(iy)}, {"dm2_41", 0.1 * std::pow(10, ix)},
                {"sin2_2theta_14", 0.001 * std::pow(10, 1.5 * iy)}, {"sin2_theta_24", 0.0}, {"chi2", 5 * rise},
                {"status", 0.0}, {"chi2_null", 3.0}, {"prediction_total", 100.0}, {"fc_dchi2_data", 5 * rise},
                {"fc_data_status", 0}, {"gcls_mu0", 1}, {"gcls_mu1", -1}, {"gcls_obs", std::exp(-rise)}};
    for (int b = 0; b < 5; ++b) r.values[std::string("gcls_") + bands[b]] = std::exp(-rise * (0.6 + 0.2 * b));
    for (int k = 0; k < 20; ++k) {
      r.toys["tcls_null"].push_back(k - 10 * rise);
      r.toys["tcls_point"].push_back(k + 10 * rise);
      r.toys["fc_dchi2"].push_back(0.3 * k);
      r.toys["fc_status"].push_back(0);
      r.toys["toy_total"].push_back(100);
    }
  }
  testsupport::Quietly([&] { analysis->WriteOutputs(results); });
  for (const char* file : {"contour_surface_90_0.yaml", "contour_gcls_median_95_0.yaml", "exclusion_gcls_90.yaml",
                           "exclusion_tcls_95.yaml", "surface_dchi2.yaml"})
    EXPECT_TRUE(fs::exists(dir_.Path("full/hepdata/") + file)) << file;
  const YAML::Node surface = YAML::LoadFile(dir_.Path("full/hepdata/surface_dchi2.yaml"));
  EXPECT_EQ(surface["independent_variables"].size(), 2u);
  EXPECT_EQ(ValuesOf(surface["dependent_variables"][0]).size(), 9u);
  const YAML::Node exclusion = YAML::LoadFile(dir_.Path("full/hepdata/exclusion_gcls_90.yaml"));
  EXPECT_EQ(exclusion["dependent_variables"].size(), 6u);  // observed, the median and four band edges

  const std::string setup = dir_.Path("setup.log");
  ASSERT_EQ(RunProgram({"/bin/bash", std::string(STERFIT_SOURCE_DIR) + "/tools/setup-hepdata-validator.sh"}, setup), 0)
      << ReadFile(setup);
  const std::string validator = FirstLine(setup);
  const std::string log = dir_.Path("validate.log");
  EXPECT_EQ(RunProgram({validator, "-d", dir_.Path("full/hepdata")}, log), 0) << ReadFile(log);
  EXPECT_NE(ReadFile(log).find(dir_.Path("full/hepdata") + " is valid."), std::string::npos) << ReadFile(log);
}

// Toys made by hand at every point: no-oscillation statistics 0 .. 99, the
// point's 50 lower, FC delta chi-squares 1 .. 100, toy counts 10 % above the
// prediction; the data's CLs statistic 30 and FC delta chi-square 50.
TEST_F(HandMadeResults, ToySummariesFollowFromTheToys) {
  const std::string text = Base("toys") +
                           "grid.points = 2\nmethods.toy_cls = true\nmethods.feldman_cousins = true\n"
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
  std::map<std::string, double> row;
  for (const auto& [name, values] : ReadCsv(dir_.Path("toys/points.csv"))) row[name] = values.front();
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

// columns.csv describes every column of the tables, and so does the README's
// table of columns.
TEST_F(HandMadeResults, EveryColumnIsDocumented) {
  const std::string readme = ReadFile(std::string(STERFIT_SOURCE_DIR) + "/README.md");
  for (const sterfit::scan::ColumnFamily& family : sterfit::scan::ColumnFamilies())
    EXPECT_NE(readme.find(std::string("| `") + family.pattern + "`"), std::string::npos) << family.pattern;
  const auto analysis = MakeAnalysis();
  testsupport::Quietly([&] { analysis->WriteOutputs(Results(*analysis)); });
  const std::string columns = ReadFile(dir_.Path("out/columns.csv"));
  for (const auto& [name, values] : ReadCsv(dir_.Path("out/points.csv")))
    EXPECT_NE(columns.find("\n" + name + ","), std::string::npos) << name;
  EXPECT_NE(columns.find("\nsin2_theta_14,,real,effective sin^2(theta_14) = |Ue4|^2"), std::string::npos) << columns;
}

TEST_F(HandMadeResults, IncompleteResultsStopWithTheirLine) {
  const auto analysis = MakeAnalysis();
  std::vector<ItemResult> results = Results(*analysis);
  results.pop_back();
  EXPECT_EXIT(analysis->WriteOutputs(results), ::testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: hand config: 9 results for 10 items"));
}

TEST_F(HandMadeResults, ResultsOffTheGridStopWithTheirLine) {
  const auto analysis = MakeAnalysis();
  std::vector<ItemResult> results = Results(*analysis);
  results[4].values["ix"] = 100;
  EXPECT_EXIT(analysis->WriteOutputs(results), ::testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: hand config: the results of item 4 lie off the grid (ix 100, iy 0)"));
}

}  // namespace
