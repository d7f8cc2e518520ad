// The scan config: every error of a config stops with its one line naming
// the key and the file; relative paths start at the config's folder;
// overrides are TOML values; the canonical text reads back to itself and
// leaves the toy count out when asked.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <string>
#include <vector>

#include "SterfitScan/Analysis.h"
#include "SterfitScan/Config.h"
#include "TestSupport.h"

namespace {

using sterfit::scan::Analysis;

// A config folder with an input folder whose files exist (their contents
// are never read by the config).
class ConfigFolder : public ::testing::Test {
 protected:
  // Builds the smallest tree that a config with inputs.folder = "inputs" resolves against: the
  // event folder, the two covariance folders and the three files. The files stay empty, as loading
  // a config asks only whether they are there. GoogleTest makes a new fixture for each test, so
  // links, pipes or folders that one test adds are not seen by the next.
  ConfigFolder() {
    for (const char* dir : {"inputs/data_inputs/ktmb_BNBplusNuMI_OSC", "inputs/cv", "inputs/cov_flux_xs",
                            "inputs/cov_detector"})
      testsupport::MakeDirs(dir_.Path(dir));
    for (const char* file : {"inputs/cv/central_value.root", "inputs/cv/dirt_cov.root", "inputs/cv/mc_stat.txt"})
      testsupport::WriteText(dir_.Path(file), "");
  }
  // Writes a complete config around the lines a test cares about and returns its path. The path is
  // the same at each call, so a config has to be loaded before the next Write puts other text
  // under it.
  std::string Write(const std::string& extra) {
    const std::string path = dir_.Path("scan.toml");
    testsupport::WriteText(path, "output = \"out\"\n" + extra + "\n[inputs]\nfolder = \"inputs\"\n");
    return path;
  }
  // Holds the config and all its inputs. Path() turns a relative name into the absolute one that
  // the expected messages and canonical texts are compared with.
  testsupport::TempDir dir_;
};

// One faulty config and the one line it must stop with. The fault comes from the file, through
// config_extra, or from the command line, through overrides; origin tells the two apart in the
// message.
struct ErrorCase {
  const char* what;
  const char* config_extra;
  // Each element is one --set argument, KEY=VALUE, even if it contains a newline:
  // "grid.points=3\nseed=5" stays a single setting and must not set seed.
  std::vector<std::string> overrides;
  // May hold "{dir}" for the fixture's folder, which is known only when the test runs; WithDir
  // fills it in.
  std::string line;  // after "ERROR: <origin>: "
  // The origin the line names: the config's path (followed by its settings
  // for a rule that ties keys together), or "--set KEY=VALUE" for an error
  // of that setting alone.
  std::string origin = "";
};

const ErrorCase kErrorCases[] = {
    {"misspelt key", "[grid]\npionts = 4\n", {}, "unknown key \"grid.pionts\" (did you mean \"grid.points\"?)"},
    {"misspelt section", "[method]\nsurface = true\n", {}, "unknown key \"method\" (did you mean \"methods\"?)"},
    {"unknown key far from every key", "[grid]\nresolution = 4\n", {}, "unknown key \"grid.resolution\""},
    {"misspelt key set on the command line", "", {"grid.pionts=3"},
     "unknown key \"grid.pionts\" (did you mean \"grid.points\"?)", "--set grid.pionts=3"},
    {"unknown key set on the command line", "", {"toys.count=5"}, "unknown key \"toys.count\"", "--set toys.count=5"},
    {"a section set on the command line", "", {"gird={points=3}"},
     "unknown key \"gird\" (did you mean \"grid\"?)", "--set gird={points=3}"},
    {"text for an integer", "", {"grid.points=abc"}, "grid.points must be an integer from 2 to 1000, not \"abc\"",
     "--set grid.points=abc"},
    {"two values in one setting", "", {"grid.points=3\nseed=5"},
     "grid.points must be an integer from 2 to 1000, not \"3\\u000aseed=5\"", "--set grid.points=3\\u000aseed=5"},
    {"integer above its range", "", {"grid.points=5000"}, "grid.points must be an integer from 2 to 1000, not 5000",
     "--set grid.points=5000"},
    {"float for an integer", "[toys]\nper_point = 2.5\n", {}, "toys.per_point must be an integer from 0 to 1000000, not 2.5"},
    {"number for a switch", "[methods]\ntoy_cls = 1\n", {}, "methods.toy_cls must be true or false, not 1"},
    {"unknown axis name", "[grid]\nx = \"dm2\"\n", {},
     "grid.x must be one of \"dm2_41\", \"sin2_2theta_14\", \"sin2_theta_24\", not \"dm2\""},
    {"mixing above 1", "", {"data.sin2_theta_24=1.5"}, "data.sin2_theta_24 must be a number from 0 to 1, not 1.5",
     "--set data.sin2_theta_24=1.5"},
    {"a level of 1", "", {"methods.levels=[0.5, 1.0]"},
     "methods.levels must be a non-empty list of numbers between 0 and 1 (ends excluded), not [ 0.5, 1.0 ]",
     "--set methods.levels=[0.5, 1.0]"},
    {"the same parameter on both axes", "[grid]\ny = \"dm2_41\"\n", {},
     "grid.x and grid.y must name two different parameters (both \"dm2_41\")"},
    {"a log axis from 0", "[grid]\nx_min = 0.0\n", {}, "grid.x_min must be above 0 on a log axis"},
    {"a log axis from 0 set on the command line", "", {"grid.x_min=0.0"}, "grid.x_min must be above 0 on a log axis",
     "CONFIG --set grid.x_min=0.0"},
    {"a mixing axis above 1", "[grid]\ny_max = 2.0\n", {}, "grid.y_max is outside the range of sin2_2theta_14 (2)"},
    {"toys switched on without toys", "[methods]\nfeldman_cousins = true\n", {},
     "toys.per_point must be at least 1 when methods.toy_cls or methods.feldman_cousins is on"},
    {"a profiled parameter held in the toys' fits", "[grid]\nthird_profiled = true\n[feldman_cousins]\nfree = "
     "[\"dm2_41\", \"sin2_2theta_14\"]\n",
     {}, "feldman_cousins.free must hold the profiled sin2_theta_24"},
    {"exposure of a measurement", "[exposure]\nbnb = 2.0\n", {},
     "exposure factors other than 1 scale the prediction, not a measurement: use data.kind \"asimov\", \"toy\" or "
     "\"sensitivity\""},
    {"setting without a value", "", {"grid.points"}, "not KEY=VALUE", "--set grid.points"},
    {"a toy-plot point outside the grid", "[grid]\npoints = 10\n[plots]\npoint = [15, 10]\n", {},
     "plots.point [15, 10] lies outside the grid of grid.points = 10 (indices 0 to 9); leave plots.point out for the "
     "grid's middle"},
    {"an unknown scan kind", "[scan]\nkind = \"plane\"\n", {},
     "scan.kind must be one of \"grid\", \"points\", \"line\", not \"plane\""},
    {"points without their kind", "[scan]\npoints = [[1.0, 0.1, 0.0]]\n", {},
     "scan.points holds points, but scan.kind is \"grid\": set scan.kind = \"points\""},
    {"the kind of points without points", "[scan]\nkind = \"points\"\n", {},
     "scan.points must hold at least one point [dm2_41, sin2_2theta_14, sin2_theta_24] when scan.kind is \"points\""},
    {"a point of two parameters", "[scan]\nkind = \"points\"\npoints = [[1.0, 0.5]]\n", {},
     "scan.points must be a list of points [dm2_41, sin2_2theta_14, sin2_theta_24] with dm2_41 from 0 to 10000 and "
     "mixings from 0 to 1, not [ [ 1.0, 0.5 ] ]"},
    {"a mixing of a point above 1", "[scan]\nkind = \"points\"\npoints = [[1.0, 0.5, 0.0], [1.0, 1.5, 0.0]]\n", {},
     "scan.points must be a list of points [dm2_41, sin2_2theta_14, sin2_theta_24] with dm2_41 from 0 to 10000 and "
     "mixings from 0 to 1, not [ [ 1.0, 0.5, 0.0 ], [ 1.0, 1.5, 0.0 ] ]"},
    {"a line's key without its kind", "[line]\npoints = 5\n", {},
     "line.points is set, but scan.kind is \"grid\": set scan.kind = \"line\""},
    {"a line along a mixing", "[scan]\nkind = \"line\"\n[line]\nprofiled = [\"dm2_41\"]\n", {},
     "line.profiled may name only mixings: dm2_41 is the axis of the line"},
    {"a line that runs down", "[scan]\nkind = \"line\"\n[line]\ndm2_min = 1.0\ndm2_max = 0.5\n", {},
     "line.dm2_max must be above line.dm2_min (0.5 is not above 1)"},
    {"a log line from 0", "[scan]\nkind = \"line\"\n[line]\ndm2_min = 0.0\n", {},
     "line.dm2_min must be above 0 on a log axis"},
    {"a line's profiled mixing held in the toys' fits",
     "[scan]\nkind = \"line\"\n[feldman_cousins]\nfree = [\"dm2_41\", \"sin2_theta_24\"]\n", {},
     "feldman_cousins.free must hold the profiled sin2_2theta_14"},
    {"a sensitivity of another point", "[data]\nkind = \"sensitivity\"\ndm2_41 = 1.0\n", {},
     "data.kind \"sensitivity\" fits the Asimov spectrum of no oscillation: leave data.dm2_41, data.sin2_2theta_14 and "
     "data.sin2_theta_24 at 0, or use data.kind \"asimov\""},
    {"the fixed and the adaptive toy counts together", "[toys]\nper_point = 20\nmax = 40\n", {},
     "toys.per_point is the fixed count toys.min = toys.max: give either it or toys.min and toys.max"},
    {"fewer toys at most than at least", "[toys]\nmin = 50\nmax = 40\n", {},
     "toys.min must not be above toys.max (50 is above 40)"},
    {"adaptive toy methods without toys", "[methods]\ntoy_cls = true\n[toys]\nmax = 0\n", {},
     "toys.max must be at least 1 when methods.toy_cls or methods.feldman_cousins is on"},
    {"no toys before the first decision", "", {"toys.min=0"}, "toys.min must be an integer from 1 to 1000000, not 0",
     "--set toys.min=0"},
    {"a significance of none", "", {"toys.significance=0"}, "toys.significance must be a number from 0.5 to 10, not 0",
     "--set toys.significance=0"},
    {"a cycle of no toys", "", {"toys.per_cycle=0"}, "toys.per_cycle must be an integer from 1 to 1000000, not 0",
     "--set toys.per_cycle=0"},
    {"levels named alike", "", {"methods.levels=[0.9, 0.9000001]"},
     "methods.levels 0.9 and 0.9000001 are both named 90% in the outputs; give levels that differ in their first 6 "
     "digits", "--set methods.levels=[0.9, 0.9000001]"},
    {"a NaN level", "", {"methods.levels=[0.5, nan]"},
     "methods.levels must be a non-empty list of numbers between 0 and 1 (ends excluded), not [ 0.5, nan ]", "--set methods.levels=[0.5, nan]"},
    {"a newline in a setting", "", {"grid.po\nints=4"},
     "unknown key \"grid.po\\u000aints\" (did you mean \"grid.points\"?)", "--set grid.po\\u000aints=4"},
    {"an output folder among the event files", "", {"output=\"inputs/data_inputs/ktmb_BNBplusNuMI_OSC/out\""},
     "output \"{dir}/inputs/data_inputs/ktmb_BNBplusNuMI_OSC/out\" lies inside the input folder "
     "\"{dir}/inputs/data_inputs/ktmb_BNBplusNuMI_OSC/\" of inputs.folder; choose an output folder outside it",
     "CONFIG --set output=\"inputs/data_inputs/ktmb_BNBplusNuMI_OSC/out\""},
    {"an output folder among the covariances", "", {"output=\"inputs/cov_detector\""},
     "output \"{dir}/inputs/cov_detector\" lies inside the input folder \"{dir}/inputs/cov_detector/\" of "
     "inputs.detector_dir; choose an output folder outside it", "CONFIG --set output=\"inputs/cov_detector\""},
    {"a symlink loop as the input folder", "", {"inputs.folder=\"loop\""},
     "inputs.folder names \"{dir}/loop/data_inputs/ktmb_BNBplusNuMI_OSC/\", which cannot be read (Too many levels of "
     "symbolic links)", "CONFIG --set inputs.folder=\"loop\""},
    {"a symlink loop as a file", "", {"inputs.cv_file=\"loop\""},
     "inputs.cv_file names \"{dir}/loop\", which cannot be read (Too many levels of symbolic links)",
     "CONFIG --set inputs.cv_file=\"loop\""},
    {"a folder name of 300 characters", "", {"inputs.folder=\"" + std::string(300, 'f') + "\""},
     "inputs.folder names \"{dir}/" + std::string(300, 'f') +
         "/data_inputs/ktmb_BNBplusNuMI_OSC/\", which cannot be read (File name too long)",
     "CONFIG --set inputs.folder=\"" + std::string(300, 'f') + "\""},
};

// Takes the line by value and edits that copy, so the table keeps its placeholders. Lines without
// "{dir}" come back unchanged.
std::string WithDir(std::string line, const std::string& dir) {
  // The caller must pass a path ending in "/.", as Path(".") gives: "/tmp/x/." becomes "/tmp/x",
  // to which the "/" after each placeholder is then joined.
  const std::string folder = dir.substr(0, dir.size() - 2);  // without "/."
  // Replaces the 5 characters of "{dir}" until none is left, since a line may name the folder
  // twice, as the output folder cases do. The search starts again at the front each time, so the
  // folder's own name must not contain the placeholder.
  for (std::size_t at; (at = line.find("{dir}")) != std::string::npos;) line.replace(at, 5, folder);
  return line;
}

TEST_F(ConfigFolder, EachErrorStopsWithOneLineNamingTheKeyAndItsOrigin) {
  // The link points to itself, because a relative target is looked up in the link's own folder.
  // Following it fails with "Too many levels of symbolic links", which the two symlink cases
  // expect; a missing link would give the missing-file message instead.
  std::filesystem::create_symlink("loop", dir_.Path("loop"));
  for (const ErrorCase& c : kErrorCases) {
    // Adds the case's name to a failure, which would otherwise show only the same source line for
    // every row.
    SCOPED_TRACE(c.what);
    const std::string path = Write(c.config_extra);
    std::string origin = c.origin.empty() ? path : c.origin;
    // rfind with position 0 can match only at the front, so this tests for the prefix. The 6
    // characters of "CONFIG" give way to the real path: "CONFIG --set grid.x_min=0.0" becomes the
    // path followed by " --set grid.x_min=0.0".
    if (origin.rfind("CONFIG", 0) == 0) origin = path + origin.substr(6);
    // The load ends the process, so GoogleTest runs it in a child and compares the child's exit
    // code and error output. The loop goes on in the parent with the next row.
    EXPECT_EXIT(Analysis::FromConfigFile(path, c.overrides), ::testing::ExitedWithCode(1),
                testsupport::ExactLine("ERROR: " + origin + ": " + WithDir(c.line, dir_.Path("."))));
  }
}

// Opening a pipe that has no writer blocks, and reading /dev/zero never reaches an end. A loader
// that opened or read first and checked the file type later would hang here rather than fail.
TEST_F(ConfigFolder, AConfigThatIsNoRegularFileIsRefusedWithoutWaiting) {
  mkfifo(dir_.Path("fifo.toml").c_str(), 0644);
  // The link has an ordinary name and a device as its target, so the type has to be judged after
  // following the link, while the message still names the link.
  std::filesystem::create_symlink("/dev/zero", dir_.Path("zero.toml"));
  for (const char* name : {"fifo.toml", "zero.toml"})
    EXPECT_EXIT(Analysis::FromConfigFile(dir_.Path(name)), ::testing::ExitedWithCode(1),
                testsupport::ExactLine("ERROR: cannot read the config file " + dir_.Path(name) + ": not a regular file"));
}

// Two canonical texts without the toy count are equal exactly when results may be shared. Settings
// that only choose how results are shown must leave the text alone; settings that change the
// numbers must alter it.
TEST_F(ConfigFolder, ThePresentationIsNoPartOfTheIdentityOfResults) {
  // toy_cls needs at least one toy per point, so per_point is set with it; without it the config
  // would be refused.
  const std::string path = Write("seed = 3\n[methods]\ntoy_cls = true\n[toys]\nper_point = 20\n");
  const std::string identity = Analysis::FromConfigFile(path)->CanonicalText(false);
  // Each inner list is one full set of overrides, here a single setting. The point [1, 2] has to
  // lie inside the default grid, whose indices run from 0 to 9.
  for (const std::vector<std::string>& presentation :
       std::vector<std::vector<std::string>>{{"methods.levels=[0.68, 0.999]"}, {"plots.point=[1, 2]"}})
    EXPECT_EQ(Analysis::FromConfigFile(path, presentation)->CanonicalText(false), identity) << presentation[0];
  // A value equal to the one already in force would change nothing and fail the test, so each of
  // these must differ from the config above or from the default.
  for (const char* result : {"seed=4", "methods.surface=false", "grid.points=4", "toys.fixed_covariance=true"})
    EXPECT_NE(Analysis::FromConfigFile(path, {result})->CanonicalText(false), identity) << result;
}

TEST_F(ConfigFolder, MissingFilesAreNamedWithTheirAbsolutePath) {
  const std::string path = Write("");
  // The relative path of a setting is taken from the config's folder, not from the working
  // directory, and is reported in full. The origin names both the config and the setting, because
  // the path depends on both.
  EXPECT_EXIT(Analysis::FromConfigFile(path, {"inputs.cv_file=\"elsewhere/cv.root\""}), ::testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: " + path + " --set inputs.cv_file=\"elsewhere/cv.root\": " +
                                     "inputs.cv_file names a missing file \"" +
                                     dir_.Path("elsewhere/cv.root") + "\""));
  const std::string no_events = Write("");
  // The folder itself exists but is empty, so the error must come from the event folder derived
  // from it, and the message names that deeper path.
  testsupport::MakeDirs(dir_.Path("bare"));
  EXPECT_EXIT(Analysis::FromConfigFile(no_events, {"inputs.folder=\"bare\""}), ::testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: " + no_events + " --set inputs.folder=\"bare\": " +
                                     "inputs.folder names a missing folder \"" +
                                     dir_.Path("bare/data_inputs/ktmb_BNBplusNuMI_OSC/") + "\""));
  // With no config there is no origin to put in front: the line names the file directly, and
  // unlike the pipe and device cases gives no reason after it.
  EXPECT_EXIT(Analysis::FromConfigFile(dir_.Path("none.toml")), ::testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: cannot read the config file " + dir_.Path("none.toml")));
}

