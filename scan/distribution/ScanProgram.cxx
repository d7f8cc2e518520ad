// The two commands of sterfit_scan: a scan of a config, resumed from its
// store, on the engine the launch asks for; and the merge of the stores of
// several shards into one set of outputs.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <tuple>

#include "DistributionDetail.h"
#include "SterfitScan/Distribution.h"
#include "SterfitScan/RunLog.h"
#include "SterfitScan/Status.h"

namespace sterfit::scan {

namespace {

// Runs a scan or a merge from start to end. RunScan builds a work queue from what the store
// already holds and gives the chosen engine a sink, which stores each result as it arrives; the
// outputs are written from the queue's results at the end. MergeStores gathers the pieces of
// several stores into one result per item, and WriteMerged writes these through an Analysis
// rebuilt from the first store's config. The signal handler shares interrupt_note with the sink,
// so ReportInterruptions must run before the engines do. Problems end the program through Fatal,
// and the code after such a call relies on that.
std::vector<int> ItemsOfShard(int items, Shard shard) {
  std::vector<int> held;
  for (int item = 0; item < items; ++item)
    if (shard.Holds(item)) held.push_back(item);
  return held;
}

// A store folder as it is, or the store folders inside an output folder.
std::vector<std::string> StoresIn(const std::string& dir) {
  const std::vector<std::string> stores = StoreFoldersIn(dir);
  // Ending here for a folder without stores means that each folder given to MergeStores adds at
  // least one, so it can take the first.
  if (stores.empty()) Fatal("ERROR: " + dir + ": no store in it (no provenance.txt, no store* folder with one)");
  return stores;
}

// Builds the analysis from the config text kept in the store, not from the user's config file. An
// empty `out_dir` keeps the output folder that the config names.
std::unique_ptr<Analysis> AnalysisOfStore(const Store& store, const std::string& out_dir,
                                          const AnalysisFactory& factory) {
  const std::string origin = store.dir() + "/config.toml";
  const std::string text = store.ConfigText();
  std::unique_ptr<Analysis> analysis = factory(text, origin, store.dir());
  if (out_dir.empty() || analysis->OutputDir() == out_dir) return analysis;
  // The folder is moved by replacing its string in the config text and building again. The
  // replacement looks for the string that OutputDir() returns, which the config may spell
  // otherwise, so the new analysis is asked for its folder before it is used.
  analysis = factory(WithStringReplaced(text, analysis->OutputDir(), out_dir), origin, store.dir());
  if (analysis->OutputDir() != out_dir)
    Fatal("ERROR: " + origin + ": the output folder cannot be moved to " + out_dir);
  return analysis;
}

// Whether some item short of its toy count has stored pieces: it may have
// stopped early by its decisions.
bool StoppedEarly(const std::vector<int>& missing, const std::vector<ItemResult>& pieces) {
  // The binary search needs `missing` in ascending order. With {2, 5} missing, one piece of item 5
  // is enough for true; if neither item has a piece, the answer is false.
  for (const ItemResult& piece : pieces)
    if (std::binary_search(missing.begin(), missing.end(), piece.item)) return true;
  return false;
}

// What SIGINT and SIGTERM print: the line is made before, in this buffer,
// with the count of kept items filled in by the handler.
struct InterruptNote {
  char store[1024] = "";
  // Changes during the run while the handler may read it, hence the volatile sig_atomic_t. The
  // other fields are set before the handlers are installed.
  volatile sig_atomic_t kept = 0;
  int items = 0;
  bool terminal = false;  // stdout, where a live progress line may stand unfinished
};
InterruptNote interrupt_note;

// Async-signal-safe: a number into a buffer.
char* WriteNumber(char* out, long value) {
  char digits[24];
  int n = 0;
  // The digits come out last first and are then copied in reverse: 120 is collected as 0, 2, 1.
  // The do loop runs once even for 0, so that it prints "0". `value` must not be negative, and the
  // caller must leave room, as no end is checked.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Cuts the text at `end`, writes no closing null, and returns the place where the next piece goes.
char* WriteText(char* out, const char* text, const char* end) {
  while (*text && out < end) *out++ = *text++;
  return out;
}

void OnInterrupt(int signal) {
  RemoveTemporaryInProgress();
  // Room for a full store buffer of 1023 characters, both counts and the fixed words.
  char line[1400];
  char* end = line + sizeof line - 2;
  // The empty body only takes up the result of write: a failure here changes nothing about what
  // follows.
  if (interrupt_note.terminal && write(STDOUT_FILENO, "\n", 1) < 0) {}
  char* out = WriteText(line, signal == SIGINT ? "sterfit_scan: interrupted (SIGINT): " : "sterfit_scan: terminated (SIGTERM): ", end);
  out = WriteNumber(out, interrupt_note.kept);
  out = WriteText(out, " of ", end);
  out = WriteNumber(out, interrupt_note.items);
  out = WriteText(out, " items kept in ", end);
  out = WriteText(out, interrupt_note.store, end);
  out = WriteText(out, "; the same command resumes\n", end);
  if (write(STDERR_FILENO, line, out - line) < 0) {}
  // Comes after the note is written, since it waits for the log's copier to read what is still in
  // the pipes before it gives the streams back.
  HandBackRunLogStreams();
  // _exit runs no exit handlers and flushes no stdio buffers, neither of which may be done inside
  // a signal handler. The code follows the shell's custom: 130 for SIGINT, 143 for SIGTERM.
  _exit(128 + signal);
}

// Holds SIGINT and SIGTERM back on this thread while an item is stored and
// counted, so that the handler's count is what the store holds.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous_);
  }
  // Puts back the mask found at the start instead of simply unblocking, so a signal that was
  // blocked before stays blocked. One that arrived meanwhile is pending and is delivered now.
  ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Fills the note first and installs the handlers last, so that a signal cannot find it half made.
// A store path too long for the buffer is cut.
void ReportInterruptions(const std::string& store, int items, int kept) {
  std::snprintf(interrupt_note.store, sizeof interrupt_note.store, "%s", store.c_str());
  interrupt_note.items = items;
  interrupt_note.kept = kept;
  interrupt_note.terminal = isatty(STDOUT_FILENO);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}


// An empty path stays empty, which AnalysisOfStore takes as no move. In /data, "out" becomes
// /data/out; links and ".." are not resolved. If the current folder cannot be read, the path comes
// back as given.
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char here[4096];
  if (!getcwd(here, sizeof here)) return path;
  return std::string(here) + "/" + path;
}

}  // namespace

