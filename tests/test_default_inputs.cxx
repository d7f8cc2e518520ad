// Loading of the default inputs: collapse matrix, both binnings with their
// overflow bins, the detached per-channel templates, the shapes of every
// matrix, the six systematic blocks and every fatal input error.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Sterfit.h"
#include "TFile.h"
#include "TH1D.h"
#include "TH1F.h"
#include "TH2F.h"
#include "TKey.h"
#include "TROOT.h"
#include "TestSupport.h"

namespace {

namespace ts = testsupport;
using ::testing::ExitedWithCode;

// Content of bin b (1 to n+1) of channel c in the fixtures: distinct for
// every channel and bin, so that positions can be told apart.
double Content(int c, int b, double base) { return base + 100 * c + b; }

// Builds channel c with `bins` equal bins of width 0.25 from 0.5 * c, so the axis range also tells
// the channels apart. With c = 2, bins = 19 and base 5000 the range is 1.0 to 5.75 and the
// contents run from 5201 to 5220.
ts::Channel MakeChannel(int c, int bins, double base, const std::string& title) {
  ts::Channel channel{bins, 0.5 * c, 0.5 * c + 0.25 * bins, {}, title};
  // The loop goes one past `bins`: the last value is the overflow content, so contents holds bins
  // + 1 values. Contents stay distinct between channels as long as b is below 100.
  for (int b = 1; b <= bins + 1; ++b) channel.contents.push_back(Content(c, b, base));
  return channel;
}

// Number of entries a binning takes in the flattened vectors, one overflow per channel included:
// {4, 14} gives 5 + 15 = 20, {9, 19} gives 10 + 20 = 30, and an empty list gives 0.
int Length(const std::vector<int>& bins) {
  int length = 0;
  for (int n : bins) length += n + 1;
  return length;
}

// A relative covariance pattern, different for every key k.
TMatrixD Pattern(int n, int k) {
  TMatrixD matrix(n, n);
  for (int i = 0; i < n; ++i) {
    // The 0.001 step makes each element depend on its position, and the matrix is not symmetric:
    // for n = 30, (0, 1) is k + 0.001 but (1, 0) is k + 0.03. A transposed or shifted copy
    // therefore fails the comparisons, and the added 0.5 marks the diagonal.
    for (int j = 0; j < n; ++j) matrix(i, j) = k + 0.001 * (i * n + j) + 0.5 * (i == j);
  }
  return matrix;
}

TMatrixD Collapse(int rows, int cols) {
  TMatrixD matrix(rows, cols);
  for (int i = 0; i < rows; ++i) {
    // Mixes ones with column-dependent weights so that rows and columns cannot be swapped
    // unnoticed: (0, 1) gives 3 % 5 = 3 and thus 0.25, while (1, 1) gives 10 % 5 = 0 and thus 1.
    for (int j = 0; j < cols; ++j) matrix(i, j) = (i * 7 + j * 3) % 5 == 0 ? 1 : 0.25 * j;
  }
  return matrix;
}

// Writes a central-value file with measurement channels of `meas` regular
// bins and prediction channels of `pred`, and a collapse matrix of
// `rows` x `cols` (by default the two binning lengths).
void WriteCv(const std::string& path, const std::vector<int>& meas, const std::vector<int>& pred, int rows = -1,
             int cols = -1) {
  std::vector<ts::Channel> meas_channels;
  std::vector<ts::Channel> pred_channels;
  // Channels are numbered from 1 while the vector is indexed from 0, hence meas[c - 1]. An empty
  // list writes no channel of that kind.
  for (size_t c = 1; c <= meas.size(); ++c) {
    meas_channels.push_back(MakeChannel(c, meas[c - 1], 0, "obs_" + std::to_string(c)));
  }
  for (size_t c = 1; c <= pred.size(); ++c) {
    // The base of 5000 keeps prediction contents clear of measurement contents, which start from
    // base 0, so a mix-up of the two kinds shows in the values.
    pred_channels.push_back(MakeChannel(c, pred[c - 1], 5000, "pred_" + std::to_string(c)));
  }
  // A negative value means "take the matching length". Tests of the length checks pass explicit
  // sizes instead, such as 30 x 21 for binnings that need 30 x 20.
  if (rows < 0) rows = Length(pred);
  if (cols < 0) cols = Length(meas);
  ts::WriteCentralValueFile(path, Collapse(rows, cols), meas_channels, pred_channels);
}

// Adds `object` under `name` to the existing ROOT file `path`.
void AddToFile(const std::string& path, const std::string& name, const TObject& object) {
  // Update mode keeps the keys already in the file. Opening the file also makes it the current
  // directory, which is where Write puts the object, so the file has to be opened before the Write
  // call.
  TFile file(path.c_str(), "update");
  object.Write(name.c_str());
  file.Close();
}

// Produces a header line and then one line of five fields per measurement entry, with the variance
// in the fourth field. std::to_string keeps six decimals, so the integer variances used by the
// fixture survive the round trip exactly: 400 becomes 400.000000.
std::string McStatText(const std::vector<double>& variances) {
  std::string text = "1 2\n";
  for (size_t k = 1; k <= variances.size(); ++k) {
    text += "1 " + std::to_string(k) + " 10.5 " + std::to_string(variances[k - 1]) + " 0.25\n";
  }
  return text;
}

// Links the number in a detector matrix's object name to the file that holds it, since the file
// names carry no number.
struct DetectorEntry {
  int key;
  const char* file;
};

// The keys run from 1 to 10 without 5, so the table has nine entries and its index cannot stand in
// for the key.
const DetectorEntry kDetector[] = {
    {1, "cov_LYDown.root"}, {2, "cov_LYRayleigh.root"}, {3, "cov_Recomb2.root"},
    {4, "cov_SCE.root"},    {6, "cov_WMThetaXZ.root"},  {7, "cov_WMThetaYZ.root"},
    {8, "cov_WMX.root"},    {9, "cov_WMYZ.root"},       {10, "cov_LYatt.root"},
};

// Writes the flux/geant/Xs family into `flux_prefix` + "cov_<k>.root" and
// the detector files into `det_prefix` + name, all n x n.
void WriteSystematics(const std::string& flux_prefix, const std::string& det_prefix, int n) {
  // One series of numbered files serves three blocks: keys 1 to 13 are summed for flux, 14 to 16
  // for geant, and 17 alone is Xs. The prefix is joined as it stands, so a caller who wants a
  // directory must end it with a slash.
  for (int k = 1; k <= 17; ++k) {
    ts::WriteMatrixFile(flux_prefix + "cov_" + std::to_string(k) + ".root", "frac_cov_xf_mat_" + std::to_string(k),
                        Pattern(n, k));
  }
  for (const DetectorEntry& entry : kDetector) {
    // The offset of 50 gives the detector matrices pattern keys 51 to 60, apart from 1 to 17 of
    // the numbered files and 100 of the dirt matrix, so a matrix added to the wrong block changes
    // the sum.
    ts::WriteMatrixFile(det_prefix + entry.file, "frac_cov_det_mat_" + std::to_string(entry.key),
                        Pattern(n, 50 + entry.key));
  }
}

// The shapes are asserted first because the loops index both matrices with the bounds of `actual`.
// A failed ASSERT leaves only this helper; the calling test goes on.
void ExpectMatrixNear(const TMatrixD& actual, const TMatrixD& expected) {
  ASSERT_EQ(actual.GetNrows(), expected.GetNrows());
  ASSERT_EQ(actual.GetNcols(), expected.GetNcols());
  for (int i = 0; i < actual.GetNrows(); ++i) {
    for (int j = 0; j < actual.GetNcols(); ++j) {
      // The tolerance absorbs rounding in the sums of up to thirteen matrices, yet is far below
      // the 0.001 step between neighbouring elements of Pattern.
      ASSERT_NEAR(actual(i, j), expected(i, j), 1e-9) << "(" << i << ", " << j << ")";
    }
  }
}

// Checks the lower index bounds as well as the sizes, because a ROOT matrix may start at an index
// other than 0, and then requires exact zeros. The label names the matrix, since one test calls
// this for a whole table.
void ExpectZero(const TMatrixD& matrix, int rows, int cols, const char* label) {
  ASSERT_EQ(matrix.GetNrows(), rows) << label;
  ASSERT_EQ(matrix.GetNcols(), cols) << label;
  ASSERT_EQ(matrix.GetRowLwb(), 0) << label;
  ASSERT_EQ(matrix.GetColLwb(), 0) << label;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) ASSERT_EQ(matrix(i, j), 0) << label << " (" << i << ", " << j << ")";
  }
}

