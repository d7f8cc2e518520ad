// The command line of sterfit_scan: the help names every option, and a
// wrong command line ends with one line and exit status 1.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome RunScan(const std::string& arguments, const testsupport::TempDir& temp) {
  const std::string out = temp.Path("out.log"), err = temp.Path("err.log");
  const int status = std::system((std::string(STERFIT_SCAN_BINARY) + " " + arguments + " > " + out + " 2> " + err).c_str());
  const auto read = [](const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(out), read(err)};
}

TEST(DistProgram, TheHelpNamesEveryOptionWithItsDefault) {
  testsupport::TempDir temp;
  const Outcome help = RunScan("--help", temp);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* option : {"--set KEY=VALUE", "--workers N", "--threads N", "--shard I/N", "--quiet", "--verbose",
                             "--help", "merge DIR...", "--out DIR", "(default 1", "(default 0/1", "mpirun -np N"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(DistProgram, AWrongCommandLineEndsWithOneLine) {
  struct Case {
    const char* arguments;
    const char* line;
  };
  const Case cases[] = {
      {"", "no config file"},
      {"a.toml b.toml", "one config file only, not also b.toml"},
      {"a.toml --workers 0", "--workers needs a whole number from 1 to 4096, not \"0\""},
      {"a.toml --threads x", "--threads needs a whole number from 1 to 4096, not \"x\""},
      {"a.toml --shard 3/3", "--shard needs I/N with 0 <= I < N, not \"3/3\""},
      {"a.toml --shard", "unknown option or missing value: --shard"},
      {"a.toml --fast", "unknown option or missing value: --fast"},
      {"a.toml --quiet --verbose", "--quiet and --verbose exclude each other"},
      {"merge", "merge needs at least one store folder"},
      {"merge d --all", "unknown option of merge --all"},
  };
  testsupport::TempDir temp;
  for (const Case& c : cases) {
    const Outcome outcome = RunScan(c.arguments, temp);
    EXPECT_EQ(outcome.status, 1) << c.arguments;
    EXPECT_EQ(outcome.err, std::string("ERROR: sterfit_scan: ") + c.line + " (see sterfit_scan --help)\n") << c.arguments;
  }
}

TEST(DistProgram, AMergeOfAFolderWithoutAStoreEndsWithOneLine) {
  testsupport::TempDir temp;
  testsupport::MakeDirs(temp.Path("empty"));
  const Outcome outcome = RunScan("merge " + temp.Path("empty"), temp);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "ERROR: " + temp.Path("empty") + ": no store in it (no provenance.txt, no store* folder with one)\n");
}

}  // namespace
