// The items of a scan on a small generated input set: a top-up of toys
// equals computing them at once, bit for bit; an item's result does not
// depend on the order in which items are computed, the object or its
// evaluation threads; the layer's Gaussian CLs agrees with the small grid
// function; exposure factors scale each beam; the outputs are a pure
// function of the results.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "InputGenerator.h"
#include "Sterfit.h"
#include "SterfitScan/Analysis.h"
#include "SterfitScan/Calculators.h"
#include "SterfitScan/Config.h"
#include "SharedInputSet.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using sterfit::scan::Analysis;
using sterfit::scan::ItemResult;

// MakeAnalysis and the bare Sterfit of the Gaussian CLs test both take their folder from here, so
// the two sides of that comparison read the same inputs.
std::string SharedInputs() { return scantest::SharedInputSet(5); }

// A 2 x 2 grid with every method, sin2_theta_24 profiled; the toys' global
// fits free in dm2_41 and sin2_theta_24, screened on 60 dm2 values.
// `changes` replace or add settings.
std::unique_ptr<Analysis> MakeAnalysis(const std::string& output, const std::map<std::string, std::string>& changes = {}) {
  // The values go into the config text as they stand, so a string value carries its own quotes and
  // a list its brackets.
  std::map<std::string, std::string> settings = {{"inputs.folder", "\"" + SharedInputs() + "\""},
                                                 {"output", "\"" + output + "\""},
                                                 {"seed", "11"},
                                                 {"grid.points", "2"},
                                                 {"grid.x_min", "0.5"},
                                                 {"grid.x_max", "5.0"},
                                                 {"grid.y_min", "0.05"},
                                                 {"grid.y_max", "0.3"},
                                                 {"grid.third_profiled", "true"},
                                                 {"grid.third_value", "0.01"},
                                                 {"methods.toy_cls", "true"},
                                                 {"methods.feldman_cousins", "true"},
                                                 {"feldman_cousins.free", "[\"dm2_41\", \"sin2_theta_24\"]"},
                                                 {"toys.per_point", "2"},
                                                 {"fit.screen_dm2_points", "60"}};
  // Assignment through the map replaces a default or adds a key, so a key occurs once in the text:
  // {"toys.per_point", "1"} takes the place of the 2 above and does not follow it as a second
  // line.
  for (const auto& [key, value] : changes) settings[key] = value;
  std::string text;
  for (const auto& [key, value] : settings) text += key + " = " + value + "\n";
  std::unique_ptr<Analysis> analysis = Analysis::FromConfigText(text, "test config", "/");
  analysis->SetQuiet(true);
  return analysis;
}

// The toy range is half-open: with two toys per point, {0, 1} and {1, 2} together make up {0, 2},
// and {0, 0} asks for no toys.
ItemResult Compute(Analysis& analysis, int item, int begin, int end) {
  ItemResult result;
  testsupport::Quietly([&] { result = analysis.Compute(item, {begin, end}); });
  return result;
}

// Compares bytes because == would take 0.0 and -0.0 as equal and a NaN as different from itself.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Equal sizes and every name of `a` found in `b` together mean the same set of names. A failed
// ASSERT leaves this helper only; the calling test goes on.
void ExpectSameValues(const std::map<std::string, double>& a, const std::map<std::string, double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [name, value] : a) {
    ASSERT_TRUE(b.count(name)) << name;
    EXPECT_TRUE(SameBits(value, b.at(name))) << name << ": " << value << " vs " << b.at(name);
  }
}

void ExpectSameToys(const std::map<std::string, std::vector<double>>& a,
                    const std::map<std::string, std::vector<double>>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [name, values] : a) {
    ASSERT_TRUE(b.count(name)) << name;
    // The lengths have to agree before the loop, which indexes the other vector without a bounds
    // check.
    ASSERT_EQ(values.size(), b.at(name).size()) << name;
    for (std::size_t k = 0; k < values.size(); ++k)
      EXPECT_TRUE(SameBits(values[k], b.at(name)[k])) << name << " toy " << k;
  }
}

// The toy range is part of the comparison, so this suits two results of the same request. The
// parts of a top-up differ in their range and are compared by values and toys instead.
void ExpectSameResult(const ItemResult& a, const ItemResult& b) {
  EXPECT_EQ(a.item, b.item);
  EXPECT_EQ(a.toys_begin, b.toys_begin);
  EXPECT_EQ(a.toys_end, b.toys_end);
  ExpectSameValues(a.values, b.values);
  ExpectSameToys(a.toys, b.toys);
}