// Sets all six switches to one value. Tests of a single block first turn everything off here and
// then switch on the one they need, so that an error can only come from that block or from the
// central-value file.
void SetSystematics(Sterfit& fit, bool on) {
  fit.flag_syst_dirt = fit.flag_syst_mcstat = fit.flag_syst_flux = on;
  fit.flag_syst_geant = fit.flag_syst_Xs = fit.flag_syst_det = on;
}

// The full input set: measurement channels of 4 and 14 bins (M = 20),
// prediction channels of 9 and 19 bins (N = 30), and every systematic file.
class DefaultInputs : public ::testing::Test {
 protected:
  // kN and kM must agree with the binnings passed to WriteCv in SetUp: 10 + 20 prediction entries
  // and 5 + 15 measurement entries, overflow bins included.
  static constexpr int kN = 30;
  static constexpr int kM = 20;

  // Runs before each test and writes a complete valid set, so a test can overwrite or remove
  // single files without affecting the others.
  void SetUp() override {
    cv = dir.Path("cv.root");
    dirt = dir.Path("dirt.root");
    mcstat = dir.Path("mcstat.txt");
    // The trailing slash is part of the argument: the file names are appended directly to it.
    flux_dir = dir.Path("fluxXs") + "/";
    det_dir = dir.Path("det") + "/";
    ts::MakeDirs(flux_dir);
    ts::MakeDirs(det_dir);
    WriteCv(cv, {4, 14}, {9, 19});
    ts::WriteMatrixFile(dirt, "cov_mat_add", Pattern(kN, 100));
    std::vector<double> variances;
    // Squares give every diagonal entry its own value, 1 to 400, so an entry stored in the wrong
    // row is noticed.
    for (int k = 1; k <= kM; ++k) variances.push_back(k * k);
    ts::WriteText(mcstat, McStatText(variances));
    WriteSystematics(flux_dir, det_dir, kN);
  }

  // Passes the whole valid set; the switches of `fit` decide which of the systematic files are
  // opened. Call it once per object, since a second call on the same object ends the process.
  void Load(Sterfit& fit) { fit.Set_default_cv_cov(cv, dirt, mcstat, flux_dir, det_dir); }

  ts::TempDir dir;
  std::string cv, dirt, mcstat, flux_dir, det_dir;
};

TEST_F(DefaultInputs, PredictionBinningCountsTheOverflowOfEachChannel) {
  Sterfit fit;
  Load(fit);
  ASSERT_EQ(fit.vector_default_oldworld_pred.size(), 30u);
  ASSERT_EQ(fit.matrix_default_oldworld_pred.GetNrows(), 1);
  ASSERT_EQ(fit.matrix_default_oldworld_pred.GetNcols(), 30);
  // The bin maps hold the regular bins only, 9 and 19, whereas the vector above counts the
  // overflow too: (9 + 1) + (19 + 1) = 30.
  EXPECT_EQ(fit.map_default_h1d_pred_bins.size(), 2u);
  EXPECT_EQ(fit.map_default_h1d_pred_bins[1], 9);
  EXPECT_EQ(fit.map_default_h1d_pred_bins[2], 19);
  EXPECT_DOUBLE_EQ(fit.map_default_h1d_pred_xlow[1], 0.5);
  EXPECT_DOUBLE_EQ(fit.map_default_h1d_pred_xhgh[1], 0.5 + 0.25 * 9);
  EXPECT_DOUBLE_EQ(fit.map_default_h1d_pred_xlow[2], 1.0);
  EXPECT_DOUBLE_EQ(fit.map_default_h1d_pred_xhgh[2], 1.0 + 0.25 * 19);
  // channel 1: entries 0 to 8 its bins, 9 its overflow; channel 2 from 10,
  // its overflow at 29
  EXPECT_EQ(fit.vector_default_oldworld_pred[0], Content(1, 1, 5000));
  // In numbers, entry 9 is 5110, entry 10 is 5201 and entry 29 is 5220. A loader that dropped the
  // overflow would put 5201 at entry 9.
  EXPECT_EQ(fit.vector_default_oldworld_pred[9], Content(1, 10, 5000));
  EXPECT_EQ(fit.vector_default_oldworld_pred[10], Content(2, 1, 5000));
  EXPECT_EQ(fit.vector_default_oldworld_pred[29], Content(2, 20, 5000));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(fit.matrix_default_oldworld_pred(0, i), fit.vector_default_oldworld_pred[i]);
}

