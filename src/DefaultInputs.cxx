// Loading of everything that does not depend on the oscillation parameters:
// the collapse matrix, both binnings, the measured and default predicted
// spectra, the per-channel binning templates, the shapes of every matrix of
// the object and the systematic covariance inputs.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FastPath.h"
#include "Progress.h"
#include "RootInput.h"
#include "Sterfit.h"
#include "TArrayD.h"
#include "TAxis.h"
#include "TClass.h"
#include "TDirectory.h"
#include "TH1.h"
#include "TH1D.h"
#include "TKey.h"

namespace {

// Channel numbers are looked for from 1 up to this bound.
constexpr int kMaxChannel = 10000;

// Which of the object's lengths a matrix dimension takes.
enum class Length { kOne, kOldworld, kNewworld };

struct MatrixShape {
  TMatrixD Sterfit::*member;
  Length rows;
  Length cols;
};

// Every matrix that is cleared and given its shape before any channel is
// read, in the order of the calls.
const MatrixShape kSizedMatrices[] = {
    {&Sterfit::matrix_default_newworld_meas, Length::kOne, Length::kNewworld},
    {&Sterfit::matrix_default_oldworld_pred, Length::kOne, Length::kOldworld},
    {&Sterfit::matrix_oscillation_base_oldworld_pred, Length::kOne, Length::kOldworld},
    {&Sterfit::matrix_oscillation_oldworld_pred, Length::kOne, Length::kOldworld},
    {&Sterfit::matrix_default_oldworld_abs_syst_addi, Length::kOldworld, Length::kOldworld},
    {&Sterfit::matrix_default_oldworld_rel_syst_flux, Length::kOldworld, Length::kOldworld},
    {&Sterfit::matrix_default_oldworld_rel_syst_geant, Length::kOldworld, Length::kOldworld},
    {&Sterfit::matrix_default_oldworld_rel_syst_Xs, Length::kOldworld, Length::kOldworld},
    {&Sterfit::matrix_default_oldworld_rel_syst_det, Length::kOldworld, Length::kOldworld},
    {&Sterfit::matrix_default_newworld_abs_syst_mcstat, Length::kNewworld, Length::kNewworld},
    {&Sterfit::matrix_eff_newworld_abs_syst_addi, Length::kNewworld, Length::kNewworld},
    {&Sterfit::matrix_eff_newworld_abs_syst_mcstat, Length::kNewworld, Length::kNewworld},
    {&Sterfit::matrix_eff_newworld_abs_syst_flux, Length::kNewworld, Length::kNewworld},
    {&Sterfit::matrix_eff_newworld_abs_syst_geant, Length::kNewworld, Length::kNewworld},
    {&Sterfit::matrix_eff_newworld_abs_syst_Xs, Length::kNewworld, Length::kNewworld},
    {&Sterfit::matrix_eff_newworld_abs_syst_det, Length::kNewworld, Length::kNewworld},
    {&Sterfit::matrix_eff_newworld_abs_syst_total, Length::kNewworld, Length::kNewworld},
    {&Sterfit::matrix_eff_newworld_meas, Length::kOne, Length::kNewworld},
    {&Sterfit::matrix_eff_newworld_pred, Length::kOne, Length::kNewworld},
    {&Sterfit::matrix_eff_newworld_noosc, Length::kOne, Length::kNewworld},
    {&Sterfit::matrix_fitdata_newworld, Length::kOne, Length::kNewworld},
};

// A family of stored relative covariances in the flux and cross-section
// directory: files "cov_<k>.root" holding "frac_cov_xf_mat_<k>" for k from
// `first` to `last`, summed into `member`.
struct FluxXsBlock {
  const char* label;
  bool Sterfit::*flag;
  TMatrixD Sterfit::*member;
  int first;
  int last;
};

const FluxXsBlock kFluxXsBlocks[] = {
    {"flux", &Sterfit::flag_syst_flux, &Sterfit::matrix_default_oldworld_rel_syst_flux, 1, 13},
    {"geant", &Sterfit::flag_syst_geant, &Sterfit::matrix_default_oldworld_rel_syst_geant, 14, 16},
    {"Xs", &Sterfit::flag_syst_Xs, &Sterfit::matrix_default_oldworld_rel_syst_Xs, 17, 17},
};

// The detector variations: key of the stored matrix "frac_cov_det_mat_<key>"
// and the file that holds it.  There is no variation with key 5.
struct DetectorFile {
  int key;
  const char* file;
};

const DetectorFile kDetectorFiles[] = {
    {1, "cov_LYDown.root"}, {2, "cov_LYRayleigh.root"}, {3, "cov_Recomb2.root"},
    {4, "cov_SCE.root"},    {6, "cov_WMThetaXZ.root"},  {7, "cov_WMThetaYZ.root"},
    {8, "cov_WMX.root"},    {9, "cov_WMYZ.root"},       {10, "cov_LYatt.root"},
};

// Empties `matrix` and gives it the shape rows x cols, all zeros.
void ClearAndResize(TMatrixD& matrix, int rows, int cols) {
  matrix.Clear();
  matrix.ResizeTo(rows, cols);
  matrix.Zero();
}

// Adds `stored` element by element into `member`; a stored matrix of another
// shape is fatal (ROOT would refuse the sum and leave the member unchanged),
// and so is a non-finite element, which would make every chi-square 1e30.
void AddStored(TMatrixD& member, const TMatrixD& stored, const TString& name, const TString& path) {
  if (stored.GetNrows() != member.GetNrows() || stored.GetNcols() != member.GetNcols()) {
    sterfit::Fatal(TString::Format("ERROR: \"%s\" in %s is %d x %d, expected %d x %d", name.Data(), path.Data(),
                                   stored.GetNrows(), stored.GetNcols(), member.GetNrows(), member.GetNcols())
                       .Data());
  }
  const int row0 = stored.GetRowLwb();
  const int col0 = stored.GetColLwb();
  for (int i = 0; i < member.GetNrows(); ++i) {
    for (int j = 0; j < member.GetNcols(); ++j) {
      const double value = stored(row0 + i, col0 + j);
      if (!std::isfinite(value)) {
        sterfit::Fatal(TString::Format("ERROR: \"%s\" in %s has a non-finite element at (%d, %d)", name.Data(),
                                       path.Data(), i, j)
                           .Data());
      }
      member(i, j) += value;
    }
  }
}

// Opens `path`, reads the matrix `name` and adds it into `member`; the file
// is closed again before returning.
void AddStoredFromFile(TMatrixD& member, const TString& path, const TString& name) {
  std::unique_ptr<TFile> file = sterfit::OpenRootFileOrDie(path);
  std::unique_ptr<TMatrixD> stored = sterfit::ReadObjectOrDie<TMatrixD>(*file, name);
  AddStored(member, *stored, name, path);
  stored.reset();
  file->Close();
}

// One kind of channel of the central-value file and where its data go.
struct ChannelReading {
  const char* format;  // object name of channel c
  std::map<int, int>& bins;
  std::map<int, double>& xlow;
  std::map<int, double>& xhgh;
  std::vector<double>& values;
  std::map<int, std::vector<double>>& contents;  // bins 1 to n+1 of each channel read
};

// Whether the object behind `key` is stored as a histogram (and so, when it
// cannot be read, is damaged rather than of another class).
bool StoredAsHistogram(TKey& key) {
  sterfit::detail::QuietRoot quiet;
  TClass* stored = TClass::GetClass(key.GetClassName());
  return stored && stored->InheritsFrom(TH1::Class());
}

[[noreturn]] void ChannelFatal(const TString& name, const TString& path, const char* what) {
  sterfit::Fatal(TString::Format("ERROR: \"%s\" in %s %s", name.Data(), path.Data(), what).Data());
}

// Stops unless the axis of a channel of `n` regular bins has a finite range
// and finite, increasing edges: an infinite range would send the bin rule
// outside the row, a NaN range every event into the overflow.
void CheckChannelAxis(const TAxis& axis, int n, const TString& name, const TString& path) {
  const TArrayD& edges = *axis.GetXbins();
  const bool variable = edges.GetSize() > 0;
  if (n < 1 || (variable && edges.GetSize() != n + 1)) {
    ChannelFatal(name, path, "has bin edges that are not finite and increasing");
  }
  if (!std::isfinite(axis.GetBinLowEdge(1)) || !std::isfinite(axis.GetBinUpEdge(n))) {
    ChannelFatal(name, path, "has a non-finite axis range");
  }
  bool increasing = axis.GetBinLowEdge(1) < axis.GetBinUpEdge(n);
  for (int k = 1; variable && increasing && k <= n; ++k) {
    increasing = std::isfinite(edges[k]) && edges[k - 1] < edges[k];
  }
  if (!increasing) ChannelFatal(name, path, "has bin edges that are not finite and increasing");
}

// Reads channels 1, 2, ... until the first number without an object, prints
// one line per channel and records its binning and contents.  An object of
// that name that cannot be read or is not a one-dimensional histogram is
// fatal, and so is a broken axis or a non-finite content.
void ReadChannels(TFile& file, const TString& path, const ChannelReading& reading) {
  TString roostr;
  for (int c = 1; c <= kMaxChannel; ++c) {
    roostr = TString::Format(reading.format, c);
    TKey* key = file.GetKey(roostr);
    if (!key) break;
    std::unique_ptr<TH1> histogram = sterfit::ReadObject<TH1>(file, roostr);
    if (!histogram) {
      if (StoredAsHistogram(*key)) {
        sterfit::Fatal(TString::Format("ERROR: cannot read TH1 \"%s\" from %s", roostr.Data(), path.Data()).Data());
      }
      sterfit::Fatal(TString::Format("ERROR: \"%s\" in %s is not a TH1", roostr.Data(), path.Data()).Data());
    }
    if (histogram->GetDimension() != 1) {
      sterfit::Fatal(TString::Format("ERROR: \"%s\" in %s is a %d-dimensional histogram, expected one dimension",
                                     roostr.Data(), path.Data(), histogram->GetDimension())
                         .Data());
    }
    const int n = histogram->GetNbinsX();
    const TAxis* axis = histogram->GetXaxis();
    CheckChannelAxis(*axis, n, roostr, path);
    sterfit::Progress("      %3d,  bins %2d, %20s\n", c, n + 1, histogram->GetTitle());
    reading.bins[c] = n;
    reading.xlow[c] = axis->GetBinLowEdge(1);
    reading.xhgh[c] = axis->GetBinUpEdge(n);
    std::vector<double>& channel = reading.contents[c];
    channel.clear();
    for (int bin = 1; bin <= n + 1; ++bin) {
      const double value = histogram->GetBinContent(bin);
      if (!std::isfinite(value)) {
        sterfit::Fatal(TString::Format("ERROR: \"%s\" in %s has a non-finite content in bin %d", roostr.Data(),
                                       path.Data(), bin)
                           .Data());
      }
      reading.values.push_back(value);
      channel.push_back(value);
    }
  }
}

// Creates the detached templates "<format> c" for every channel read and
// fills bins 1 to n+1 with the channel's contents.
void MakeTemplates(const char* format, const std::map<int, int>& bins, const std::map<int, double>& xlow,
                   const std::map<int, double>& xhgh, const std::map<int, std::vector<double>>& contents,
                   std::map<int, TH1D*>& templates) {
  TDirectory::TContext no_directory(nullptr);
  for (const auto& [c, values] : contents) {
    const int n = bins.at(c);
    const TString name = TString::Format(format, c);
    TH1D* histogram = new TH1D(name, name, n, xlow.at(c), xhgh.at(c));
    histogram->SetDirectory(nullptr);
    for (int bin = 1; bin <= n + 1; ++bin) histogram->SetBinContent(bin, values.at(bin - 1));
    templates[c] = histogram;
  }
}

void PrintSwitch(const char* label, bool on) { sterfit::Progress("\n      ---> %s, %s\n", label, on ? "Yes" : "No"); }

// Parses `token` completely as a finite number (an integer when `integer`).
bool ParseNumber(const std::string& token, bool integer, double& value) {
  if (token.empty()) return false;
  const char* begin = token.c_str();
  char* end = nullptr;
  errno = 0;
  if (integer) {
    const long parsed = std::strtol(begin, &end, 10);
    value = static_cast<double>(parsed);
  } else {
    value = std::strtod(begin, &end);
  }
  return errno == 0 && end == begin + token.size() && std::isfinite(value);
}

// Splits `line` at white space and parses it as numbers of the given kinds;
// false unless it holds exactly that many numbers.
bool ParseLine(const std::string& line, const std::vector<bool>& integer, std::vector<double>& values) {
  std::istringstream fields(line);
  std::string token;
  values.clear();
  while (fields >> token) {
    if (values.size() == integer.size()) return false;
    double value = 0;
    if (!ParseNumber(token, integer[values.size()], value)) return false;
    values.push_back(value);
  }
  return values.size() == integer.size();
}

// Longest line of the simulation-statistics file that is read.
constexpr std::size_t kMaxMcStatLineBytes = 4096;

// The lines of the simulation-statistics file, at most `max_lines` of them
// (a last line without a line break counts, nothing after a final one).  A
// path that is not a regular file counts as a file that cannot be opened (a
// FIFO would block, a device never end); a line longer than
// kMaxMcStatLineBytes is fatal.
std::vector<std::string> ReadMcStatLines(const TString& path, std::size_t max_lines) {
  if (!sterfit::IsRegularFile(path.Data())) sterfit::Fatal(" Error: No file_mcstat_aa");
  std::ifstream input(path.Data(), std::ios::binary);
  if (!input) sterfit::Fatal(" Error: No file_mcstat_aa");
  std::streambuf& bytes = *input.rdbuf();
  std::vector<std::string> lines;
  std::string line;
  for (auto c = bytes.sbumpc(); c != std::char_traits<char>::eof() && lines.size() < max_lines; c = bytes.sbumpc()) {
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
      continue;
    }
    if (line.size() == kMaxMcStatLineBytes) {
      sterfit::Fatal(TString::Format("ERROR: %s line %zu is longer than %zu bytes", path.Data(), lines.size() + 1,
                                     kMaxMcStatLineBytes)
                         .Data());
    }
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && lines.size() < max_lines) lines.push_back(std::move(line));
  return lines;
}

