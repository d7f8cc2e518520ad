// The last FCN of frozen mode, kept for FCN_gradient at the same point.
//
// A minimiser asks for the gradient at a point it has just evaluated (the
// end of a line search).  FCN_gradient then takes that FCN's chi-square,
// matrices and Cholesky factor instead of evaluating again, which gives the
// same bits only when nothing that FCN read or wrote has changed since.  So
// the record holds a copy of everything FCN reads that frozen mode does not
// prepare (the point, the switches, the POT ratios, the oscillation base, the
// measurement, the fit data) and of every member it writes (the oscillated
// prediction, the projected measurement, prediction and total covariance, the
// oscillation parameters), and it serves only when all of them hold the same
// bits, under the same freeze, with the chi-square's buffers unused since.
// The prepared inputs (events, binning, covariances, matrix_transform) are
// the freeze's contract.  Exact mode keeps no record: its inputs may change
// anywhere between two calls.

#include <cstring>

#include "FastPath.h"
#include "Sterfit.h"
#include "TailState.h"

namespace sterfit {

namespace {

void Keep(const TMatrixD& matrix, LastFcn::Row& row) {
  row.rows = matrix.GetNrows();
  row.columns = matrix.GetNcols();
  const double* values = matrix.GetMatrixArray();
  row.values.assign(values, values + matrix.GetNoElements());
}

bool Same(const TMatrixD& matrix, const LastFcn::Row& row) {
  return matrix.GetNrows() == row.rows && matrix.GetNcols() == row.columns &&
         static_cast<std::size_t>(matrix.GetNoElements()) == row.values.size() &&
         (row.values.empty() ||
          std::memcmp(matrix.GetMatrixArray(), row.values.data(), row.values.size() * sizeof(double)) == 0);
}

void Switches(Sterfit& fit, std::vector<char>& switches, std::vector<double>& ratios) {
  switches.clear();
  ratios.clear();
  for (const CatalogueCall& call : CatalogueCalls(fit)) {
    switches.push_back(fit.*call.flag);
    ratios.insert(ratios.end(), call.call.ratios->begin(), call.call.ratios->end());
  }
  for (bool on : {fit.flag_syst_flux, fit.flag_syst_geant, fit.flag_syst_Xs, fit.flag_syst_det, fit.flag_syst_dirt,
                  fit.flag_syst_mcstat})
    switches.push_back(on);
}

void Parameters(const Sterfit& fit, double parameters[4]) {
  parameters[0] = fit.dm2_41;
  parameters[1] = fit.sin2_2theta_14;
  parameters[2] = fit.sin2_theta_24;
  parameters[3] = fit.sin2_theta_34;
}

}  // namespace

void RecordLastFcn(Sterfit& fit, SterfitFastPath& path, const double* par, double chi2) {
  LastFcn& last = path.tail.last_fcn;
  last.valid = true;
  last.generation = path.freeze_generation;
  last.factor_uses = path.tail.cholesky.uses;
  std::memcpy(last.point, par, sizeof last.point);
  last.chi2 = chi2;
  Switches(fit, last.switches, last.ratios);
  Keep(fit.matrix_oscillation_base_oldworld_pred, last.base);
  Keep(fit.matrix_default_newworld_meas, last.measurement);
  Keep(fit.matrix_fitdata_newworld, last.fit_data);
  Keep(fit.matrix_oscillation_oldworld_pred, last.oscillated);
  Keep(fit.matrix_eff_newworld_meas, last.eff_meas);
  Keep(fit.matrix_eff_newworld_pred, last.eff_pred);
  Keep(fit.matrix_eff_newworld_abs_syst_total, last.total);
  Parameters(fit, last.parameters);
}

bool LastFcnServes(Sterfit& fit, const SterfitFastPath& path, const double* par) {
  const LastFcn& last = path.tail.last_fcn;
  if (!last.valid || !path.frozen || last.generation != path.freeze_generation ||
      last.factor_uses != path.tail.cholesky.uses || std::memcmp(last.point, par, sizeof last.point) != 0)
    return false;
  double parameters[4];
  Parameters(fit, parameters);
  if (std::memcmp(parameters, last.parameters, sizeof parameters) != 0) return false;
  std::vector<char> switches;
  std::vector<double> ratios;
  Switches(fit, switches, ratios);
  if (switches != last.switches || ratios.size() != last.ratios.size() ||
      (!ratios.empty() && std::memcmp(ratios.data(), last.ratios.data(), ratios.size() * sizeof(double)) != 0))
    return false;
  return Same(fit.matrix_oscillation_base_oldworld_pred, last.base) &&
         Same(fit.matrix_default_newworld_meas, last.measurement) && Same(fit.matrix_fitdata_newworld, last.fit_data) &&
         Same(fit.matrix_oscillation_oldworld_pred, last.oscillated) && Same(fit.matrix_eff_newworld_meas, last.eff_meas) &&
         Same(fit.matrix_eff_newworld_pred, last.eff_pred) && Same(fit.matrix_eff_newworld_abs_syst_total, last.total);
}

}  // namespace sterfit