TEST_F(DefaultInputs, MeasurementBinningCountsTheOverflowOfEachChannel) {
  Sterfit fit;
  Load(fit);
  ASSERT_EQ(fit.vector_default_newworld_meas.size(), 20u);
  EXPECT_EQ(fit.map_default_h1d_meas_bins[1], 4);
  EXPECT_EQ(fit.map_default_h1d_meas_bins[2], 14);
  // The boundary between the channels lies between entries 4 and 5: 105 is the overflow of channel
  // 1 and 201 the first bin of channel 2. The last entry, 19, is the overflow 215.
  EXPECT_EQ(fit.vector_default_newworld_meas[4], Content(1, 5, 0));
  EXPECT_EQ(fit.vector_default_newworld_meas[5], Content(2, 1, 0));
  EXPECT_EQ(fit.vector_default_newworld_meas[19], Content(2, 15, 0));
  ASSERT_EQ(fit.matrix_default_newworld_meas.GetNrows(), 1);
  ASSERT_EQ(fit.matrix_default_newworld_meas.GetNcols(), 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fit.matrix_default_newworld_meas(0, i), fit.vector_default_newworld_meas[i]);
  // These two maps, named without h1d, are not filled by loading the defaults, which this pins
  // down.
  EXPECT_TRUE(fit.map_default_newworld_meas_bins.empty());
  EXPECT_TRUE(fit.map_default_oldworld_pred_bins.empty());
}

TEST_F(DefaultInputs, CollapseMatrixIsCopied) {
  Sterfit fit;
  Load(fit);
  // Rows follow the prediction entries and columns the measurement entries, hence 30 x 20 and not
  // the reverse.
  ExpectMatrixNear(fit.matrix_transform, Collapse(30, 20));
}

TEST_F(DefaultInputs, EveryMatrixHasItsShape) {
  Sterfit fit;
  // With the switches off nothing is added to the systematic matrices, so one check covers both
  // their size and their zero filling. Code that uses them later can rely on the shape whether or
  // not a block was loaded.
  SetSystematics(fit, false);
  Load(fit);
  // The entries are references into `fit`, not copies, so the table reflects what the load left
  // there. Matrices over prediction entries use kN, those over measurement entries kM, and the
  // single-row ones hold spectra.
  const struct {
    const TMatrixD& matrix;
    int rows;
    int cols;
    const char* label;
  } shapes[] = {
      {fit.matrix_oscillation_base_oldworld_pred, 1, kN, "base"},
      {fit.matrix_oscillation_oldworld_pred, 1, kN, "oscillated"},
      {fit.matrix_default_oldworld_abs_syst_addi, kN, kN, "addi"},
      {fit.matrix_default_oldworld_rel_syst_flux, kN, kN, "flux"},
      {fit.matrix_default_oldworld_rel_syst_geant, kN, kN, "geant"},
      {fit.matrix_default_oldworld_rel_syst_Xs, kN, kN, "Xs"},
      {fit.matrix_default_oldworld_rel_syst_det, kN, kN, "det"},
      {fit.matrix_default_newworld_abs_syst_mcstat, kM, kM, "mcstat"},
      {fit.matrix_eff_newworld_abs_syst_addi, kM, kM, "eff addi"},
      {fit.matrix_eff_newworld_abs_syst_mcstat, kM, kM, "eff mcstat"},
      {fit.matrix_eff_newworld_abs_syst_flux, kM, kM, "eff flux"},
      {fit.matrix_eff_newworld_abs_syst_geant, kM, kM, "eff geant"},
      {fit.matrix_eff_newworld_abs_syst_Xs, kM, kM, "eff Xs"},
      {fit.matrix_eff_newworld_abs_syst_det, kM, kM, "eff det"},
      {fit.matrix_eff_newworld_abs_syst_total, kM, kM, "eff total"},
      {fit.matrix_eff_newworld_meas, 1, kM, "eff meas"},
      {fit.matrix_eff_newworld_pred, 1, kM, "eff pred"},
      {fit.matrix_eff_newworld_noosc, 1, kM, "eff noosc"},
      {fit.matrix_fitdata_newworld, 1, kM, "fitdata"},
  };
  for (const auto& shape : shapes) ExpectZero(shape.matrix, shape.rows, shape.cols, shape.label);
}

TEST_F(DefaultInputs, ConsoleLinesWithAllSwitchesOff) {
  Sterfit fit;
  SetSystematics(fit, false);
  ::testing::internal::CaptureStdout();
  // The four names after the central-value file do not exist; with every switch off they are only
  // printed, so no such files are needed.
  fit.Set_default_cv_cov(cv, "dirt", "mcstat", "flux/", "det/");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The argument lines are formatted apart because the temporary path differs from run to run.
  // %10s is a minimum width, so a longer path is printed in full.
  char arguments[1024];
  std::snprintf(arguments, sizeof arguments,
                "      ---> default_cv_file       %10s\n"
                "      ---> default_dirtadd_file  %10s\n"
                "      ---> default_mcstat_file   %10s\n"
                "      ---> default_fluxXs_dir    %10s\n"
                "      ---> default_detector_dir  %10s\n",
                cv.c_str(), "dirt", "mcstat", "flux/", "det/");
  // The printed bin counts include the overflow: channels of 4 and 14 bins appear as 5 and 15, and
  // those of 9 and 19 as 10 and 20.
  const std::string expected = std::string("\n ---> Set_default_cv_cov\n\n") + arguments +
                               "\n"
                               "      ---> matrix_transform\n"
                               "      ---> default_oldworld_rows  30\n"
                               "      ---> default_newworld_rows  20\n"
                               "\n"
                               "      ---> measurement\n"
                               "        1,  bins  5,                obs_1\n"
                               "        2,  bins 15,                obs_2\n"
                               "\n"
                               "      ---> prediction\n"
                               "        1,  bins 10,               pred_1\n"
                               "        2,  bins 20,               pred_2\n"
                               "\n      ---> Dirt: additional uncertainty, No\n"
                               "\n      ---> MCstat, No\n"
                               "\n      ---> flux, No\n"
                               "\n      ---> geant, No\n"
                               "\n      ---> Xs, No\n"
                               "\n      ---> detector, No\n";
  EXPECT_EQ(out, expected);
}

