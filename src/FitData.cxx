// The fit-data operations (source "2" target) and the Gaussian CLs.

#include <cmath>

#include "CallOrder.h"
#include "FastPath.h"
#include "Math/ProbFuncMathCore.h"
#include "RootInput.h"
#include "Sterfit.h"
#include "TString.h"

namespace {

// target <- source, shape included.
void CopySpectrum(TMatrixD& target, const TMatrixD& source) {
  target.ResizeTo(source);
  target = source;
}

// P(X >= observed) for a Gaussian X of mean `mean` and width 2 sqrt(|mean|);
// a mean of 0 gives a width of 0 and the step function 1 if observed <= mean,
// else 0.
double TailProbability(double observed, double mean) {
  const double sigma = 2 * std::sqrt(std::fabs(mean));
  if (sigma == 0) return observed <= mean ? 1.0 : 0.0;
  return ROOT::Math::normal_cdf_c(observed, sigma, mean);
}

}  // namespace

// The measurement as read from the central-value file, so that it is available before any
// evaluation (matrix_eff_newworld_meas is its copy made by Set_apply_POT).
void Sterfit::Set_meas2fitdata() {
  sterfit::RequireInputsLoaded(sterfit::InputsLoaded(*fast_path, default_oldworld_rows, default_newworld_rows),
                               "Set_meas2fitdata");
  CopySpectrum(matrix_fitdata_newworld, matrix_default_newworld_meas);
  fast_path->fit_data_set = true;
}

// The current prediction (an Asimov spectrum of the last evaluated point).
void Sterfit::Set_asimov2fitdata() {
  sterfit::RequireInputsLoaded(sterfit::InputsLoaded(*fast_path, default_oldworld_rows, default_newworld_rows),
                               "Set_asimov2fitdata");
  CopySpectrum(matrix_fitdata_newworld, matrix_eff_newworld_pred);
  fast_path->fit_data_set = true;
}

void Sterfit::Set_noosc2fitdata() {
  sterfit::RequireInputsLoaded(sterfit::InputsLoaded(*fast_path, default_oldworld_rows, default_newworld_rows),
                               "Set_noosc2fitdata");
  CopySpectrum(matrix_fitdata_newworld, matrix_eff_newworld_noosc);
  fast_path->fit_data_set = true;
}

// Keeps the current prediction as the no-oscillation spectrum.
void Sterfit::Set_asimov2noosc() {
  sterfit::RequireInputsLoaded(sterfit::InputsLoaded(*fast_path, default_oldworld_rows, default_newworld_rows),
                               "Set_asimov2noosc");
  CopySpectrum(matrix_eff_newworld_noosc, matrix_eff_newworld_pred);
}

void Sterfit::Set_toy2fitdata(int itoy) {
  sterfit::RequireInputsLoaded(sterfit::InputsLoaded(*fast_path, default_oldworld_rows, default_newworld_rows),
                               "Set_toy2fitdata");
  const auto toy = map_matrix_toy_pred.find(itoy);
  if (toy == map_matrix_toy_pred.end()) {
    sterfit::Fatal(TString::Format(" ERROR: Set_toy2fitdata, no toy %d (toys 1 to %d)", itoy,
                                   static_cast<int>(map_matrix_toy_pred.size()))
                       .Data());
  }
  CopySpectrum(matrix_fitdata_newworld, toy->second);
  fast_path->fit_data_set = true;
}

// Gaussian CLs of a 3+1 point against the three-flavour null: under each hypothesis the
// delta chi-square is Gaussian with mean mu and width 2 sqrt(|mu|).
//   CLs+b = P(dchi2 >= observed | 3+1, mean delta_chi2_asimov_sterile),
//   CLb   = P(dchi2 >= observed | null, mean delta_chi2_asimov_null),
//   CLs   = CLs+b / CLb.
// Degenerate cases: a mean of 0 gives a step function (see TailProbability);
// CLb = 0 (the observation lies beyond every outcome of the null, or its tail
// underflows) gives 1, meaning no exclusion.  The result is not capped at 1.
// Undefined inputs give an undefined result.
double Sterfit::func_CLs(double delta_chi2_obs, double delta_chi2_asimov_null, double delta_chi2_asimov_sterile) {
  const double cl_sb = TailProbability(delta_chi2_obs, delta_chi2_asimov_sterile);
  const double cl_b = TailProbability(delta_chi2_obs, delta_chi2_asimov_null);
  if (cl_b == 0) return 1;
  return cl_sb / cl_b;
}
