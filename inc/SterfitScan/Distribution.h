#ifndef STERFIT_SCAN_DISTRIBUTION_H
#define STERFIT_SCAN_DISTRIBUTION_H

// The distribution of a scan's work items: the plan (which items and toy
// ranges, in which shard), the engines that compute them (one process,
// worker processes forked after loading, MPI ranks) and the store that keeps
// every finished item durably with the provenance of the analysis, so that a
// run can be resumed, topped up with more toys and merged from shards.
// Every engine gives the same results, bit for bit: an item's result depends
// only on the analysis, the item and its toy range.

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SterfitScan/Analysis.h"
#include "SterfitScan/Work.h"

namespace sterfit::scan {

// The I-th of N parts of the items, 0-based as Slurm's SLURM_ARRAY_TASK_ID of
// `sbatch --array=0-(N-1)` and HTCondor's $(Process): item i belongs to shard
// i % N, so that neighbouring grid points (of similar cost) spread over all
// shards.
struct Shard {
  int index = 0;
  int count = 1;
  bool Holds(int item) const { return item % count == index; }
};

// Reads "I/N" with 0 <= I < N; false for anything else.
bool ParseShard(const std::string& text, Shard& shard);
// Shard `task`/`count` for a job array task's index as the batch system gives
// it (SLURM_ARRAY_TASK_ID): decimal digits only, below `count`; false for
// anything else.  The count is given, never derived from the array, so that a
// task resubmitted alone (sbatch --array=3) resumes its own shard.
bool ShardOfArrayTask(const std::string& task, int count, Shard& shard);

// The CPUs this process may use: its CPU affinity mask, limited by the CPU
// quota of its cgroup (cpu.max), at least 1.
int AvailableCpus();

// One piece of work: an item over a toy range.
struct WorkUnit {
  int item = -1;
  ToyRange toys;
};

// Exact text form of results, the same in store files, pipes and MPI
// messages: doubles as hex floats ("%a"; a NaN by its bits), so that a
// result read back is bitwise the one written.
std::string SerializeResult(const ItemResult& result);
// False when `text` is not a complete serialized result; `problem` then names
// the field that is wrong.  Counts are checked before anything is sized by
// them.
bool ParseResult(const std::string& text, ItemResult& result, std::string* problem = nullptr);

// `text` with control characters as \n, \t, \xNN: one line on a terminal.
std::string PrintableText(const std::string& text);

// What an analysis's results were made from.  Two stores may be combined,
// and a store resumed, only when these agree.
struct InputFileRecord {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};
struct Provenance {
  std::string config_text;    // Analysis::CanonicalText(false) without the output folder
  std::string config_sha256;  // of config_text
  std::vector<InputFileRecord> inputs;
  std::string library_version;
  std::string library_build;
  std::uint64_t seed = 0;
  std::vector<int> toys_of_item;  // the toy counts the config asks for, per item
  std::vector<std::map<std::string, double>> coordinates_of_item;  // Analysis::ItemCoordinates, per item
};

// Hashes the analysis's canonical config and every input file.
Provenance ProvenanceOf(const Analysis& analysis);

// The first difference between `stored` and `reference`, phrased after
// "was made with", e.g. "another seed (5, now 7)" or "another config
// (grid.points = 3, now 4)" where `now` names the reference; empty when they
// agree.  Toy counts count only when `compare_toys` is true (a top-up changes
// them on purpose).
std::string FirstDifference(const Provenance& stored, const Provenance& reference, const std::string& now,
                            bool compare_toys);

// A folder of finished items with their provenance and canonical config:
//   DIR/provenance.txt   the Provenance, one field a line
//   DIR/config.toml      Analysis::CanonicalText(true)
//   DIR/items/<item>.<begin>-<end>.txt   one ItemResult each, with its
//                        identity (config hash, item, toy range, coordinates)
//                        and the sha256 of its content
// Every file is written to a temporary name, synced and renamed, so that a
// process killed at any moment leaves only complete files behind; a write
// that fails removes its temporary file and ends the run with one line.
// Every file is read only when it is a regular file of bounded size, and
// every field of it is checked before it is used.
class Store {
 public:
  // The store of `analysis` in the shard: OutputDir()/store, or
  // OutputDir()/store-shard-I-of-N for one of several shards.
  static std::string DirOf(const Analysis& analysis, Shard shard);

