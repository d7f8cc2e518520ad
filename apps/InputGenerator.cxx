#include "InputGenerator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "RootInput.h"
#include "TDirectory.h"
#include "TFile.h"
#include "TH1D.h"
#include "TH1F.h"
#include "TMatrixD.h"
#include "TRandom3.h"
#include "TTree.h"

namespace sterfit {
namespace {

// ---------------------------------------------------------------------------
// Vocabulary of the analysis

enum Beam { kBNB, kNuMI };
constexpr int kBeams = 2;
const char* const kBeamNames[kBeams] = {"BNB", "NuMI"};

enum Selection { kNueCC, kNumuCC, kCCpi0, kNCpi0 };
constexpr int kSelections = 4;
const char* const kSelectionNames[kSelections] = {"nueCC", "numuCC", "CCpi0", "NCpi0"};

enum Origin { kIntnue, kOverlaynumu, kOverlaynueNC, kOverlaynumuNC, kAppnue };
const char* const kOriginNames[] = {"intnue", "overlaynumu", "overlaynueNC", "overlaynumuNC", "appnue"};

enum FileKind { kIntrinsic, kOverlay, kAppearance };

// FC and PC trees of the two-tree selections; NCpi0 has one tree.
enum Containment { kFC, kPC, kSingle };
const char* const kContainmentSuffix[] = {"_FC", "_PC", ""};
const char* const kContainmentLabel[] = {" FC", " PC", ""};

// The three groups of prediction channels of a beam: intrinsic and overlay
// samples, non-oscillating backgrounds, appearance samples.
enum Group { kGroupA, kGroupB, kGroupC };
constexpr int kGroupsPerBeam = 3;

// ---------------------------------------------------------------------------
// Channel layout, the same in all six groups and in both beams' observation
// channels.  Energies in MeV; every channel starts at 0.

struct ChannelSlot {
  Selection selection;
  Containment containment;
  int bins;
  double xhgh;
};

constexpr ChannelSlot kSlots[] = {
    {kNueCC, kFC, 25, 2500}, {kNueCC, kPC, 25, 2500}, {kNumuCC, kFC, 25, 2500}, {kNumuCC, kPC, 25, 2500},
    {kCCpi0, kFC, 12, 2400}, {kCCpi0, kPC, 12, 2400}, {kNCpi0, kSingle, 10, 1000},
};
constexpr int kSlotsPerGroup = sizeof(kSlots) / sizeof(kSlots[0]);

int SlotOf(Selection selection, Containment containment) {
  for (int slot = 0; slot < kSlotsPerGroup; ++slot) {
    if (kSlots[slot].selection == selection && kSlots[slot].containment == containment) return slot;
  }
  std::abort();
}

// Entries of one group (regular bins plus overflow of its seven channels)
// and the first entry of each slot within a group.
struct GroupLayout {
  int entries = 0;
  int first[kSlotsPerGroup] = {};
};

GroupLayout MakeGroupLayout() {
  GroupLayout layout;
  for (int slot = 0; slot < kSlotsPerGroup; ++slot) {
    layout.first[slot] = layout.entries;
    layout.entries += kSlots[slot].bins + 1;
  }
  return layout;
}

const GroupLayout kLayout = MakeGroupLayout();
const int kOldworldRows = kBeams * kGroupsPerBeam * kLayout.entries;
const int kNewworldRows = kBeams * kLayout.entries;

int GroupIndex(Beam beam, Group group) { return kGroupsPerBeam * beam + group; }
int PredictionChannel(Beam beam, Group group, int slot) { return 1 + kSlotsPerGroup * GroupIndex(beam, group) + slot; }
int ObservationChannel(Beam beam, int slot) { return 1 + kSlotsPerGroup * beam + slot; }
int OldworldIndex(Beam beam, Group group, int slot, int bin) {
  return GroupIndex(beam, group) * kLayout.entries + kLayout.first[slot] + bin;
}
int NewworldIndex(Beam beam, int slot, int bin) { return beam * kLayout.entries + kLayout.first[slot] + bin; }

// ---------------------------------------------------------------------------
// Exposures.  Simulation POT values are those of scale 1; they grow with the
// scale together with the number of simulated events.

struct DataExposure {
  const char* file;
  double pot;
};

enum DataRun { kBNBRun1, kBNBRun2, kBNBRun3, kNuMIRun1 };
const DataExposure kDataExposures[] = {
    {"run1_data_bnb.root", 1.59e20},
    {"run2_data_bnb.root", 2.63e20},
    {"run3_data_bnb.root", 2.43e20},
    {"run1_data_numi.root", 2.00e20},
};

struct FileSet {
  Beam beam;
  FileKind kind;
  DataRun data;
  const char* mc_pot_file;
  const char* event_file;
  double mc_pot;
};

const FileSet kFileSets[] = {
    {kNuMI, kIntrinsic, kNuMIRun1, "checkout_prodgenie_numi_intrinsic_nue_overlay_run1.root",
     "roofile_obj_NuMI_run1_FHC_intrinsic.root", 9.5e21},
    {kNuMI, kOverlay, kNuMIRun1, "checkout_prodgenie_numi_nu_overlay_run1.root",
     "roofile_obj_NuMI_run1_FHC_nu_overlay.root", 4.6e20},
    {kNuMI, kAppearance, kNuMIRun1, "checkout_prodgenie_numi_numu2nue_overlay_run1.root",
     "roofile_obj_NuMI_run1_FHC_appnue.root", 5.9e20},
    {kBNB, kIntrinsic, kBNBRun1, "checkout_prodgenie_bnb_intrinsic_nue_overlay_run1.root",
     "roofile_obj_BNB_run1_intrinsic.root", 1.1e22},
    {kBNB, kIntrinsic, kBNBRun2, "checkout_prodgenie_bnb_intrinsic_nue_overlay_run2.root",
     "roofile_obj_BNB_run2_intrinsic.root", 1.9e22},
    {kBNB, kIntrinsic, kBNBRun3, "checkout_prodgenie_bnb_intrinsic_nue_overlay_run3.root",
     "roofile_obj_BNB_run3_intrinsic.root", 1.7e22},
    {kBNB, kOverlay, kBNBRun1, "checkout_prodgenie_bnb_nu_overlay_run1.root", "roofile_obj_BNB_run1_nu_overlay.root",
     4.2e20},
    {kBNB, kOverlay, kBNBRun2, "checkout_prodgenie_bnb_nu_overlay_run2.root", "roofile_obj_BNB_run2_nu_overlay.root",
     6.5e20},
    {kBNB, kOverlay, kBNBRun3, "checkout_prodgenie_bnb_nu_overlay_run3.root", "roofile_obj_BNB_run3_nu_overlay.root",
     6.1e20},
    {kBNB, kAppearance, kBNBRun1, "checkout_prodgenie_bnb_numu2nue_overlay_run1.root",
     "roofile_obj_BNB_run1_appnue.root", 4.8e20},
    {kBNB, kAppearance, kBNBRun2, "checkout_prodgenie_bnb_numu2nue_overlay_run2.root",
     "roofile_obj_BNB_run2_appnue.root", 8.0e20},
    {kBNB, kAppearance, kBNBRun3, "checkout_prodgenie_bnb_numu2nue_overlay_run3.root",
     "roofile_obj_BNB_run3_appnue.root", 7.5e20},
};

double BeamDataPot(Beam beam) {
  double total = 0;
  for (const FileSet& set : kFileSets) {
    if (set.beam == beam && set.kind == kIntrinsic) total += kDataExposures[set.data].pot;
  }
  return total;
}

// ---------------------------------------------------------------------------
// Samples: expected selected data events at no oscillation, summed over the
// runs of the beam, for the FC (or single) and the PC tree.  The appearance
// samples are the muon-neutrino flux seen as electron neutrinos (full
// transmutation).

struct SampleRate {
  Origin origin;
  Selection selection;
  double events[kBeams][2];
};

const SampleRate kSampleRates[] = {
    {kIntnue, kNueCC, {{300, 150}, {250, 150}}},
    {kOverlaynumu, kNueCC, {{60, 40}, {40, 30}}},
    {kOverlaynueNC, kNueCC, {{5, 3}, {5, 3}}},
    {kOverlaynumuNC, kNueCC, {{40, 25}, {30, 20}}},
    {kOverlaynumu, kNumuCC, {{30000, 22000}, {9000, 8000}}},
    {kOverlaynueNC, kNumuCC, {{20, 15}, {15, 10}}},
    {kOverlaynumuNC, kNumuCC, {{900, 800}, {400, 350}}},
    {kOverlaynumu, kCCpi0, {{2600, 2200}, {900, 800}}},
    {kOverlaynueNC, kCCpi0, {{10, 8}, {8, 6}}},
    {kOverlaynumuNC, kCCpi0, {{300, 250}, {120, 100}}},
    {kOverlaynumu, kNCpi0, {{400, 0}, {150, 0}}},
    {kOverlaynueNC, kNCpi0, {{60, 0}, {40, 0}}},
    {kOverlaynumuNC, kNCpi0, {{1800, 0}, {700, 0}}},
    {kAppnue, kNueCC, {{18000, 9000}, {6000, 3000}}},
    {kAppnue, kNumuCC, {{1500, 1200}, {500, 400}}},
    {kAppnue, kCCpi0, {{2500, 2000}, {800, 700}}},
    {kAppnue, kNCpi0, {{600, 0}, {200, 0}}},
};

FileKind KindOf(Origin origin) {
  switch (origin) {
    case kIntnue:
      return kIntrinsic;
    case kAppnue:
      return kAppearance;
    default:
      return kOverlay;
  }
}

// Oscillation modes as the library numbers them.
enum Mode { kNue2nue = 1, kNumu2numu = 2, kNumu2nue = 3, kNueNC = 5, kNumuNC = 6 };

struct OriginPhysics {
  int pdg;
  bool nue_flux;  // drawn from the electron-neutrino flux
  bool neutral_current;
  Mode mode;
};

const OriginPhysics kOriginPhysics[] = {
    {12, true, false, kNue2nue},   // intnue
    {14, false, false, kNumu2numu},  // overlaynumu
    {12, true, true, kNueNC},      // overlaynueNC
    {14, false, true, kNumuNC},    // overlaynumuNC
    {12, false, false, kNumu2nue},  // appnue
};

// True-energy spectra of the fluxes, gamma distributions in MeV; a charged
// current cross section rising with energy adds 1 to the shape, a neutral
// current one 0.6.
struct Spectrum {
  double shape;
  double scale;
};
const Spectrum kFlux[kBeams][2] = {{{2.2, 330}, {2.2, 450}}, {{1.6, 420}, {1.8, 500}}};  // [beam][numu, nue]
constexpr double kChargedCurrentShape = 1.0;
constexpr double kNeutralCurrentShape = 0.6;
constexpr double kMinTrueEnergy = 100;
constexpr double kMaxTrueEnergy = 10000;

// Reconstructed over true energy: mean and fractional width, by how the event
// relates to its selection, for FC, PC and single-tree selections.
enum Response { kSignal, kNeutralCurrentInCC, kMisidentified };
struct Resolution {
  double mean;
  double width;
};
const Resolution kResolution[3][3] = {
    {{0.93, 0.10}, {0.78, 0.18}, {0.40, 0.15}},  // signal of the selection
    {{0.45, 0.20}, {0.38, 0.22}, {0.45, 0.20}},  // neutral current in a charged-current selection
    {{0.80, 0.18}, {0.68, 0.22}, {0.55, 0.20}},  // misidentified charged current
};
constexpr double kStochasticTerm = 0.06;  // fractional width at 1 GeV, falling as 1/sqrt(E)
constexpr double kMinRecoEnergy = 20;

Response ResponseOf(Origin origin, Selection selection) {
  const bool nc = kOriginPhysics[origin].neutral_current;
  if (selection == kNCpi0) return nc ? kSignal : kMisidentified;
  if (nc) return kNeutralCurrentInCC;
  if (selection == kNueCC) return (origin == kIntnue || origin == kAppnue) ? kSignal : kMisidentified;
  return origin == kOverlaynumu ? kSignal : kMisidentified;
}

// Baselines in m: BNB neutrinos come from the 50 m decay region around 470 m
// from the detector, NuMI neutrinos from along the decay pipe upstream of the
// target at 680 m.  The decay point follows a truncated exponential.
struct BaselineModel {
  double far;    // baseline of a decay at the start of the decay region
  double length;  // decay region
  double decay_length;
};
const BaselineModel kBaselines[kBeams] = {{495, 50, 60}, {680, 600, 250}};

// The library takes this baseline for every NuMI appearance event.
constexpr double kNuMIAppearanceBaseline = 680;

constexpr double kWrongSignFraction = 0.05;
constexpr double kWeightSpread = 0.10;  // log-normal width of the event weights around 1

// ---------------------------------------------------------------------------
// Non-oscillating backgrounds of groups 2 and 5, per slot: cosmic rays
// measured beam-off (EXT) and neutrino interactions outside the detector
// (dirt), expected events per beam.

struct Background {
  double cosmic[kBeams];
  double dirt[kBeams];
};
const Background kBackgrounds[kSlotsPerGroup] = {
    {{25, 45}, {6, 5}},       {{35, 60}, {8, 7}},     {{1800, 1500}, {500, 400}}, {{2800, 2600}, {700, 560}},
    {{150, 120}, {50, 40}},   {{220, 180}, {60, 48}}, {{120, 110}, {90, 72}},
};
constexpr double kCosmicSlope = 700;  // MeV, exponential spectrum
constexpr double kDirtScale = 200;    // MeV, gamma spectrum of shape 2
constexpr double kCosmicExposureRatio = 0.3;  // beam-on over beam-off exposure
constexpr double kDirtExposureRatio = 0.25;   // data over dirt simulation POT
constexpr double kDirtUncertainty = 0.5;      // correlated within a beam
constexpr double kDirtUncorrelated = 0.1;

// Below this prediction a shift that would make a bin's mean negative is
// mirrored; at or above it the whole shift is drawn again (the toy rule).
constexpr double kMirroredBelow = 0.8;
// Draws of the systematic shift after which the measurement is given up
// rather than drawn for ever.
constexpr long kMaxMeasurementAttempts = 1000000;

double CosmicCdf(double e) { return 1 - std::exp(-e / kCosmicSlope); }
double DirtCdf(double e) {
  const double x = e / kDirtScale;
  return 1 - std::exp(-x) * (1 + x);
}

// ---------------------------------------------------------------------------
// Fractional covariances: each file is a sum of smooth correlated variations
// v v^T (plus an optional uncorrelated diagonal), so it is positive
// semi-definite by construction.  A variation shifts every bin of groups A
// and C by amplitude(beam) x weight(selection) x (norm + tilt x + curve
// (x^2 - 1/3)), x = E / 1250 MeV - 1; the backgrounds of group B carry their
// own uncertainties.

struct Variation {
  std::array<double, kBeams> amplitude;
  std::array<double, kSelections> weight;
  double norm;
  double tilt;
  double curve;
};

struct CovarianceFile {
  const char* file;
  const char* object;
  std::vector<Variation> variations;
  double uncorrelated;  // fractional, per bin
};

constexpr std::array<double, kSelections> kAll = {1, 1, 1, 1};

// Flux: beam-specific hadron production and focusing, and the hadronic
// cross sections shared by both beams' simulations.
const std::vector<CovarianceFile> kFluxXsFiles = {
    {"cov_1.root", "frac_cov_xf_mat_1", {{{0.100, 0}, kAll, 1, 0.3, 0.1}, {{0.030, 0}, kAll, 0, 1, 0.5}}, 0},
    {"cov_2.root", "frac_cov_xf_mat_2", {{{0.015, 0}, kAll, 1, -0.2, 0}, {{0.008, 0}, kAll, 0, 1, 0}}, 0},
    {"cov_3.root", "frac_cov_xf_mat_3",
     {{{0.030, 0}, {2.0, 0.6, 0.6, 0.6}, 1, 0.6, 0}, {{0.012, 0}, {2.0, 0.6, 0.6, 0.6}, 0, 1, 0.3}}, 0},
    {"cov_4.root", "frac_cov_xf_mat_4", {{{0.006, 0}, {1.5, 1, 1, 1}, 1, 0.2, 0}}, 0},
    {"cov_5.root", "frac_cov_xf_mat_5", {{{0.012, 0}, {2.0, 0.5, 0.5, 0.5}, 1, 0.4, 0}}, 0},
    {"cov_6.root", "frac_cov_xf_mat_6", {{{0.020, 0}, kAll, 0.3, 0.2, 0.8}, {{0.010, 0}, kAll, 1, 0, 0}}, 0},
    {"cov_7.root", "frac_cov_xf_mat_7", {{{0.025, 0}, kAll, 1, -0.5, 0}, {{0.010, 0}, kAll, 0, 0.5, 1}}, 0},
    {"cov_8.root", "frac_cov_xf_mat_8", {{{0.012, 0.012}, kAll, 1, 0, 0}}, 0},
    {"cov_9.root", "frac_cov_xf_mat_9", {{{0.015, 0.012}, kAll, 1, 0.3, 0}}, 0},
    {"cov_10.root", "frac_cov_xf_mat_10", {{{0.010, 0.010}, kAll, 1, -0.3, 0.2}}, 0},
    {"cov_11.root", "frac_cov_xf_mat_11", {{{0.008, 0.008}, kAll, 1, 0.2, 0}}, 0},
    {"cov_12.root", "frac_cov_xf_mat_12",
     {{{0, 0.110}, {1.3, 1, 1, 1}, 1, 0.3, 0.2}, {{0, 0.035}, kAll, 0, 1, 0.5}}, 0},
    {"cov_13.root", "frac_cov_xf_mat_13", {{{0, 0.040}, kAll, 0.4, 0.2, 0.6}, {{0, 0.020}, kAll, 1, -0.4, 0}}, 0},
    // Geant: reinteractions of positive and negative pions and of protons.
    {"cov_14.root", "frac_cov_xf_mat_14", {{{0.014, 0.014}, {0.8, 1, 1.2, 1}, 1, 0.3, 0}}, 0},
    {"cov_15.root", "frac_cov_xf_mat_15", {{{0.008, 0.008}, kAll, 1, -0.2, 0}}, 0},
    {"cov_16.root", "frac_cov_xf_mat_16", {{{0.011, 0.011}, {1.2, 0.8, 1, 1.2}, 1, 0, 0.4}}, 0},
    // Cross sections, the same in both beams: charged-current normalisation
    // and energy dependence, low-energy shape, pi0 production, neutral-current
    // normalisation and the electron- to muon-neutrino ratio.
    {"cov_17.root", "frac_cov_xf_mat_17",
     {{{0.14, 0.14}, {1, 1, 1, 0.4}, 1, 0, 0},
      {{0.07, 0.07}, {1, 1, 1, 0.3}, 0, 1, 0},
      {{0.05, 0.05}, {1, 1, 1, 0.3}, 0, 0, 1.5},
      {{0.15, 0.15}, {0.3, 0.05, 1, 1}, 1, 0.2, 0},
      {{0.12, 0.12}, {0.2, 0.05, 0.1, 1}, 1, 0, 0},
      {{0.03, 0.03}, {1, 0, 0, 0}, 1, 0.5, 0}},
     0},
};

// Detector variations, the same detector for both beams; each carries the
// statistical noise of its variation sample as an uncorrelated part.
const std::vector<CovarianceFile> kDetectorFiles = {
    {"cov_LYDown.root", "frac_cov_det_mat_1", {{{0.012, 0.012}, kAll, 1, -0.4, 0}}, 0.004},
    {"cov_LYRayleigh.root", "frac_cov_det_mat_2", {{{0.008, 0.008}, kAll, 1, 0.3, 0.3}}, 0.004},
    {"cov_Recomb2.root", "frac_cov_det_mat_3", {{{0.015, 0.015}, {1.3, 0.8, 1, 1.2}, 1, 0.2, 0}}, 0.004},
    {"cov_SCE.root", "frac_cov_det_mat_4", {{{0.014, 0.014}, {1, 1, 1.2, 1}, 0.6, 0.8, 0}}, 0.004},
    {"cov_WMThetaXZ.root", "frac_cov_det_mat_6", {{{0.010, 0.010}, {1.2, 0.7, 1, 1.2}, 1, 0, 0.5}}, 0.004},
    {"cov_WMThetaYZ.root", "frac_cov_det_mat_7", {{{0.009, 0.009}, kAll, 1, -0.3, 0.4}}, 0.004},
    {"cov_WMX.root", "frac_cov_det_mat_8", {{{0.007, 0.007}, kAll, 1, 0, 0}}, 0.004},
    {"cov_WMYZ.root", "frac_cov_det_mat_9", {{{0.006, 0.006}, kAll, 1, 0.5, 0}}, 0.004},
    {"cov_LYatt.root", "frac_cov_det_mat_10", {{{0.008, 0.008}, kAll, 1, -0.2, 0.2}}, 0.004},
};

// ---------------------------------------------------------------------------
// Output helpers

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void MakeFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error || !std::filesystem::is_directory(path)) Fatal("ERROR: cannot write " + path);
}

