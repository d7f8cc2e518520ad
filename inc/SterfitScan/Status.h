#ifndef STERFIT_SCAN_STATUS_H
#define STERFIT_SCAN_STATUS_H

// How far a scan has come, read from its stores without touching them: the
// items done per store (the whole grid, or each shard), the shards without a
// store, whether a scan is writing a store now, and the time left at the
// rate its stored items were finished.

#include <string>
#include <vector>

namespace sterfit::scan {

// The store folders of `dir`: `dir` itself when it is a store, else the
// store* folders inside it, sorted; empty when there is none.
std::vector<std::string> StoreFoldersIn(const std::string& dir);

// Prints the status of each target (a config file, its output folder or a
// store folder) on standard output.  Reads the stores only (no lock is
// taken, so a running scan goes on undisturbed); a target that is neither is
// fatal.  Returns the exit status.
int PrintStatus(const std::vector<std::string>& targets);

}  // namespace sterfit::scan

#endif
