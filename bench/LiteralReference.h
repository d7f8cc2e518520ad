#ifndef STERFIT_BENCH_LITERALREFERENCE_H
#define STERFIT_BENCH_LITERALREFERENCE_H

// The evaluation path of one chi-square written step by step with ROOT's own
// objects, exactly as the operations are defined: a cloned TH1D per file,
// 1 x N row matrices added up, the N x N outer product, the fractional sum
// scaled in place, sub-matrix cuts of the six groups, and the general
// inversion.  It is the yardstick of the library's evaluation path: the same
// numbers, measured in the same run.  It reads the object and changes only
// its oscillation parameters.

#include "Sterfit.h"
#include "TMatrixD.h"

namespace literal {

// The oscillated prediction (1 x N) at the object's current parameters.
TMatrixD ApplyOscillation(Sterfit& fit);

// The projected prediction (1 x M) and total covariance (M x M) of `osc_pred`.
void SetApplyPOT(const Sterfit& fit, const TMatrixD& osc_pred, TMatrixD& eff_pred, TMatrixD& total);

// The chi-square of `data` against `pred` with the systematic covariance `syst`.
double ChiSquare(const TMatrixD& data, const TMatrixD& pred, const TMatrixD& syst);

// FCN: parameters set (sin2_theta_34 = 0), then the three steps above.
double FCN(Sterfit& fit, const double* par);

}  // namespace literal

#endif