// A ROOT file written in reproducible mode: a null UUID, fixed dates and the
// file's own name in place of its path, so the same content gives the same
// bytes wherever and whenever it is written.
std::string ReproducibleUrl(const std::string& path) {
  // ROOT takes what follows a '?' or '#' in a file name for URL options.
  if (path.find_first_of("?#") != std::string::npos) {
    Fatal("ERROR: cannot write " + path + " (a ROOT file name holds no '?' or '#')");
  }
  return path + "?reproducible=" + std::filesystem::path(path).filename().string();
}

// Writes a text file through `write`; a file that cannot be written is fatal.
template <class Write>
void WriteText(const std::string& path, Write write) {
  std::ofstream out(path);
  if (!out) Fatal("ERROR: cannot write " + path);
  write(out);
  out.close();
  if (!out) Fatal("ERROR: cannot write " + path);
}

class OutputFile {
 public:
  explicit OutputFile(const std::string& path) : path_(path) {
    detail::QuietRoot quiet;
    file_.reset(TFile::Open(ReproducibleUrl(path).c_str(), "recreate"));
    if (!file_ || file_->IsZombie()) Fatal("ERROR: cannot write " + path);
  }
  TFile& file() { return *file_; }
  void Close() {
    file_->Close();
    if (file_->TestBit(TFile::kWriteError)) Fatal("ERROR: cannot write " + path_);
  }

