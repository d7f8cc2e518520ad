#ifndef STERFIT_ERRORS_H
#define STERFIT_ERRORS_H

// The library's error and warning lines, for the layers and programs built on
// it, so that every error of a run looks and behaves the same.

#include <string>

namespace sterfit {

// Writes `line` and a newline to the real standard error (also while the
// library holds ROOT's messages back) and ends the process with exit status
// 1.  With Sterfit::Set_errors_throw(true) it throws sterfit::Error(line)
// instead and writes nothing.
[[noreturn]] void Fatal(const std::string& line);

// Writes `line` and a newline to the real standard error; a warning is never
// lost to a hold of another thread.
void Warn(const std::string& line);

}  // namespace sterfit

#endif