TEST_F(ConfigFolder, SyntaxErrorsNameTheLine) {
  const std::string path = Write("[grid\n");
  // Only the start is matched, because the text after the line number is not fixed here. The path
  // serves as part of a regular expression, in which its dots match themselves too.
  EXPECT_EXIT(Analysis::FromConfigFile(path), ::testing::ExitedWithCode(1),
              ::testing::ContainsRegex("^ERROR: " + path + ":2: "));
}

TEST_F(ConfigFolder, RelativePathsStartAtTheConfigFolderAndOverridesWin) {
  // The file says 4 points and the override 6, so the item count shows which one won: 1 + 6 * 6 =
  // 37 against 1 + 4 * 4 = 17.
  const auto analysis = Analysis::FromConfigFile(Write("[grid]\npoints = 4\n"), {"grid.points=6", "seed=42"});
  EXPECT_EQ(analysis->OutputDir(), dir_.Path("out"));
  EXPECT_EQ(analysis->Seed(), 42u);
  EXPECT_EQ(analysis->NumItems(), 1 + 6 * 6);
  const std::string text = analysis->CanonicalText(true);
  // The config sets only inputs.folder, so this file and the folder below are defaults derived
  // from it. Both appear as absolute paths, and a folder also gets a closing slash.
  EXPECT_NE(text.find("inputs.cv_file = \"" + dir_.Path("inputs/cv/central_value.root") + "\"\n"), std::string::npos);
  EXPECT_NE(text.find("inputs.fluxxs_dir = \"" + dir_.Path("inputs/cov_flux_xs/") + "\"\n"), std::string::npos);
}

