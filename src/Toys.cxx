// Toy experiments around the current prediction: a correlated systematic
// shift drawn through the eigen-decomposition of the total covariance, then a
// Poisson draw per bin.

#include <cmath>

#include "CallOrder.h"
#include "FastPath.h"
#include "RootInput.h"
#include "Sterfit.h"
#include "TMatrixDSym.h"
#include "TMatrixDSymEigen.h"
#include "TRandom3.h"
#include "TString.h"
#include "TVectorD.h"

namespace {

// Attempts of one toy after which a draw with no negative bin is given up:
// a covariance that (almost) always shifts some bin with a prediction of at
// least 0.8 below zero would otherwise hang the job.
constexpr long kMaxAttemptsPerToy = 1000000;

}  // namespace

void Sterfit::Set_toy_variations(int num_toys) {
  sterfit::RequireInputsLoaded(sterfit::InputsLoaded(*fast_path, default_oldworld_rows, default_newworld_rows),
                               "Set_toy_variations");
  map_matrix_toy_pred.clear();
  NUM_TOYS = num_toys;
  if (num_toys <= 0) return;

  const int M = default_newworld_rows;
  auto stored = [](const TMatrixD& m) {  // a TMatrixD emptied by Clear keeps its shape
    return m.GetNoElements() == m.GetNrows() * m.GetNcols() && (m.GetNoElements() == 0 || m.GetMatrixArray());
  };
  if (matrix_eff_newworld_abs_syst_total.GetNrows() != M || matrix_eff_newworld_abs_syst_total.GetNcols() != M ||
      matrix_eff_newworld_pred.GetNrows() != 1 || matrix_eff_newworld_pred.GetNcols() != M ||
      !stored(matrix_eff_newworld_abs_syst_total) || !stored(matrix_eff_newworld_pred)) {
    sterfit::Fatal(TString::Format(" ERROR: Set_toy_variations, the prediction (%d x %d) and the covariance (%d x %d) "
                                   "are not 1 x %d and %d x %d",
                                   matrix_eff_newworld_pred.GetNrows(), matrix_eff_newworld_pred.GetNcols(),
                                   matrix_eff_newworld_abs_syst_total.GetNrows(),
                                   matrix_eff_newworld_abs_syst_total.GetNcols(), M, M, M)
                       .Data());
  }

  if (M == 0) {  // nothing to draw: each toy is an empty spectrum
    for (int itoy = 1; itoy <= num_toys; ++itoy) map_matrix_toy_pred[itoy].ResizeTo(1, 0);
    return;
  }

  // One eigen-decomposition for all toys of the call.
  TMatrixDSym DSmatrix_cov(M);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < M; ++j) DSmatrix_cov(i, j) = matrix_eff_newworld_abs_syst_total(i, j);
  TMatrixDSymEigen DSmatrix_eigen(DSmatrix_cov);
  const TMatrixD matrix_eigenvector = DSmatrix_eigen.GetEigenVectors();
  const TVectorD matrix_eigenvalue = DSmatrix_eigen.GetEigenValues();

  for (int itoy = 1; itoy <= num_toys; ++itoy) {
    TMatrixD matrix_gaus_rand(M, 1);
    TMatrixD matrix_variation(1, M);
    bool flag_negative = true;
    for (long attempt = 1; flag_negative; ++attempt) {
      if (attempt > kMaxAttemptsPerToy) {
        sterfit::Fatal(TString::Format(" ERROR: Set_toy_variations, toy %d: no draw without a negative bin after %ld "
                                       "attempts",
                                       itoy, kMaxAttemptsPerToy)
                           .Data());
      }
      for (int idx = 0; idx < M; ++idx) {
        if (matrix_eigenvalue(idx) >= 0) {
          matrix_gaus_rand(idx, 0) = rand->Gaus(0, std::sqrt(matrix_eigenvalue(idx)));
        } else {
          matrix_gaus_rand(idx, 0) = 0;
        }
      }
      matrix_variation = TMatrixD(TMatrixD::kTransposed, matrix_eigenvector * matrix_gaus_rand);

      flag_negative = false;
      for (int idx = 0; idx < M; ++idx) {
        const double p = matrix_eff_newworld_pred(0, idx);
        const double val_with_syst = matrix_variation(0, idx) + p;
        if (val_with_syst < 0) {
          if (p < 0.8) {
            matrix_variation(0, idx) = -matrix_variation(0, idx);
          } else {
            flag_negative = true;  // the whole draw is made anew
            break;
          }
        }
      }
    }

    TMatrixD matrix_temp_pred(1, M);
    for (int idx = 0; idx < M; ++idx) {
      const double val_with_syst = matrix_variation(0, idx) + matrix_eff_newworld_pred(0, idx);
      matrix_temp_pred(0, idx) = rand->PoissonD(val_with_syst);
    }

    TMatrixD& toy = map_matrix_toy_pred[itoy];
    toy.Clear();
    toy.ResizeTo(1, M);
    toy = matrix_temp_pred;
  }
}
