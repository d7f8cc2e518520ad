#ifndef STERFIT_TEST_DIST_REAL_SCAN_H
#define STERFIT_TEST_DIST_REAL_SCAN_H

// The real program on a small generated input set: one input folder and one
// small config for a whole test program, helpers to run sterfit_scan and to
// read what a run left behind (its tables and its stored results, exactly).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "InputGenerator.h"
#include "SterfitScan/Distribution.h"
#include "TestSupport.h"

namespace realscan {

namespace fs = std::filesystem;

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs `command` through the shell with its output into `log`; returns the
// exit status.
inline int RunShell(const std::string& command, const std::string& log) {
  const int status = std::system((command + " > " + log + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The tables of an output folder (CSV, and the HEPData YAML of its hepdata
// folder), by file name.
inline std::map<std::string, std::string> Tables(const std::string& dir) {
  std::map<std::string, std::string> tables;
  for (const std::string& folder : {dir, dir + "/hepdata"}) {
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension == ".csv" || extension == ".yaml")
        tables[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path());
    }
  }
  return tables;
}

// Every item's complete result from the stores of an output folder, in the
// exact text form.
inline std::string StoredResults(const std::string& dir) {
  std::vector<sterfit::scan::ItemResult> pieces;
  std::vector<int> toys;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("store", 0) != 0) continue;
    const auto store = sterfit::scan::Store::OpenExisting(entry.path().string());
    toys = store.provenance().toys_of_item;
    for (auto& piece : store.Pieces()) pieces.push_back(std::move(piece));
  }
  std::vector<int> items(toys.size()), missing;
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
  std::string text;
  for (const auto& result : sterfit::scan::AssembleResults(toys, items, pieces, missing, dir))
    text += sterfit::scan::SerializeResult(result);
  EXPECT_TRUE(missing.empty()) << dir;
  return text;
}

// One generated input set and a small config beside it, shared by the tests
// of a program.
class RealScan : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    temp_ = new testsupport::TempDir();
    sterfit::GeneratorOptions options;
    options.folder = temp_->Path("inputs");
    options.seed = 3;
    options.scale = 0.05;
    testsupport::Quietly([&] { sterfit::GenerateInputs(options); });
    testsupport::WriteText(Config(),
                           "seed = 11\n"
                           "output = \"out\"\n"
                           "[inputs]\nfolder = \"" + options.folder + "\"\n"
                           "[grid]\npoints = 3\n"
                           "[methods]\nsurface = true\ngaussian_cls = true\ntoy_cls = true\n"
                           "[toys]\nper_point = 6\n");
  }
  static void TearDownTestSuite() {
    delete temp_;
    temp_ = nullptr;
  }

  static std::string Config() { return temp_->Path("scan.toml"); }
  static std::string Path(const std::string& name) { return temp_->Path(name); }
  static std::string Scan() { return STERFIT_SCAN_BINARY; }
  // The scan command of the config with its outputs in Path(out).
  static std::string ScanCommand(const std::string& out, const std::string& options = "") {
    return Scan() + " " + Config() + " --set output=" + Path(out) + " " + options;
  }

  // The reference: the config computed by one process, once per program.
  static const std::string& OneProcessOutput() {
    static const std::string out = [] {
      EXPECT_EQ(RunShell(ScanCommand("one", "--quiet"), Path("one.log")), 0) << ReadFile(Path("one.log"));
      return Path("one");
    }();
    return out;
  }

  void ExpectSameAsOneProcess(const std::string& out) {
    const std::map<std::string, std::string> reference = Tables(OneProcessOutput());
    EXPECT_FALSE(reference.empty());
    EXPECT_EQ(Tables(out), reference);
    EXPECT_EQ(StoredResults(out), StoredResults(OneProcessOutput()));
  }

 private:
  static inline testsupport::TempDir* temp_ = nullptr;
};

}  // namespace realscan

#endif
