#ifndef STERFIT_CHISQUARE_H
#define STERFIT_CHISQUARE_H

#include "Sterfit.h"

struct SterfitFastPath;

namespace sterfit {

struct CholeskyScratch;

// The chi-square evaluation shared by FCN and FCN_preCal, of the object's
// current fit data, projected prediction and total systematic covariance.
// Works on copies: the object is not changed.  The factorisation runs on
// the threads of `fast` in its scratch buffers.
double EvaluateChi2(const Sterfit& fit, SterfitFastPath& fast);

// The same on the calling thread alone, in scratch buffers of the thread.
double EvaluateChi2(const Sterfit& fit);

// The same right after Set_apply_POT, which formed the lower triangle of the
// total covariance in the factor's buffer of `fast` as it wrote
// matrix_eff_newworld_abs_syst_total: the copy is left out.  Without such a
// triangle (any chi-square since has used the buffer) it is EvaluateChi2.
double EvaluateChi2OfFormedTotal(const Sterfit& fit, SterfitFastPath& fast);

// Sizes the chi-square's scratch for n bins; keeps the buffers of earlier
// calls and their contents.
void PrepareCholeskyScratch(CholeskyScratch& scratch, int n);

// The Cholesky factor, in place, of the lower triangle of scratch.factor
// (n x n by rows, its diagonal equal to scratch.diagonal), as the chi-square
// forms it: one thread below a size fixed in ChiSquare.cxx, the evaluation
// threads of `fast` in tiles above it, the same bits for any thread count.
// Afterwards the lower triangle of scratch.factor holds L (C = L L^T) and
// scratch.inverse_pivot 1 / L(i, i).  False at a pivot that is not clearly
// positive against its diagonal element, or not finite.
bool CholeskyFactor(CholeskyScratch& scratch, int n, SterfitFastPath& fast);

// The single-thread factor of CholeskyFactor on the given vector units (the
// CPU must have them), for the tests of each; CholeskyFactor takes the
// widest the CPU has.
enum class FactorUnits { kPortable, kAvx2, kAvx512 };
bool SingleThreadFactor(CholeskyScratch& scratch, int n, FactorUnits units);

}  // namespace sterfit

#endif
