#ifndef STERFIT_SCAN_RUNLOG_H
#define STERFIT_SCAN_RUNLOG_H

// The log of a run in its output folder: everything the run prints (its own
// lines, the library's, ROOT's, errors and warnings, those of forked
// workers) goes on to the terminal as before and is appended to the log,
// after one header line per run.

#include <string>
#include <vector>

#include "SterfitScan/Distribution.h"

namespace sterfit::scan {

// OUTPUT/sterfit_scan.log, or OUTPUT/sterfit_scan-shard-I-of-N.log for one
// of several shards (so that the tasks of a job array never write into one
// file).
std::string RunLogPath(const std::string& output_dir, Shard shard);

// "==== sterfit_scan <version> (<build>), <UTC time>, host <host>, pid <pid>:
// <command line>", the command line's words quoted where a shell would need
// it.
std::string RunHeaderLine(const std::vector<std::string>& command_line);

// From now on, copies standard output and standard error into the log at
// `path` (created with its folder when missing, appended to), after
// `header`.  A copying process forked here passes everything on unchanged
// (through a pseudo-terminal when standard output is a terminal, so that
// the live progress line stays live) and writes the log line by line, a
// line that a carriage return overwrote left out; it outlives this process
// until the last writer is gone, so that nothing printed is lost however the
// run ends, and this process waits for it at its exit.  Call it before any
// thread starts (and before MPI starts); an unwritable log is fatal.
void StartRunLog(const std::string& path, const std::string& header);

// For a signal handler that ends the run with _exit (async-signal-safe):
// waits, at most about two seconds, until the copier has taken everything
// written to standard error and output, then hands both streams back to
// where they went before and waits, at most a fraction of a second, for the
// copier to end.  So the handler's last line is in the terminal's output and
// the log before the process is gone, also where a batch system ends what is
// left of a job once its script ends.  Does nothing without a run log.
void HandBackRunLogStreams();

// The rank of this process in an MPI launch, from its launcher's
// environment, before MPI starts; 0 when not launched by MPI, -1 when the
// launcher does not say.
int LaunchRank();

}  // namespace sterfit::scan

#endif
