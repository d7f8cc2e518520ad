#ifndef STERFIT_SAMPLEFIXTURES_H
#define STERFIT_SAMPLEFIXTURES_H

// Fixtures of the event samples, written with ROOT: event trees, POT files,
// a central-value file of 42 prediction channels, and the whole fixed input
// directory of the sample catalogue with a few events per tree.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Sterfit.h"
#include "TMatrixD.h"

namespace testsupport {

// One event tree: its name and its entries.  Of each EventInfo the fields
// e2e_pdg, e2e_Etrue, e2e_Ereco, e2e_weight_xs and e2e_baseline are written
// (e2e_flag_FC is not a branch of the trees).
struct EventTree {
  std::string name;
  std::vector<EventInfo> events;
};

// Deviations from the five branches "e2e_pdg" (Int_t) and "e2e_Etrue",
// "e2e_Ereco", "e2e_weight_xs", "e2e_baseline" (Double_t), for error tests.
struct EventTreeLayout {
  std::string missing_branch;  // this branch is not written
  std::string float_branch;    // this branch is written as Float_t
  std::string double_branch;   // this branch is written as Double_t
  std::string array_branch;    // this branch is written as an array of two of its type
};

// Writes a new ROOT file at `path` holding `trees`, each with the five event
// branches (plus an ignored branch "e2e_other").
void WriteEventFile(const std::string& path, const std::vector<EventTree>& trees, const EventTreeLayout& layout = {});

// How a POT file deviates from tree "T" with a Double_t branch "pot".
enum class PotLayout { kNormal, kNoTree, kNotATree, kNoPotBranch, kFloatPot };

// Writes a POT file at `path`: tree "T" with one entry of "pot" per value.
void WritePotFile(const std::string& path, const std::vector<double>& pots, PotLayout layout = PotLayout::kNormal);

// A simple event for tests that need only its reconstructed energy and weight.
EventInfo MakeEvent(double ereco, double weight, double etrue = 1.0, double baseline = 0.5, int pdg = 14);

// The fixed input directory below a working directory.
constexpr const char* kInputDirectory = "data_inputs/ktmb_BNBplusNuMI_OSC/";

// One (beam, kind, run) of the catalogue's files.
struct FixtureFileSet {
  std::string beam;  // "NuMI" or "BNB"
  std::string kind;  // "intrinsic", "overlay" or "appearance"
  int run;
  std::string mc_pot_file;
  std::string data_pot_file;
  std::string event_file;
};

// The 12 file sets, NuMI first, then BNB by kind and run.
const std::vector<FixtureFileSet>& FixtureFileSets();

// The trees an event file of `kind` holds.
std::vector<std::string> FixtureTreeNames(const std::string& kind);

// What WriteCatalogueInputs wrote.
struct CatalogueInputs {
  std::string directory;              // "<working dir>/data_inputs/ktmb_BNBplusNuMI_OSC/"
  std::map<std::string, double> pot;  // POT file name -> its "pot" of entry 0
  std::map<std::pair<std::string, std::string>, std::vector<EventInfo>> events;  // (event file, tree) -> entries

  const std::vector<EventInfo>& Events(const std::string& event_file, const std::string& tree) const {
    return events.at({event_file, tree});
  }
};

// Writes every POT file and event file of the 12 file sets below
// `working_dir`, each event tree with `events_per_tree` deterministic events
// (reconstructed energies in [0, 2.4), some in the overflow of a [0, 2)
// channel).  Trees named in `omit_trees` as "<event file>:<tree>" are left
// out.
CatalogueInputs WriteCatalogueInputs(const std::string& working_dir, int events_per_tree = 3,
                                     const std::set<std::string>& omit_trees = {});

// Writes a central-value file at `path` with 42 prediction channels of
// `bins` regular bins on [0, 2), contents 100 + channel + bin / 10, the same
// 42 channels as observation channels and an identity collapse matrix.
void WriteCatalogueCentralValueFile(const std::string& path, int bins = 4);

// Loads `fit`'s defaults from the central-value file `cv_file` with every
// systematic block switched off, its console output swallowed.
void LoadDefaults(Sterfit& fit, const std::string& cv_file);

// Sets all 40 sample switches of `fit` to `on`.
void SetAllSampleSwitches(Sterfit& fit, bool on);

// The contribution of a sample container to prediction channel `channel`
// of `fit`, made the working-histogram way: per file, a clone of the
// channel's template, emptied, filled event by event at e2e_Ereco with
// `weight`, scaled by the file's ratio and copied (bins 1 to n+1) into a
// 1 x N row that is added to (`add`) or subtracted from `target`.
void AccumulateWithWorkingHistogram(const Sterfit& fit, const std::vector<double>& ratios,
                                    const std::vector<std::vector<EventInfo>>& events, int channel, bool add,
                                    const std::function<double(const EventInfo&)>& weight, TMatrixD& target);

// True when the two values have the same bits (NaN included).
bool SameBits(double a, double b);

}  // namespace testsupport

#endif
