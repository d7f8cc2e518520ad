/*
 * Maps text keys to data members of Sterfit through pointers to members, so code that walks a
 * table can read or set a switch by name on whichever object it holds. One table covers the
 * systematics, the other the samples, where each row also reaches the vector of POT ratios. The
 * tables hold no state of a fit: they are constant, and the values live in the Sterfit object they
 * are applied to. A new switch needs a row here before a loop over the table can reach it.
 */
#ifndef STERFIT_SCAN_STERFITMEMBERS_H
#define STERFIT_SCAN_STERFITMEMBERS_H

// The public switches of a Sterfit object as tables, so that the config can
// name them and the analysis set them in one loop.

#include <vector>

#include "Sterfit.h"

namespace sterfit::scan {

// One row per switch. The row owns nothing: the name points to a string literal, and the flag is
// bound to an object only on use, as in (fit.*row.flag) = true.
struct SystematicSwitch {
  const char* name;  // key under [systematics]
  // A pointer to member says which bool of the class is meant, not which object's, so one table
  // serves any number of Sterfit objects.
  bool Sterfit::*flag;
};

// The keys are spelled independently of the members: "xs" belongs to flag_syst_Xs, so a key cannot
// be built from the member's name or the reverse. Renaming a key changes what a config has to say,
// while renaming a member changes only this table. Being inline, the table is one object shared by
// all the sources that include the header.
inline constexpr SystematicSwitch kSystematicSwitches[] = {
    {"dirt", &Sterfit::flag_syst_dirt}, {"mcstat", &Sterfit::flag_syst_mcstat}, {"flux", &Sterfit::flag_syst_flux},
    {"geant", &Sterfit::flag_syst_geant}, {"xs", &Sterfit::flag_syst_Xs},       {"det", &Sterfit::flag_syst_det},
};

// A sample of the catalogue: its stem (the key under [samples]), its switch
// and the data-to-simulation POT ratios of its files.
struct SampleSwitch {
  // The stem is also the common part of both member names in the row: BNB_nueCC_from_intnue goes
  // with flag_BNB_nueCC_from_intnue and vector_BNB_nueCC_from_intnue_scaleFPOT.
  const char* stem;
  // Selects the sample as a whole; the ratios are a separate member, so changing one does not
  // touch the other.
  bool Sterfit::*flag;
  // Points to the vector member itself, not to its elements, so it stays valid when the vector is
  // resized, and its length can differ from sample to sample.
  std::vector<double> Sterfit::*pot_ratios;
};

// The rows run through the NuMI samples and then the BNB ones, each beam in the order nueCC,
// numuCC, CCpi0, NCpi0 with 6, 6, 4 and 4 rows, so 40 in all. The compiler checks only the member
// types: a row that pairs a stem with another sample's flag or ratios still builds, and would
// switch or scale the wrong sample without an error. When adding or copying a row, change all
// three entries together.
inline const SampleSwitch kSampleSwitches[] = {
    {"NuMI_nueCC_from_intnue", &Sterfit::flag_NuMI_nueCC_from_intnue, &Sterfit::vector_NuMI_nueCC_from_intnue_scaleFPOT},
    {"NuMI_nueCC_from_overlaynumu", &Sterfit::flag_NuMI_nueCC_from_overlaynumu, &Sterfit::vector_NuMI_nueCC_from_overlaynumu_scaleFPOT},
    {"NuMI_nueCC_from_appnue", &Sterfit::flag_NuMI_nueCC_from_appnue, &Sterfit::vector_NuMI_nueCC_from_appnue_scaleFPOT},
    {"NuMI_nueCC_from_appnumu", &Sterfit::flag_NuMI_nueCC_from_appnumu, &Sterfit::vector_NuMI_nueCC_from_appnumu_scaleFPOT},
    {"NuMI_nueCC_from_overlaynueNC", &Sterfit::flag_NuMI_nueCC_from_overlaynueNC, &Sterfit::vector_NuMI_nueCC_from_overlaynueNC_scaleFPOT},
    {"NuMI_nueCC_from_overlaynumuNC", &Sterfit::flag_NuMI_nueCC_from_overlaynumuNC, &Sterfit::vector_NuMI_nueCC_from_overlaynumuNC_scaleFPOT},
    {"NuMI_numuCC_from_overlaynumu", &Sterfit::flag_NuMI_numuCC_from_overlaynumu, &Sterfit::vector_NuMI_numuCC_from_overlaynumu_scaleFPOT},
    {"NuMI_numuCC_from_overlaynue", &Sterfit::flag_NuMI_numuCC_from_overlaynue, &Sterfit::vector_NuMI_numuCC_from_overlaynue_scaleFPOT},
    {"NuMI_numuCC_from_appnue", &Sterfit::flag_NuMI_numuCC_from_appnue, &Sterfit::vector_NuMI_numuCC_from_appnue_scaleFPOT},
    {"NuMI_numuCC_from_appnumu", &Sterfit::flag_NuMI_numuCC_from_appnumu, &Sterfit::vector_NuMI_numuCC_from_appnumu_scaleFPOT},
    {"NuMI_numuCC_from_overlaynumuNC", &Sterfit::flag_NuMI_numuCC_from_overlaynumuNC, &Sterfit::vector_NuMI_numuCC_from_overlaynumuNC_scaleFPOT},
    {"NuMI_numuCC_from_overlaynueNC", &Sterfit::flag_NuMI_numuCC_from_overlaynueNC, &Sterfit::vector_NuMI_numuCC_from_overlaynueNC_scaleFPOT},
    {"NuMI_CCpi0_from_overlaynumu", &Sterfit::flag_NuMI_CCpi0_from_overlaynumu, &Sterfit::vector_NuMI_CCpi0_from_overlaynumu_scaleFPOT},
    {"NuMI_CCpi0_from_appnue", &Sterfit::flag_NuMI_CCpi0_from_appnue, &Sterfit::vector_NuMI_CCpi0_from_appnue_scaleFPOT},
    {"NuMI_CCpi0_from_overlaynumuNC", &Sterfit::flag_NuMI_CCpi0_from_overlaynumuNC, &Sterfit::vector_NuMI_CCpi0_from_overlaynumuNC_scaleFPOT},
    {"NuMI_CCpi0_from_overlaynueNC", &Sterfit::flag_NuMI_CCpi0_from_overlaynueNC, &Sterfit::vector_NuMI_CCpi0_from_overlaynueNC_scaleFPOT},
    {"NuMI_NCpi0_from_overlaynumu", &Sterfit::flag_NuMI_NCpi0_from_overlaynumu, &Sterfit::vector_NuMI_NCpi0_from_overlaynumu_scaleFPOT},
    {"NuMI_NCpi0_from_appnue", &Sterfit::flag_NuMI_NCpi0_from_appnue, &Sterfit::vector_NuMI_NCpi0_from_appnue_scaleFPOT},
    {"NuMI_NCpi0_from_overlaynumuNC", &Sterfit::flag_NuMI_NCpi0_from_overlaynumuNC, &Sterfit::vector_NuMI_NCpi0_from_overlaynumuNC_scaleFPOT},
    {"NuMI_NCpi0_from_overlaynueNC", &Sterfit::flag_NuMI_NCpi0_from_overlaynueNC, &Sterfit::vector_NuMI_NCpi0_from_overlaynueNC_scaleFPOT},
    {"BNB_nueCC_from_intnue", &Sterfit::flag_BNB_nueCC_from_intnue, &Sterfit::vector_BNB_nueCC_from_intnue_scaleFPOT},
    {"BNB_nueCC_from_overlaynumu", &Sterfit::flag_BNB_nueCC_from_overlaynumu, &Sterfit::vector_BNB_nueCC_from_overlaynumu_scaleFPOT},
    {"BNB_nueCC_from_appnue", &Sterfit::flag_BNB_nueCC_from_appnue, &Sterfit::vector_BNB_nueCC_from_appnue_scaleFPOT},
    {"BNB_nueCC_from_appnumu", &Sterfit::flag_BNB_nueCC_from_appnumu, &Sterfit::vector_BNB_nueCC_from_appnumu_scaleFPOT},
    {"BNB_nueCC_from_overlaynueNC", &Sterfit::flag_BNB_nueCC_from_overlaynueNC, &Sterfit::vector_BNB_nueCC_from_overlaynueNC_scaleFPOT},
    {"BNB_nueCC_from_overlaynumuNC", &Sterfit::flag_BNB_nueCC_from_overlaynumuNC, &Sterfit::vector_BNB_nueCC_from_overlaynumuNC_scaleFPOT},
    {"BNB_numuCC_from_overlaynumu", &Sterfit::flag_BNB_numuCC_from_overlaynumu, &Sterfit::vector_BNB_numuCC_from_overlaynumu_scaleFPOT},
    {"BNB_numuCC_from_overlaynue", &Sterfit::flag_BNB_numuCC_from_overlaynue, &Sterfit::vector_BNB_numuCC_from_overlaynue_scaleFPOT},
    {"BNB_numuCC_from_appnue", &Sterfit::flag_BNB_numuCC_from_appnue, &Sterfit::vector_BNB_numuCC_from_appnue_scaleFPOT},
    {"BNB_numuCC_from_appnumu", &Sterfit::flag_BNB_numuCC_from_appnumu, &Sterfit::vector_BNB_numuCC_from_appnumu_scaleFPOT},
    {"BNB_numuCC_from_overlaynumuNC", &Sterfit::flag_BNB_numuCC_from_overlaynumuNC, &Sterfit::vector_BNB_numuCC_from_overlaynumuNC_scaleFPOT},
    {"BNB_numuCC_from_overlaynueNC", &Sterfit::flag_BNB_numuCC_from_overlaynueNC, &Sterfit::vector_BNB_numuCC_from_overlaynueNC_scaleFPOT},
    {"BNB_CCpi0_from_overlaynumu", &Sterfit::flag_BNB_CCpi0_from_overlaynumu, &Sterfit::vector_BNB_CCpi0_from_overlaynumu_scaleFPOT},
    {"BNB_CCpi0_from_appnue", &Sterfit::flag_BNB_CCpi0_from_appnue, &Sterfit::vector_BNB_CCpi0_from_appnue_scaleFPOT},
    {"BNB_CCpi0_from_overlaynumuNC", &Sterfit::flag_BNB_CCpi0_from_overlaynumuNC, &Sterfit::vector_BNB_CCpi0_from_overlaynumuNC_scaleFPOT},
    {"BNB_CCpi0_from_overlaynueNC", &Sterfit::flag_BNB_CCpi0_from_overlaynueNC, &Sterfit::vector_BNB_CCpi0_from_overlaynueNC_scaleFPOT},
    {"BNB_NCpi0_from_overlaynumu", &Sterfit::flag_BNB_NCpi0_from_overlaynumu, &Sterfit::vector_BNB_NCpi0_from_overlaynumu_scaleFPOT},
    {"BNB_NCpi0_from_appnue", &Sterfit::flag_BNB_NCpi0_from_appnue, &Sterfit::vector_BNB_NCpi0_from_appnue_scaleFPOT},
    {"BNB_NCpi0_from_overlaynumuNC", &Sterfit::flag_BNB_NCpi0_from_overlaynumuNC, &Sterfit::vector_BNB_NCpi0_from_overlaynumuNC_scaleFPOT},
    {"BNB_NCpi0_from_overlaynueNC", &Sterfit::flag_BNB_NCpi0_from_overlaynueNC, &Sterfit::vector_BNB_NCpi0_from_overlaynueNC_scaleFPOT},
};

}  // namespace sterfit::scan

#endif
