#ifndef STERFIT_TESTSUPPORT_H
#define STERFIT_TESTSUPPORT_H

// Shared helpers of the tests: temporary folders, ROOT fixture files written
// with ROOT itself, and exact-line matching for death tests.

#include <functional>
#include <string>
#include <vector>

#include "TMatrixD.h"
#include "TString.h"

namespace testsupport {

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes away.  `Path("x")` is "<folder>/x".
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::string previous_;
};

// Runs `body` with the library's progress lines (standard output) and ROOT's
// and the minimiser's informational messages held back.
void Quietly(const std::function<void()>& body);

// A regular expression that matches exactly `line` followed by a newline and
// nothing else: the whole standard error of a death test.
std::string ExactLine(const std::string& line);

void WriteText(const std::string& path, const std::string& text);
void MakeDirs(const std::string& path);

// One channel of a central-value file: its regular bins on [xlow, xhgh) and
// the contents of bins 1 to n+1 (overflow last).  An empty `contents` gives
// 1, 2, 3, ... .
struct Channel {
  int bins;
  double xlow;
  double xhgh;
  std::vector<double> contents;
  std::string title;
};

// Writes a central-value file: "mat_collapse" plus "hdata_obsch_%d" for the
// observation channels and "histo_%d" for the prediction channels, as TH1F.
void WriteCentralValueFile(const std::string& path, const TMatrixD& collapse, const std::vector<Channel>& meas,
                           const std::vector<Channel>& pred);

// Writes `matrix` under `name` into a new ROOT file at `path`.
void WriteMatrixFile(const std::string& path, const std::string& name, const TMatrixD& matrix);

// The mean of `values` and its standard error (the sample standard deviation
// over the square root of the count).
double Mean(const std::vector<double>& values);
double StandardErrorOfMean(const std::vector<double>& values);

}  // namespace testsupport

#endif