TEST_F(DefaultInputs, ConsoleLinesWithAllSwitchesOn) {
  // No switch is set here, so the expected "Yes" lines also show that a fresh Sterfit has all six
  // blocks on.
  Sterfit fit;
  ::testing::internal::CaptureStdout();
  Load(fit);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string blocks =
      "        2,  bins 20,               pred_2\n"
      "\n      ---> Dirt: additional uncertainty, Yes\n"
      "\n      ---> MCstat, Yes\n"
      "\n      ---> flux, Yes\n"
      "\n      ---> geant, Yes\n"
      "\n      ---> Xs, Yes\n"
      "\n      ---> detector, Yes\n";
  // Without this guard a shorter output would make the unsigned subtraction wrap and substr throw.
  // Comparing the tail also proves that nothing is printed after the detector line.
  ASSERT_GE(out.size(), blocks.size());
  EXPECT_EQ(out.substr(out.size() - blocks.size()), blocks);
}

TEST_F(DefaultInputs, ShortArgumentsArePaddedToTenColumns) {
  Sterfit fit;
  SetSystematics(fit, false);
  // Working inside the temporary directory allows the bare name cv.root, which at 7 characters is
  // short enough to need padding: three spaces, against nine for the one-letter name.
  ts::ScopedWorkingDir here(dir.path());
  ::testing::internal::CaptureStdout();
  fit.Set_default_cv_cov("cv.root", "d", "m", "f/", "x/");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("      ---> default_cv_file          cv.root\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      ---> default_dirtadd_file           d\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      ---> default_detector_dir          x/\n"), std::string::npos) << out;
}

TEST_F(DefaultInputs, TemplatesAreDetachedAndOutliveTheFile) {
  Sterfit fit;
  Load(fit);
  ASSERT_EQ(fit.map_default_h1d_pred.size(), 2u);
  ASSERT_EQ(fit.map_default_h1d_meas.size(), 2u);
  // Both kinds go through the same checks; only the name format, the binning and the content base
  // differ.
  const struct {
    std::map<int, TH1D*>& templates;
    const char* format;
    std::vector<int> bins;
    double base;
  } kinds[] = {
      {fit.map_default_h1d_meas, "default_h1d_meas_%d", {4, 14}, 0},
      {fit.map_default_h1d_pred, "default_h1d_pred_%d", {9, 19}, 5000},
  };
  for (const auto& kind : kinds) {
    for (int c = 1; c <= 2; ++c) {
      TH1D* h = kind.templates.at(c);
      ASSERT_NE(h, nullptr);
      const TString name = TString::Format(kind.format, c);
      EXPECT_EQ(name, h->GetName());
      EXPECT_EQ(name, h->GetTitle());
      // A histogram attached to a file's directory is deleted when that file is closed. A null
      // directory is what lets the templates be read after the load has finished.
      EXPECT_EQ(h->GetDirectory(), nullptr);
      EXPECT_EQ(gROOT->FindObject(name), nullptr);
      const int n = kind.bins[c - 1];
      ASSERT_EQ(h->GetNbinsX(), n);
      EXPECT_DOUBLE_EQ(h->GetXaxis()->GetXmin(), 0.5 * c);
      EXPECT_DOUBLE_EQ(h->GetXaxis()->GetXmax(), 0.5 * c + 0.25 * n);
      // The underflow bin stays empty: the contents are carried over from bin 1 to bin n + 1 only.
      EXPECT_EQ(h->GetBinContent(0), 0);
      for (int b = 1; b <= n + 1; ++b) EXPECT_EQ(h->GetBinContent(b), Content(c, b, kind.base)) << name << " " << b;
    }
  }
}

TEST_F(DefaultInputs, TemplatesStayOutOfTheCallersFileAndLeaveAddDirectoryAlone) {
  // Covers both states of ROOT's global AddDirectory setting, because new histograms attach
  // themselves to the current directory only when it is true.
  for (bool add : {true, false}) {
    // The setting is global to the process, so it is saved and put back at the end of each pass;
    // otherwise later tests would inherit it.
    const bool saved = TH1::AddDirectoryStatus();
    TH1::AddDirectory(add);
    TFile output(dir.Path("output.root").c_str(), "recreate");
    output.cd();
    Sterfit fit;
    SetSystematics(fit, false);
    Load(fit);
    EXPECT_EQ(TH1::AddDirectoryStatus(), add);
    // The load opens files of its own, and opening a file changes the current directory. The
    // caller must find its own file current again afterwards, or its next Write would go
    // elsewhere.
    EXPECT_EQ(gDirectory, &output);
    for (const auto& [c, h] : fit.map_default_h1d_pred) {
      EXPECT_EQ(h->GetDirectory(), nullptr);
      EXPECT_EQ(output.FindObject(h->GetName()), nullptr);
    }
    EXPECT_EQ(output.GetList()->GetSize(), 0);
    output.Close();
    // Reading the overflow bin, 5220, after Close shows that the caller's file did not own the
    // template.
    EXPECT_EQ(fit.map_default_h1d_pred.at(2)->GetBinContent(20), Content(2, 20, 5000));
    TH1::AddDirectory(saved);
  }
}

TEST_F(DefaultInputs, VariableWidthChannelGivesAnEqualWidthTemplate) {
  // A prediction channel of 3 variable bins from 0 to 2: the template has 3
  // equal bins over the same range and the stored contents.
  const std::string second = dir.Path("variable.root");
  // The channel is first written with 3 equal bins so that the collapse matrix gets 10 + 4 = 14
  // rows; the replacement below has the same number of bins, and the length check still passes.
  WriteCv(second, {4, 14}, {9, 3});
  {
    TFile file(second.c_str(), "update");
    const double edges[] = {0, 0.1, 0.5, 2.0};
    TH1F variable("histo_2", "variable", 3, edges);
    for (int b = 1; b <= 4; ++b) variable.SetBinContent(b, 10 * b);
    // kOverwrite replaces the stored object of that name rather than adding a further cycle beside
    // it.
    variable.Write("histo_2", TObject::kOverwrite);
    file.Close();
  }
  Sterfit loaded;
  SetSystematics(loaded, false);
  loaded.Set_default_cv_cov(second, "", "", "", "");
  const TH1D* h = loaded.map_default_h1d_pred.at(2);
  ASSERT_EQ(h->GetNbinsX(), 3);
  EXPECT_DOUBLE_EQ(h->GetXaxis()->GetXmin(), 0);
  EXPECT_DOUBLE_EQ(h->GetXaxis()->GetXmax(), 2);
  // Stored widths of 0.1 and 1.5 become 2/3 each. Contents are carried over bin by bin and not
  // redistributed, so 10, 20, 30 and the overflow 40 stay as they were.
  EXPECT_DOUBLE_EQ(h->GetBinWidth(1), h->GetBinWidth(3));
  for (int b = 1; b <= 4; ++b) EXPECT_EQ(h->GetBinContent(b), 10 * b);
  EXPECT_EQ(loaded.vector_default_oldworld_pred[10], 10);
  EXPECT_EQ(loaded.vector_default_oldworld_pred[13], 40);
}

