// Inputs that a careless user or a hostile file brings, each stopped at load
// with one line naming the file and the object: broken channel axes,
// non-finite numbers in every kind of input, true energies that leave the
// phase undefined, overflowing POT ratios and a simulation-statistics path
// that is not a regular file or has endless lines.  Also the quiet hold on
// ROOT's messages under threads, and errors raised as exceptions.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RootInput.h"
#include "SampleFixtures.h"
#include "Sterfit.h"
#include "TArrayD.h"
#include "TError.h"
#include "TFile.h"
#include "TH1F.h"
#include "TROOT.h"
#include "TestSupport.h"

namespace {

namespace ts = testsupport;
using ::testing::ExitedWithCode;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Measurement channels of 2 and 3 bins (M = 7), prediction channels of 3 and
// 4 bins (N = 9).
constexpr int kM = 7;
// Each channel counts one entry more than its bins, the overflow: (2 + 1) + (3 + 1) = 7 for the
// measurement and (3 + 1) + (4 + 1) = 9 for the prediction. The matrix sizes in the tests rest on
// these sums, so a change of a channel's bins must be carried into kM and kN.
constexpr int kN = 9;

// Makes a channel whose contents count up from base + 1, so that channels built with different
// bases hold different numbers: Channel(2, 10) holds 11, 12 and 13.
ts::Channel Channel(int bins, double base) {
  ts::Channel channel{bins, 0, 2, {}, ""};
  // Runs to bins + 1 because the last content belongs to the overflow bin.
  for (int b = 1; b <= bins + 1; ++b) channel.contents.push_back(base + b);
  return channel;
}

// Puts `value` on the diagonal and a tenth of it elsewhere, also for the rectangular collapse
// matrix. With a positive `value` a square result is positive definite, as a covariance should be:
// for 9 x 9 and value 1 its eigenvalues are 0.9 and 1.8.
TMatrixD Matrix(int rows, int cols, double value) {
  TMatrixD matrix(rows, cols);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) matrix(i, j) = value * (i == j ? 1 : 0.1);
  }
  return matrix;
}

// Rewrites histogram `name` of the ROOT file `path` after `change`.
void ChangeHistogram(const std::string& path, const std::string& name, const std::function<void(TH1&)>& change) {
  TFile file(path.c_str(), "update");
  std::unique_ptr<TH1> histogram(file.Get<TH1>(name.c_str()));
  ASSERT_NE(histogram, nullptr) << name;
  // Detaches the histogram from the file, which would otherwise delete it in Close() and leave the
  // unique_ptr to delete it a second time.
  histogram->SetDirectory(nullptr);
  change(*histogram);
  // Write goes to ROOT's current directory, which opening the file above has set. kOverwrite
  // replaces the stored object instead of adding a second cycle under the same name.
  histogram->Write(name.c_str(), TObject::kOverwrite);
  file.Close();
}

// Makes the axis of `histogram` variable with edges 0, 1, 2, ... and then
// sets edge `k` to `value` (ROOT refuses such edges when a histogram is made,
// a hand-edited file can still hold them).
void VariableEdgesWith(TH1& histogram, int k, double value) {
  // Valid values of `k` are 0 to `bins`, as an axis of n bins has n + 1 edges.
  const int bins = histogram.GetNbinsX();
  std::vector<double> edges(bins + 1);
  for (int i = 0; i <= bins; ++i) edges[i] = i;
  histogram.GetXaxis()->Set(bins, edges.data());
  // Writes into the axis's own edge array, past the checks of TAxis::Set. With 4 bins, k = 2 and
  // value 0.5 the edges become 0, 1, 0.5, 3, 4, which no longer increase.
  const_cast<TArrayD*>(histogram.GetXaxis()->GetXbins())->fArray[k] = value;
}

// Turns the six systematic switches on or off together; it has to be called before
// Set_default_cv_cov to have a say in what that load reads.
void SetAllSystematics(Sterfit& fit, bool on) {
  fit.flag_syst_dirt = fit.flag_syst_mcstat = fit.flag_syst_flux = on;
  fit.flag_syst_geant = fit.flag_syst_Xs = fit.flag_syst_det = on;
}