  // Opens the store at `dir` for `analysis`, creating it when missing.  An
  // existing store made by another analysis (config, inputs, library, seed)
  // is fatal: "ERROR: <dir>: was made with <difference>: ..." and what to
  // do; so is a store that holds items but no provenance.
  static Store OpenFor(const Analysis& analysis, const std::string& dir);
  // Opens an existing store for reading; a folder that is not a complete
  // store is fatal.
  static Store OpenExisting(const std::string& dir);

  const std::string& dir() const { return dir_; }
  const Provenance& provenance() const { return provenance_; }
  std::string ConfigText() const;

  // Writes one finished unit durably.
  void Add(const ItemResult& result) const;
  // Every stored result, ordered by item and toy range.  A damaged item file
  // (its checksum, identity or any field wrong) is set aside as
  // <name>.damaged with a warning, so that its item is computed again, in a
  // store opened for a scan; it is fatal in a store opened for reading.
  std::vector<ItemResult> Pieces() const;

 private:
  Store(std::string dir, Provenance provenance, bool writable)
      : dir_(std::move(dir)), provenance_(std::move(provenance)), writable_(writable) {}
  std::string dir_;
  Provenance provenance_;
  bool writable_;
};

// What is still to compute for `wanted` toy counts, given the stored pieces:
// a missing item over all its toys, a stored item with fewer toys over the
// missing range [stored, wanted) only (a top-up extends its streams).
struct PlanOfWork {
  std::vector<WorkUnit> todo;
  int items_reused = 0;   // complete in the store
  int items_topped_up = 0;  // stored with fewer toys
};
PlanOfWork PlanWork(const std::vector<int>& toys_of_item, Shard shard, const std::vector<ItemResult>& pieces);

// The work of a scan, handed out in cycles as the analysis asks: first what
// every item of the shard lacks before it can decide (all of an item without
// toys), then, each time the last unit in flight of an item comes back, the
// toys that item still needs (Analysis::ToysStillNeeded of its stored toys),
// in units of at most Analysis::ToysPerCycle toys.  When nothing required is
// left to hand out but units are in flight, a free engine gets the next
// cycle of an item still open: a toy is the same whichever unit throws it,
// so that this changes no result, and no core idles at the end of a run.
// Safe to use from several threads.
class WorkQueue {
 public:
  // `origin` names the pieces' store in error lines.
  WorkQueue(const Analysis& analysis, Shard shard, const std::vector<ItemResult>& pieces, std::string origin);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // The next unit; false when none is to be handed out now.
  bool Take(WorkUnit& unit);
  // The first unit planned with at least `toys` toys; false when there is none.
  bool TakeWithToys(int toys, WorkUnit& unit);
  // A unit came back (before its result goes to the store).
  void Done(const ItemResult& result);
  // Nothing to hand out and nothing in flight.
  bool Finished() const;

  struct Counts {
    int items = 0;           // of the shard
    int items_reused = 0;    // decided by the stored toys
    int items_topped_up = 0;  // stored, but needing more toys
    int items_open = 0;      // still to decide
    long long toys_first = 0;  // toys planned at the start
    long long toys_done = 0;   // toys come back in this run
    long long toys_at_most = 0;  // toys the open items may still need at most
    double toys_per_decided_item = 0;  // mean toys of the items decided in this run (0 before the first)
  };
  Counts counts() const;

  // One complete result per item of the shard: its stored toys [0, n) up to
  // ToysOfItem, decided (ToysStillNeeded 0); the others go to `missing`.
  std::vector<ItemResult> Results(std::vector<int>& missing) const;

 private:
  struct Item {
    std::vector<ItemResult> pieces;
    int handed_end = 0;  // toys [0, handed_end) are stored or handed out
    unsigned settled = 0;  // SettledMethods of the stored toys
    int in_flight = 0;
    bool open = true;
  };
  void Plan(int index, Item& item);
  ItemResult PrefixOf(int index, const Item& item) const;

