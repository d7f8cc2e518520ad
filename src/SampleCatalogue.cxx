// The sample catalogue, the file sets and the addition order, as tables.

#include "SampleCatalogue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

namespace sterfit {

namespace {

// The 12 file sets.  The BNB data POT file of a run is shared by the three
// kinds of that run, the NuMI one by the three NuMI kinds.
const FileSet kFileSets[] = {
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

// SampleCatalogue turns this into a boolean of the row, true for kAlways alone. It is independent
// of the row's switch: the direct path of Apply_oscillation still skips a kAlways row whose flag
// is off.
enum ReadWhen { kSwitchSet, kAlways };

// A catalogue row as written in the table below; the file sets of its beam
// and kind are attached when the catalogue is built.
struct RowEntry {
  // Serves as the key that kAdditionOrder is matched against and as the middle part of the
  // container names. It must be unique: the lookup in AdditionOrder keeps one row per stem, so a
  // second row with the same stem ends in BrokenTable.
  const char* stem;
  // A pointer to member, so the table needs no Sterfit object. Whoever applies it to an object
  // sees the switch as it stands at that moment.
  bool Sterfit::*flag;
  ReadWhen read_when;
  // One ratio container serves the whole row, so the FC and the PC tree of a selection share the
  // same ratios.
  RatioContainer Sterfit::*ratios;
  std::vector<SampleTree> trees;
  OscillationMode mode;
  // Beam and kind together select the file sets by exact text. "BNB" with "overlay" picks three
  // sets, runs 1 to 3, while "NuMI" with "overlay" picks the single run 1 set.
  const char* beam;
  const char* kind;
  const char* progress_suffix;
};

// A row of a selection with an FC and a PC tree, and a row of the NCpi0
// selection with its one tree.  The stem, the member names and the tree
// names are all spelled from beam, selection and origin.
// clang-format off
#define STERFIT_TWO_TREE_ROW(beam, sel, origin, read_when, kind, channel_fc, channel_pc, mode, suffix)       \
  RowEntry{#beam "_" #sel "_from_" #origin,                                                                 \
           &Sterfit::flag_##beam##_##sel##_from_##origin,                                                   \
           read_when,                                                                                       \
           &Sterfit::vector_##beam##_##sel##_from_##origin##_scaleFPOT,                                     \
           {{"tree_" #sel "_from_" #origin "_FC", "FC",                                                     \
             &Sterfit::vector_vector_##beam##_##sel##_from_##origin##_FC_eventinfo, channel_fc},            \
            {"tree_" #sel "_from_" #origin "_PC", "PC",                                                     \
             &Sterfit::vector_vector_##beam##_##sel##_from_##origin##_PC_eventinfo, channel_pc}},           \
           mode, #beam, kind, suffix}

// The pasted member names are checked by the compiler, so a misspelled selection or origin does
// not build; the channel, mode and kind arguments have no such check. For BNB, NCpi0, appnue the
// stem is "BNB_NCpi0_from_appnue" and the switch is flag_BNB_NCpi0_from_appnue. The empty
// selection part tells EventContainerName to leave out the FC or PC piece.
#define STERFIT_ONE_TREE_ROW(beam, sel, origin, read_when, kind, channel, mode, suffix)                     \
  RowEntry{#beam "_" #sel "_from_" #origin,                                                                 \
           &Sterfit::flag_##beam##_##sel##_from_##origin,                                                   \
           read_when,                                                                                       \
           &Sterfit::vector_##beam##_##sel##_from_##origin##_scaleFPOT,                                     \
           {{"tree_" #sel "_from_" #origin, "",                                                             \
             &Sterfit::vector_vector_##beam##_##sel##_from_##origin##_eventinfo, channel}},                 \
           mode, #beam, kind, suffix}
// clang-format on

// The catalogue in reading order.  BNB channels: nueCC FC / PC 1 / 2, numuCC
// 3 / 4, CCpi0 5 / 6, NCpi0 7; the appearance rows use the same layout from
// 15; NuMI rows are the BNB numbers plus 21.
const std::vector<RowEntry>& RowEntries() {
  // Built once, on the first call. Several rows feed one channel with different modes: channel 1
  // takes nue2nue, numu2numu, nueNC and numuNC rows. As a check of the offset, the BNB appearance
  // nueCC pair 15 and 16 becomes 36 and 37 for NuMI. A row added here also needs its stem in
  // kAdditionOrder, or the first call of AdditionOrder aborts.
  static const std::vector<RowEntry> entries = {
      STERFIT_TWO_TREE_ROW(NuMI, nueCC, intnue, kSwitchSet, "intrinsic", 22, 23, nue2nue, ""),
      STERFIT_TWO_TREE_ROW(NuMI, nueCC, overlaynumu, kSwitchSet, "overlay", 22, 23, numu2numu, ""),
      STERFIT_TWO_TREE_ROW(NuMI, nueCC, overlaynueNC, kSwitchSet, "overlay", 22, 23, nueNC, ""),
      STERFIT_TWO_TREE_ROW(NuMI, nueCC, overlaynumuNC, kSwitchSet, "overlay", 22, 23, numuNC, ""),
      STERFIT_TWO_TREE_ROW(NuMI, numuCC, overlaynumu, kSwitchSet, "overlay", 24, 25, numu2numu, ""),
      STERFIT_TWO_TREE_ROW(NuMI, numuCC, overlaynueNC, kSwitchSet, "overlay", 24, 25, nueNC, ""),
      STERFIT_TWO_TREE_ROW(NuMI, numuCC, overlaynumuNC, kSwitchSet, "overlay", 24, 25, numuNC, ""),
      STERFIT_TWO_TREE_ROW(NuMI, CCpi0, overlaynumu, kSwitchSet, "overlay", 26, 27, numu2numu, ""),
      STERFIT_TWO_TREE_ROW(NuMI, CCpi0, overlaynueNC, kSwitchSet, "overlay", 26, 27, nueNC, ""),
      STERFIT_TWO_TREE_ROW(NuMI, CCpi0, overlaynumuNC, kSwitchSet, "overlay", 26, 27, numuNC, ""),
      STERFIT_ONE_TREE_ROW(NuMI, NCpi0, overlaynumu, kSwitchSet, "overlay", 28, numu2numu, ""),
      STERFIT_ONE_TREE_ROW(NuMI, NCpi0, overlaynueNC, kSwitchSet, "overlay", 28, nueNC, ""),
      STERFIT_ONE_TREE_ROW(NuMI, NCpi0, overlaynumuNC, kSwitchSet, "overlay", 28, numuNC, ""),
      STERFIT_TWO_TREE_ROW(NuMI, nueCC, appnue, kAlways, "appearance", 36, 37, numu2nue, ""),
      STERFIT_TWO_TREE_ROW(NuMI, numuCC, appnue, kAlways, "appearance", 38, 39, numu2nue, ""),
      STERFIT_TWO_TREE_ROW(NuMI, CCpi0, appnue, kAlways, "appearance", 40, 41, numu2nue, ""),
      STERFIT_ONE_TREE_ROW(NuMI, NCpi0, appnue, kAlways, "appearance", 42, numu2nue, ""),
      STERFIT_TWO_TREE_ROW(BNB, nueCC, intnue, kSwitchSet, "intrinsic", 1, 2, nue2nue, ""),
      STERFIT_TWO_TREE_ROW(BNB, nueCC, overlaynumu, kSwitchSet, "overlay", 1, 2, numu2numu, ""),
      STERFIT_TWO_TREE_ROW(BNB, nueCC, overlaynueNC, kSwitchSet, "overlay", 1, 2, nueNC, ""),
      STERFIT_TWO_TREE_ROW(BNB, nueCC, overlaynumuNC, kSwitchSet, "overlay", 1, 2, numuNC, ""),
      STERFIT_TWO_TREE_ROW(BNB, numuCC, overlaynumu, kSwitchSet, "overlay", 3, 4, numu2numu, ""),
      STERFIT_TWO_TREE_ROW(BNB, numuCC, overlaynueNC, kSwitchSet, "overlay", 3, 4, nueNC, ""),
      STERFIT_TWO_TREE_ROW(BNB, numuCC, overlaynumuNC, kSwitchSet, "overlay", 3, 4, numuNC, ""),
      STERFIT_TWO_TREE_ROW(BNB, CCpi0, overlaynumu, kSwitchSet, "overlay", 5, 6, numu2numu, ""),
      STERFIT_TWO_TREE_ROW(BNB, CCpi0, overlaynueNC, kSwitchSet, "overlay", 5, 6, nueNC, ""),
      STERFIT_TWO_TREE_ROW(BNB, CCpi0, overlaynumuNC, kSwitchSet, "overlay", 5, 6, numuNC, ""),
      STERFIT_ONE_TREE_ROW(BNB, NCpi0, overlaynumu, kSwitchSet, "overlay", 7, numu2numu, ""),
      STERFIT_ONE_TREE_ROW(BNB, NCpi0, overlaynueNC, kSwitchSet, "overlay", 7, nueNC, " xx"),
      STERFIT_ONE_TREE_ROW(BNB, NCpi0, overlaynumuNC, kSwitchSet, "overlay", 7, numuNC, ""),
      STERFIT_TWO_TREE_ROW(BNB, nueCC, appnue, kAlways, "appearance", 15, 16, numu2nue, ""),
      STERFIT_TWO_TREE_ROW(BNB, numuCC, appnue, kAlways, "appearance", 17, 18, numu2nue, ""),
      STERFIT_TWO_TREE_ROW(BNB, CCpi0, appnue, kAlways, "appearance", 19, 20, numu2nue, ""),
      STERFIT_ONE_TREE_ROW(BNB, NCpi0, appnue, kAlways, "appearance", 21, numu2nue, ""),
  };
  return entries;
}

#undef STERFIT_TWO_TREE_ROW
#undef STERFIT_ONE_TREE_ROW

// The order of the additions, by stem: per beam the intrinsic sample, the
// muon-neutrino survival samples, the neutral-current samples, then the
// appearance samples.
const char* const kAdditionOrder[] = {
    "NuMI_nueCC_from_intnue",        "NuMI_nueCC_from_overlaynumu",   "NuMI_numuCC_from_overlaynumu",
    "NuMI_CCpi0_from_overlaynumu",   "NuMI_NCpi0_from_overlaynumu",   "NuMI_nueCC_from_overlaynueNC",
    "NuMI_nueCC_from_overlaynumuNC", "NuMI_numuCC_from_overlaynueNC", "NuMI_numuCC_from_overlaynumuNC",
    "NuMI_CCpi0_from_overlaynueNC",  "NuMI_CCpi0_from_overlaynumuNC", "NuMI_NCpi0_from_overlaynueNC",
    "NuMI_NCpi0_from_overlaynumuNC", "NuMI_nueCC_from_appnue",        "NuMI_numuCC_from_appnue",
    "NuMI_CCpi0_from_appnue",        "NuMI_NCpi0_from_appnue",        "BNB_nueCC_from_intnue",
    "BNB_nueCC_from_overlaynumu",    "BNB_numuCC_from_overlaynumu",   "BNB_CCpi0_from_overlaynumu",
    "BNB_NCpi0_from_overlaynumu",    "BNB_nueCC_from_overlaynueNC",   "BNB_nueCC_from_overlaynumuNC",
    "BNB_numuCC_from_overlaynueNC",  "BNB_numuCC_from_overlaynumuNC", "BNB_CCpi0_from_overlaynueNC",
    "BNB_CCpi0_from_overlaynumuNC",  "BNB_NCpi0_from_overlaynueNC",   "BNB_NCpi0_from_overlaynumuNC",
    "BNB_nueCC_from_appnue",         "BNB_numuCC_from_appnue",        "BNB_CCpi0_from_appnue",
    "BNB_NCpi0_from_appnue",
};

// A table that does not hold together is a programming error, found at the
// first use of the catalogue.
[[noreturn]] void BrokenTable(const std::string& what) {
  std::fprintf(stderr, " ERROR: sample catalogue: %s\n", what.c_str());
  // Aborting rather than throwing matters because the callers run inside initializers of static
  // locals: after an exception the next call would start the same initialization again.
  std::abort();
}

}  // namespace

const std::vector<FileSet>& FileSets() {
  // The vector must not change after this copy, because the runs of each SampleRow hold pointers
  // to its elements.
  static const std::vector<FileSet> sets(std::begin(kFileSets), std::end(kFileSets));
  return sets;
}

const std::vector<SampleRow>& SampleCatalogue() {
  // The lambda runs once and its result initializes a const vector, so callers never see a partly
  // built catalogue. The rows then stay at fixed addresses, which AdditionOrder relies on when it
  // stores pointers to them.
  static const std::vector<SampleRow> rows = [] {
    std::vector<SampleRow> built;
    for (const RowEntry& entry : RowEntries()) {
      // The values are positional and must follow the member order of SampleRow. The empty braces
      // stand for the runs, which the loop below fills.
      SampleRow row{entry.stem, entry.flag, entry.read_when == kAlways, entry.ratios, entry.trees,
                    entry.mode, {},         entry.progress_suffix};
      for (const FileSet& set : FileSets()) {
        // The text is compared, not the pointers, since equal string literals need not share an
        // address. Matches are appended in table order, so a BNB row gets its runs as 1, 2, 3.
        if (std::strcmp(set.beam, entry.beam) == 0 && std::strcmp(set.kind, entry.kind) == 0) row.runs.push_back(&set);
      }
      // A mistyped beam or kind matches nothing and would otherwise leave a row without input
      // files.
      if (row.runs.empty()) BrokenTable(std::string("no file set for ") + entry.stem);
      built.push_back(std::move(row));
    }
    return built;
  }();
  return rows;
}

const std::vector<const SampleRow*>& AdditionOrder() {
  // The first call also builds the catalogue, and through it the file sets. The dependency must
  // stay one way: if SampleCatalogue called back into this function, the static would be entered
  // again during its own initialization.
  static const std::vector<const SampleRow*> order = [] {
    std::vector<const SampleRow*> built;
    std::set<const SampleRow*> seen;
    for (const char* stem : kAdditionOrder) {
      const SampleRow* found = nullptr;
      for (const SampleRow& row : SampleCatalogue()) {
        if (std::strcmp(row.stem, stem) == 0) found = &row;
      }
      // The insertion is tried only for a stem that was found, and it fails when the row is
      // already in the set. An unknown stem and a repeated one therefore end with the same
      // message; a repeated one would add its sample twice.
      if (!found || !seen.insert(found).second) BrokenTable(std::string("addition order names ") + stem);
      built.push_back(found);
    }
    // The entries are distinct rows by now, so equal sizes prove that the order covers the whole
    // catalogue. With 34 stems and a 35th row in the table, that row would otherwise be left out
    // of the prediction without notice.
    if (built.size() != SampleCatalogue().size()) BrokenTable("addition order misses rows");
    return built;
  }();
  return order;
}

// Apply_oscillation passes this name to Set_oscillation_base_added, which turns it back into a
// mode and treats -1 as fatal. The names must therefore survive the round trip.
const char* ModeName(OscillationMode mode) {
  for (const OscillationModeName& entry : kOscillationModeNames) {
    if (entry.mode == mode) return entry.name;
  }
  // Reached for a mode that the name table does not list.
  return "";
}

// Repeats as text the spelling that the row macros paste into the member name, so the two must be
// changed together. The stem BNB_nueCC_from_intnue gives vector_BNB_nueCC_from_intnue_scaleFPOT.
std::string RatioContainerName(const SampleRow& row) { return std::string("vector_") + row.stem + "_scaleFPOT"; }

std::string EventContainerName(const SampleRow& row, const SampleTree& tree) {
  std::string name = std::string("vector_vector_") + row.stem;
  // With the part "FC" the stem BNB_nueCC_from_intnue gives
  // vector_vector_BNB_nueCC_from_intnue_FC_eventinfo. An NCpi0 tree has an empty part and goes
  // from the stem straight to _eventinfo, without a doubled underscore.
  if (tree.selection_part[0] != '\0') name += std::string("_") + tree.selection_part;
  return name + "_eventinfo";
}

// Finds a container by its address, which lets one untyped parameter serve ratio and event
// containers alike. It must be a member of this very `fit`: a copy, or the same member of another
// Sterfit, is not recognized.
std::string CatalogueContainerName(const Sterfit& fit, const void* container) {
  // MissingRatio can pass a null ratio container, which has no name to report.
  if (!container) return "";
  for (const SampleRow& row : SampleCatalogue()) {
    // Only addresses are compared; the contents are not read, so an empty container is still
    // identified.
    if (container == &(fit.*row.ratios)) return RatioContainerName(row);
    for (const SampleTree& tree : row.trees) {
      if (container == &(fit.*tree.events)) return EventContainerName(row, tree);
    }
  }
  // An empty result means a container outside the catalogue; MissingRatio then leaves the name out
  // of its error line.
  return "";
}

}  // namespace sterfit
