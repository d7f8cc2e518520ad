// sterfit_scan: results over the oscillation plane from a config file, on
// one process, on local worker processes, on MPI ranks or as one shard of a
// job array, with every finished item kept in a durable store so that a run
// can be resumed, topped up and merged.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SterfitScan/Analysis.h"
#include "SterfitScan/Distribution.h"
#include "SterfitScan/RunLog.h"
#include "SterfitScan/Status.h"
#include "SterfitVersion.h"

namespace {

// Raw string written with std::fputs, so line breaks and quotes appear as typed and a percent sign
// needs no escaping. A closing parenthesis directly followed by a double quote would end it early.
// The defaults and ranges named here are repeated by hand from the parsing code and have to be
// changed together with it.
constexpr const char* kHelp = R"(usage: sterfit_scan CONFIG [options]
       sterfit_scan merge DIR... [--out DIR] [--quiet]
       sterfit_scan status CONFIG|DIR...

Computes the results over the oscillation plane that the TOML file CONFIG
describes and writes them into its output folder.  Every finished item is
kept in the store OUTPUT/store as soon as it is done: starting the same
command again computes only what is missing, and more toys per point in the
config extend the stored toys.  Everything a run prints is also appended to
OUTPUT/sterfit_scan.log (OUTPUT/sterfit_scan-shard-I-of-N.log for a shard),
after a header line with the time, host, version and command line.

options of a scan:
  --set KEY=VALUE   overrides one key of the config (repeatable)
  --workers N       computes on N local worker processes, forked after the
                    inputs are loaded so that they share them (default 1:
                    this process computes)
  --threads N       the CPUs of this run: N forked workers of one thread each
                    when --workers is not given, N evaluation threads per rank
                    of an MPI launch; "auto" takes the CPUs this process may
                    use (its CPU affinity and cgroup quota) (default 1)
  --shard I/N       computes only the I-th of N parts, I from 0 to N-1 as
                    SLURM_ARRAY_TASK_ID of sbatch --array=0-(N-1), into
                    OUTPUT/store-shard-I-of-N, and writes no outputs; combine
                    the parts with "sterfit_scan merge" (default 0/1: all)
  --shards N        the same with I from SLURM_ARRAY_TASK_ID: the count is
                    given, so a task resubmitted alone resumes its own shard
  --quiet           no loading lines of the library and no progress line
  --verbose         a line for every finished item instead of the progress line
  --help            this text (also after merge or status)
  --version         the version and build of sterfit_scan and its library
                    (also after merge or status)

SIGINT (Ctrl-C) and SIGTERM end a scan with exit status 130 and 143, every
finished item kept: the same command resumes.

Started by mpirun (mpirun -np N sterfit_scan CONFIG), rank 0 hands out the
items and writes the store, every rank loads its inputs and computes.

merge DIR...        combines the stores of shards (DIR is a store folder or an
                    output folder holding store* folders) after checking that
                    they come from the same config, inputs, library, seed and
                    toy counts, and writes the outputs
  --out DIR         the output folder of the merge (default: the config's)
  --quiet           no loading lines of the library

status CONFIG|DIR...  how far a scan has come, from its stores (the output
                    folder of CONFIG, an output folder or a store folder),
                    without disturbing a running scan: the items and toys
                    complete per store (per shard of a job array), the
                    shards without a store, the process writing a store now,
                    and the time left at the rate of its latest items
)";

// Doesn't return, which lets callers go on without an else after a failed check. Exit status 1
// keeps a wrong command line apart from the 130 and 143 of an interrupted scan.
[[noreturn]] void UsageError(const std::string& line) {
  std::fprintf(stderr, "ERROR: sterfit_scan: %s (see sterfit_scan --help)\n", line.c_str());
  std::exit(1);
}

// Shared by --workers, --threads and --shards; the option name is passed in only for the message.
int PositiveCount(const std::string& option, const std::string& text) {
  char* end = nullptr;
  // Needs no look at errno: on overflow strtol returns the largest or smallest long, and the range
  // check refuses both. Text such as "8x" fails because end stops at the x. The upper limit also
  // makes the cast to int below lossless.
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 4096)
    UsageError(option + " needs a whole number from 1 to 4096, not \"" + text + "\"");
  return static_cast<int>(value);
}

// Where a merge writes: --out, else the output folder of the first store's config.
std::string OutputOfMerge(const std::vector<std::string>& dirs, const std::string& out) {
  // With --out given no store has to be opened to find the log's folder.
  if (!out.empty()) return out;
  // Only the first folder of the command line is looked at, and the first store found in it
  // decides. An empty result makes Merge go on without starting a log.
  const std::vector<std::string> stores = sterfit::scan::StoreFoldersIn(dirs.front());
  if (stores.empty()) return "";
  const sterfit::scan::Store first = sterfit::scan::Store::OpenExisting(stores.front());
  // Rebuilds the analysis from the config text kept in the store, so the folder can be found
  // without the config file the scan was started with.
  return sterfit::scan::Analysis::FromConfigText(first.ConfigText(), first.dir() + "/config.toml", first.dir())
      ->OutputDir();
}