const char* const kDetectorFiles[] = {"cov_LYDown.root",    "cov_LYRayleigh.root", "cov_Recomb2.root",
                                      "cov_SCE.root",       "cov_WMThetaXZ.root",  "cov_WMThetaYZ.root",
                                      "cov_WMX.root",       "cov_WMYZ.root",       "cov_LYatt.root"};
// Runs parallel to kDetectorFiles: the key at a position is the number in the name of the matrix
// in the file at that position, so cov_WMX.root at position 6 holds frac_cov_det_mat_8. The
// numbers skip 5, so they can't be computed from the position.
const int kDetectorKeys[] = {1, 2, 3, 4, 6, 7, 8, 9, 10};

// A complete small set of default inputs in a temporary folder.
class HostileDefaults : public ::testing::Test {
 protected:
  // Writes the whole set anew and resets the paths. The looping tests call it again before each
  // case, so it must work on a folder that already holds the files of the case before.
  void SetUp() override {
    cv = dir.Path("cv.root");
    dirt = dir.Path("dirt.root");
    mcstat = dir.Path("mcstat.txt");
    // The directories end in a slash because file names are appended to them directly, as in
    // FluxFile.
    flux_dir = dir.Path("fluxXs") + "/";
    det_dir = dir.Path("det") + "/";
    ts::MakeDirs(flux_dir);
    ts::MakeDirs(det_dir);
    // The collapse matrix has one row per prediction entry and one column per measurement entry, 9
    // x 7, and shares its file with the channels.
    ts::WriteCentralValueFile(cv, Matrix(kN, kM, 1), {Channel(2, 10), Channel(3, 20)},
                              {Channel(3, 30), Channel(4, 40)});
    ts::WriteMatrixFile(dirt, "cov_mat_add", Matrix(kN, kN, 2));
    // One header line, then kM lines of five numbers, the second of which counts from 1. Entry k
    // therefore stands on line k + 1 of the file, which the line numbers in the expected messages
    // depend on.
    std::string text = "1 2\n";
    for (int k = 1; k <= kM; ++k) text += "1 " + std::to_string(k) + " 10 " + std::to_string(k) + " 0\n";
    ts::WriteText(mcstat, text);
    for (int k = 1; k <= 17; ++k) {
      ts::WriteMatrixFile(FluxFile(k), "frac_cov_xf_mat_" + std::to_string(k), Matrix(kN, kN, 0.01));
    }
    for (int d = 0; d < 9; ++d) {
      ts::WriteMatrixFile(det_dir + kDetectorFiles[d], "frac_cov_det_mat_" + std::to_string(kDetectorKeys[d]),
                          Matrix(kN, kN, 0.001));
    }
  }

  std::string FluxFile(int k) const { return flux_dir + "cov_" + std::to_string(k) + ".root"; }

  // Loads into an object that is dropped at once: the tests ask only whether the load returns or
  // which error it ends with.
  void Load() {
    Sterfit fit;
    fit.Set_quiet(true);
    fit.Set_default_cv_cov(cv, dirt, mcstat, flux_dir, det_dir);
  }

  // The load runs in a child process, so a fatal error ends that one and the test goes on. If the
  // load returns, the exit with code 0 fails the check for code 1, so a broken input that is
  // accepted can't pass.
  void ExpectFatal(const std::string& line) {
    EXPECT_EXIT(
        {
          Load();
          std::exit(0);
        },
        ExitedWithCode(1), ts::ExactLine(line));
  }

  ts::TempDir dir;
  std::string cv, dirt, mcstat, flux_dir, det_dir;
};

using HostileDefaultsDeathTest = HostileDefaults;

// The baseline of the tests below: the set they break loads as it stands. It has no check of its
// own because a fatal error would end the test program.
TEST_F(HostileDefaults, UnbrokenSetLoads) { Load(); }

