/*
 * Writes ROOT input files with known contents for the tests and keeps the numbers needed to check
 * what is read back. WriteCatalogueInputs walks the table of file sets, computes events by
 * formula, passes them through WriteEventFile to WriteTree, and returns the same events and POT
 * values. Layout arguments vary the files on purpose, with a branch left out, of another type or
 * doubled into an array. The other helpers write a central value file, load it quietly into a
 * Sterfit, set its switches and form reference sums through a histogram.
 */
#include "SampleFixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "SampleSwitches.h"
#include "TFile.h"
#include "TH1D.h"
#include "TMatrixD.h"
#include "TTree.h"
#include "TestSupport.h"

namespace testsupport {

namespace {

// The value of one event branch, as double.
double BranchValue(const EventInfo& event, const std::string& branch) {
  if (branch == "e2e_pdg") return event.e2e_pdg;
  if (branch == "e2e_Etrue") return event.e2e_Etrue;
  if (branch == "e2e_Ereco") return event.e2e_Ereco;
  if (branch == "e2e_weight_xs") return event.e2e_weight_xs;
  if (branch == "e2e_baseline") return event.e2e_baseline;
  throw std::logic_error("unknown branch " + branch);
}

// The order here is the order of the branches in the tree. Each name needs its case in
// BranchValue, which throws for others; e2e_flag_FC is not written.
const char* const kEventBranches[] = {"e2e_pdg", "e2e_Etrue", "e2e_Ereco", "e2e_weight_xs", "e2e_baseline"};

// Storage of one branch while a tree is filled: room for two values of any
// of the three types.
struct BranchSlot {
  std::string name;
  char type;  // 'I', 'F' or 'D'
  bool array;
  Int_t i[2];
  Float_t f[2];
  Double_t d[2];
  // Fills all three types, so whichever one Address hands out is current. Both elements get the
  // same value, and an 'F' branch stores it rounded to float.
  void Set(double value) {
    i[0] = i[1] = static_cast<Int_t>(value);
    f[0] = f[1] = static_cast<Float_t>(value);
    d[0] = d[1] = value;
  }
  void* Address() { return type == 'I' ? static_cast<void*>(i) : type == 'F' ? static_cast<void*>(f) : d; }
};

void WriteTree(const EventTree& spec, const EventTreeLayout& layout) {
  TTree tree(spec.name.c_str(), spec.name.c_str());
  std::vector<BranchSlot> slots;
  // At most five slots are added, so they stay within the reserved room.
  slots.reserve(6);
  for (const char* name : kEventBranches) {
    if (layout.missing_branch == name) continue;
    BranchSlot slot{};
    slot.name = name;
    slot.type = std::string(name) == "e2e_pdg" ? 'I' : 'D';
    // The overrides run after the default type and in this order: a branch named in both ends up
    // as 'D'.
    if (layout.float_branch == name) slot.type = 'F';
    if (layout.double_branch == name) slot.type = 'D';
    slot.array = layout.array_branch == name;
    slots.push_back(slot);
  }
  Double_t other = 0;
  // Branches are made once the vector is complete, because the tree keeps each slot's address and
  // reads from it at every Fill.
  for (BranchSlot& slot : slots) {
    // For example "e2e_Etrue/D", or "e2e_Etrue[2]/D" for the array variant.
    const std::string leaflist = slot.name + (slot.array ? "[2]/" : "/") + slot.type;
    tree.Branch(slot.name.c_str(), slot.Address(), leaflist.c_str());
  }
  tree.Branch("e2e_other", &other, "e2e_other/D");
  for (const EventInfo& event : spec.events) {
    for (BranchSlot& slot : slots) slot.Set(BranchValue(event, slot.name));
    other = -999;
    tree.Fill();
  }
  tree.Write();
}

}  // namespace

void WriteEventFile(const std::string& path, const std::vector<EventTree>& trees, const EventTreeLayout& layout) {
  // Opening the file makes it ROOT's current directory, and the trees created afterwards attach to
  // it. An existing file of that name is overwritten.
  TFile file(path.c_str(), "recreate");
  if (file.IsZombie()) throw std::runtime_error("cannot write " + path);
  for (const EventTree& spec : trees) WriteTree(spec, layout);
  file.Close();
}

// kNotATree stores a histogram under the name "T", kNoTree leaves the file without objects, and
// every other layout writes a tree whose "pot" branch exists just for kNormal and kFloatPot.
void WritePotFile(const std::string& path, const std::vector<double>& pots, PotLayout layout) {
  TFile file(path.c_str(), "recreate");
  if (file.IsZombie()) throw std::runtime_error("cannot write " + path);
  if (layout == PotLayout::kNotATree) {
    TH1D histogram("T", "T", 1, 0, 1);
    histogram.Write();
  } else if (layout != PotLayout::kNoTree) {
    // The tree lives in this inner scope so that it is destroyed before the file closes; a closing
    // file deletes the objects still attached to it.
    TTree tree("T", "T");
    Double_t pot = 0;
    Float_t pot_float = 0;
    Double_t other = 0;
    if (layout == PotLayout::kNormal) tree.Branch("pot", &pot, "pot/D");
    if (layout == PotLayout::kFloatPot) tree.Branch("pot", &pot_float, "pot/F");
    tree.Branch("other", &other, "other/D");
    for (double value : pots) {
      pot = value;
      pot_float = static_cast<Float_t>(value);
      other = value + 1;
      tree.Fill();
    }
    tree.Write();
  }
  file.Close();
}

// Reconstructed energy and weight come before true energy, unlike the order of the fields set
// below; mixed-up doubles would compile.
EventInfo MakeEvent(double ereco, double weight, double etrue, double baseline, int pdg) {
  EventInfo event;
  event.e2e_pdg = pdg;
  event.e2e_flag_FC = 0;
  event.e2e_Etrue = etrue;
  event.e2e_Ereco = ereco;
  event.e2e_weight_xs = weight;
  event.e2e_baseline = baseline;
  return event;
}

const std::vector<FixtureFileSet>& FixtureFileSets() {
  // Row order matters: WriteCatalogueInputs numbers the files by it and derives exposures and
  // event values from that number. Rows of the same beam and run share a data POT file.
  static const std::vector<FixtureFileSet> sets = {
      {"NuMI", "intrinsic", 1, "checkout_prodgenie_numi_intrinsic_nue_overlay_run1.root", "run1_data_numi.root",
       "roofile_obj_NuMI_run1_FHC_intrinsic.root"},
      {"NuMI", "overlay", 1, "checkout_prodgenie_numi_nu_overlay_run1.root", "run1_data_numi.root",
       "roofile_obj_NuMI_run1_FHC_nu_overlay.root"},
      {"NuMI", "appearance", 1, "checkout_prodgenie_numi_numu2nue_overlay_run1.root", "run1_data_numi.root",
       "roofile_obj_NuMI_run1_FHC_appnue.root"},
      {"BNB", "intrinsic", 1, "checkout_prodgenie_bnb_intrinsic_nue_overlay_run1.root", "run1_data_bnb.root",
       "roofile_obj_BNB_run1_intrinsic.root"},
      {"BNB", "intrinsic", 2, "checkout_prodgenie_bnb_intrinsic_nue_overlay_run2.root", "run2_data_bnb.root",
       "roofile_obj_BNB_run2_intrinsic.root"},
      {"BNB", "intrinsic", 3, "checkout_prodgenie_bnb_intrinsic_nue_overlay_run3.root", "run3_data_bnb.root",
       "roofile_obj_BNB_run3_intrinsic.root"},
      {"BNB", "overlay", 1, "checkout_prodgenie_bnb_nu_overlay_run1.root", "run1_data_bnb.root",
       "roofile_obj_BNB_run1_nu_overlay.root"},
      {"BNB", "overlay", 2, "checkout_prodgenie_bnb_nu_overlay_run2.root", "run2_data_bnb.root",
       "roofile_obj_BNB_run2_nu_overlay.root"},
      {"BNB", "overlay", 3, "checkout_prodgenie_bnb_nu_overlay_run3.root", "run3_data_bnb.root",
       "roofile_obj_BNB_run3_nu_overlay.root"},
      {"BNB", "appearance", 1, "checkout_prodgenie_bnb_numu2nue_overlay_run1.root", "run1_data_bnb.root",
       "roofile_obj_BNB_run1_appnue.root"},
      {"BNB", "appearance", 2, "checkout_prodgenie_bnb_numu2nue_overlay_run2.root", "run2_data_bnb.root",
       "roofile_obj_BNB_run2_appnue.root"},
      {"BNB", "appearance", 3, "checkout_prodgenie_bnb_numu2nue_overlay_run3.root", "run3_data_bnb.root",
       "roofile_obj_BNB_run3_appnue.root"},
  };
  return sets;
}

std::vector<std::string> FixtureTreeNames(const std::string& kind) {
  std::vector<std::string> names;
  auto add = [&names](const std::string& selection, const std::string& origin) {
    // NCpi0 has one tree per origin, the other selections an FC and a PC tree. That makes 2 names
    // for "intrinsic", 3 x 7 = 21 for "overlay" and 7 for "appearance".
    if (selection == "NCpi0") {
      names.push_back("tree_NCpi0_from_" + origin);
    } else {
      names.push_back("tree_" + selection + "_from_" + origin + "_FC");
      names.push_back("tree_" + selection + "_from_" + origin + "_PC");
    }
  };
  if (kind == "intrinsic") {
    add("nueCC", "intnue");
  } else if (kind == "overlay") {
    for (const char* origin : {"overlaynumu", "overlaynueNC", "overlaynumuNC"}) {
      for (const char* selection : {"nueCC", "numuCC", "CCpi0", "NCpi0"}) add(selection, origin);
    }
  } else if (kind == "appearance") {
    for (const char* selection : {"nueCC", "numuCC", "CCpi0", "NCpi0"}) add(selection, "appnue");
  } else {
    throw std::logic_error("unknown file kind " + kind);
  }
  return names;
}

CatalogueInputs WriteCatalogueInputs(const std::string& working_dir, int events_per_tree,
                                     const std::set<std::string>& omit_trees) {
  CatalogueInputs inputs;
  // File names are appended to this directly, so kInputDirectory has to end with a slash.
  inputs.directory = working_dir + "/" + kInputDirectory;
  MakeDirs(inputs.directory);

  // Distinct exposures per file, so that every ratio tells its files apart.
  int file_number = 0;
  for (const FixtureFileSet& set : FixtureFileSets()) {
    ++file_number;
    // The first file gets 1.75e20, the twelfth 4.5e20.
    const double mc_pot = 1.5e20 + 0.25e20 * file_number;
    inputs.pot[set.mc_pot_file] = mc_pot;
    // Entry 1 of every POT tree must not count.
    WritePotFile(inputs.directory + set.mc_pot_file, {mc_pot, 7e25});
    // Several sets share a data POT file, so it is written at its first use. NuMI run 1 gets
    // 0.55e20, BNB run 3 gets 0.7e20.
    if (!inputs.pot.count(set.data_pot_file)) {
      const double data_pot = 0.4e20 + 0.1e20 * set.run + (set.beam == "NuMI" ? 0.05e20 : 0);
      inputs.pot[set.data_pot_file] = data_pot;
      WritePotFile(inputs.directory + set.data_pot_file, {data_pot, 3e25});
    }

    std::vector<EventTree> trees;
    int tree_number = 0;
    for (const std::string& name : FixtureTreeNames(set.kind)) {
      // Counted before the omission test, so leaving out a tree does not change the events of the
      // others. Omitted trees are named as "file:tree" and get no entry in inputs.events.
      ++tree_number;
      if (omit_trees.count(set.event_file + ":" + name)) continue;
      EventTree tree{name, {}};
      for (int i = 0; i < events_per_tree; ++i) {
        // Folded into [0, 2.4): in tree 1 of file 1, event 0 has 0.534, event 5 has 2.384, and
        // event 6 wraps from 2.754 to 0.354.
        const double ereco = std::fmod(0.37 * (i + 1) + 0.113 * tree_number + 0.051 * file_number, 2.4);
        const double weight = 0.8 + 0.1 * i + 0.01 * tree_number + 0.001 * file_number;
        const double etrue = 0.3 + 0.29 * i + 0.017 * tree_number;
        const double baseline = 0.45 + 0.01 * file_number + 0.001 * i;
        tree.events.push_back(MakeEvent(ereco, weight, etrue, baseline, i % 2 ? 12 : 14));
      }
      // This copy must come before the move below, which takes the events out of `tree`.
      inputs.events[{set.event_file, name}] = tree.events;
      trees.push_back(std::move(tree));
    }
    WriteEventFile(inputs.directory + set.event_file, trees);
  }
  return inputs;
}

void WriteCatalogueCentralValueFile(const std::string& path, int bins) {
  std::vector<Channel> channels;
  for (int c = 1; c <= 42; ++c) {
    Channel channel{bins, 0.0, 2.0, {}, ""};
    // One entry more than there are bins, for the overflow. Channel 3, bin 2 holds 103.2; the
    // values stay distinct across channels while bins + 1 is at most 10.
    for (int bin = 1; bin <= bins + 1; ++bin) channel.contents.push_back(100 + c + bin / 10.0);
    channels.push_back(channel);
  }
  // Each channel takes bins + 1 rows, so 10 bins give 462. The matrix starts at zero and becomes
  // the unit matrix, which is why the same channels can stand on both sides of it.
  const int rows = 42 * (bins + 1);
  TMatrixD collapse(rows, rows);
  for (int i = 0; i < rows; ++i) collapse(i, i) = 1;
  WriteCentralValueFile(path, collapse, channels, channels);
}

void LoadDefaults(Sterfit& fit, const std::string& cv_file) {
  fit.flag_syst_dirt = false;
  fit.flag_syst_mcstat = false;
  fit.flag_syst_flux = false;
  fit.flag_syst_geant = false;
  fit.flag_syst_Xs = false;
  fit.flag_syst_det = false;
  // Text still buffered from before would otherwise be flushed into /dev/null.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  // Redirects the descriptor itself, for the whole process, so output from C stdio and direct
  // writes alike is silenced. The duplicate stays open after `null` is closed.
  dup2(null, STDOUT_FILENO);
  close(null);
  fit.Set_default_cv_cov(cv_file, "", "", "", "");
  // Flushed while the redirection still holds; otherwise the silenced text would appear once
  // stdout is restored.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

void SetAllSampleSwitches(Sterfit& fit, bool on) {
  // Goes through pointers to members, so a switch added to kSampleSwitches is covered without a
  // change here.
  for (bool Sterfit::*sample_switch : sterfit::kSampleSwitches) fit.*sample_switch = on;
}

// Channels count from 1 and `target` must be a single row wide enough for all of them. Each event
// group k is filled, scaled by ratios[k] and then added or subtracted whole, which fixes the order
// of rounding. Too few ratios make at() throw.
void AccumulateWithWorkingHistogram(const Sterfit& fit, const std::vector<double>& ratios,
                                    const std::vector<std::vector<EventInfo>>& events, int channel, bool add,
                                    const std::function<double(const EventInfo&)>& weight, TMatrixD& target) {
  int base = 0;
  // Every earlier channel takes its bins plus one overflow column: with 10 bins each, channel 3
  // starts at column 22.
  for (int c = 1; c < channel; ++c) base += fit.map_default_h1d_pred.at(c)->GetNbinsX() + 1;
  const TH1D* channel_template = fit.map_default_h1d_pred.at(channel);
  const int n = channel_template->GetNbinsX();
  for (std::size_t k = 0; k < events.size(); ++k) {
    std::unique_ptr<TH1D> h1d_temp(static_cast<TH1D*>(channel_template->Clone("h1d_temp")));
    // Detached from ROOT's directory, so the unique_ptr is the sole owner.
    h1d_temp->SetDirectory(nullptr);
    // The clone brings the template's contents along, which must not enter the sum.
    h1d_temp->Reset();
    for (const EventInfo& event : events[k]) h1d_temp->Fill(event.e2e_Ereco, weight(event));
    h1d_temp->Scale(ratios.at(k));
    TMatrixD matrix_temp(1, target.GetNcols());
    // Column base + ibin takes histogram bin ibin + 1: the underflow bin 0 is dropped and the
    // overflow bin n + 1 lands in the channel's last column.
    for (int ibin = 0; ibin <= n; ++ibin) matrix_temp(0, base + ibin) = h1d_temp->GetBinContent(ibin + 1);
    if (add) {
      target += matrix_temp;
    } else {
      target -= matrix_temp;
    }
  }
}

// Stricter than ==, since 0.0 and -0.0 differ here, yet a NaN equals another with the same bits.
bool SameBits(double a, double b) {
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

}  // namespace testsupport