TEST_F(DefaultInputs, MeasurementChannelsStopAtTheFirstGap) {
  // channels 1, 2 and 4: channel 4 is never read, so 20 columns fit
  AddToFile(cv, "hdata_obsch_4", TH1F("hdata_obsch_4", "obs_4", 7, 0, 7));
  // Had channel 4 been read, its 7 bins and overflow would make 28 entries against 20 columns, and
  // the load would end in a fatal error instead of returning.
  Sterfit fit;
  SetSystematics(fit, false);
  Load(fit);
  EXPECT_EQ(fit.map_default_h1d_meas.size(), 2u);
  EXPECT_EQ(fit.map_default_h1d_meas_bins.size(), 2u);
  EXPECT_EQ(fit.map_default_h1d_meas_bins.count(4), 0u);
  EXPECT_EQ(fit.vector_default_newworld_meas.size(), 20u);
}

TEST_F(DefaultInputs, FluxGeantXsDetectorAndDirtSums) {
  Sterfit fit;
  Load(fit);
  // A TMatrixD built from its sizes starts at zero, so it can serve as the accumulator. The
  // off-diagonal element (0, 1) of the geant sum, for example, is 14 + 15 + 16 + 0.003 = 45.003.
  TMatrixD flux(kN, kN);
  for (int k = 1; k <= 13; ++k) flux += Pattern(kN, k);
  TMatrixD geant(kN, kN);
  for (int k = 14; k <= 16; ++k) geant += Pattern(kN, k);
  TMatrixD det(kN, kN);
  for (const DetectorEntry& entry : kDetector) det += Pattern(kN, 50 + entry.key);
  ExpectMatrixNear(fit.matrix_default_oldworld_rel_syst_flux, flux);
  ExpectMatrixNear(fit.matrix_default_oldworld_rel_syst_geant, geant);
  ExpectMatrixNear(fit.matrix_default_oldworld_rel_syst_Xs, Pattern(kN, 17));
  ExpectMatrixNear(fit.matrix_default_oldworld_rel_syst_det, det);
  ExpectMatrixNear(fit.matrix_default_oldworld_abs_syst_addi, Pattern(kN, 100));
  TMatrixD mcstat(kM, kM);
  // The expected matrix is diagonal: variance k * k sits at index k - 1 and everything off the
  // diagonal stays zero.
  for (int k = 1; k <= kM; ++k) mcstat(k - 1, k - 1) = k * k;
  ExpectMatrixNear(fit.matrix_default_newworld_abs_syst_mcstat, mcstat);
}

TEST_F(DefaultInputs, EachSwitchLoadsOnlyItsBlock) {
  // Pointers to members pair each switch with the matrix it governs, so one table can drive both
  // loops. A new systematic block needs a row here to be covered.
  const struct {
    bool Sterfit::*flag;
    const TMatrixD Sterfit::*member;
  } blocks[] = {
      {&Sterfit::flag_syst_dirt, &Sterfit::matrix_default_oldworld_abs_syst_addi},
      {&Sterfit::flag_syst_mcstat, &Sterfit::matrix_default_newworld_abs_syst_mcstat},
      {&Sterfit::flag_syst_flux, &Sterfit::matrix_default_oldworld_rel_syst_flux},
      {&Sterfit::flag_syst_geant, &Sterfit::matrix_default_oldworld_rel_syst_geant},
      {&Sterfit::flag_syst_Xs, &Sterfit::matrix_default_oldworld_rel_syst_Xs},
      {&Sterfit::flag_syst_det, &Sterfit::matrix_default_oldworld_rel_syst_det},
  };
  for (const auto& on : blocks) {
    // A new object for each pass, because loading twice into one object is fatal and sums from an
    // earlier pass would blur the result.
    Sterfit fit;
    SetSystematics(fit, false);
    fit.*on.flag = true;
    Load(fit);
    for (const auto& block : blocks) {
      const TMatrixD& matrix = fit.*block.member;
      // Exactly the matrix whose switch is on may be non-zero. Every pattern has positive
      // elements, so a loaded block has a positive norm.
      EXPECT_EQ(matrix.E2Norm() > 0, block.flag == on.flag);
    }
  }
}

TEST_F(DefaultInputs, AllSwitchesOffOpensNoOtherFileAndLeavesZeros) {
  Sterfit fit;
  SetSystematics(fit, false);
  // Any attempt to open one of these absent files would end the process, so returning at all shows
  // that the switches are consulted before the files.
  fit.Set_default_cv_cov(cv, dir.Path("none.root"), dir.Path("none.txt"), dir.Path("none/"), dir.Path("none/"));
  ExpectZero(fit.matrix_default_oldworld_abs_syst_addi, kN, kN, "addi");
  ExpectZero(fit.matrix_default_newworld_abs_syst_mcstat, kM, kM, "mcstat");
  ExpectZero(fit.matrix_default_oldworld_rel_syst_flux, kN, kN, "flux");
  ExpectZero(fit.matrix_default_oldworld_rel_syst_geant, kN, kN, "geant");
  ExpectZero(fit.matrix_default_oldworld_rel_syst_Xs, kN, kN, "Xs");
  ExpectZero(fit.matrix_default_oldworld_rel_syst_det, kN, kN, "det");
}

TEST_F(DefaultInputs, DirectoriesAreJoinedWithoutSeparator) {
  ts::MakeDirs(dir.Path("x"));
  // The prefixes end without a slash on purpose. A loader that inserted one would look for
  // x/cov/cov_1.root, which does not exist, and would exit.
  WriteSystematics(dir.Path("x/cov"), dir.Path("x/det"), kN);  // x/covcov_1.root, x/detcov_LYDown.root, ...
  Sterfit fit;
  SetSystematics(fit, false);
  fit.flag_syst_flux = fit.flag_syst_Xs = fit.flag_syst_det = true;
  fit.Set_default_cv_cov(cv, "", "", dir.Path("x/cov"), dir.Path("x/det"));
  ExpectMatrixNear(fit.matrix_default_oldworld_rel_syst_Xs, Pattern(kN, 17));
  TMatrixD det(kN, kN);
  for (const DetectorEntry& entry : kDetector) det += Pattern(kN, 50 + entry.key);
  ExpectMatrixNear(fit.matrix_default_oldworld_rel_syst_det, det);
}

