#ifndef STERFIT_SCAN_DISTRIBUTIONDETAIL_H
#define STERFIT_SCAN_DISTRIBUTIONDETAIL_H

// Helpers shared by the files of the distribution layer.

#include <string>
#include <vector>

#include "SterfitErrors.h"
#include "SterfitScan/Distribution.h"

namespace sterfit::scan {

// Doubles as hex floats, a NaN as "nan:" and its 64 bits.
std::string ExactDouble(double value);
bool ParseExactDouble(const std::string& text, double& value);

// A name or path as one blank-free word, and back.
std::string EscapeWord(const std::string& word);
std::string UnescapeWord(const std::string& word);

std::string Sha256OfText(const std::string& text);

// Writes `text` to a temporary file beside `path`, syncs it, renames it to
// `path` and syncs the folder: the file is there completely or not at all.
// A failure removes the temporary file and is fatal.
void WriteFileDurably(const std::string& path, const std::string& text);
// Removes the temporary file of a write in progress (async-signal-safe).
void RemoveTemporaryInProgress();
// The whole file when it is a regular file (a symlink to one) of at most
// `limit` bytes; else false, with what is wrong in `problem`.
constexpr std::size_t kMaxStoreFileBytes = std::size_t(256) << 20;
bool ReadWholeFile(const std::string& path, std::string& text, std::string* problem = nullptr,
                   std::size_t limit = kMaxStoreFileBytes);
void MakeFolder(const std::string& path);

// The TOML text `config` with every string value equal to `from` made `to`
// (the text as it is when it is no TOML): how the output folder is moved or
// left out of a config without knowing the config's keys.
std::string WithStringReplaced(const std::string& config, const std::string& from, const std::string& to);

// "3, 5-9, 12": sorted item indices with runs joined.
std::string IndexList(std::vector<int> items);

// The CPU time of this process so far, in seconds.
double ProcessCpuSeconds();
// What a unit cost the process that computed it: its CPU seconds, and for a
// unit timed for the start line the CPU seconds of its second toy alone and
// of the toys after it (the first toy alone takes the process's one-time
// costs).
struct UnitTiming {
  double core_seconds = 0;
  double second_toy = 0;
  double rest = 0;
};
// Computes one unit, in three timed parts (its first toy, its second, the
// rest) when `timed`.
ItemResult ComputeUnit(Analysis& analysis, const WorkUnit& unit, bool timed, UnitTiming& timing);
// The unit an engine times at its start, when the analysis hands out its
// toys in cycles: the first planned with four toys or more.  An engine
// computes it while the others compute their first units.
bool TakeUnitToTime(const Analysis& analysis, WorkQueue& queue, WorkUnit& unit);
// From the timed unit: on one line, the cost of a toy and of a unit's own
// work and the core-hours of every item of the analysis between its fewest
// toys (ToysStillNeeded of no toys) and its maximum.  It takes the place of
// a live progress line.
void PrintCostEstimate(const Analysis& analysis, const WorkUnit& unit, const UnitTiming& timing);

// The MPI engine (MpiEngine.cxx, built when MPI is found).
int MpiStart();  // returns this rank
int MpiSize();
void MpiFinish();
void RunMpiWorker(Analysis& analysis, int threads);
void RunMpiRoot(Analysis& analysis, WorkQueue& queue, int threads, const ResultSink& sink);

// Whether `dir` holds a store: a provenance.txt file in it.
bool HoldsStore(const std::string& dir);
// The store* folders inside `dir` that hold a store (a provenance.txt file),
// sorted; empty when `dir` cannot be listed.
std::vector<std::string> StoreFoldersInside(const std::string& dir);

// A span of time for progress lines: "42 s", "17 min" or "3.5 h".
std::string Duration(double seconds);

}  // namespace sterfit::scan

#endif
