#ifndef STERFIT_TEST_DIST_FAKE_ANALYSIS_H
#define STERFIT_TEST_DIST_FAKE_ANALYSIS_H

// A cheap, deterministic stand-in for the analysis in tests of the
// distribution layer: its results are bit patterns drawn from (seed, item,
// toy), among them the doubles that a careless text form would not carry
// through (negative zero, subnormals, infinities, NaN payloads).

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "SterfitScan/Distribution.h"

namespace fakescan {

inline std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Every seventh draw one of the awkward doubles, else a double of 53 random bits.
inline double Draw(std::uint64_t seed, int item, int toy) {
  const std::uint64_t bits = Mix(seed * 1000003 + Mix(item * 7919ULL + Mix(toy + 17ULL)));
  static const double awkward[] = {-0.0, 4.9e-324, -2.2250738585072009e-308, std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(), 1.0 / 3.0, 1e308};
  if (bits % 7 == 0) {
    const std::uint64_t which = (bits >> 8) % 8;
    if (which == 7) {
      const std::uint64_t nan_bits = 0x7ff8000000000001ULL | (bits & 0x0007ffffffff0000ULL);
      double nan;
      std::memcpy(&nan, &nan_bits, sizeof nan);
      return nan;
    }
    return awkward[which];
  }
  return static_cast<double>(bits >> 11) * 0x1p-53 * 100 - 30;
}

struct FakeConfig {
  std::string out_dir;
  std::vector<std::string> inputs;
  int items = 12;
  int toys = 5;  // at every item but the multiples of 4, which have none
  std::uint64_t seed = 7;
  std::string label = "fake";  // stands for the rest of a config
  int kill_at_item = -1;       // Compute kills its own process there
  int signal_at_item = -1;     // Compute sends `signal` to its own process there
  int signal = SIGINT;
  int fail_at_item = -1;       // Compute ends with an error line there
};

class FakeAnalysis : public sterfit::scan::Analysis {
 public:
  explicit FakeAnalysis(FakeConfig config) : config_(std::move(config)) {}

  std::string CanonicalText(bool with_toy_counts) const override {
    std::ostringstream text;
    text << "label = \"" << config_.label << "\"\nitems = " << config_.items << "\noutput = \"" << config_.out_dir
         << "\"\n";
    if (with_toy_counts) text << "toys = " << config_.toys << "\n";
    return text.str();
  }
  std::vector<std::string> InputFiles() const override { return config_.inputs; }
  std::uint64_t Seed() const override { return config_.seed; }
  std::string OutputDir() const override { return config_.out_dir; }
  int NumItems() const override { return config_.items; }
  int ToysOfItem(int item) const override { return item % 4 == 0 ? 0 : config_.toys; }
  void Load(int) override { ++loads; }
  sterfit::scan::ItemResult Compute(int item, sterfit::scan::ToyRange toys) override {
    if (item == config_.kill_at_item) kill(getpid(), SIGKILL);
    if (item == config_.signal_at_item) kill(getpid(), config_.signal);
    if (item == config_.fail_at_item) {
      std::fprintf(stderr, "ERROR: fake item %d failed\n", item);
      std::exit(1);
    }
    computed.push_back({item, toys});
    sterfit::scan::ItemResult result;
    result.item = item;
    result.toys_begin = toys.begin;
    result.toys_end = toys.end;
    result.values["chi2 data"] = Draw(config_.seed, item, -1);
    result.values["status"] = item % 3;
    if (item % 4 == 0) return result;
    for (int toy = toys.begin; toy < toys.end; ++toy) {
      result.toys["dchi2"].push_back(Draw(config_.seed, item, toy));
      result.toys["fit%status"].push_back(toy % 2);
    }
    return result;
  }
  // The outputs: every result in the exact text form, in one file.
  void WriteOutputs(const std::vector<sterfit::scan::ItemResult>& results) const override {
    std::filesystem::create_directories(config_.out_dir);
    std::ofstream out(config_.out_dir + "/results.txt");
    for (const auto& result : results) out << sterfit::scan::SerializeResult(result);
  }
  void SetQuiet(bool) override {}

  int loads = 0;
  std::vector<sterfit::scan::WorkUnit> computed;

 private:
  FakeConfig config_;
};

}  // namespace fakescan

#endif