 private:
  std::string path_;
  std::unique_ptr<TFile> file_;
};

void WritePot(const std::string& path, double pot) {
  OutputFile output(path);
  {
    TDirectory::TContext in_file(&output.file());
    TTree tree("T", "exposure");
    Double_t value = pot;
    tree.Branch("pot", &value, "pot/D");
    tree.Fill();
    tree.Write();
  }
  output.Close();
}

void WriteMatrix(const std::string& path, const char* name, const TMatrixD& matrix) {
  OutputFile output(path);
  TDirectory::TContext in_file(&output.file());
  matrix.Write(name);
  output.Close();
}

// A value stored in single precision that is never below `value`: the
// library removes the samples from the stored default one file at a time, so
// a margin far above the rounding of any summation order keeps the
// difference from going negative.
float StoreAtLeast(double value) {
  const double target = value + std::fabs(value) * 0x1p-40;
  float stored = static_cast<float>(target);
  if (static_cast<double>(stored) < target) stored = std::nextafter(stored, INFINITY);
  return stored;
}

// ---------------------------------------------------------------------------
// Event generation

struct Event {
  Int_t pdg;
  Double_t etrue;
  Double_t ereco;
  Double_t weight;
  Double_t baseline;
};

double DrawGamma(TRandom3& random, double shape, double scale) {
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double x = random.Gaus();
    double v = 1 + c * x;
    if (v <= 0) continue;
    v = v * v * v;
    if (std::log(random.Rndm()) < 0.5 * x * x + d - d * v + d * std::log(v)) return d * v * scale;
  }
}