TEST_F(ConfigFolder, CanonicalTextReadsBackToItselfAndCanLeaveOutTheToyCount) {
  const auto analysis = Analysis::FromConfigFile(
      Write("seed = 3\n[methods]\ntoy_cls = true\nlevels = [0.95, 0.9]\n[toys]\nper_point = 20\n"));
  const std::string text = analysis->CanonicalText(true);
  // The text is read with a folder that has nothing to do with the inputs. A path left relative in
  // the text would resolve differently here and break the comparison that follows.
  const auto again = Analysis::FromConfigText(text, "stored config", "/nowhere");
  EXPECT_EQ(again->CanonicalText(true), text);
  // Item 0 is the one item beyond the scan's points and gets no toys; the points start at item 1,
  // each with the full count.
  EXPECT_EQ(again->ToysOfItem(0), 0);
  EXPECT_EQ(again->ToysOfItem(1), 20);
  // The levels were given as 0.95, 0.9 and come out ascending. They are printed with 17
  // significant digits, enough for a double to read back as the same bits; fewer could shift a
  // value on the way through the text.
  EXPECT_NE(text.find("methods.levels = [0.90000000000000002, 0.94999999999999996]\n"), std::string::npos);
  EXPECT_NE(text.find("toys.per_point = 20\n"), std::string::npos);
  const std::string without = analysis->CanonicalText(false);
  EXPECT_EQ(without.find("toys.per_point"), std::string::npos);
  // The same config with 500 toys instead of 20 must have the same text once the count is left
  // out, so results can be extended with more toys.
  const auto more_toys = Analysis::FromConfigFile(Write("seed = 3\n[methods]\ntoy_cls = true\nlevels = [0.9, 0.95]\n"),
                                                  {"toys.per_point=500"});
  EXPECT_EQ(more_toys->CanonicalText(false), without);
}