using DefaultInputsDeathTest = DefaultInputs;

// The call runs in a child process, so the exit and all changes to the Sterfit stay there; that is
// why a test can reuse one object for several fatal loads. If the call returns, exit code 0 fails
// the expectation of code 1. The line is matched against standard error.
void ExpectFatal(const std::function<void()>& call, const std::string& line) {
  EXPECT_EXIT(
      {
        call();
        std::exit(0);
      },
      ExitedWithCode(1), ts::ExactLine(line));
}

TEST_F(DefaultInputsDeathTest, MeasurementLengthDiffersFromCollapseColumns) {
  // The measurement still has 20 entries, so only the extra column, the 21st, disagrees.
  WriteCv(cv, {4, 14}, {9, 19}, 30, 21);
  Sterfit fit;
  ExpectFatal([&] { Load(fit); }, " ---> ERROR: default_newworld_rows!=vector_default_newworld_meas");
}

TEST_F(DefaultInputsDeathTest, PredictionOneBinShortOfCollapseRows) {
  // 10 + 19 = 29 entries against 30 rows. The measurement side is left consistent, because its
  // check comes first and would otherwise hide this one.
  WriteCv(cv, {4, 14}, {9, 18}, 30, 20);
  Sterfit fit;
  ExpectFatal([&] { Load(fit); }, " ---> ERROR: default_oldworld_rows!=vector_default_oldworld_pred");
}

TEST_F(DefaultInputsDeathTest, NoFirstMeasurementChannelStopsAtTheMeasurementCheck) {
  // Explicit sizes are needed here: with an empty measurement list the default column count would
  // be 0. The missing channel is reported as a length mismatch, 0 entries against 20 columns, and
  // has no message of its own.
  WriteCv(cv, {}, {9, 19}, 30, 20);
  Sterfit fit;
  ExpectFatal([&] { Load(fit); }, " ---> ERROR: default_newworld_rows!=vector_default_newworld_meas");
}

TEST_F(DefaultInputsDeathTest, SecondCallStopsAtTheMeasurementCheck) {
  Sterfit fit;
  ExpectFatal(
      [&] {
        // Both calls are inside the child process, and the first succeeds. The unchanged input
        // then fails, which fixes the rule that an object is loaded once.
        Load(fit);
        Load(fit);
      },
      " ---> ERROR: default_newworld_rows!=vector_default_newworld_meas");
}

TEST_F(DefaultInputsDeathTest, CentralValueFileMissingOrNotRoot) {
  Sterfit fit;
  // An absent path, a text file and a directory all give the same message, followed by the path
  // exactly as it was passed.
  const std::string missing = dir.Path("missing.root");
  ExpectFatal([&] { fit.Set_default_cv_cov(missing, dirt, mcstat, flux_dir, det_dir); },
              "ERROR: cannot open ROOT file " + missing);
  const std::string text = dir.Path("text.root");
  ts::WriteText(text, "this is not a ROOT file\n");
  ExpectFatal([&] { fit.Set_default_cv_cov(text, dirt, mcstat, flux_dir, det_dir); },
              "ERROR: cannot open ROOT file " + text);
  ExpectFatal([&] { fit.Set_default_cv_cov(dir.path(), dirt, mcstat, flux_dir, det_dir); },
              "ERROR: cannot open ROOT file " + dir.path());
}

TEST_F(DefaultInputsDeathTest, CollapseMatrixMissingOrOfAnotherClass) {
  Sterfit fit;
  const std::string empty = dir.Path("empty.root");
  { TFile file(empty.c_str(), "recreate"); }
  ExpectFatal([&] { fit.Set_default_cv_cov(empty, dirt, mcstat, flux_dir, det_dir); },
              "ERROR: no TMatrixT<double> \"mat_collapse\" in " + empty);
  const std::string histogram = dir.Path("histogram.root");
  { TFile file(histogram.c_str(), "recreate"); }
  // The name is right but the class is wrong, and the message is the same as for a missing object.
  // The class appears as TMatrixT<double> because TMatrixD is an alias of it.
  AddToFile(histogram, "mat_collapse", TH1F("mat_collapse", "", 3, 0, 1));
  ExpectFatal([&] { fit.Set_default_cv_cov(histogram, dirt, mcstat, flux_dir, det_dir); },
              "ERROR: no TMatrixT<double> \"mat_collapse\" in " + histogram);
}

TEST_F(DefaultInputsDeathTest, ChannelObjectThatIsNotAHistogram) {
  // Only 10 of the 30 prediction entries are present, so the length check would fail as well. The
  // expected message shows that the class of channel 2 is examined first.
  WriteCv(cv, {4, 14}, {9}, 30, 20);
  AddToFile(cv, "histo_2", TMatrixD(2, 2));
  Sterfit fit;
  ExpectFatal([&] { Load(fit); }, "ERROR: \"histo_2\" in " + cv + " is not a TH1");
  WriteCv(cv, {4}, {9, 19}, 30, 20);
  AddToFile(cv, "hdata_obsch_2", TMatrixD(2, 2));
  ExpectFatal([&] { Load(fit); }, "ERROR: \"hdata_obsch_2\" in " + cv + " is not a TH1");
}

// Overwrites the middle of the stored record of `name` in the ROOT file
// `path` with zeros, leaving its key intact.
void DamageRecord(const std::string& path, const std::string& name) {
  long long offset = 0;
  int length = 0;
  {
    TFile file(path.c_str(), "read");
    TKey* key = file.GetKey(name.c_str());
    ASSERT_NE(key, nullptr);
    // A record is a key header of GetKeylen bytes followed by the object data. Skipping the header
    // gives the start of the data, and GetNbytes less the header gives its stored size.
    offset = key->GetSeekKey() + key->GetKeylen();
    length = key->GetNbytes() - key->GetKeylen();
  }
  // Opening for both input and output keeps the rest of the file; output alone would truncate it.
  std::fstream bytes(path, std::ios::in | std::ios::out | std::ios::binary);
  // Zeroes the middle half: with 400 bytes of data, bytes 100 to 299 are overwritten. The object
  // is still found by name and class, and only reading it back fails.
  bytes.seekp(offset + length / 4);
  bytes << std::string(length / 2, '\0');
}