TEST(ScanItems, ATopUpOfToysEqualsComputingThemAtOnce) {
  testsupport::TempDir out;
  auto analysis = MakeAnalysis(out.Path("out"));
  // Item 3 is one of the four grid points; item 0 is the global best fit.
  const ItemResult all = Compute(*analysis, 3, 0, 2);
  const ItemResult first = Compute(*analysis, 3, 0, 1);
  const ItemResult rest = Compute(*analysis, 3, 1, 2);
  // The values of an item must not depend on which toys were asked for, or a top-up would disagree
  // with the values computed before it.
  ExpectSameValues(first.values, all.values);
  ExpectSameValues(rest.values, all.values);
  // Fixes the number of toy series, so the loop below cannot pass by running over an empty map.
  ASSERT_EQ(all.toys.size(), 5u);
  for (const auto& [name, toys] : all.toys) {
    // Toy 0 of the first part followed by toy 1 of the second has to give the series of the full
    // run in the same order. This holds only if a toy follows from its own index and not from its
    // place in the request.
    std::vector<double> joined = first.toys.at(name);
    joined.insert(joined.end(), rest.toys.at(name).begin(), rest.toys.at(name).end());
    ExpectSameToys({{name, joined}}, {{name, toys}});
  }
}

TEST(ScanItems, ResultsDoNotDependOnTheOrderOfItemsTheObjectOrTheThreads) {
  testsupport::TempDir out;
  auto forward = MakeAnalysis(out.Path("out"), {{"toys.per_point", "1"}});
  auto backward = MakeAnalysis(out.Path("out"), {{"toys.per_point", "1"}});
  const int items = forward->NumItems();
  // The global best fit as item 0, then the 2 x 2 grid points.
  ASSERT_EQ(items, 5);
  std::vector<ItemResult> forward_results;
  for (int item = 0; item < items; ++item) forward_results.push_back(Compute(*forward, item, 0, forward->ToysOfItem(item)));
  // The second object starts with item 4, so anything an item leaves behind in the object, such as
  // fit data or a starting point, would show as a difference. Results are matched by item number,
  // not by the order of computing.
  for (int item = items - 1; item >= 0; --item) {
    SCOPED_TRACE(item);
    ExpectSameResult(Compute(*backward, item, 0, backward->ToysOfItem(item)), forward_results[item]);
  }
  // Nor on the evaluation threads.
  auto threaded = MakeAnalysis(out.Path("out"), {{"toys.per_point", "1"}});
  // Load comes before the first Compute, so the item is computed with the thread setting under
  // test. Item 2 is also the first item of this object but was the third of `forward`.
  testsupport::Quietly([&] { threaded->Load(3); });
  ExpectSameResult(Compute(*threaded, 2, 0, 1), forward_results[2]);
  // Toys of different points and kinds come from different streams.
  EXPECT_NE(forward_results[1].toys.at("toy_total"), forward_results[2].toys.at("toy_total"));
  EXPECT_NE(forward_results[1].toys.at("tcls_null"), forward_results[1].toys.at("tcls_point"));

  // The outputs are a pure function of the results: written twice, the
  // tables are the same files.
  std::string first_csv;
  // Both passes write to the same folder, so the text of the first is kept in memory before the
  // second replaces the file.
  for (int pass = 0; pass < 2; ++pass) {
    testsupport::Quietly([&] { forward->WriteOutputs(forward_results); });
    std::ifstream csv(out.Path("out/points.csv"));
    std::stringstream text;
    text << csv.rdbuf();
    if (pass == 0) first_csv = text.str();
    if (pass == 1) EXPECT_EQ(text.str(), first_csv);
  }
  // One header line and four grid points make five lines. The count equals the number of items
  // only because the best fit, which has no row here, is offset by the header.
  EXPECT_EQ(std::count(first_csv.begin(), first_csv.end(), '\n'), items);
  for (const char* file : {"scan.root", "surface.png", "surface.pdf", "brazil_gcls_90.png", "brazil_tcls_95.pdf",
                           "fc_over_wilks_90.png", "toys_fc.png", "toys_toy_cls.pdf", "hepdata/submission.yaml",
                           "best_fit.csv", "spectra_channels_1-7.png"})
    EXPECT_TRUE(fs::exists(out.Path("out/") + file)) << file;
}