int RunScan(Analysis& analysis, const ScanOptions& options) {
  analysis.SetQuiet(options.quiet);
  const bool mpi = LaunchedByMpi();
  if (mpi && options.workers > 1)
    Fatal("ERROR: --workers cannot be combined with an MPI launch; start more ranks instead");
  // MPI starts before the store is opened, so the other ranks leave here and only the root goes on
  // to open the store and write the outputs.
  if (mpi && MpiStart() != 0) {
    // Only rank 0 speaks; the others would repeat its loading lines.
    analysis.SetQuiet(true);
    RunMpiWorker(analysis, options.threads);
    MpiFinish();
    return 0;
  }

  const std::string dir = Store::DirOf(analysis, options.shard);
  const Store store = Store::OpenFor(analysis, dir);
  WorkQueue queue(analysis, options.shard, store.Pieces(), dir);
  const WorkQueue::Counts start = queue.counts();
  // Items that were complete at the start count as kept: with 100 items and 30 open, an early
  // interrupt reports 70 of 100.
  ReportInterruptions(dir, start.items, start.items - start.items_open);
  std::printf("sterfit_scan: store %s: %d items, %d reused, %d to compute (%d topped up), %lld toys to compute\n",
              dir.c_str(), start.items, start.items_reused, start.items_open, start.items_topped_up, start.toys_first);
  std::fflush(stdout);

  Progress progress(queue, !options.quiet && !options.verbose);
  double core_seconds_of_units = 0;
  const ResultSink sink = [&](const ItemResult& result, double core_seconds) {
    {
      // The inner block ends the hold right after the count is set, so a waiting signal is not
      // delayed by the progress line or the printing.
      InterruptsHeld held;
      store.Add(result);
      interrupt_note.kept = start.items - queue.counts().items_open;
    }
    core_seconds_of_units += core_seconds;
    progress.Done(result);
    if (options.verbose)
      std::printf("sterfit_scan: computed item %d, toys [%d, %d) in %.3f core-s\n", result.item, result.toys_begin,
                  result.toys_end, core_seconds);
  };
  const auto begin = std::chrono::steady_clock::now();
  if (mpi) {
    RunMpiRoot(analysis, queue, options.threads, sink);
    MpiFinish();
  } else if (std::max(options.workers, options.threads) > 1) {
    // A process computes an item on one thread best: its CPUs go to workers.
    RunForkedWorkers(analysis, queue, std::max(options.workers, options.threads), sink);
  } else {
    // Workers and threads are both at most 1 here, so the single thread passed on loses nothing
    // that was asked for.
    RunSerial(analysis, queue, 1, sink);
  }
  progress.Finish();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const WorkQueue::Counts end = queue.counts();
  std::printf("sterfit_scan: computed %d items in %.1f s (%lld toys, %.1f core-s of the engines)\n", start.items_open,
              seconds, end.toys_done, core_seconds_of_units);

  std::vector<int> missing;
  // Fills `missing` with the items that still lack a result; if there is one, the run ends before
  // any output is written from a partial set.
  const std::vector<ItemResult> results = queue.Results(missing);
  if (!missing.empty()) Fatal("ERROR: " + dir + ": items still missing after the run: " + IndexList(missing));
  // A shard has only its own items, so it stops at its store and leaves the outputs to the merge.
  if (options.shard.count > 1) {
    std::printf("sterfit_scan: shard %d/%d complete in %s; combine the shards with: sterfit_scan merge %s\n",
                options.shard.index, options.shard.count, dir.c_str(), analysis.OutputDir().c_str());
    std::fflush(stdout);
    return 0;
  }
  std::fflush(stdout);
  analysis.WriteOutputs(results);
  return 0;
}