// The two messages divide the cases: an infinite or NaN end of the axis is a matter of the range,
// while inner edges that are NaN, equal or falling, and reversed limits, are a matter of the
// edges. An infinite last edge of a variable axis counts as range too.
TEST_F(HostileDefaultsDeathTest, BrokenChannelAxes) {
  const std::string range = " has a non-finite axis range";
  const std::string edges = " has bin edges that are not finite and increasing";
  const struct {
    const char* channel;
    std::function<void(TH1&)> change;
    std::string what;
  } cases[] = {
      {"histo_2", [](TH1& h) { h.GetXaxis()->SetLimits(0, kInf); }, range},
      {"histo_1", [](TH1& h) { h.GetXaxis()->SetLimits(-kInf, 2); }, range},
      {"hdata_obsch_2", [](TH1& h) { h.GetXaxis()->SetLimits(kNaN, kNaN); }, range},
      {"hdata_obsch_1", [](TH1& h) { h.GetXaxis()->SetLimits(2, 0); }, edges},
      {"histo_2", [](TH1& h) { VariableEdgesWith(h, 2, 0.5); }, edges},
      {"histo_1", [](TH1& h) { VariableEdgesWith(h, 1, kNaN); }, edges},
      {"hdata_obsch_2", [](TH1& h) { VariableEdgesWith(h, 3, kInf); }, range},
      {"hdata_obsch_1", [](TH1& h) { VariableEdgesWith(h, 1, 0); }, edges},
  };
  for (const auto& c : cases) {
    // Starts from an unbroken set, or the histogram broken by the case before could stop the load
    // first and the wrong name would be reported.
    SetUp();
    ChangeHistogram(cv, c.channel, c.change);
    ExpectFatal(std::string("ERROR: \"") + c.channel + "\" in " + cv + c.what);
  }
}

TEST_F(HostileDefaultsDeathTest, NonFiniteChannelContents) {
  // Bin 4 of the 3-bin hdata_obsch_2 and bin 5 of the 4-bin histo_2 are overflow bins, so the
  // check has to reach one past the last regular bin.
  const struct {
    const char* channel;
    int bin;
    double value;
  } cases[] = {{"hdata_obsch_1", 1, kNaN}, {"hdata_obsch_2", 4, kInf}, {"histo_1", 2, -kInf}, {"histo_2", 5, kNaN}};
  for (const auto& c : cases) {
    SetUp();
    ChangeHistogram(cv, c.channel, [&](TH1& h) { h.SetBinContent(c.bin, c.value); });
    ExpectFatal(std::string("ERROR: \"") + c.channel + "\" in " + cv + " has a non-finite content in bin " +
                std::to_string(c.bin));
  }
}

TEST_F(HostileDefaultsDeathTest, NonFiniteMatrixElements) {
  const std::string det = det_dir + "cov_WMX.root";
  const struct {
    std::string file;
    std::string name;
    int rows;
    int cols;
  } cases[] = {
      {cv, "mat_collapse", kN, kM},          {dirt, "cov_mat_add", kN, kN},
      {FluxFile(4), "frac_cov_xf_mat_4", kN, kN},   // flux
      {FluxFile(16), "frac_cov_xf_mat_16", kN, kN},  // geant
      {FluxFile(17), "frac_cov_xf_mat_17", kN, kN},  // cross section
      {det, "frac_cov_det_mat_8", kN, kN},
  };
  for (const auto& c : cases) {
    for (double value : {kNaN, kInf}) {
      SetUp();
      TMatrixD matrix = Matrix(c.rows, c.cols, 1);
      // Row 5, column 3 lies inside both the 9 x 7 and the 9 x 9 shape, and differing indices show
      // whether the message swaps them. They are counted from 0, as in the expected line.
      matrix(5, 3) = value;
      // The collapse matrix can't be written alone: its file also holds the channels, which are
      // given again with the values of SetUp.
      if (c.file == cv) {
        ts::WriteCentralValueFile(cv, matrix, {Channel(2, 10), Channel(3, 20)}, {Channel(3, 30), Channel(4, 40)});
      } else {
        ts::WriteMatrixFile(c.file, c.name, matrix);
      }
      ExpectFatal("ERROR: \"" + c.name + "\" in " + c.file + " has a non-finite element at (5, 3)");
    }
  }
}

