// Reading of the event samples: one event tree at a time into a sample
// container, with the data-to-simulation POT ratio of its files, and the
// catalogue walk that reads every selected sample and forms the oscillation
// base.

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CallOrder.h"
#include "FastPath.h"
#include "Progress.h"
#include "RootInput.h"
#include "SampleCatalogue.h"
#include "Sterfit.h"
#include "TBranch.h"
#include "TLeaf.h"
#include "TObjArray.h"
#include "TTree.h"

namespace {

// Baseline of every record of a NuMI appearance sample, in the unit of the
// "e2e_baseline" branch.
constexpr double kNuMIAppearanceBaseline = 680;

const char kReader[] = " ERROR: Set_oscillation_base_subfunc, ";

[[noreturn]] void ReaderFatal(const std::string& what) { sterfit::Fatal(kReader + what); }

// Binds branch `name` of `tree` to `address` after checking that it is a
// plain branch of one scalar leaf of ROOT type `type_name` ("Int_t",
// "Double_t"), so that no entry can write past the variable or into a value
// of another type.  `where` names the tree and file in the error line.
template <class T>
void BindScalarBranch(TTree& tree, const char* name, const char* type_name, T* address, const std::string& where) {
  TBranch* branch = tree.GetBranch(name);
  if (!branch) ReaderFatal(where + ": no branch " + name);
  TObjArray* leaves = branch->GetListOfLeaves();
  TLeaf* leaf = leaves && leaves->GetEntriesFast() == 1 ? static_cast<TLeaf*>(leaves->At(0)) : nullptr;
  const bool scalar = branch->IsA() == TBranch::Class() && leaf && leaf->GetLenStatic() == 1 && !leaf->GetLeafCount();
  if (!scalar) ReaderFatal(where + ": branch " + name + " does not hold one " + type_name + " per entry");
  if (std::string(leaf->GetTypeName()) != type_name) {
    ReaderFatal(where + ": branch " + name + " is " + leaf->GetTypeName() + ", not " + type_name);
  }
  // Enabled before binding: enabling a branch afterwards would drop its address.
  tree.SetBranchStatus(name, 1);
  if (tree.SetBranchAddress(name, address) < 0) ReaderFatal(where + ": cannot bind branch " + name);
}

std::string StreamFormat(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The exposure of a POT file: "pot" of entry 0 of its tree "T".
double ReadPot(const TString& path) {
  const std::string file_name = path.Data();
  sterfit::detail::QuietRoot quiet;  // a damaged file is named by the error line alone
  std::unique_ptr<TFile> file = sterfit::OpenRootFile(path);
  if (!file) ReaderFatal("cannot open POT file " + file_name);
  std::unique_ptr<TTree> tree = sterfit::ReadObject<TTree>(*file, "T");
  if (!tree) ReaderFatal("no tree T in POT file " + file_name);
  const std::string where = "tree T in POT file " + file_name;
  Double_t pot = 0;
  tree->SetBranchStatus("*", 0);
  BindScalarBranch(*tree, "pot", "Double_t", &pot, where);
  if (tree->GetEntries() < 1) ReaderFatal(where + " has no entry 0");
  if (tree->GetEntry(0) <= 0) ReaderFatal("cannot read entry 0 of " + where);
  tree.reset();
  file->Close();
  return pot;
}

// A value of an entry that the evaluation cannot use: not finite, or (for
// the true energy, which divides the phase) not positive.
struct ValueCheck {
  const char* branch;
  const Double_t* value;
  bool positive;
};

bool Usable(const ValueCheck& check) {
  return std::isfinite(*check.value) && (!check.positive || *check.value > 0);
}

// Reads every entry of tree `tree_name` of `event_file`, in entry order,
// after printing the entries line (preceded by an empty line when
// `empty_line_first`).  With `fixed_baseline` every record gets the NuMI
// appearance baseline instead of the branch value.  An entry with a value
// that the evaluation cannot use is fatal.
std::vector<EventInfo> ReadEventTree(const TString& event_file, const TString& tree_name, bool has_container,
                                     bool empty_line_first, bool fixed_baseline) {
  // ROOT's own messages about a damaged file are held back: the error line
  // names it alone.
  sterfit::detail::QuietRoot quiet;
  std::unique_ptr<TFile> file = sterfit::OpenRootFile(event_file);
  // An object of that name that is not a tree counts as no tree.
  std::unique_ptr<TTree> tree = file ? sterfit::ReadObject<TTree>(*file, tree_name) : nullptr;
  if (!tree) ReaderFatal(std::string("no treename: ") + tree_name.Data());
  const std::string where = std::string("tree ") + tree_name.Data() + " in " + event_file.Data();
  if (!has_container) ReaderFatal("no event container for " + where);

  Int_t pdg = 0;
  Double_t etrue = 0, ereco = 0, weight_xs = 0, baseline = 0;
  tree->SetBranchStatus("*", 0);  // only the five bound branches are read
  BindScalarBranch(*tree, "e2e_pdg", "Int_t", &pdg, where);
  BindScalarBranch(*tree, "e2e_Etrue", "Double_t", &etrue, where);
  BindScalarBranch(*tree, "e2e_Ereco", "Double_t", &ereco, where);
  BindScalarBranch(*tree, "e2e_weight_xs", "Double_t", &weight_xs, where);
  BindScalarBranch(*tree, "e2e_baseline", "Double_t", &baseline, where);

  const int entries = static_cast<int>(tree->GetEntries());
  const ValueCheck checks[] = {{"e2e_Etrue", &etrue, true},
                               {"e2e_Ereco", &ereco, false},
                               {"e2e_weight_xs", &weight_xs, false},
                               {"e2e_baseline", fixed_baseline ? &kNuMIAppearanceBaseline : &baseline, false}};

  if (empty_line_first) sterfit::Progress("\n");
  sterfit::Progress("            ---> entries %10d     %50s   --> %20s\n", entries, event_file.Data(), tree_name.Data());

  std::vector<EventInfo> events;
  events.reserve(entries > 0 ? entries : 0);
  for (int ientry = 0; ientry < entries; ++ientry) {
    if (tree->GetEntry(ientry) <= 0) ReaderFatal("cannot read entry " + std::to_string(ientry) + " of " + where);
    for (const ValueCheck& check : checks) {
      if (Usable(check)) continue;
      ReaderFatal(where + ", entry " + std::to_string(ientry) + ": " + check.branch + " " + StreamFormat(*check.value) +
                  (check.positive ? " is not a finite positive number" : " is not a finite number"));
    }
    EventInfo info;
    info.e2e_pdg = pdg;
    info.e2e_flag_FC = sterfit::kFlagFCNotSet;
    info.e2e_Etrue = etrue;
    info.e2e_Ereco = ereco;
    info.e2e_weight_xs = weight_xs;
    info.e2e_baseline = fixed_baseline ? kNuMIAppearanceBaseline : baseline;
    events.push_back(info);
  }
  tree.reset();
  file->Close();
  return events;
}

}  // namespace

void Sterfit::Set_oscillation_base_subfunc(TString strfile_mcPOT, TString strfile_dataPOT,
                                           std::vector<double>* vec_ratioPOT, TString strfile_mc_e2e,
                                           TString str_treename,
                                           std::vector<std::vector<EventInfo>>* vec_vec_eventinfo) {
  sterfit::ProgressScope progress(*this);
  // The NuMI appearance samples are told by their file names.
  const bool fixed_baseline = strfile_mcPOT.Contains("numi") && strfile_mc_e2e.Contains("appnue");
  std::vector<EventInfo> events = ReadEventTree(strfile_mc_e2e, str_treename, vec_vec_eventinfo != nullptr,
                                                vec_ratioPOT != nullptr, fixed_baseline);
  vec_vec_eventinfo->push_back(std::move(events));

  if (!vec_ratioPOT) return;

  const double mc_pot = ReadPot(strfile_mcPOT);
  if (!std::isfinite(mc_pot) || mc_pot == 0) {
    ReaderFatal("simulation POT " + StreamFormat(mc_pot) + " in " + strfile_mcPOT.Data() + " is zero or not finite");
  }
  const double data_pot = ReadPot(strfile_dataPOT);
  if (!std::isfinite(data_pot)) {
    ReaderFatal("data POT " + StreamFormat(data_pot) + " in " + strfile_dataPOT.Data() + " is not finite");
  }
  const double ratio = data_pot / mc_pot;
  if (!std::isfinite(ratio)) {
    ReaderFatal("POT ratio " + StreamFormat(ratio) + " of " + strfile_dataPOT.Data() + " over " + strfile_mcPOT.Data() +
                " is not finite");
  }
  vec_ratioPOT->push_back(ratio);

  // %g is the stream's default floating-point form.
  sterfit::Progress("            ---> MC POT %g\t%s\n", mc_pot, strfile_mcPOT.Data());
  sterfit::Progress("            ---> DD POT %g\t%s\n", data_pot, strfile_dataPOT.Data());
}

void Sterfit::Set_oscillation_base() {
  sterfit::ProgressScope progress(*this);
  // New samples end a freeze: nothing prepared from the old ones may serve.
  Thaw_inputs();
  sterfit::Progress("\n ---> Set_oscillation_base\n");

  sterfit::RequireInputsLoaded(sterfit::InputsLoaded(*fast_path, default_oldworld_rows, default_newworld_rows),
                               "Set_oscillation_base");
  sterfit::RequireOldworldRow(matrix_default_oldworld_pred, default_oldworld_rows, "Set_oscillation_base",
                              "matrix_default_oldworld_pred");

  matrix_oscillation_base_oldworld_pred.ResizeTo(matrix_default_oldworld_pred);
  matrix_oscillation_base_oldworld_pred = matrix_default_oldworld_pred;

  const TString str_dirbase = sterfit::kSampleInputDirectory;

  for (const sterfit::SampleRow& row : sterfit::SampleCatalogue()) {
    if (!row.always_read && !(this->*row.flag)) continue;
    sterfit::Progress("\n      ---> flag_%s%s\n", row.stem, row.progress_suffix);

    for (const sterfit::FileSet* set : row.runs) {
      const TString mc_pot = str_dirbase + set->mc_pot_file;
      const TString data_pot = str_dirbase + set->data_pot_file;
      const TString event_file = str_dirbase + set->event_file;
      // The first tree of a run appends the run's ratio; the other tree of
      // the run is scaled by the same ratio.
      bool first_tree = true;
      for (const sterfit::SampleTree& sample_tree : row.trees) {
        Set_oscillation_base_subfunc(mc_pot, data_pot, first_tree ? &(this->*row.ratios) : nullptr, event_file,
                                     sample_tree.tree_name, &(this->*sample_tree.events));
        first_tree = false;
      }
    }

    sterfit::ForEachChannelCall(*this, row, [this](const sterfit::ChannelCall& call) {
      Set_oscillation_base_minus(call.ratios, call.events, call.channel, sterfit::ModeName(call.mode));
    });
  }

  fast_path->base_formed = true;
  sterfit::Progress("\n");
}