double DrawTrueEnergy(TRandom3& random, Beam beam, Origin origin) {
  const OriginPhysics& physics = kOriginPhysics[origin];
  const Spectrum& flux = kFlux[beam][physics.nue_flux ? 1 : 0];
  const double shape = flux.shape + (physics.neutral_current ? kNeutralCurrentShape : kChargedCurrentShape);
  for (;;) {
    const double energy = DrawGamma(random, shape, flux.scale);
    if (energy >= kMinTrueEnergy && energy <= kMaxTrueEnergy) return energy;
  }
}

double DrawRecoEnergy(TRandom3& random, double etrue, Response response, Containment containment) {
  const Resolution& resolution = kResolution[response][containment];
  const double stochastic = kStochasticTerm / std::sqrt(etrue / 1000);
  const double width = std::sqrt(resolution.width * resolution.width + stochastic * stochastic);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const double ereco = etrue * random.Gaus(resolution.mean, width);
    if (ereco >= kMinRecoEnergy) return ereco;
  }
  return kMinRecoEnergy;
}

double DrawBaseline(TRandom3& random, Beam beam) {
  const BaselineModel& model = kBaselines[beam];
  const double kept = 1 - std::exp(-model.length / model.decay_length);
  const double decay_point = -model.decay_length * std::log(1 - random.Rndm() * kept);
  return model.far - std::min(decay_point, model.length);
}

