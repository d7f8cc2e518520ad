// Toy experiments around the current prediction: a correlated systematic
// shift drawn through the eigen-decomposition of the total covariance, then a
// Poisson draw per bin.  The decompositions of the last few covariances are
// kept by the bits of their elements, since the toys of a point all draw from
// the covariance at the point and the one without oscillation.

#include <cmath>
#include <cstring>
#include <vector>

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

bool SameBits(const std::vector<double>& kept, const double* elements, std::size_t count) {
  return kept.size() == count && std::memcmp(kept.data(), elements, count * sizeof(double)) == 0;
}

// The M x M covariance's eigen-decomposition as TMatrixDSymEigen gives it.
void Decompose(sterfit::ToyDecomposition& decomposition, const TMatrixD& covariance, int M) {
  TMatrixDSym DSmatrix_cov(M);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < M; ++j) DSmatrix_cov(i, j) = covariance(i, j);
  TMatrixDSymEigen DSmatrix_eigen(DSmatrix_cov);
  const TMatrixD& eigenvectors = DSmatrix_eigen.GetEigenVectors();
  const TVectorD& eigenvalues = DSmatrix_eigen.GetEigenValues();
  decomposition.covariance.assign(covariance.GetMatrixArray(), covariance.GetMatrixArray() + static_cast<std::size_t>(M) * M);
  decomposition.eigenvector_columns.resize(static_cast<std::size_t>(M) * M);
  decomposition.widths.resize(M);
  for (int k = 0; k < M; ++k) {
    for (int i = 0; i < M; ++i) decomposition.eigenvector_columns[static_cast<std::size_t>(k) * M + i] = eigenvectors(i, k);
    decomposition.widths[k] = eigenvalues(k) >= 0 ? std::sqrt(eigenvalues(k)) : -1;
  }
}

// The kept decomposition of `covariance` when its bits are those of a kept
// one, else a new one in place of the least recently used.  The
// decomposition is a function of these bits alone, so a kept one gives the
// draws a fresh one gives.
const sterfit::ToyDecomposition& DecompositionOf(sterfit::ToyDecompositions& toys, const TMatrixD& covariance,
                                                 int M) {
  const std::size_t count = static_cast<std::size_t>(M) * M;
  sterfit::ToyDecomposition* oldest = &toys.kept[0];
  for (sterfit::ToyDecomposition& kept : toys.kept) {
    if (SameBits(kept.covariance, covariance.GetMatrixArray(), count)) {
      kept.last_use = ++toys.uses;
      return kept;
    }
    if (kept.last_use < oldest->last_use) oldest = &kept;
  }
  Decompose(*oldest, covariance, M);
  oldest->last_use = ++toys.uses;
  return *oldest;
}

// variation(i) = sum over k of V(i, k) g(k), added in increasing k from zero
// as the matrix product adds it; V's columns are contiguous, so the sum runs
// over all i at once.
void Rotate(const sterfit::ToyDecomposition& decomposition, const double* g, int M, double* variation) {
  for (int i = 0; i < M; ++i) variation[i] = 0;
  for (int k = 0; k < M; ++k) {
    const double* column = decomposition.eigenvector_columns.data() + static_cast<std::size_t>(k) * M;
    const double gk = g[k];
    for (int i = 0; i < M; ++i) variation[i] += column[i] * gk;
  }
}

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

  const sterfit::ToyDecomposition& decomposition =
      DecompositionOf(fast_path->tail.toys, matrix_eff_newworld_abs_syst_total, M);
  std::vector<double> gaus_rand(M);
  std::vector<double> variation(M);

  for (int itoy = 1; itoy <= num_toys; ++itoy) {
    bool flag_negative = true;
    for (long attempt = 1; flag_negative; ++attempt) {
      if (attempt > kMaxAttemptsPerToy) {
        sterfit::Fatal(TString::Format(" ERROR: Set_toy_variations, toy %d: no draw without a negative bin after %ld "
                                       "attempts",
                                       itoy, kMaxAttemptsPerToy)
                           .Data());
      }
      for (int idx = 0; idx < M; ++idx) {
        const double width = decomposition.widths[idx];
        gaus_rand[idx] = width >= 0 ? rand->Gaus(0, width) : 0;
      }
      Rotate(decomposition, gaus_rand.data(), M, variation.data());

      flag_negative = false;
      for (int idx = 0; idx < M; ++idx) {
        const double p = matrix_eff_newworld_pred(0, idx);
        const double val_with_syst = variation[idx] + p;
        if (val_with_syst < 0) {
          if (p < 0.8) {
            variation[idx] = -variation[idx];
          } else {
            flag_negative = true;  // the whole draw is made anew
            break;
          }
        }
      }
    }

    TMatrixD matrix_temp_pred(1, M);
    for (int idx = 0; idx < M; ++idx) {
      const double val_with_syst = variation[idx] + matrix_eff_newworld_pred(0, idx);
      matrix_temp_pred(0, idx) = rand->PoissonD(val_with_syst);
    }

    TMatrixD& toy = map_matrix_toy_pred[itoy];
    toy.Clear();
    toy.ResizeTo(1, M);
    toy = matrix_temp_pred;
  }
}
