// The command line of sterfit_scan: the help names every option, and a
// wrong command line ends with one line and exit status 1.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SterfitScan/Distribution.h"
#include "TestSupport.h"

namespace {

// The status stays -1 unless the command ended by a normal exit; the two streams are kept apart so
// that a test can compare each exactly.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The environment text goes in front of the command on the shell line, so it may be an assignment
// such as NAME=value or a command such as "env -u NAME". The arguments are not quoted and the
// shell splits them at blanks. Each call overwrites the two log files, whose text is read before
// the return.
Outcome RunScan(const std::string& arguments, const testsupport::TempDir& temp, const std::string& environment = "") {
  const std::string out = temp.Path("out.log"), err = temp.Path("err.log");
  const int status = std::system(
      (environment + " " + STERFIT_SCAN_BINARY + " " + arguments + " > " + out + " 2> " + err).c_str());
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
  // The defaults are searched for without their closing bracket, so the help may say more after
  // the value.
  for (const char* option : {"--set KEY=VALUE", "--workers N", "--threads N", "--shard I/N", "--quiet", "--verbose",
                             "--help", "merge DIR...", "--out DIR", "(default 1", "(default 0/1", "mpirun -np N"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(DistProgram, AWrongCommandLineEndsWithOneLine) {
  struct Case {
    const char* arguments;
    const char* line;
  };
  // Each text is the middle of the message; the check below adds the common start and end. The
  // test creates no a.toml, so these errors must come before the config file is opened. In "3/3"
  // the index is one too high: with 3 shards it runs from 0 to 2.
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
    // Comparing all of the error output also shows that nothing else was printed to it.
    EXPECT_EQ(outcome.err, std::string("ERROR: sterfit_scan: ") + c.line + " (see sterfit_scan --help)\n") << c.arguments;
  }
}

// The job-array script takes the task index as data: only decimal digits,
// never evaluated, and the shard count only from --shards.
TEST(DistProgram, TheArrayScriptTakesOnlyADecimalTaskIndexAndAnExplicitShardCount) {
  testsupport::TempDir temp;
  const std::string script = std::string(STERFIT_SOURCE_DIR) + "/tools/cluster/sterfit_scan_array.sbatch";
  // A file that the task text with "touch" would create if a shell ever evaluated it; it must not
  // exist after any case.
  const std::string witness = temp.Path("evaluated");
  struct Case {
    std::string task;
    const char* arguments;
    std::string err;  // after "ERROR: sterfit_scan_array.sbatch: "
  };
  // The expected messages show the task in the quoted form of bash's printf %q, so a newline in it
  // appears as \n and the error stays on one line. The last case has a valid task and fails for
  // want of --shards.
  const std::vector<Case> cases = {
      {"abc", "scan.toml --shards 3", "SLURM_ARRAY_TASK_ID must be a decimal task index, not abc"},
      {"1.5", "scan.toml --shards 3", "SLURM_ARRAY_TASK_ID must be a decimal task index, not 1.5"},
      {"0x1", "scan.toml --shards 3", "SLURM_ARRAY_TASK_ID must be a decimal task index, not 0x1"},
      {"1+1", "scan.toml --shards 3", "SLURM_ARRAY_TASK_ID must be a decimal task index, not 1+1"},
      {"$(touch " + witness + ")", "scan.toml --shards 3",
       "SLURM_ARRAY_TASK_ID must be a decimal task index, not \\$\\(touch\\ " + witness + "\\)"},
      {"1\n2", "scan.toml --shards 3", "SLURM_ARRAY_TASK_ID must be a decimal task index, not $'1\\n2'"},
      {"2", "scan.toml", "give the shard count: " + script + " CONFIG --shards N (N tasks in all, whatever this array holds)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    const std::string out = temp.Path("out.log"), err = temp.Path("err.log");
    // The task text goes through a file and a quoted $(cat ...), whose output the shell does not
    // evaluate again, so the script receives it as written.
    testsupport::WriteText(temp.Path("task"), c.task);
    const int status = std::system(("SLURM_ARRAY_TASK_ID=\"$(cat " + temp.Path("task") + ")\" STERFIT_SCAN=echo bash " +
                                    script + " " + c.arguments + " > " + out + " 2> " + err)
                                       .c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream file(err);
    std::ostringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "ERROR: sterfit_scan_array.sbatch: " + c.err + "\n");
    EXPECT_FALSE(std::ifstream(witness).good());
  }
  const std::string out = temp.Path("out.log");
  // With echo in place of the program, the output is the argument list the script would run it
  // with. The 4 CPUs per task become --threads 4, while --shards is passed on unchanged and leaves
  // the choice of the shard to the program.
  ASSERT_EQ(std::system(("SLURM_ARRAY_TASK_ID=2 SLURM_CPUS_PER_TASK=4 STERFIT_SCAN=echo bash " + script +
                         " scan.toml --shards 3 > " + out)
                            .c_str()),
            0);
  std::ifstream file(out);
  std::string line;
  std::getline(file, line);
  EXPECT_EQ(line, "scan.toml --shards 3 --threads 4");
}

// Here the program itself reads the task index, without the script. For 3 shards the index 3 is
// refused just like text that is no decimal number.
TEST(DistProgram, TheShardOfAnArrayTaskComesFromItsDecimalIndexAndTheGivenCount) {
  testsupport::TempDir temp;
  struct Case {
    const char* task;
    const char* line;
  };
  const Case cases[] = {
      {"abc", "SLURM_ARRAY_TASK_ID must be a whole number from 0 to 2 for --shards 3, not \"abc\""},
      {"3", "SLURM_ARRAY_TASK_ID must be a whole number from 0 to 2 for --shards 3, not \"3\""},
      {"-1", "SLURM_ARRAY_TASK_ID must be a whole number from 0 to 2 for --shards 3, not \"-1\""},
      {"0x1", "SLURM_ARRAY_TASK_ID must be a whole number from 0 to 2 for --shards 3, not \"0x1\""},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunScan(std::string("a.toml --shards 3"), temp, std::string("SLURM_ARRAY_TASK_ID=") + c.task);
    EXPECT_EQ(outcome.status, 1) << c.task;
    EXPECT_EQ(outcome.err, std::string("ERROR: sterfit_scan: ") + c.line + " (see sterfit_scan --help)\n") << c.task;
  }
  // env -u removes the variable, so the outcome is the same when the tests themselves run inside a
  // job array.
  const Outcome without = RunScan("a.toml --shards 3", temp, "env -u SLURM_ARRAY_TASK_ID");
  EXPECT_EQ(without.err, "ERROR: sterfit_scan: --shards needs SLURM_ARRAY_TASK_ID (a task of a job array); else give "
                         "--shard I/N (see sterfit_scan --help)\n");
  sterfit::scan::Shard shard;
  // Leading zeros are accepted: "007" with a count of 20 is shard 7 of 20.
  EXPECT_TRUE(sterfit::scan::ShardOfArrayTask("007", 20, shard));
  EXPECT_EQ(shard.index, 7);
  EXPECT_EQ(shard.count, 20);
}

TEST(DistProgram, AMergeOfAFolderWithoutAStoreEndsWithOneLine) {
  testsupport::TempDir temp;
  // The folder exists but is empty, so the error is about the missing store and not about a
  // missing folder.
  testsupport::MakeDirs(temp.Path("empty"));
  const Outcome outcome = RunScan("merge " + temp.Path("empty"), temp);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "ERROR: " + temp.Path("empty") + ": no store in it (no provenance.txt, no store* folder with one)\n");
}

}  // namespace