// A named pipe without a writer blocks whoever opens it for reading, and /dev/zero gives bytes for
// ever without a line end, directly or through the link. The path has to be refused before it is
// read, or the test would hang instead of failing.
TEST_F(HostileDefaultsDeathTest, SimulationStatisticsPathThatIsNotARegularFile) {
  const std::string fifo = dir.Path("fifo.txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string device_link = dir.Path("zero.txt");
  ASSERT_EQ(symlink("/dev/zero", device_link.c_str()), 0);
  for (const std::string& path : {fifo, device_link, std::string("/dev/zero"), dir.path()}) {
    mcstat = path;
    ExpectFatal(" Error: No file_mcstat_aa");
  }
}

// The simulation-statistics text with `first` as its first data line.
std::string McStatWithFirstLine(const std::string& first) {
  std::string text = "1 2\n" + first + "\n";
  for (int k = 2; k <= kM; ++k) text += "1 " + std::to_string(k) + " 10 1 0\n";
  return text;
}

TEST_F(HostileDefaultsDeathTest, SimulationStatisticsLinesAreBounded) {
  const std::string line = "1 1 10 1 0";
  // Pads the line with blanks to exactly 4096 bytes, line end not counted: the longest line that
  // still loads. One blank more, below, is refused.
  ts::WriteText(mcstat, McStatWithFirstLine(line + std::string(4096 - line.size(), ' ')));
  Load();
  const std::string too_long = "ERROR: " + mcstat + " line 2 is longer than 4096 bytes";
  ts::WriteText(mcstat, McStatWithFirstLine(line + std::string(4097 - line.size(), ' ')));
  ExpectFatal(too_long);
  // This line has no line end at all, so the limit must act while the line is being read and not
  // after its end is found.
  ts::WriteText(mcstat, "1 2\n" + std::string(100000, '1'));
  ExpectFatal(too_long);
  // A file of far more lines than needed is refused after one line too many.
  ts::WriteText(mcstat, McStatWithFirstLine(line) + std::string(100000, '\n'));
  ExpectFatal(" Error: mcstat != default_newworld_rows");
}

TEST_F(HostileDefaultsDeathTest, NonFiniteSimulationStatisticsValues) {
  for (const char* value : {"nan", "inf", "-inf", "1e999"}) {
    std::string text = "1 2\n";
    for (int k = 1; k <= kM; ++k) text += "1 " + std::to_string(k) + " 10 " + (k == 4 ? value : "1") + " 0\n";
    ts::WriteText(mcstat, text);
    ExpectFatal("ERROR: " + mcstat + " line 5: expected five numbers");
  }
}

// ---- event trees and POT files ------------------------------------------

const char kReader[] = " ERROR: Set_oscillation_base_subfunc, ";
// Relative to the working directory, which HostileEvents moves into its temporary folder. Without
// that fixture the files would be looked for, and written, wherever the program was started.
const std::string kDir = "./data_inputs/ktmb_BNBplusNuMI_OSC/";

class HostileEvents : public ::testing::Test {
 protected:
  HostileEvents() : cwd_(tmp_.path()) { ts::MakeDirs(tmp_.Path(ts::kInputDirectory)); }

  // Reads one event file with its two POT files through the reader itself, without the rest of the
  // load; the ratios and events it fills are dropped.
  void Read(const std::string& mc_pot, const std::string& data_pot, const std::string& event_file) {
    Sterfit fit;
    fit.Set_quiet(true);
    std::vector<double> ratios;
    std::vector<std::vector<EventInfo>> events;
    fit.Set_oscillation_base_subfunc(mc_pot, data_pot, &ratios, event_file, "tree_a", &events);
  }

  // The order of the two members matters: cwd_ is built from the path of tmp_, and being declared
  // last it is destroyed first, while the folder still exists.
  ts::TempDir tmp_;
  ts::ScopedWorkingDir cwd_;
};

using HostileEventsDeathTest = HostileEvents;

TEST_F(HostileEventsDeathTest, EventValuesThatTheEvaluationCannotUse) {
  ts::WritePotFile(kDir + "mc.root", {2e20});
  ts::WritePotFile(kDir + "data.root", {1e20});
  const std::string positive = " is not a finite positive number";
  const std::string finite = " is not a finite number";
  const struct {
    double EventInfo::*field;
    double value;
    std::string message;
  } cases[] = {
      {&EventInfo::e2e_Etrue, 0, "e2e_Etrue 0" + positive},
      {&EventInfo::e2e_Etrue, -0.5, "e2e_Etrue -0.5" + positive},
      {&EventInfo::e2e_Etrue, kNaN, "e2e_Etrue nan" + positive},
      {&EventInfo::e2e_Etrue, kInf, "e2e_Etrue inf" + positive},
      {&EventInfo::e2e_Ereco, kNaN, "e2e_Ereco nan" + finite},
      {&EventInfo::e2e_weight_xs, -kInf, "e2e_weight_xs -inf" + finite},
      {&EventInfo::e2e_baseline, kNaN, "e2e_baseline nan" + finite},
  };
  for (const auto& c : cases) {
    // Two good events come before the broken one, so the message must give the position of the bad
    // entry, 2 when counted from 0, and not just the first of the tree.
    std::vector<EventInfo> events = {ts::MakeEvent(0.5, 1), ts::MakeEvent(0.7, 1), ts::MakeEvent(0.9, 1)};
    events[2].*c.field = c.value;
    ts::WriteEventFile(kDir + "ev.root", {{"tree_a", events}});
    EXPECT_EXIT(Read(kDir + "mc.root", kDir + "data.root", kDir + "ev.root"), ExitedWithCode(1),
                ts::ExactLine(kReader + ("tree tree_a in " + kDir + "ev.root, entry 2: ") + c.message))
        << c.message;
  }
}

// The last argument of MakeEvent sets the baseline to NaN, which the test above shows to be fatal
// in ev.root. Here the NuMI appearance names of the two files make the difference, and returning
// from Read is the pass.
TEST_F(HostileEvents, NuMIAppearanceBaselineOfTheFileIsNotUsedAndNotChecked) {
  const std::string mc = kDir + "checkout_prodgenie_numi_numu2nue_overlay_run1.root";
  const std::string ev = kDir + "roofile_obj_NuMI_run1_FHC_appnue.root";
  ts::WritePotFile(mc, {2e20});
  ts::WritePotFile(kDir + "data.root", {1e20});
  ts::WriteEventFile(ev, {{"tree_a", {ts::MakeEvent(0.5, 1, 1.0, kNaN)}}});
  Read(mc, kDir + "data.root", ev);
}

TEST_F(HostileEventsDeathTest, PotsAndRatiosThatAreNotFinite) {
  ts::WriteEventFile(kDir + "ev.root", {{"tree_a", {ts::MakeEvent(0.5, 1)}}});
  // In the last two cases both POTs are finite and only their quotient overflows: 1e20 / 1e-300 =
  // 1e320 is above the largest double. Checking the two inputs alone would let such a ratio
  // through.
  const struct {
    double mc;
    double data;
    std::string message;
  } cases[] = {
      {2e20, kNaN, "data POT nan in " + kDir + "data.root is not finite"},
      {2e20, -kInf, "data POT -inf in " + kDir + "data.root is not finite"},
      {1e-300, 1e20, "POT ratio inf of " + kDir + "data.root over " + kDir + "mc.root is not finite"},
      {-1e-310, 1e20, "POT ratio -inf of " + kDir + "data.root over " + kDir + "mc.root is not finite"},
  };
  for (const auto& c : cases) {
    ts::WritePotFile(kDir + "mc.root", {c.mc});
    ts::WritePotFile(kDir + "data.root", {c.data});
    EXPECT_EXIT(Read(kDir + "mc.root", kDir + "data.root", kDir + "ev.root"), ExitedWithCode(1),
                ts::ExactLine(kReader + c.message))
        << c.message;
  }
}

// ---- the quiet hold under threads, and errors as exceptions --------------

// Identity of what file descriptor 2 refers to.
std::pair<dev_t, ino_t> StderrIdentity() {
  struct stat info;
  // Descriptor 2 keeps its number when it is redirected, so device and inode are compared to see
  // where it leads.
  fstat(STDERR_FILENO, &info);
  return {info.st_dev, info.st_ino};
}

// Eight threads make 2000 nested pairs of guards each, 32000 guards in all. If one of them took
// the redirected descriptor or the raised threshold for the original, the final state would differ
// from the one noted here.
TEST(QuietHold, OverlappingGuardsInManyThreadsRestoreStandardErrorAndThreshold) {
  const auto real = StderrIdentity();
  const Int_t level = gErrorIgnoreLevel;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        sterfit::detail::QuietRoot outer;
        sterfit::detail::QuietRoot inner;
      }
    });
  }
  // Releases the waiting threads together, so that their guards overlap instead of running one
  // thread after the other.
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(StderrIdentity(), real);
  EXPECT_EQ(gErrorIgnoreLevel, level);
}