// Only toys.max and the cycle size may change under a store (a top-up); the
// fixed form keeps the text it always had.
TEST_F(ConfigFolder, AdaptiveToysReadBackAndLeaveOutOnlyTheirMaximumAndCycle) {
  const std::string config = Write("[methods]\nfeldman_cousins = true\n[toys]\nmin = 30\nmax = 400\n");
  const auto analysis = Analysis::FromConfigFile(config);
  const std::string text = analysis->CanonicalText(true);
  EXPECT_EQ(Analysis::FromConfigText(text, "stored config", "/nowhere")->CanonicalText(true), text);
  // With adaptive toys the item's count is the maximum, 400, not the minimum of 30 or the number
  // at which a point may stop.
  EXPECT_EQ(analysis->ToysOfItem(1), 400);
  // The config sets neither the cycle nor the significance, so 25 here and 3 below pin the
  // defaults.
  EXPECT_EQ(analysis->ToysPerCycle(), 25);
  for (const char* line : {"toys.min = 30\n", "toys.max = 400\n", "toys.significance = 3\n", "toys.per_cycle = 25\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("toys.per_point"), std::string::npos);
  const std::string without = analysis->CanonicalText(false);
  EXPECT_EQ(Analysis::FromConfigFile(config, {"toys.max=900", "toys.per_cycle=10"})->CanonicalText(false), without);
  // The minimum and the significance decide at which toy a point stops, so unlike the maximum and
  // the cycle they belong to the identity.
  EXPECT_NE(Analysis::FromConfigFile(config, {"toys.min=40"})->CanonicalText(false), without);
  EXPECT_NE(Analysis::FromConfigFile(config, {"toys.significance=2"})->CanonicalText(false), without);

  // Equal bounds leave nothing to adapt: 70 and 70 must be written as the fixed form per_point =
  // 70. This config is loaded before the next Write replaces the file.
  const auto fixed = Analysis::FromConfigFile(Write("[methods]\nfeldman_cousins = true\n[toys]\nmin = 70\nmax = 70\n"));
  const auto per_point = Analysis::FromConfigFile(Write("[methods]\nfeldman_cousins = true\n[toys]\nper_point = 70\n"));
  EXPECT_EQ(fixed->CanonicalText(true), per_point->CanonicalText(true));
  EXPECT_NE(per_point->CanonicalText(true).find("toys.per_point = 70\n"), std::string::npos);
}

TEST_F(ConfigFolder, EveryScanKindReadsBackToItselfWithItsItems) {
  struct KindCase {
    const char* what;
    const char* extra;
    // Expected NumItems(): one item plus one for each point of the scan.
    int items;
  };
  // Sums that rest on defaults: a line without line.points has 30, and a grid without grid.points
  // has 10 a side, so the sensitivity gives 101 items. The chosen points mix 3 with 1.0 to show
  // that an integer is taken where a number is expected.
  const KindCase cases[] = {
      {"the grid", "[grid]\npoints = 4\n", 1 + 4 * 4},
      {"chosen points", "[scan]\nkind = \"points\"\npoints = [[1.0, 0.1, 0.0], [3, 0.02, 0.01]]\n", 1 + 2},
      {"a line held at its mixings",
       "[scan]\nkind = \"line\"\n[line]\npoints = 7\nsin2_2theta_14 = 0.1\nsin2_theta_24 = 0.0\nprofiled = []\n",
       1 + 7},
      {"a line profiled in one mixing", "[scan]\nkind = \"line\"\n[line]\nprofiled = [\"sin2_theta_24\"]\n", 1 + 30},
      {"the sensitivity", "[data]\nkind = \"sensitivity\"\n", 1 + 10 * 10},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto analysis = Analysis::FromConfigFile(Write(c.extra));
    EXPECT_EQ(analysis->NumItems(), c.items);
    const std::string text = analysis->CanonicalText(true);
    EXPECT_EQ(Analysis::FromConfigText(text, "stored config", "/nowhere")->CanonicalText(true), text);
  }
}

// A realistic config scaled down on the command line keeps a valid
// toy-distribution plot: its point is the grid's middle.
TEST_F(ConfigFolder, TheRealisticConfigFollowsAGridSetOnTheCommandLine) {
  const std::string inputs = dir_.Path("inputs");
  // Every input path is overridden with an absolute one, so the shipped config's own input
  // locations are not needed on the machine that runs the test.
  const auto small = Analysis::FromConfigFile(STERFIT_SOURCE_DIR "/configs/realistic.toml",
                                              {"inputs.folder=\"" + inputs + "\"", "inputs.cv_file=\"" + inputs +
                                               "/cv/central_value.root\"", "inputs.dirt_file=\"" + inputs +
                                               "/cv/dirt_cov.root\"", "inputs.mcstat_file=\"" + inputs +
                                               "/cv/mc_stat.txt\"", "inputs.fluxxs_dir=\"" + inputs + "/cov_flux_xs\"",
                                               "inputs.detector_dir=\"" + inputs + "/cov_detector\"", "grid.points=4"});
  // The middle of 4 points is index 4 / 2 = 2 on both axes, within 0 to 3. A point fixed for the
  // full 30-point grid, such as [15, 15], would lie outside and be refused.
  EXPECT_NE(small->CanonicalText(true).find("plots.point = [2, 2]\n"), std::string::npos);
}

TEST_F(ConfigFolder, TheShippedConfigsAreValid) {
  const std::string inputs = dir_.Path("inputs");
  // Replaces only the inputs. Grid, toys and output stay as the shipped files have them, which is
  // what the checks below look at; changing those files means changing these numbers.
  const std::vector<std::string> here = {
      "inputs.folder=\"" + inputs + "\"", "inputs.cv_file=\"" + inputs + "/cv/central_value.root\"",
      "inputs.dirt_file=\"" + inputs + "/cv/dirt_cov.root\"", "inputs.mcstat_file=\"" + inputs + "/cv/mc_stat.txt\"",
      "inputs.fluxxs_dir=\"" + inputs + "/cov_flux_xs\"", "inputs.detector_dir=\"" + inputs + "/cov_detector\""};
  const auto quick = Analysis::FromConfigFile(STERFIT_SOURCE_DIR "/configs/quick.toml", here);
  EXPECT_EQ(quick->NumItems(), 1 + 15 * 15);
  // The output is not overridden, so this also checks that the config's own path, taken from the
  // configs folder, ends up in the build folder.
  EXPECT_EQ(quick->OutputDir(), STERFIT_SOURCE_DIR "/build/scan-quick");
  const auto realistic = Analysis::FromConfigFile(STERFIT_SOURCE_DIR "/configs/realistic.toml", here);
  EXPECT_EQ(realistic->NumItems(), 1 + 30 * 30);
  // 500 is the maximum per point: the text has no toys.per_point, which shows that the toys are
  // adaptive and not a fixed 500.
  EXPECT_EQ(realistic->ToysOfItem(1), 500);
  EXPECT_EQ(realistic->CanonicalText(true).find("toys.per_point"), std::string::npos);
}

}  // namespace