// Collects the folders and options, starts the log and then merges. The log comes first so that
// it's already open while the stores are being combined.
int Merge(const std::vector<std::string>& args, const std::vector<std::string>& command_line) {
  std::vector<std::string> dirs;
  std::string out;
  bool quiet = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A trailing --out without a value doesn't match here and falls through to the unknown-option
    // error below.
    if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == "--quiet") {
      quiet = true;
    } else if (args[i].rfind("--", 0) == 0) {
      // rfind with start position 0 can only match at the beginning, so this is a prefix test: a
      // folder name with "--" further inside is still taken as a folder.
      UsageError("unknown option of merge " + args[i]);
    } else {
      dirs.push_back(args[i]);
    }
  }
  if (dirs.empty()) UsageError("merge needs at least one store folder");
  const std::string output = OutputOfMerge(dirs, out);
  // A default-constructed shard stands for an unsharded run, so the merge logs under the plain
  // name and not under that of one shard.
  if (!output.empty())
    sterfit::scan::StartRunLog(sterfit::scan::RunLogPath(output, sterfit::scan::Shard()),
                               sterfit::scan::RunHeaderLine(command_line));
  // The stores are merged before anything is written. WriteMerged gets the --out value as typed,
  // which may be empty, and not the folder worked out above for the log.
  sterfit::scan::WriteMerged(sterfit::scan::MergeStores(dirs), out, quiet);
  return 0;
}

// Takes no options, so anything starting with "--" is refused before the folders are read. It
// starts no run log, and the value of PrintStatus becomes the exit status.
int Status(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (arg.rfind("--", 0) == 0) UsageError("unknown option of status " + arg);
  if (args.empty()) UsageError("status needs a config file or an output folder");
  return sterfit::scan::PrintStatus(args);
}

// Turns the arguments into a config path, a list of overrides and the scan options, then loads the
// config, starts the log and runs the scan. All checks of the command line come before the config
// is read.
int Scan(const std::vector<std::string>& args, const std::vector<std::string>& command_line) {
  std::string config;
  std::vector<std::string> overrides;
  sterfit::scan::ScanOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option that needs a value but stands last matches none of the value branches and ends in
    // the "unknown option or missing value" error.
    const bool has_value = i + 1 < args.size();
    if (arg == "--set" && has_value) {
      // Collected in command-line order and applied when the config is read, so --set may stand
      // before or after the config file.
      overrides.push_back(args[++i]);
    } else if (arg == "--workers" && has_value) {
      options.workers = PositiveCount(arg, args[++i]);
    } else if (arg == "--threads" && has_value) {
      // The condition is evaluated first and moves i onto the value, so args[i] in the last
      // operand is that same value. arg still refers to the option's name for the message.
      options.threads = args[++i] == "auto" ? sterfit::scan::AvailableCpus() : PositiveCount(arg, args[i]);
    } else if (arg == "--shards" && has_value) {
      // The count comes from the command line and the index from the environment: --shards 8 in
      // array task 3 selects the same part as --shard 3/8.
      const int count = PositiveCount(arg, args[++i]);
      // getenv returns a null pointer when the variable isn't set, which has to be ruled out
      // before the text is parsed as an index.
      const char* task = std::getenv("SLURM_ARRAY_TASK_ID");
      if (!task) UsageError("--shards needs SLURM_ARRAY_TASK_ID (a task of a job array); else give --shard I/N");
      if (!sterfit::scan::ShardOfArrayTask(task, count, options.shard))
        UsageError("SLURM_ARRAY_TASK_ID must be a whole number from 0 to " + std::to_string(count - 1) +
                   " for --shards " + std::to_string(count) + ", not \"" + sterfit::scan::PrintableText(task) + "\"");
    } else if (arg == "--shard" && has_value) {
      // Writes the same field as --shards, so if both are given the later one on the command line
      // decides.
      if (!sterfit::scan::ParseShard(args[++i], options.shard))
        UsageError("--shard needs I/N with 0 <= I < N, not \"" + args[i] + "\"");
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg.rfind("--", 0) == 0) {
      UsageError("unknown option or missing value: " + arg);
    } else if (config.empty()) {
      // The first argument without a leading "--" is the config; a second one is an error, not a
      // replacement.
      config = arg;
    } else {
      UsageError("one config file only, not also " + arg);
    }
  }
  if (config.empty()) UsageError("no config file");
  // Checked after the loop, so the order of the two options doesn't matter.
  if (options.quiet && options.verbose) UsageError("--quiet and --verbose exclude each other");
  // Has to come before the log is started, because the output folder that holds the log is known
  // only from the config and its overrides.
  auto analysis = sterfit::scan::ReadConfigOfLaunch(config, overrides);
  // One log per store, written by the process that writes the store (rank 0 of an MPI launch).
  if (sterfit::scan::LaunchRank() == 0)
    sterfit::scan::StartRunLog(sterfit::scan::RunLogPath(analysis->OutputDir(), options.shard),
                               sterfit::scan::RunHeaderLine(command_line));
  return sterfit::scan::RunScan(*analysis, options);
}

}  // namespace

int main(int argc, char** argv) {
  // Keeps the program name and all arguments for the header line of the log, while args below
  // holds only what is to be parsed.
  const std::vector<std::string> command_line(argv, argv + argc);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looks through all arguments before choosing a command, which is what makes --help and
  // --version work after merge or status too. Whichever of the two stands first is answered, and
  // nothing else is checked or run.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("sterfit_scan %s (%s)\n", sterfit::LibraryVersion(), sterfit::LibraryBuild());
      return 0;
    }
  }
  // The command word counts only in first place and is dropped from the list passed on. In
  // "sterfit_scan config.toml merge" the last word reaches Scan, which refuses it as a second
  // config file.
  if (!args.empty() && args[0] == "merge") return Merge({args.begin() + 1, args.end()}, command_line);
  if (!args.empty() && args[0] == "status") return Status({args.begin() + 1, args.end()});
  return Scan(args, command_line);
}
