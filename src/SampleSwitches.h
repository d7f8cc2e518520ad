#ifndef STERFIT_SAMPLESWITCHES_H
#define STERFIT_SAMPLESWITCHES_H

#include "Sterfit.h"

namespace sterfit {

// All 40 sample switches, in declaration order: NuMI, then BNB.
inline constexpr bool Sterfit::*kSampleSwitches[] = {
    &Sterfit::flag_NuMI_nueCC_from_intnue,        &Sterfit::flag_NuMI_nueCC_from_overlaynumu,
    &Sterfit::flag_NuMI_nueCC_from_appnue,        &Sterfit::flag_NuMI_nueCC_from_appnumu,
    &Sterfit::flag_NuMI_nueCC_from_overlaynueNC,  &Sterfit::flag_NuMI_nueCC_from_overlaynumuNC,
    &Sterfit::flag_NuMI_numuCC_from_overlaynumu,  &Sterfit::flag_NuMI_numuCC_from_overlaynue,
    &Sterfit::flag_NuMI_numuCC_from_appnue,       &Sterfit::flag_NuMI_numuCC_from_appnumu,
    &Sterfit::flag_NuMI_numuCC_from_overlaynumuNC, &Sterfit::flag_NuMI_numuCC_from_overlaynueNC,
    &Sterfit::flag_NuMI_CCpi0_from_overlaynumu,   &Sterfit::flag_NuMI_CCpi0_from_appnue,
    &Sterfit::flag_NuMI_CCpi0_from_overlaynumuNC, &Sterfit::flag_NuMI_CCpi0_from_overlaynueNC,
    &Sterfit::flag_NuMI_NCpi0_from_overlaynumu,   &Sterfit::flag_NuMI_NCpi0_from_appnue,
    &Sterfit::flag_NuMI_NCpi0_from_overlaynumuNC, &Sterfit::flag_NuMI_NCpi0_from_overlaynueNC,
    &Sterfit::flag_BNB_nueCC_from_intnue,         &Sterfit::flag_BNB_nueCC_from_overlaynumu,
    &Sterfit::flag_BNB_nueCC_from_appnue,         &Sterfit::flag_BNB_nueCC_from_appnumu,
    &Sterfit::flag_BNB_nueCC_from_overlaynueNC,   &Sterfit::flag_BNB_nueCC_from_overlaynumuNC,
    &Sterfit::flag_BNB_numuCC_from_overlaynumu,   &Sterfit::flag_BNB_numuCC_from_overlaynue,
    &Sterfit::flag_BNB_numuCC_from_appnue,        &Sterfit::flag_BNB_numuCC_from_appnumu,
    &Sterfit::flag_BNB_numuCC_from_overlaynumuNC, &Sterfit::flag_BNB_numuCC_from_overlaynueNC,
    &Sterfit::flag_BNB_CCpi0_from_overlaynumu,    &Sterfit::flag_BNB_CCpi0_from_appnue,
    &Sterfit::flag_BNB_CCpi0_from_overlaynumuNC,  &Sterfit::flag_BNB_CCpi0_from_overlaynueNC,
    &Sterfit::flag_BNB_NCpi0_from_overlaynumu,    &Sterfit::flag_BNB_NCpi0_from_appnue,
    &Sterfit::flag_BNB_NCpi0_from_overlaynumuNC,  &Sterfit::flag_BNB_NCpi0_from_overlaynueNC,
};

}  // namespace sterfit

#endif
