#ifndef STERFIT_CHISQUARE_H
#define STERFIT_CHISQUARE_H

#include "Sterfit.h"

namespace sterfit {

// The chi-square evaluation shared by FCN and FCN_preCal, of the object's
// current fit data, projected prediction and total systematic covariance.
// Works on copies: the object is not changed.
double EvaluateChi2(const Sterfit& fit);

}  // namespace sterfit

#endif