Event DrawEvent(TRandom3& random, Beam beam, Origin origin, Selection selection, Containment containment) {
  Event event;
  const int pdg = kOriginPhysics[origin].pdg;
  event.pdg = random.Rndm() < kWrongSignFraction ? -pdg : pdg;
  event.etrue = DrawTrueEnergy(random, beam, origin);
  event.ereco = DrawRecoEnergy(random, event.etrue, ResponseOf(origin, selection), containment);
  event.weight = std::exp(random.Gaus(0, kWeightSpread) - 0.5 * kWeightSpread * kWeightSpread);
  event.baseline = DrawBaseline(random, beam);
  return event;
}

// The oscillation probability of the library's modes, with the phase
// 1.267 dm2 [eV^2] L [m] / E [MeV].
double Probability(const OscillationPoint& point, double etrue, double baseline, Mode mode) {
  const double s = point.sin2_2theta_14;
  const double c = 1 - s;
  const double a = 4 * s * c;
  const double t = point.sin2_theta_24;
  const double phase = 1.267 * point.dm2_41 * baseline / etrue;
  const double sin2 = std::sin(phase) * std::sin(phase);
  switch (mode) {
    case kNue2nue:
      return 1 - sin2 * a;
    case kNumu2numu:
      return 1 - sin2 * (4 * c * t * (1 - c * t));
    case kNumu2nue:
      return sin2 * a * t;
    case kNueNC:
      return 1 - sin2 * ((1 - t) * a);
    case kNumuNC:
      return 1 - sin2 * (4 * t * (1 - t) * c * c);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The generation

struct Spectra {
  std::vector<double> default_pred = std::vector<double>(kOldworldRows, 0.0);
  std::vector<double> truth_pred = std::vector<double>(kOldworldRows, 0.0);
  std::vector<double> mcstat = std::vector<double>(kNewworldRows, 0.0);
  std::vector<double> mc_events = std::vector<double>(kNewworldRows, 0.0);
  std::vector<double> dirt = std::vector<double>(kOldworldRows, 0.0);
};

class Generator {
 public:
  explicit Generator(const GeneratorOptions& options)
      : options_(options), random_(options.seed + 1u), sample_dir_(Join(options.folder, kEventSampleDir)) {}

  GeneratorReport Run() {
    MakeFolder(sample_dir_);
    RemoveStamp();
    const InputPaths paths = InputPathsOf(options_.folder);
    MakeFolder(Join(options_.folder, "cv"));
    MakeFolder(paths.fluxXs_dir);
    MakeFolder(paths.detector_dir);

    for (const DataExposure& exposure : kDataExposures) WriteRootPot(Join(sample_dir_, exposure.file), exposure.pot);
    for (const FileSet& set : kFileSets) WriteFileSet(set);
    AddBackgrounds();

    WriteCentralValue(paths.cv_file);
    WriteDirt(paths.dirtadd_file);
    WriteMcStat(paths.mcstat_file);
    for (const CovarianceFile& cov : kFluxXsFiles) WriteFractional(paths.fluxXs_dir, cov);
    for (const CovarianceFile& cov : kDetectorFiles) WriteFractional(paths.detector_dir, cov);
    WriteDescription();
    WriteStamp();
    return report_;
  }

 private:
  void WriteRootPot(const std::string& path, double pot) {
    WritePot(path, pot);
    ++report_.files;
  }

  void WriteFileSet(const FileSet& set) {
    const double mc_pot = set.mc_pot * options_.scale;
    const double data_pot = kDataExposures[set.data].pot;
    const double ratio = data_pot / mc_pot;
    const double run_share = data_pot / BeamDataPot(set.beam);
    WriteRootPot(Join(sample_dir_, set.mc_pot_file), mc_pot);

    OutputFile output(Join(sample_dir_, set.event_file));
    for (const SampleRate& rate : kSampleRates) {
      if (KindOf(rate.origin) != set.kind) continue;
      const Containment containments[] = {kFC, kPC};
      for (int which = 0; which < (rate.selection == kNCpi0 ? 1 : 2); ++which) {
        const Containment containment = rate.selection == kNCpi0 ? kSingle : containments[which];
        const double expected = rate.events[set.beam][which] * run_share;
        const long long count = std::max(1LL, std::llround(expected * mc_pot / data_pot));
        WriteTree(output.file(), set, rate, containment, count, ratio);
      }
    }
    output.Close();
    ++report_.files;
  }

  void WriteTree(TFile& file, const FileSet& set, const SampleRate& rate, Containment containment, long long count,
                 double ratio) {
    const int slot = SlotOf(rate.selection, containment);
    const Group group = rate.origin == kAppnue ? kGroupC : kGroupA;
    const ChannelSlot& channel = kSlots[slot];
    const Mode mode = kOriginPhysics[rate.origin].mode;
    const bool fixed_baseline = set.beam == kNuMI && rate.origin == kAppnue;

    // The default prediction histograms the samples as the library does:
    // fixed bins, the underflow dropped, weights summed, scaled per file.
    std::unique_ptr<TH1D> nominal;
    std::unique_ptr<TH1D> truth;
    {
      TDirectory::TContext detached(nullptr);
      nominal = std::make_unique<TH1D>("nominal", "", channel.bins, 0, channel.xhgh);
      truth = std::make_unique<TH1D>("truth", "", channel.bins, 0, channel.xhgh);
    }

    TDirectory::TContext in_file(&file);
    const TString name = TString::Format("tree_%s_from_%s%s", kSelectionNames[rate.selection],
                                         kOriginNames[rate.origin], kContainmentSuffix[containment]);
    TTree tree(name, name);
    Event event{};
    tree.Branch("e2e_pdg", &event.pdg, "e2e_pdg/I");
    tree.Branch("e2e_Etrue", &event.etrue, "e2e_Etrue/D");
    tree.Branch("e2e_Ereco", &event.ereco, "e2e_Ereco/D");
    tree.Branch("e2e_weight_xs", &event.weight, "e2e_weight_xs/D");
    tree.Branch("e2e_baseline", &event.baseline, "e2e_baseline/D");

    for (long long i = 0; i < count; ++i) {
      event = DrawEvent(random_, set.beam, rate.origin, rate.selection, containment);
      tree.Fill();
      nominal->Fill(event.ereco, event.weight);
      const double baseline = fixed_baseline ? kNuMIAppearanceBaseline : event.baseline;
      truth->Fill(event.ereco, event.weight * Probability(options_.truth, event.etrue, baseline, mode));
      if (group == kGroupA) {
        const int bin = nominal->GetXaxis()->FindFixBin(event.ereco);
        if (bin >= 1) {
          const int index = NewworldIndex(set.beam, slot, bin - 1);
          spectra_.mcstat[index] += (ratio * event.weight) * (ratio * event.weight);
          spectra_.mc_events[index] += 1;
        }
      }
    }
    tree.Write();

    for (int bin = 1; bin <= channel.bins + 1; ++bin) {
      const int index = OldworldIndex(set.beam, group, slot, bin - 1);
      spectra_.default_pred[index] += nominal->GetBinContent(bin) * ratio;
      spectra_.truth_pred[index] += truth->GetBinContent(bin) * ratio;
    }
    report_.events += count;
    ++report_.trees;
  }

  void AddBackgrounds() {
    for (int b = 0; b < kBeams; ++b) {
      const Beam beam = static_cast<Beam>(b);
      for (int slot = 0; slot < kSlotsPerGroup; ++slot) {
        const ChannelSlot& channel = kSlots[slot];
        const double width = channel.xhgh / channel.bins;
        for (int bin = 0; bin <= channel.bins; ++bin) {
          const double low = bin * width;
          const bool overflow = bin == channel.bins;
          const double cosmic = kBackgrounds[slot].cosmic[beam] *
                                ((overflow ? 1 : CosmicCdf(low + width)) - CosmicCdf(low));
          const double dirt = kBackgrounds[slot].dirt[beam] * ((overflow ? 1 : DirtCdf(low + width)) - DirtCdf(low));
          const int index = OldworldIndex(beam, kGroupB, slot, bin);
          spectra_.default_pred[index] = cosmic + dirt;
          spectra_.truth_pred[index] = cosmic + dirt;
          spectra_.dirt[index] = dirt;
          spectra_.mcstat[NewworldIndex(beam, slot, bin)] += cosmic * kCosmicExposureRatio + dirt * kDirtExposureRatio;
        }
      }
    }
  }

  // The measurement bin that an `oldworld` entry is summed into.
  static int NewworldOf(int row) {
    return row / (kGroupsPerBeam * kLayout.entries) * kLayout.entries + row % kLayout.entries;
  }

  static std::vector<double> Collapse(const std::vector<double>& oldworld) {
    std::vector<double> newworld(kNewworldRows, 0.0);
    for (int row = 0; row < kOldworldRows; ++row) newworld[NewworldOf(row)] += oldworld[row];
    return newworld;
  }

  // The systematic covariance that the set's files give at the true point,
  // as independent Gaussian terms in the measurement binning: one direction
  // for each correlated variation of the fractional files (scaled by the
  // prediction) and for the correlated dirt of each beam, and per bin one
  // width for the uncorrelated parts of the fractional files and of the dirt
  // and for the simulation statistics.  Their sum has exactly the total
  // covariance that the library forms at that point.
  struct ShiftTerms {
    std::vector<std::vector<double>> directions;
    std::vector<double> widths = std::vector<double>(kNewworldRows, 0.0);
  };

  ShiftTerms SystematicShiftTerms() const {
    const std::vector<double>& prediction = spectra_.truth_pred;
    ShiftTerms terms;
    std::vector<double> variance(kNewworldRows, 0.0);
    std::vector<double> direction(kOldworldRows);
    for (const std::vector<CovarianceFile>* files : {&kFluxXsFiles, &kDetectorFiles}) {
      for (const CovarianceFile& cov : *files) {
        for (const Variation& variation : cov.variations) {
          for (int i = 0; i < kOldworldRows; ++i) direction[i] = Shift(variation, Entries()[i]) * prediction[i];
          terms.directions.push_back(Collapse(direction));
        }
        for (int i = 0; i < kOldworldRows; ++i) {
          const double width = Entries()[i].group == kGroupB ? 0 : cov.uncorrelated * prediction[i];
          variance[NewworldOf(i)] += width * width;
        }
      }
    }
    const int beam_rows = kGroupsPerBeam * kLayout.entries;
    for (int b = 0; b < kBeams; ++b) {
      for (int i = 0; i < kOldworldRows; ++i) direction[i] = i / beam_rows == b ? kDirtUncertainty * spectra_.dirt[i] : 0;
      terms.directions.push_back(Collapse(direction));
    }
    for (int i = 0; i < kOldworldRows; ++i) {
      const double width = kDirtUncorrelated * spectra_.dirt[i];
      variance[NewworldOf(i)] += width * width;
    }
    for (int i = 0; i < kNewworldRows; ++i) terms.widths[i] = std::sqrt(variance[i] + spectra_.mcstat[i]);
    return terms;
  }

  std::vector<double> DrawShift(const ShiftTerms& terms) {
    std::vector<double> shift(kNewworldRows, 0.0);
    for (const std::vector<double>& direction : terms.directions) {
      const double draw = random_.Gaus(0, 1);
      for (int i = 0; i < kNewworldRows; ++i) shift[i] += draw * direction[i];
    }
    for (int i = 0; i < kNewworldRows; ++i) shift[i] += random_.Gaus(0, terms.widths[i]);
    return shift;
  }

  // The measurement, drawn as the library draws a toy around a prediction:
  // the prediction at the true point with a systematic shift, mirrored in a
  // bin whose prediction is below 0.8 where it would make the mean negative
  // and drawn again as a whole where it would do so in any other bin, then a
  // Poisson draw per bin.
  std::vector<double> DrawMeasurement() {
    const std::vector<double> prediction = Collapse(spectra_.truth_pred);
    std::vector<double> mean = prediction;
    const ShiftTerms terms = options_.systematic_shift ? SystematicShiftTerms() : ShiftTerms();
    bool accepted = !options_.systematic_shift;
    for (long attempt = 1; !accepted; ++attempt) {
      if (attempt > kMaxMeasurementAttempts) {
        Fatal("ERROR: cannot draw the measurement of " + options_.folder + ": no systematic shift without a negative "
              "bin in " + std::to_string(kMaxMeasurementAttempts) +
              " draws (a larger --scale makes the simulation statistics finer; --statistics-only draws no shift)");
      }
      const std::vector<double> shift = DrawShift(terms);
      accepted = true;
      for (int i = 0; i < kNewworldRows && accepted; ++i) {
        mean[i] = prediction[i] + shift[i];
        if (mean[i] >= 0) continue;
        if (prediction[i] < kMirroredBelow) {
          mean[i] = prediction[i] - shift[i];
        } else {
          accepted = false;
        }
      }
    }
    std::vector<double> measurement(kNewworldRows);
    for (int i = 0; i < kNewworldRows; ++i) measurement[i] = random_.PoissonD(mean[i]);
    return measurement;
  }

  void WriteCentralValue(const std::string& path) {
    OutputFile output(path);
    TDirectory::TContext in_file(&output.file());
    TMatrixD collapse(kOldworldRows, kNewworldRows);
    for (int g = 0; g < kBeams * kGroupsPerBeam; ++g) {
      const int beam = g / kGroupsPerBeam;
      for (int i = 0; i < kLayout.entries; ++i) collapse(g * kLayout.entries + i, beam * kLayout.entries + i) = 1;
    }
    collapse.Write("mat_collapse");

    const std::vector<double> measurement = DrawMeasurement();

    for (int b = 0; b < kBeams; ++b) {
      const Beam beam = static_cast<Beam>(b);
      for (int slot = 0; slot < kSlotsPerGroup; ++slot) {
        WriteChannel(TString::Format("hdata_obsch_%d", ObservationChannel(beam, slot)), ChannelTitle(beam, slot, ""),
                     slot, [&](int bin) {
                       return static_cast<float>(measurement[NewworldIndex(beam, slot, bin)]);
                     });
      }
    }
    const char* const group_labels[kGroupsPerBeam] = {"", " bkg", " app"};
    for (int b = 0; b < kBeams; ++b) {
      const Beam beam = static_cast<Beam>(b);
      for (int g = 0; g < kGroupsPerBeam; ++g) {
        const Group group = static_cast<Group>(g);
        for (int slot = 0; slot < kSlotsPerGroup; ++slot) {
          WriteChannel(TString::Format("histo_%d", PredictionChannel(beam, group, slot)),
                       ChannelTitle(beam, slot, group_labels[g]), slot, [&](int bin) {
                         return StoreAtLeast(spectra_.default_pred[OldworldIndex(beam, group, slot, bin)]);
                       });
        }
      }
    }
    output.Close();
    ++report_.files;
  }

  static TString ChannelTitle(Beam beam, int slot, const char* label) {
    return TString::Format("%s %s%s%s;E_{reco} [MeV];events", kBeamNames[beam], kSelectionNames[kSlots[slot].selection],
                           kContainmentLabel[kSlots[slot].containment], label);
  }

  template <class Content>
  static void WriteChannel(const TString& name, const TString& title, int slot, Content content) {
    const ChannelSlot& channel = kSlots[slot];
    TH1F histogram(name, title, channel.bins, 0, channel.xhgh);
    for (int bin = 0; bin <= channel.bins; ++bin) histogram.SetBinContent(bin + 1, content(bin));
    histogram.Write();
  }

  void WriteDirt(const std::string& path) {
    TMatrixD cov(kOldworldRows, kOldworldRows);
    const int beam_rows = kGroupsPerBeam * kLayout.entries;
    for (int i = 0; i < kOldworldRows; ++i) {
      for (int j = 0; j < kOldworldRows; ++j) {
        if (i / beam_rows != j / beam_rows) continue;
        cov(i, j) = kDirtUncertainty * kDirtUncertainty * spectra_.dirt[i] * spectra_.dirt[j];
      }
      cov(i, i) += kDirtUncorrelated * kDirtUncorrelated * spectra_.dirt[i] * spectra_.dirt[i];
    }
    WriteMatrix(path, "cov_mat_add", cov);
    ++report_.files;
  }

  void WriteMcStat(const std::string& path) {
    std::ofstream out(path);
    if (!out) Fatal("ERROR: cannot write " + path);
    // Header: the signal strength of an excess (none) and the run set.
    out << "0 1\n";
    std::vector<double> pred_newworld(kNewworldRows, 0.0);
    for (int row = 0; row < kOldworldRows; ++row) {
      const int beam = row / (kGroupsPerBeam * kLayout.entries);
      const int group = (row / kLayout.entries) % kGroupsPerBeam;
      if (group != kGroupC) pred_newworld[beam * kLayout.entries + row % kLayout.entries] += spectra_.default_pred[row];
    }
    char line[256];
    for (int b = 0; b < kBeams; ++b) {
      const Beam beam = static_cast<Beam>(b);
      for (int slot = 0; slot < kSlotsPerGroup; ++slot) {
        for (int bin = 0; bin <= kSlots[slot].bins; ++bin) {
          const int index = NewworldIndex(beam, slot, bin);
          std::snprintf(line, sizeof line, "%d %d %.9g %.9g %.0f\n", ObservationChannel(beam, slot), bin,
                        pred_newworld[index], spectra_.mcstat[index], spectra_.mc_events[index]);
          out << line;
        }
      }
    }
    out.close();
    if (!out) Fatal("ERROR: cannot write " + path);
    ++report_.files;
  }

  // Energy at which the variations of an `oldworld` entry are evaluated: the
  // bin centre, half a bin above the range for the overflow.
  struct Entry {
    Beam beam;
    Group group;
    Selection selection;
    double energy;
  };

  static std::vector<Entry> OldworldEntries() {
    std::vector<Entry> entries;
    for (int b = 0; b < kBeams; ++b) {
      for (int g = 0; g < kGroupsPerBeam; ++g) {
        for (const ChannelSlot& channel : kSlots) {
          const double width = channel.xhgh / channel.bins;
          for (int bin = 0; bin <= channel.bins; ++bin) {
            entries.push_back({static_cast<Beam>(b), static_cast<Group>(g), channel.selection, (bin + 0.5) * width});
          }
        }
      }
    }
    return entries;
  }

  static const std::vector<Entry>& Entries() {
    static const std::vector<Entry> entries = OldworldEntries();
    return entries;
  }

  static double Shift(const Variation& variation, const Entry& entry) {
    if (entry.group == kGroupB) return 0;
    const double x = std::min(entry.energy / 1250 - 1, 1.5);
    return variation.amplitude[entry.beam] * variation.weight[entry.selection] *
           (variation.norm + variation.tilt * x + variation.curve * (x * x - 1.0 / 3.0));
  }

  void WriteFractional(const std::string& folder, const CovarianceFile& cov) {
    const std::vector<Entry>& entries = Entries();
    TMatrixD matrix(kOldworldRows, kOldworldRows);
    std::vector<double> shift(kOldworldRows);
    for (const Variation& variation : cov.variations) {
      for (int i = 0; i < kOldworldRows; ++i) shift[i] = Shift(variation, entries[i]);
      for (int i = 0; i < kOldworldRows; ++i) {
        if (shift[i] == 0) continue;
        for (int j = 0; j < kOldworldRows; ++j) matrix(i, j) += shift[i] * shift[j];
      }
    }
    for (int i = 0; i < kOldworldRows; ++i) {
      if (entries[i].group != kGroupB) matrix(i, i) += cov.uncorrelated * cov.uncorrelated;
    }
    WriteMatrix(Join(folder, cov.file), cov.object, matrix);
    ++report_.files;
  }

  // Paths relative to the folder: the same options write the same bytes
  // into any folder.
  void WriteDescription() {
    const InputPaths paths = InputPathsOf("");
    WriteText(Join(options_.folder, "generation.txt"),
              [&](std::ostream& out) {
                out << "Sterfit input set written by sterfit_make_inputs (generator version " << kGeneratorVersion
                    << ")\n"
                    << "seed   " << options_.seed << "\n"
                    << "scale  " << options_.scale
                    << " (simulated events per tree and simulation POT, relative to the default)\n"
                    << "true point of the measurement: dm2_41 " << options_.truth.dm2_41 << " eV^2, sin2_2theta_14 "
                    << options_.truth.sin2_2theta_14 << ", sin2_theta_24 " << options_.truth.sin2_theta_24 << "\n"
                    << (options_.systematic_shift
                            ? "The measurement (hdata_obsch_*) is drawn as the library draws a toy: the prediction at\n"
                              "the true point with a shift from the set's systematic covariance there, then a Poisson "
                              "draw.\n"
                            : "The measurement (hdata_obsch_*) is a Poisson draw of the prediction at the true point\n"
                              "alone (statistics only, no systematic shift).\n")
                    << "simulated events " << report_.events << " in " << report_.trees << " trees\n"
                    << "Set_default_cv_cov arguments, relative to the folder:\n"
                    << "  " << paths.cv_file << "\n  " << paths.dirtadd_file << "\n  " << paths.mcstat_file
                    << "\n  " << paths.fluxXs_dir << "\n  " << paths.detector_dir << "\n"
                    << "Event samples: " << kEventSampleDir << " (read relative to the working directory)\n";
              });
    ++report_.files;
  }

  std::string StampPath() const { return Join(options_.folder, kStampFile); }

  void RemoveStamp() {
    std::error_code error;
    std::filesystem::remove(StampPath(), error);
    if (error) Fatal("ERROR: cannot write " + StampPath());
  }

  void WriteStamp() {
    WriteText(StampPath(), [&](std::ostream& out) { out << StampOf(options_); });
    ++report_.files;
  }

  const GeneratorOptions& options_;
  TRandom3 random_;
  std::string sample_dir_;
  Spectra spectra_;
  GeneratorReport report_;
};

}  // namespace

InputPaths InputPathsOf(const std::string& folder) {
  return {Join(folder, "cv/central_value.root"), Join(folder, "cv/dirt_cov.root"), Join(folder, "cv/mc_stat.txt"),
          Join(folder, "cov_flux_xs/"), Join(folder, "cov_detector/")};
}

bool ParseScale(const std::string& text, double& scale) {
  if (text == "default") {
    scale = kDefaultScale;
    return true;
  }
  if (text == "large") {
    scale = kLargeScale;
    return true;
  }
  if (text.empty()) return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0) return false;
  scale = value;
  return true;
}

std::string StampOf(const GeneratorOptions& options) {
  char text[512];
  std::snprintf(text, sizeof text,
                "sterfit_make_inputs generator version %d\nseed %u\nscale %.17g\ntruth %.17g %.17g %.17g\n"
                "systematic shift %s\n",
                kGeneratorVersion, options.seed, options.scale, options.truth.dm2_41, options.truth.sin2_2theta_14,
                options.truth.sin2_theta_24, options.systematic_shift ? "yes" : "no");
  return text;
}

bool InputSetIsCurrent(const GeneratorOptions& options) {
  std::ifstream in(Join(options.folder, kStampFile));
  if (!in) return false;
  std::stringstream content;
  content << in.rdbuf();
  return !in.bad() && content.str() == StampOf(options);
}

GeneratorReport GenerateInputs(const GeneratorOptions& options) { return Generator(options).Run(); }

}  // namespace sterfit
