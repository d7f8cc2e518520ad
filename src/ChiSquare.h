#ifndef STERFIT_CHISQUARE_H
#define STERFIT_CHISQUARE_H

#include "Sterfit.h"

struct SterfitFastPath;

namespace sterfit {

// The chi-square evaluation shared by FCN and FCN_preCal, of the object's
// current fit data, projected prediction and total systematic covariance.
// Works on copies: the object is not changed.  The factorisation runs on
// the threads of `fast` in its scratch buffers.
double EvaluateChi2(const Sterfit& fit, SterfitFastPath& fast);

// The same on the calling thread alone, in scratch buffers of the thread.
double EvaluateChi2(const Sterfit& fit);

}  // namespace sterfit

#endif