TEST(ScanItems, GaussianClsOfThePointsEqualsTheGridFunction) {
  testsupport::TempDir out;
  // The grid function takes one third value for the whole grid, so the analysis has to hold
  // sin2_theta_24 there and not profile it.
  auto analysis = MakeAnalysis(out.Path("out"), {{"grid.third_profiled", "false"},
                                                 {"methods.toy_cls", "false"},
                                                 {"methods.feldman_cousins", "false"},
                                                 {"feldman_cousins.free", "[\"dm2_41\"]"}});
  std::vector<ItemResult> results;
  // Starts at 1 because item 0 is the best fit and not a grid point. Gaussian CLs needs no toys,
  // hence the empty range.
  for (int item = 1; item < analysis->NumItems(); ++item) results.push_back(Compute(*analysis, item, 0, 0));
  // Parsing the analysis' own canonical text gives the grid function the axes and third value that
  // the analysis used, without writing them out a second time.
  const sterfit::scan::ScanConfig config = sterfit::scan::ParseConfig(analysis->CanonicalText(true), "again", "/");
  Sterfit fit;
  testsupport::Quietly([&] {
    testsupport::ScopedWorkingDir in_inputs(SharedInputs());
    const sterfit::InputPaths paths = sterfit::InputPathsOf(".");
    // Switches on six systematic flags through pointers to members, before the covariances are
    // loaded. With other sources than the analysis uses, the CLs values would not agree.
    for (bool Sterfit::*flag : {&Sterfit::flag_syst_dirt, &Sterfit::flag_syst_mcstat, &Sterfit::flag_syst_flux,
                                &Sterfit::flag_syst_geant, &Sterfit::flag_syst_Xs, &Sterfit::flag_syst_det})
      fit.*flag = true;
    // The paths start from ".", so loading has to stay in the scope of in_inputs.
    fit.Set_default_cv_cov(paths.cv_file, paths.dirtadd_file, paths.mcstat_file, paths.fluxXs_dir, paths.detector_dir);
    fit.Set_oscillation_base();
  });
  fit.Set_meas2fitdata();
  const sterfit::scan::ClsGrid grid = sterfit::scan::GaussianClsGrid(fit, config.x, config.y, config.third_value);
  for (const ItemResult& r : results) {
    // The values are all doubles, so the indices are cast back. The table is indexed by y first;
    // on a 2 x 2 grid swapped indices would stay in range and silently compare point (0, 1) with
    // point (1, 0).
    const int ix = static_cast<int>(r.values.at("ix"));
    const int iy = static_cast<int>(r.values.at("iy"));
    EXPECT_NEAR(r.values.at("gcls_obs"), grid.cls[iy][ix], 1e-9) << ix << "," << iy;
  }
}

TEST(ScanItems, ExposureFactorsScaleThePredictionOfEachBeam) {
  testsupport::TempDir out;
  const std::map<std::string, std::string> asimov = {{"data.kind", "\"asimov\""},
                                                     {"methods.toy_cls", "false"},
                                                     {"methods.feldman_cousins", "false"},
                                                     {"methods.gaussian_cls", "false"},
                                                     {"grid.third_profiled", "false"},
                                                     {"feldman_cousins.free", "[\"sin2_theta_24\"]"}};
  std::map<std::string, std::string> doubled = asimov;
  doubled["exposure.bnb"] = "2.0";
  doubled["exposure.numi"] = "2.0";
  std::map<std::string, std::string> bnb_only = asimov;
  bnb_only["exposure.bnb"] = "2.0";
  // The three runs take the same grid point, so their totals differ by the exposure factors alone.
  const double plain = Compute(*MakeAnalysis(out.Path("a"), asimov), 1, 0, 0).values.at("prediction_total");
  const ItemResult twice = Compute(*MakeAnalysis(out.Path("b"), doubled), 1, 0, 0);
  const double one_beam = Compute(*MakeAnalysis(out.Path("c"), bnb_only), 1, 0, 0).values.at("prediction_total");
  EXPECT_NEAR(twice.values.at("prediction_total") / plain, 2.0, 1e-12);
  // With B the bnb share of the plain total, doubling that beam alone gives a ratio of 1 + B. The
  // bounds therefore ask for a share between 5 % and 95 %: a factor that acts on nothing gives 1,
  // and one that acts on both beams gives 2, and both fail.
  EXPECT_GT(one_beam, 1.05 * plain);
  EXPECT_LT(one_beam, 1.95 * plain);
  // Asimov data of no oscillation: no oscillation fits it exactly.
  EXPECT_EQ(twice.values.at("chi2_null"), 0.0);
}

TEST(ScanItems, ToyStreamsDependOnSeedItemToyAndKindOnly) {
  using sterfit::scan::ToyKind;
  using sterfit::scan::ToySeed;
  // Each seed in the list below changes exactly one argument of this one, so an argument left out
  // of the mixing would give an equal seed.
  const std::uint32_t base = ToySeed(1, 2, 3, ToyKind::kAtPoint);
  EXPECT_EQ(base, ToySeed(1, 2, 3, ToyKind::kAtPoint));
  for (std::uint32_t other : {ToySeed(2, 2, 3, ToyKind::kAtPoint), ToySeed(1, 3, 3, ToyKind::kAtPoint),
                              ToySeed(1, 2, 4, ToyKind::kAtPoint), ToySeed(1, 2, 3, ToyKind::kNoOscillation)})
    EXPECT_NE(other, base);
  // ROOT's TRandom3 takes a seed of 0 as a request for a seed that differs from run to run, so a
  // toy drawn with it could not be repeated. Zero for both seed and item is the input most likely
  // to mix to 0.
  for (std::uint64_t toy = 0; toy < 1000; ++toy) EXPECT_NE(ToySeed(0, 0, toy, ToyKind::kData), 0u);
}

}  // namespace