// Reads the simulation-statistics variances: a header line of two numbers,
// then one line per measurement bin of gch, lbin, val_pred, mc_stat, nn_stat;
// mc_stat goes on the diagonal.  One line more than the file needs is read,
// so that a longer file is told from one of the right length.
void ReadMcStat(const TString& path, TMatrixD& matrix, int rows) {
  const std::vector<std::string> lines = ReadMcStatLines(path, static_cast<std::size_t>(rows) + 2);
  if (static_cast<int>(lines.size()) - 1 != rows) sterfit::Fatal(" Error: mcstat != default_newworld_rows");

  std::vector<double> values;
  if (!ParseLine(lines[0], {false, false}, values)) {
    sterfit::Fatal(TString::Format("ERROR: %s line 1: expected two numbers", path.Data()).Data());
  }
  for (int k = 1; k <= rows; ++k) {
    if (!ParseLine(lines[k], {true, true, false, false, false}, values)) {
      sterfit::Fatal(TString::Format("ERROR: %s line %d: expected five numbers", path.Data(), k + 1).Data());
    }
    matrix(k - 1, k - 1) = values[3];
  }
}

}  // namespace

void Sterfit::Set_default_cv_cov(TString default_cv_file, TString default_dirtadd_file, TString default_mcstat_file,
                                 TString default_fluxXs_dir, TString default_detector_dir) {
  sterfit::ProgressScope progress(*this);
  // New inputs end a freeze: nothing prepared from the old ones may serve;
  // the base and the fit data are cleared with the other matrices.
  Thaw_inputs();
  fast_path->base_formed = false;
  fast_path->fit_data_set = false;
  // The caller's current directory is current again on return, although
  // every input file becomes current while it is open.
  TDirectory::TContext keep_current_directory;
  sterfit::Progress("\n ---> Set_default_cv_cov\n\n");
  sterfit::Progress("      ---> default_cv_file       %10s\n", default_cv_file.Data());
  sterfit::Progress("      ---> default_dirtadd_file  %10s\n", default_dirtadd_file.Data());
  sterfit::Progress("      ---> default_mcstat_file   %10s\n", default_mcstat_file.Data());
  sterfit::Progress("      ---> default_fluxXs_dir    %10s\n", default_fluxXs_dir.Data());
  sterfit::Progress("      ---> default_detector_dir  %10s\n", default_detector_dir.Data());

  std::map<int, std::vector<double>> meas_contents;
  std::map<int, std::vector<double>> pred_contents;
  {
    std::unique_ptr<TFile> file = sterfit::OpenRootFileOrDie(default_cv_file);

    sterfit::Progress("\n      ---> matrix_transform\n");
    std::unique_ptr<TMatrixD> collapse = sterfit::ReadObjectOrDie<TMatrixD>(*file, "mat_collapse");
    default_oldworld_rows = collapse->GetNrows();
    default_newworld_rows = collapse->GetNcols();
    ClearAndResize(matrix_transform, default_oldworld_rows, default_newworld_rows);
    AddStored(matrix_transform, *collapse, "mat_collapse", default_cv_file);
    collapse.reset();

    sterfit::Progress("      ---> default_oldworld_rows  %d\n", default_oldworld_rows);
    sterfit::Progress("      ---> default_newworld_rows  %d\n", default_newworld_rows);

    auto length = [this](Length which) {
      switch (which) {
        case Length::kOldworld:
          return default_oldworld_rows;
        case Length::kNewworld:
          return default_newworld_rows;
        default:
          return 1;
      }
    };
    for (const MatrixShape& shape : kSizedMatrices) {
      ClearAndResize(this->*shape.member, length(shape.rows), length(shape.cols));
    }

    sterfit::Progress("\n      ---> measurement\n");
    ReadChannels(*file, default_cv_file,
                 {"hdata_obsch_%d", map_default_h1d_meas_bins, map_default_h1d_meas_xlow, map_default_h1d_meas_xhgh,
                  vector_default_newworld_meas, meas_contents});
    if (default_newworld_rows != static_cast<int>(vector_default_newworld_meas.size())) {
      sterfit::Fatal(" ---> ERROR: default_newworld_rows!=vector_default_newworld_meas");
    }
    for (int i = 0; i < default_newworld_rows; ++i)
      matrix_default_newworld_meas(0, i) = vector_default_newworld_meas[i];

    sterfit::Progress("\n      ---> prediction\n");
    ReadChannels(*file, default_cv_file,
                 {"histo_%d", map_default_h1d_pred_bins, map_default_h1d_pred_xlow, map_default_h1d_pred_xhgh,
                  vector_default_oldworld_pred, pred_contents});
    if (default_oldworld_rows != static_cast<int>(vector_default_oldworld_pred.size())) {
      sterfit::Fatal(" ---> ERROR: default_oldworld_rows!=vector_default_oldworld_pred");
    }
    for (int i = 0; i < default_oldworld_rows; ++i)
      matrix_default_oldworld_pred(0, i) = vector_default_oldworld_pred[i];

    file->Close();
  }

  // The channel histograms were read once; the templates are made from
  // their recorded binnings and contents, detached from every file.
  MakeTemplates("default_h1d_meas_%d", map_default_h1d_meas_bins, map_default_h1d_meas_xlow, map_default_h1d_meas_xhgh,
                meas_contents, map_default_h1d_meas);
  MakeTemplates("default_h1d_pred_%d", map_default_h1d_pred_bins, map_default_h1d_pred_xlow, map_default_h1d_pred_xhgh,
                pred_contents, map_default_h1d_pred);

  PrintSwitch("Dirt: additional uncertainty", flag_syst_dirt);
  if (flag_syst_dirt) AddStoredFromFile(matrix_default_oldworld_abs_syst_addi, default_dirtadd_file, "cov_mat_add");

  PrintSwitch("MCstat", flag_syst_mcstat);
  if (flag_syst_mcstat) ReadMcStat(default_mcstat_file, matrix_default_newworld_abs_syst_mcstat, default_newworld_rows);

  for (const FluxXsBlock& block : kFluxXsBlocks) {
    PrintSwitch(block.label, this->*block.flag);
    if (!(this->*block.flag)) continue;
    for (int k = block.first; k <= block.last; ++k) {
      AddStoredFromFile(this->*block.member, default_fluxXs_dir + TString::Format("cov_%d.root", k),
                        TString::Format("frac_cov_xf_mat_%d", k));
    }
  }

  PrintSwitch("detector", flag_syst_det);
  if (flag_syst_det) {
    for (const DetectorFile& entry : kDetectorFiles) {
      AddStoredFromFile(matrix_default_oldworld_rel_syst_det, default_detector_dir + entry.file,
                        TString::Format("frac_cov_det_mat_%d", entry.key));
    }
  }
  fast_path->defaults_loaded = true;
}