TEST(QuietHold, HoldsStandardErrorWhileAnyGuardLives) {
  const auto real = StderrIdentity();
  struct stat null_info;
  stat("/dev/null", &null_info);
  // With standard error already at /dev/null the redirection would not change its identity, and
  // the comparisons below could not tell held from released.
  if (real == std::make_pair(null_info.st_dev, null_info.st_ino)) GTEST_SKIP() << "standard error is /dev/null";
  // Held by pointer so that the test can end this guard at a chosen point, after the one in the
  // other thread has come and gone.
  auto first = std::make_unique<sterfit::detail::QuietRoot>();
  EXPECT_NE(StderrIdentity(), real);
  EXPECT_EQ(gErrorIgnoreLevel, kFatal);
  std::thread([] {
    sterfit::detail::QuietRoot second;
  }).join();
  // The end of the second guard must not give standard error back while the first one lives; only
  // the last guard to go restores it.
  EXPECT_NE(StderrIdentity(), real);
  first.reset();
  EXPECT_EQ(StderrIdentity(), real);
}

TEST(QuietHold, WarningsAndNothingElseGetThroughTheHold) {
  // The capture has to start before the guard and be read after it, so that what the guard
  // restores, and what Warn writes to, is the capture and not the terminal.
  testing::internal::CaptureStderr();
  {
    sterfit::detail::QuietRoot quiet;
    std::fprintf(stderr, "held back\n");
    std::thread([] { sterfit::Warn(" WARNING: from another thread"); }).join();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " WARNING: from another thread\n");
}