TEST_F(DefaultInputsDeathTest, DamagedChannelHistogram) {
  WriteCv(cv, {4, 14}, {9, 19});
  DamageRecord(cv, "histo_2");
  Sterfit fit;
  ExpectFatal([&] { Load(fit); }, "ERROR: cannot read TH1 \"histo_2\" from " + cv);
}

TEST_F(DefaultInputsDeathTest, ChannelHistogramOfTwoDimensions) {
  WriteCv(cv, {4, 14}, {9}, 30, 20);
  // TH2F derives from TH1, so it passes the class check, and its 19 bins along x would even give
  // the 30 entries needed. Only the check of the dimension can reject it.
  AddToFile(cv, "histo_2", TH2F("histo_2", "", 19, 0, 1, 2, 0, 1));
  Sterfit fit;
  ExpectFatal([&] { Load(fit); },
              "ERROR: \"histo_2\" in " + cv + " is a 2-dimensional histogram, expected one dimension");
}

TEST_F(DefaultInputsDeathTest, RelativePathsAreNamedAsGiven) {
  ts::ScopedWorkingDir here(dir.path());
  { TFile file("empty.root", "recreate"); }
  Sterfit fit;
  ExpectFatal([&] { fit.Set_default_cv_cov("empty.root", "", "", "", ""); },
              "ERROR: no TMatrixT<double> \"mat_collapse\" in empty.root");
  // Replaces the valid first flux file. The expected text names fluxXs/cov_1.root, so the relative
  // prefix must reach the message without being turned into an absolute path.
  ts::WriteMatrixFile("fluxXs/cov_1.root", "frac_cov_xf_mat_1", Pattern(3, 1));
  ExpectFatal([&] { fit.Set_default_cv_cov("cv.root", dirt, mcstat, "fluxXs/", det_dir); },
              "ERROR: \"frac_cov_xf_mat_1\" in fluxXs/cov_1.root is 3 x 3, expected 30 x 30");
  ts::WriteMatrixFile("fluxXs/cov_1.root", "other", Pattern(3, 1));
  ExpectFatal([&] { fit.Set_default_cv_cov("cv.root", dirt, mcstat, "fluxXs/", det_dir); },
              "ERROR: no TMatrixT<double> \"frac_cov_xf_mat_1\" in fluxXs/cov_1.root");
}

TEST_F(DefaultInputsDeathTest, DirtFileAndObject) {
  Sterfit fit;
  SetSystematics(fit, false);
  fit.flag_syst_dirt = true;
  const std::string missing = dir.Path("nodirt.root");
  ExpectFatal([&] { fit.Set_default_cv_cov(cv, missing, mcstat, flux_dir, det_dir); },
              "ERROR: cannot open ROOT file " + missing);
  // The object name differs from the wanted one only by its missing ending, so a lookup by prefix
  // would not do.
  ts::WriteMatrixFile(dirt, "cov_mat", Pattern(kN, 1));
  ExpectFatal([&] { Load(fit); }, "ERROR: no TMatrixT<double> \"cov_mat_add\" in " + dirt);
  // One row and one column short, 29 x 29, is enough to be refused; the size has to match the
  // prediction length exactly.
  ts::WriteMatrixFile(dirt, "cov_mat_add", Pattern(kN - 1, 1));
  ExpectFatal([&] { Load(fit); }, "ERROR: \"cov_mat_add\" in " + dirt + " is 29 x 29, expected 30 x 30");
}

TEST_F(DefaultInputsDeathTest, FluxXsFileObjectAndShape) {
  Sterfit fit;
  const std::string third = flux_dir + "cov_3.root";
  ts::WriteMatrixFile(third, "frac_cov_xf_mat_3", Pattern(10, 3));
  ExpectFatal([&] { Load(fit); }, "ERROR: \"frac_cov_xf_mat_3\" in " + third + " is 10 x 10, expected 30 x 30");
  // File 3 now holds the object numbered 4. The name looked up follows the file's own number, so a
  // matrix of the right size under another number is not accepted.
  ts::WriteMatrixFile(third, "frac_cov_xf_mat_4", Pattern(kN, 3));
  ExpectFatal([&] { Load(fit); }, "ERROR: no TMatrixT<double> \"frac_cov_xf_mat_3\" in " + third);
  const std::string xs = flux_dir + "cov_17.root";
  { TFile file(xs.c_str(), "recreate"); }
  AddToFile(xs, "frac_cov_xf_mat_17", TH1F("frac_cov_xf_mat_17", "", 3, 0, 1));
  // Flux is turned off from here on because its third file is still broken, and its error would
  // come before the one under test.
  SetSystematics(fit, false);
  fit.flag_syst_Xs = true;
  ExpectFatal([&] { Load(fit); }, "ERROR: no TMatrixT<double> \"frac_cov_xf_mat_17\" in " + xs);
  fit.flag_syst_Xs = false;
  fit.flag_syst_geant = true;
  const std::string fifteenth = flux_dir + "cov_15.root";
  // Removes the middle one of the three geant files, so the loader has to get past file 14 before
  // it fails.
  std::remove(fifteenth.c_str());
  ExpectFatal([&] { Load(fit); }, "ERROR: cannot open ROOT file " + fifteenth);
}

TEST_F(DefaultInputsDeathTest, DetectorFileObjectAndShape) {
  Sterfit fit;
  SetSystematics(fit, false);
  fit.flag_syst_det = true;
  const std::string xz = det_dir + "cov_WMThetaXZ.root";
  ts::WriteMatrixFile(xz, "frac_cov_det_mat_5", Pattern(kN, 6));
  ExpectFatal([&] { Load(fit); }, "ERROR: no TMatrixT<double> \"frac_cov_det_mat_6\" in " + xz);
  // The row count is right and only the columns differ, which shows that both dimensions are
  // compared.
  ts::WriteMatrixFile(xz, "frac_cov_det_mat_6", TMatrixD(kN, kN + 1));
  ExpectFatal([&] { Load(fit); }, "ERROR: \"frac_cov_det_mat_6\" in " + xz + " is 30 x 31, expected 30 x 30");
  const std::string att = det_dir + "cov_LYatt.root";
  std::remove(att.c_str());
  // The earlier damage is repaired so that the removed file is the only fault left; otherwise the
  // shape error of key 6 would be reported before key 10 is reached.
  ts::WriteMatrixFile(xz, "frac_cov_det_mat_6", Pattern(kN, 6));
  ExpectFatal([&] { Load(fit); }, "ERROR: cannot open ROOT file " + att);
}

