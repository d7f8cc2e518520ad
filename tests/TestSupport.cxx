/*
 * Builds the scratch folders and ROOT files that tests read, and computes simple statistics on
 * their results. The two directory classes undo their work in their destructors, so scope decides
 * the order of cleanup. The working directory, ROOT's message level and the captured standard
 * output belong to the whole process, so tests sharing them must not run in parallel threads.
 */
#include "TestSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TError.h"
#include "TFile.h"
#include "TH1F.h"

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so the string must be writable and afterwards holds
  // the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "sterfit-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedWorkingDir::ScopedWorkingDir(const std::string& dir) : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() { std::filesystem::current_path(previous_); }

std::string ExactLine(const std::string& line) {
  std::string regex = "^";
  for (char c : line) {
    // A backslash makes special characters literal: "a.b" becomes "^a\.b\n$".
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) regex += '\\';
    regex += c;
  }
  return regex + "\n$";
}

void Quietly(const std::function<void()>& body) {
  const Int_t saved = gErrorIgnoreLevel;
  gErrorIgnoreLevel = kWarning;
  // GoogleTest allows one capture of stdout at a time, so `body` must not call Quietly itself.
  testing::internal::CaptureStdout();
  body();
  testing::internal::GetCapturedStdout();
  gErrorIgnoreLevel = saved;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

namespace {
void WriteChannels(const std::vector<Channel>& channels, const char* format) {
  int number = 0;
  for (const Channel& channel : channels) {
    ++number;
    TString name = TString::Format(format, number);
    TH1F histogram(name, channel.title.empty() ? name.Data() : channel.title.c_str(), channel.bins, channel.xlow,
                   channel.xhgh);
    // Bin n+1 is the overflow, so 3 bins need 4 contents; a shorter non-empty list makes at()
    // throw.
    for (int bin = 1; bin <= channel.bins + 1; ++bin) {
      double value = channel.contents.empty() ? bin : channel.contents.at(bin - 1);
      histogram.SetBinContent(bin, value);
    }
    // Goes to ROOT's current directory, the file the caller has just opened.
    histogram.Write();
  }
}
}  // namespace

void WriteCentralValueFile(const std::string& path, const TMatrixD& collapse, const std::vector<Channel>& meas,
                           const std::vector<Channel>& pred) {
  TFile file(path.c_str(), "recreate");
  collapse.Write("mat_collapse");
  WriteChannels(meas, "hdata_obsch_%d");
  WriteChannels(pred, "histo_%d");
  file.Close();
}

void WriteMatrixFile(const std::string& path, const std::string& name, const TMatrixD& matrix) {
  TFile file(path.c_str(), "recreate");
  matrix.Write(name.c_str());
  file.Close();
}

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum / values.size();
}

double StandardErrorOfMean(const std::vector<double>& values) {
  const double mean = Mean(values);
  double sum = 0;
  for (double v : values) sum += (v - mean) * (v - mean);
  // Dividing by n-1 needs two values or more: {1, 3} gives sqrt(2 / 1 / 2) = 1.
  return std::sqrt(sum / (values.size() - 1) / values.size());
}

}  // namespace testsupport