// `dirs` must name at least one folder, as the first store is the measure for the rest. All stores
// are checked against it before any piece is read.
MergedStores MergeStores(const std::vector<std::string>& dirs, const AnalysisFactory& factory) {
  std::vector<Store> stores;
  for (const std::string& dir : dirs)
    for (const std::string& store : StoresIn(dir)) stores.push_back(Store::OpenExisting(store));
  const Store& first = stores.front();
  for (const Store& store : stores) {
    const std::string difference =
        FirstDifference(store.provenance(), first.provenance(), first.dir() + " has", true);
    if (!difference.empty())
      Fatal("ERROR: " + store.dir() + ": " + difference + "; merge only stores of the same run, or compute this one "
            "again with the config of " + first.dir());
  }

  // One copy of every piece; a piece stored twice must be the same bits.
  std::map<std::tuple<int, int, int>, std::pair<std::string, std::string>> unique;
  MergedStores merged{first, {}, {}};
  std::vector<ItemResult> pieces;
  for (const Store& store : stores) {
    for (ItemResult& piece : store.Pieces()) {
      // The toy range is part of the key, so [0, 50) and [50, 100) of one item are two pieces and
      // both are kept. Ranges that merely overlap also differ as keys and go on to the assembly.
      const auto key = std::make_tuple(piece.item, piece.toys_begin, piece.toys_end);
      // Comparing the exact text compares bits. With == on the doubles, a NaN would differ from
      // its own copy.
      const std::string text = SerializeResult(piece);
      const auto found = unique.find(key);
      if (found == unique.end()) {
        // `text` was made before this point, so the piece itself can be moved away on the next
        // line.
        unique[key] = {text, store.dir()};
        pieces.push_back(std::move(piece));
      } else if (found->second.first == text) {
        // Added once for each further copy: a piece held by three stores puts its item here twice.
        merged.duplicated.push_back(piece.item);
      } else {
        Fatal("ERROR: " + store.dir() + ": item " + std::to_string(piece.item) + " toys [" +
              std::to_string(piece.toys_begin) + ", " + std::to_string(piece.toys_end) +
              ") differs from the same piece in " + found->second.second);
      }
    }
  }

  // Holds one entry per item, at the index of the item, so its size is the number of items.
  const std::vector<int>& toys = first.provenance().toys_of_item;
  const int items = static_cast<int>(toys.size());
  std::vector<int> missing;
  merged.results = AssembleResults(toys, ItemsOfShard(items, Shard()), pieces, missing, "merge");
  // The first assembly goes by the toy counts alone. Only when a short item has pieces is the
  // analysis built, to assemble again by its decisions; that result replaces the first, and
  // `missing` is emptied to be filled anew.
  if (StoppedEarly(missing, pieces)) {
    missing.clear();
    merged.results = AssembleDecided(*AnalysisOfStore(first, "", factory), ItemsOfShard(items, Shard()), pieces,
                                     missing, "merge");
  }
  std::printf("sterfit_scan merge: %zu stores, %d items\n", stores.size(), items);
  if (!merged.duplicated.empty())
    std::printf("sterfit_scan merge: items stored more than once, kept once: %s\n",
                IndexList(merged.duplicated).c_str());
  std::fflush(stdout);
  if (!missing.empty())
    Fatal("ERROR: merge: " + std::to_string(missing.size()) + " of " + std::to_string(items) +
          " items missing: " + IndexList(missing));
  return merged;
}

// Outputs beside the store of another run would read as that run's.
void RefuseOtherRunsStores(const std::string& out_dir, const Store& first) {
  // WriteMerged calls this before it writes, so a store that does not match ends the merge with
  // the folder's outputs untouched.
  for (const std::string& dir : StoreFoldersInside(out_dir)) {
    const std::string difference = FirstDifference(Store::OpenExisting(dir).provenance(), first.provenance(),
                                                   first.dir() + " has", false);
    if (!difference.empty())
      Fatal("ERROR: merge --out " + out_dir + ": holds the store of another run (" + dir + " " + difference +
            "); merge into a new folder");
  }
}

// Both checks come before WriteOutputs and use the rebuilt analysis: its output folder, which may
// have been moved, and its provenance as of now.
void WriteMerged(const MergedStores& merged, const std::string& out_dir, bool quiet, const AnalysisFactory& factory) {
  std::unique_ptr<Analysis> analysis = AnalysisOfStore(merged.first, AbsolutePath(out_dir), factory);
  RefuseOtherRunsStores(analysis->OutputDir(), merged.first);
  // The inputs must still be the ones the pieces were computed from.
  const std::string difference = FirstDifference(merged.first.provenance(), ProvenanceOf(*analysis), "now", true);
  if (!difference.empty())
    Fatal("ERROR: " + merged.first.dir() + ": " + difference + "; merge with the inputs the stores were made from");
  analysis->SetQuiet(quiet);
  analysis->WriteOutputs(merged.results);
}

}  // namespace sterfit::scan