// The simulation-statistics file with one measurement channel of 2 bins
// (M = 3).
class McStat : public ::testing::Test {
 protected:
  // A single measurement channel of 2 bins keeps the text files short: header plus 2 + 1 data
  // lines. The prediction plays no part in these tests but must still be valid for the load to get
  // this far.
  void SetUp() override {
    cv = dir.Path("cv.root");
    mcstat = dir.Path("mcstat.txt");
    WriteCv(cv, {2}, {9, 19});
  }

  // Only the statistics block is on, so the other paths may be empty and any error past the
  // central-value file concerns the text file.
  void Load(Sterfit& fit) {
    SetSystematics(fit, false);
    fit.flag_syst_mcstat = true;
    fit.Set_default_cv_cov(cv, "", mcstat, "", "");
  }

  // Loads `text` and expects its variances on the diagonal in line order, with zeros elsewhere.
  // `diagonal` must have three values, one for each measurement entry.
  void ExpectDiagonal(const std::string& text, const std::vector<double>& diagonal) {
    ts::WriteText(mcstat, text);
    Sterfit fit;
    Load(fit);
    TMatrixD expected(3, 3);
    for (int k = 0; k < 3; ++k) expected(k, k) = diagonal[k];
    ExpectMatrixNear(fit.matrix_default_newworld_abs_syst_mcstat, expected);
  }

  // The text file is written before the child process starts, and the text is added to the failure
  // message because one test passes several variants.
  void ExpectFatalText(const std::string& text, const std::string& line) {
    ts::WriteText(mcstat, text);
    Sterfit fit;
    EXPECT_EXIT(
        {
          Load(fit);
          std::exit(0);
        },
        ExitedWithCode(1), ts::ExactLine(line))
        << text;
  }

  ts::TempDir dir;
  std::string cv, mcstat;
};

using McStatDeathTest = McStat;

const char kThreeBins[] =
    "1 2\n"
    "1 1 10.5 4 0.5\n"
    "1 2 11.5 9 0.5\n"
    "1 3 12.5 16 0.5\n";

TEST_F(McStat, DiagonalOfTheFourthFields) { ExpectDiagonal(kThreeBins, {4, 9, 16}); }

TEST_F(McStat, LastLineWithoutLineBreakCounts) {
  std::string text = kThreeBins;
  text.pop_back();
  ExpectDiagonal(text, {4, 9, 16});
}

TEST_F(McStat, OtherFieldsAreNotCompared) {
  // Values go to the diagonal by line order, not by the second field, which here reads 9, 0, 3.
  // Header fractions, negative fields and exponents are accepted: 4e-2 is stored as 0.04 and 1.6E1
  // as 16.
  ExpectDiagonal("0.5 -3\n7 9 0 4e-2 1\n-2 0 -1.5 9.5 -1\n3 3 1e3 1.6E1 0\n", {0.04, 9.5, 16});
}

TEST_F(McStatDeathTest, TrailingEmptyLineIsOneLineTooMany) {
  // The extra line break adds an empty fourth data line. It is counted like any other line, so the
  // result is the count error and not the one about five numbers.
  ExpectFatalText(std::string(kThreeBins) + "\n", " Error: mcstat != default_newworld_rows");
}

TEST_F(McStatDeathTest, OneLineShort) {
  ExpectFatalText("1 2\n1 1 10.5 4 0.5\n1 2 11.5 9 0.5\n", " Error: mcstat != default_newworld_rows");
  // An empty file is treated as too short rather than as a bad header.
  ExpectFatalText("", " Error: mcstat != default_newworld_rows");
}

TEST_F(McStatDeathTest, MissingFile) {
  Sterfit fit;
  SetSystematics(fit, false);
  fit.flag_syst_mcstat = true;
  // No explicit exit is needed here: if the call returned, the death test would fail because the
  // process did not end. The second case shows that a directory is handled like an absent file.
  EXPECT_EXIT(fit.Set_default_cv_cov(cv, "", dir.Path("none.txt"), "", ""), ExitedWithCode(1),
              ts::ExactLine(" Error: No file_mcstat_aa"));
  EXPECT_EXIT(fit.Set_default_cv_cov(cv, "", dir.path(), "", ""), ExitedWithCode(1),
              ts::ExactLine(" Error: No file_mcstat_aa"));
}

TEST_F(McStatDeathTest, HeaderMustBeTwoNumbers) {
  // Drops the four characters of the header line, "1 2" and its line break, leaving the three
  // valid data lines to be combined with faulty headers.
  const std::string data = std::string(kThreeBins).substr(4);
  ExpectFatalText("1\n" + data, "ERROR: " + mcstat + " line 1: expected two numbers");
  ExpectFatalText("1 2 3\n" + data, "ERROR: " + mcstat + " line 1: expected two numbers");
  ExpectFatalText("Lee run\n" + data, "ERROR: " + mcstat + " line 1: expected two numbers");
}

TEST_F(McStatDeathTest, DataLinesMustBeFiveNumbers) {
  const std::string line3 = "ERROR: " + mcstat + " line 3: expected five numbers";
  ExpectFatalText("1 2\n1 1 10.5 4 0.5\n1 2 11.5 abc 0.5\n1 3 12.5 16 0.5\n", line3);
  ExpectFatalText("1 2\n1 1 10.5 4 0.5\n1 2 11.5 9\n1 3 12.5 16 0.5\n", line3);
  ExpectFatalText("1 2\n1 1 10.5 4 0.5\n1 2 11.5 9 0.5 7\n1 3 12.5 16 0.5\n", line3);
  // The blank line keeps the total at three data lines, so the count is right and the complaint is
  // about the format of that line.
  ExpectFatalText("1 2\n1 1 10.5 4 0.5\n\n1 3 12.5 16 0.5\n", line3);
  // The first field of a data line must be an integer: 1.5 is refused here although the header
  // accepts 0.5. In the next case, 9x is refused because a number has to fill its whole field.
  ExpectFatalText("1 2\n1 1 10.5 4 0.5\n1.5 2 11.5 9 0.5\n1 3 12.5 16 0.5\n", line3);
  ExpectFatalText("1 2\n1 1 10.5 4 0.5\n1 2 11.5 9x 0.5\n1 3 12.5 16 0.5\n", line3);
  // nan is refused even in the fifth field, which does not reach the matrix, and even on a last
  // line that has no line break.
  ExpectFatalText("1 2\n1 1 10.5 4 0.5\n1 2 11.5 9 0.5\n1 3 12.5 16 nan",
                  "ERROR: " + mcstat + " line 4: expected five numbers");
}

}  // namespace