// Loads the small default set `times` times in each of two threads at once.
void OverlappingLoads(const std::string& cv, int times) {
  // ROOT needs this before several threads open files at once.
  ROOT::EnableThreadSafety();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < times; ++i) {
        Sterfit fit;
        fit.Set_quiet(true);
        // Only the central-value file is given to these loads, so the systematics that would need
        // the other inputs are switched off first.
        SetAllSystematics(fit, false);
        fit.Set_default_cv_cov(cv, "", "", "", "");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// If one of the 100 overlapping loads left standard error redirected, the process would still end
// with code 1 but its line would be lost; the exact match on the line catches that. The threads
// start in the child process.
TEST(QuietHoldDeathTest, ErrorLineAfterOverlappingLoadsInThreadsReachesStandardError) {
  ts::TempDir dir;
  const std::string cv = dir.Path("cv.root");
  ts::WriteCentralValueFile(cv, Matrix(kN, kM, 1), {Channel(2, 10), Channel(3, 20)}, {Channel(3, 30), Channel(4, 40)});
  const std::string missing = dir.Path("missing.root");
  EXPECT_EXIT(
      {
        OverlappingLoads(cv, 50);
        Sterfit fit;
        fit.Set_quiet(true);
        fit.Set_default_cv_cov(missing, "", "", "", "");
      },
      ExitedWithCode(1), ts::ExactLine("ERROR: cannot open ROOT file " + missing));
}

TEST(QuietHoldDeathTest, ErrorLineWhileAnotherThreadHoldsMessagesBack) {
  EXPECT_EXIT(
      {
        std::atomic<bool> held{false};
        std::thread([&held] {
          sterfit::detail::QuietRoot quiet;
          held = true;
          // Keeps the guard alive until the process ends. The thread never returns, which is why
          // it is detached, and the error line has to get out although this hold is never
          // released.
          for (;;) pause();
        }).detach();
        while (!held) std::this_thread::yield();
        sterfit::Fatal("ERROR: the line of a fatal error");
      },
      ExitedWithCode(1), ts::ExactLine("ERROR: the line of a fatal error"));
}

// Fatal errors raised as sterfit::Error, and the process-wide state after.
class ErrorsThrow : public HostileDefaults {
 protected:
  void SetUp() override {
    // The files are written first, and only then does the switch change how errors are raised.
    HostileDefaults::SetUp();
    Sterfit::Set_errors_throw(true);
  }
  // The switch is static and holds for the whole process: left on, it would make later tests that
  // expect an exit with code 1 meet an exception instead.
  void TearDown() override { Sterfit::Set_errors_throw(false); }

  // Runs `call` and returns what() of the sterfit::Error it throws.
  static std::string ThrownLine(const std::function<void()>& call) {
    // Catches sterfit::Error alone; another exception passes through and fails the test. The text
    // returned when nothing is thrown equals none of the expected lines, so a call that succeeds
    // fails the comparison as well.
    try {
      call();
    } catch (const sterfit::Error& error) {
      return error.what();
    }
    return "(nothing thrown)";
  }
};

using ErrorsThrowDeathTest = ErrorsThrow;

TEST_F(ErrorsThrow, ErrorCarriesTheLineAndReleasesTheQuietHold) {
  const auto real = StderrIdentity();
  const Int_t level = gErrorIgnoreLevel;
  const std::string missing = dir.Path("missing.root");
  ChangeHistogram(cv, "histo_2", [](TH1& h) { h.GetXaxis()->SetLimits(0, kInf); });
  const struct {
    std::function<void()> call;
    std::string line;
  } cases[] = {
      {[&] { Sterfit().Set_default_cv_cov(missing, "", "", "", ""); }, "ERROR: cannot open ROOT file " + missing},
      {[&] { Load(); }, "ERROR: \"histo_2\" in " + cv + " has a non-finite axis range"},
      // thrown inside the reader's own quiet hold
      {[&] {
         Sterfit fit;
         std::vector<std::vector<EventInfo>> events;
         fit.Set_oscillation_base_subfunc("", "", nullptr, missing, "tree_a", &events);
       },
       std::string(kReader) + "no treename: tree_a"},
  };
  // The state is compared after each throw, since unwinding has to end the guards that were alive
  // at that moment. One left behind would also silence the cases that follow.
  for (const auto& c : cases) {
    EXPECT_EQ(ThrownLine(c.call), c.line);
    EXPECT_EQ(StderrIdentity(), real) << c.line;
    EXPECT_EQ(gErrorIgnoreLevel, level) << c.line;
  }
}

TEST_F(ErrorsThrowDeathTest, SwitchedOffTheProcessEndsAgainWithTheLine) {
  const std::string missing = dir.Path("missing.root");
  // Shows first that errors do throw in this process. The switch is then turned off in the child
  // process only, so it stays on here until TearDown.
  EXPECT_THROW(Sterfit().Set_default_cv_cov(missing, "", "", "", ""), sterfit::Error);
  EXPECT_EXIT(
      {
        Sterfit::Set_errors_throw(false);
        Sterfit().Set_default_cv_cov(missing, "", "", "", "");
      },
      ExitedWithCode(1), ts::ExactLine("ERROR: cannot open ROOT file " + missing));
}

}  // namespace
