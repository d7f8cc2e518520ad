#ifndef STERFIT_SCAN_LAYERFATAL_H
#define STERFIT_SCAN_LAYERFATAL_H

// The fatal-error line of the inference layer: a config or input problem
// ends the process with one line on standard error and exit status 1.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sterfit::scan {

[[noreturn]] inline void Fatal(const std::string& line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace sterfit::scan

#endif