  const Analysis& analysis_;
  std::string origin_;
  int per_cycle_;
  std::map<int, Item> items_;
  std::deque<WorkUnit> pending_;
  int in_flight_ = 0;
  Counts counts_;
  long long decided_toys_ = 0;
  int decided_items_ = 0;
  mutable std::mutex lock_;
};

// The complete result of every item of `items` that the analysis has
// decided from `pieces` (as WorkQueue::Results), for the merge.
std::vector<ItemResult> AssembleDecided(const Analysis& analysis, const std::vector<int>& items,
                                        const std::vector<ItemResult>& pieces, std::vector<int>& missing,
                                        const std::string& origin);

// The complete result of every item in `items` from pieces (values from the
// first piece, toys [0, wanted) in order).  Items without a complete result
// go to `missing`.  Pieces of an item whose values differ are fatal:
// "ERROR: <origin>: item <n>: the values stored with toys [b, e) differ from
// those stored with toys [b0, e0)".
std::vector<ItemResult> AssembleResults(const std::vector<int>& toys_of_item, const std::vector<int>& items,
                                        const std::vector<ItemResult>& pieces, std::vector<int>& missing,
                                        const std::string& origin);

// Where each finished unit goes (in the process that writes the store),
// with the CPU seconds of the process that computed it.
using ResultSink = std::function<void(const ItemResult& result, double core_seconds)>;

// One process: every unit in order.
void RunSerial(Analysis& analysis, WorkQueue& queue, int threads, const ResultSink& sink);
// Loads in this process with one thread, then forks `workers` processes that
// share the loaded data copy-on-write; units are handed out one at a time as
// workers become free and the results come back over pipes to `sink` in this
// process.  A worker that dies ends the run: one error line, exit status 1.
void RunForkedWorkers(Analysis& analysis, WorkQueue& queue, int workers, const ResultSink& sink);

// True when this process was started by an MPI launcher (mpirun, or srun
// with PMI): sterfit_scan then runs its MPI engine, in which rank 0 hands out
// the units, computes on a thread of its own and writes the store, and the
// other ranks load their own inputs and compute.
bool LaunchedByMpi();
// Whether this build has the MPI engine.
bool HaveMpi();
// Analysis::FromConfigFile, with a config error printed by rank 0 only when
// launched by MPI (every rank reads the same config).
std::unique_ptr<Analysis> ReadConfigOfLaunch(const std::string& path, const std::vector<std::string>& overrides);

// One line of progress: items decided and toys done, rate and time left
// (from the toys the items decided so far used, and at most with every open
// item to its maximum); a live line (carriage return) on a terminal, else a
// plain line at every 10 % of the items.
class Progress {
 public:
  Progress(const WorkQueue& queue, bool enabled);
  void Done(const ItemResult& result);
  void Finish();

 private:
  std::string Line() const;
  const WorkQueue& queue_;
  bool enabled_;
  bool terminal_;
  int items_total_ = 0;
  int last_tenth_ = 0;
  double start_ = 0;
  double last_print_ = 0;
};

// The program sterfit_scan, as functions: a scan of a config (resumed from
// its store) and the merge of stores.
struct ScanOptions {
  int workers = 1;  // forked worker processes; 1 computes in this process
  int threads = 1;  // CPUs: forked workers when `workers` is 1, evaluation threads of an MPI rank
  Shard shard;
  bool quiet = false;    // no library loading lines, no progress line
  bool verbose = false;  // a line per finished unit instead of the progress line
};
// Opens the shard's store (refusing another analysis's), computes what it
// lacks on the engine of this launch (MPI ranks when started by an MPI
// launcher, else forked workers or this process), prints how many items were
// reused and computed, and, for the whole grid, writes the outputs from the
// stored results.  Returns the exit status.
int RunScan(Analysis& analysis, const ScanOptions& options);

// The merge of stores (each DIR a store folder, or an output folder whose
// store* folders are taken): fatal when their provenance differs ("ERROR:
// <dir>: <difference>", naming the first store as the reference), when a
// piece stored twice differs, or when items are missing ("ERROR: merge: <n>
// of <m> items missing: <indices>"); a piece stored twice is kept once and
// its item reported.
// Items that stopped before their toy count (adaptive toys) are complete
// when the analysis rebuilt by `factory` from the first store's config has
// decided them.
using AnalysisFactory = std::function<std::unique_ptr<Analysis>(const std::string& text, const std::string& origin,
                                                                const std::string& base_dir)>;
struct MergedStores {
  Store first;
  std::vector<ItemResult> results;  // one complete result per item
  std::vector<int> duplicated;
};
MergedStores MergeStores(const std::vector<std::string>& dirs,
                         const AnalysisFactory& factory = &Analysis::FromConfigText);

// Rebuilds the analysis from the first store's config (its output folder
// moved to `out_dir` unless empty), checks that its inputs are those of the
// stores and writes the outputs.
void WriteMerged(const MergedStores& merged, const std::string& out_dir, bool quiet,
                 const AnalysisFactory& factory = &Analysis::FromConfigText);

}  // namespace sterfit::scan

#endif
