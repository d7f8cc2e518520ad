// The everyday commands of sterfit_scan: --version on the program and its
// subcommands, and the one line of a wrong --set, naming the setting.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "SterfitVersion.h"
#include "TestSupport.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

Outcome RunScan(const std::string& arguments, const testsupport::TempDir& temp) {
  const std::string out = temp.Path("out.txt"), err = temp.Path("err.txt");
  const int status =
      std::system((std::string(STERFIT_SCAN_BINARY) + " " + arguments + " > " + out + " 2> " + err).c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
}

TEST(ScanCommands, TheVersionOfTheProgramAndOfEverySubcommand) {
  testsupport::TempDir temp;
  const std::string line =
      std::string("sterfit_scan ") + sterfit::LibraryVersion() + " (" + sterfit::LibraryBuild() + ")\n";
  for (const char* arguments : {"--version", "merge --version", "status --version", "any.toml --version"}) {
    SCOPED_TRACE(arguments);
    const Outcome outcome = RunScan(arguments, temp);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, line);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(ScanCommands, AWrongSettingNamesTheSettingAndTheNearestKey) {
  testsupport::TempDir temp;
  for (const char* dir : {"in/data_inputs/ktmb_BNBplusNuMI_OSC", "in/cv", "in/cov_flux_xs", "in/cov_detector"})
    testsupport::MakeDirs(temp.Path(dir));
  for (const char* file : {"in/cv/central_value.root", "in/cv/dirt_cov.root", "in/cv/mc_stat.txt"})
    testsupport::WriteText(temp.Path(file), "");
  testsupport::WriteText(temp.Path("scan.toml"), "output = \"out\"\n[inputs]\nfolder = \"in\"\n");
  const Outcome outcome = RunScan(temp.Path("scan.toml") + " --set grid.pionts=3", temp);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "ERROR: --set grid.pionts=3: unknown key \"grid.pionts\" (did you mean \"grid.points\"?)\n");
}

}  // namespace
