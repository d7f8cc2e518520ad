/*
 * Computes the chi-square of the fit at one oscillation point in plain matrix steps, without
 * shortcuts. FCN sets the parameters in the fit object, and from then on the data runs one way:
 * ApplyOscillation builds a one-row prediction from the events, SetApplyPOT turns it into the
 * final bins together with their systematic covariance, and ChiSquare compares it with the data.
 * The parameters must be set first, since the event probabilities are taken from the fit object.
 */
#include "LiteralReference.h"

#include "SampleCatalogue.h"
#include "TH1D.h"

namespace literal {

namespace {

// Adds one channel call to the prediction. Each of its event lists gets its own histogram and its
// own ratio, and is added as a full-length row that is zero outside the channel.
void AddSample(Sterfit& fit, const sterfit::ChannelCall& call, TMatrixD& pred) {
  const int N = pred.GetNcols();
  const int flag_osc = call.mode;
  for (std::size_t k = 0; k < call.events->size(); ++k) {
    // The clone supplies the channel's binning; Reset then clears the contents copied with it. The
    // clone belongs to this loop and is deleted at the end of each pass.
    TH1D* h1d_temp = static_cast<TH1D*>(fit.map_default_h1d_pred[call.channel]->Clone("h1d_temp"));
    h1d_temp->Reset();
    for (const EventInfo& event : (*call.events)[k]) {
      // The probability depends on true energy and baseline, while the event is binned by its
      // reconstructed energy.
      const double prob = fit.Prob_oscillaion(event.e2e_Etrue, event.e2e_baseline, flag_osc);
      h1d_temp->Fill(event.e2e_Ereco, prob * event.e2e_weight_xs);
    }
    h1d_temp->Scale(call.ratios->at(k));

    TMatrixD matrix_temp(1, N);
    int bin_index_base = 0;
    // Channels count from 1, and each takes its number of bins plus one. With 25 bins in each of
    // channels 1 and 2, channel 3 starts at 2 * 26 = 52.
    for (int ich = 1; ich < call.channel; ich++) bin_index_base += fit.map_default_h1d_pred[ich]->GetNbinsX() + 1;
    const int bins = h1d_temp->GetNbinsX();
    // Copies histogram bins 1 to bins + 1, so the overflow bin is kept as the channel's last entry
    // and the underflow bin 0 is left out.
    for (int ibin = 0; ibin <= bins; ibin++) matrix_temp(0, bin_index_base + ibin) = h1d_temp->GetBinContent(ibin + 1);
    pred = pred + matrix_temp;
    delete h1d_temp;
  }
}

}  // namespace

TMatrixD ApplyOscillation(Sterfit& fit) {
  TMatrixD pred = fit.matrix_oscillation_base_oldworld_pred;
  // The order of the rows matters for the last digits, because floating-point sums depend on the
  // order of addition.
  for (const sterfit::SampleRow* row : sterfit::AdditionOrder()) {
    // The flag is a pointer to a member of the fit, so each row is switched on or off by the fit
    // object passed in.
    if (!(fit.*row->flag)) continue;
    sterfit::ForEachChannelCall(fit, *row, [&](const sterfit::ChannelCall& call) { AddSample(fit, call, pred); });
  }
  for (int idx = 0; idx < pred.GetNcols(); idx++) {
    // Negative entries fall under this limit too, so the returned prediction holds none.
    if (pred(0, idx) < 0.0001) pred(0, idx) = 0;
  }
  return pred;
}

void SetApplyPOT(const Sterfit& fit, const TMatrixD& osc_pred, TMatrixD& eff_pred, TMatrixD& total) {
  const int N = fit.matrix_transform.GetNrows();
  const int M = fit.matrix_transform.GetNcols();

  TMatrixD matrix_temp_oscillation_oldworld_pred = osc_pred;
  TMatrixD matrix_temp_oldworld_abs_syst_addi = fit.matrix_default_oldworld_abs_syst_addi;
  TMatrixD matrix_temp_newworld_abs_syst_mcstat = fit.matrix_default_newworld_abs_syst_mcstat;

  // Assignment between ROOT matrices needs equal shapes, and FCN passes in matrices without a
  // size.
  eff_pred.ResizeTo(1, M);
  eff_pred = matrix_temp_oscillation_oldworld_pred * fit.matrix_transform;

  TMatrixD matrix_temp_oldworld_abs_syst(N, N);
  TMatrixD matrix_subb_oldworld_abs_syst(N, N);
  // The enabled relative covariances are summed first, so a single scaling by the prediction below
  // serves them all.
  if (fit.flag_syst_flux) matrix_subb_oldworld_abs_syst += fit.matrix_default_oldworld_rel_syst_flux;
  if (fit.flag_syst_geant) matrix_subb_oldworld_abs_syst += fit.matrix_default_oldworld_rel_syst_geant;
  if (fit.flag_syst_Xs) matrix_subb_oldworld_abs_syst += fit.matrix_default_oldworld_rel_syst_Xs;
  if (fit.flag_syst_det) matrix_subb_oldworld_abs_syst += fit.matrix_default_oldworld_rel_syst_det;

  TMatrixD matrix_temp_oscillation_oldworld_pred_T(TMatrixD::kTransposed, matrix_temp_oscillation_oldworld_pred);
  // Column times row gives an N by N matrix whose element (i, j) is the product of predictions i
  // and j.
  TMatrixD matrix_pred_product = matrix_temp_oscillation_oldworld_pred_T * matrix_temp_oscillation_oldworld_pred;

  // Turns relative into absolute covariance: predictions 10 and 20 with a relative element of 0.01
  // give 10 * 20 * 0.01 = 2. Only the lower triangle is read, and its result is mirrored, so the
  // matrix comes out exactly symmetric.
  for (int idx = 0; idx < N; idx++) {
    for (int jdx = 0; jdx <= idx; jdx++) {
      const double cv_ij = matrix_pred_product(idx, jdx);
      const double fcov_ij = matrix_subb_oldworld_abs_syst(idx, jdx);
      const double result = cv_ij * fcov_ij;
      matrix_subb_oldworld_abs_syst(idx, jdx) = result;
      matrix_subb_oldworld_abs_syst(jdx, idx) = result;
    }
  }

  matrix_temp_oldworld_abs_syst += matrix_subb_oldworld_abs_syst;
  // Added after the scaling because this part is already absolute and must not be multiplied by
  // the prediction.
  if (fit.flag_syst_dirt) matrix_temp_oldworld_abs_syst += matrix_temp_oldworld_abs_syst_addi;
  const TMatrixD& A = matrix_temp_oldworld_abs_syst;

  // The N bins are two beams of three groups with u bins each, so N has to be a multiple of 6 and
  // M equal to 2 * u. With N = 600, u is 100, the second beam starts at 300 and the result is 200
  // by 200.
  const int u = N / 6;
  // Sum of the nine group blocks whose top-left corners are (row_base + g u,
  // col_base + h u), added in the order AA BB CC AB AC BC BA CA CB; for a
  // beam with itself the lower blocks are the transposes of the upper ones.
  auto collapse = [&](int row_base, int col_base, bool same_beam) {
    auto cut = [&](int g, int h) {
      // GetSub includes its upper bounds, hence the - 1: with u = 100 and both bases 0, cut(1, 2)
      // takes rows 100 to 199 and columns 200 to 299.
      return A.GetSub(row_base + g * u, row_base + (g + 1) * u - 1, col_base + h * u, col_base + (h + 1) * u - 1);
    };
    TMatrixD matrix_AA = cut(0, 0), matrix_BB = cut(1, 1), matrix_CC = cut(2, 2);
    TMatrixD matrix_AB = cut(0, 1), matrix_AC = cut(0, 2), matrix_BC = cut(1, 2);
    TMatrixD matrix_BA = same_beam ? TMatrixD(TMatrixD::kTransposed, matrix_AB) : cut(1, 0);
    TMatrixD matrix_CA = same_beam ? TMatrixD(TMatrixD::kTransposed, matrix_AC) : cut(2, 0);
    TMatrixD matrix_CB = same_beam ? TMatrixD(TMatrixD::kTransposed, matrix_BC) : cut(2, 1);
    return TMatrixD(matrix_AA + matrix_BB + matrix_CC + matrix_AB + matrix_AC + matrix_BC + matrix_BA + matrix_CA +
                    matrix_CB);
  };
  TMatrixD matrix_temp_BNB2BNB = collapse(0, 0, true);
  TMatrixD matrix_temp_NuMI2NuMI = collapse(3 * u, 3 * u, true);
  // Blocks between different beams aren't symmetric in themselves, so all nine are cut out; the
  // opposite corner of the total is then the transpose of this sum.
  TMatrixD matrix_temp_BNB2NuMI = collapse(0, 3 * u, false);
  TMatrixD matrix_temp_NuMI2BNB(TMatrixD::kTransposed, matrix_temp_BNB2NuMI);

  TMatrixD matrix_temp_total(2 * u, 2 * u);
  matrix_temp_total.SetSub(0, 0, matrix_temp_BNB2BNB);
  matrix_temp_total.SetSub(u, u, matrix_temp_NuMI2NuMI);
  matrix_temp_total.SetSub(0, u, matrix_temp_BNB2NuMI);
  matrix_temp_total.SetSub(u, 0, matrix_temp_NuMI2BNB);

  total.ResizeTo(M, M);
  total = matrix_temp_total;
  // Added after the collapse because it's already given in the M final bins.
  if (fit.flag_syst_mcstat) total += matrix_temp_newworld_abs_syst_mcstat;
}

double ChiSquare(const TMatrixD& data, const TMatrixD& pred, const TMatrixD& syst) {
  TMatrixD matrix_data_total = data;
  TMatrixD matrix_pred_total = pred;
  TMatrixD matrix_cov_syst_total = syst;
  const int rows = matrix_cov_syst_total.GetNrows();
  TMatrixD matrix_cov_stat_total(rows, rows);
  TMatrixD matrix_cov_total(rows, rows);
  for (int idx = 0; idx < rows; idx++) {
    const double val_data = matrix_data_total(0, idx);
    const double val_pred = matrix_pred_total(0, idx);
    double val_stat_cov = 0;
    // Statistical variance in the combined Neyman-Pearson form: data 4 and prediction 2 give 3 /
    // (1/4 + 2/2) = 2.4. Empty data uses half the prediction and an empty prediction uses the
    // data, which also avoids a division by zero.
    if (val_data == 0) {
      val_stat_cov = val_pred / 2;
    } else if (val_pred != 0) {
      val_stat_cov = 3. / (1. / val_data + 2. / val_pred);
    } else {
      val_stat_cov = val_data;
    }
    // Without these small floors, a bin with neither data, prediction nor systematic error would
    // leave a zero on the diagonal and the sum couldn't be inverted. The systematic matrix is a
    // local copy, so the caller's stays unchanged.
    if (val_stat_cov == 0) val_stat_cov = 0.000001;
    if (matrix_cov_syst_total(idx, idx) == 0) matrix_cov_syst_total(idx, idx) = 0.000001;
    matrix_cov_stat_total(idx, idx) = val_stat_cov;
  }
  matrix_cov_total = matrix_cov_syst_total + matrix_cov_stat_total;
  TMatrixD matrix_cov_total_inv = matrix_cov_total;
  // Invert overwrites the matrix it is called on, so it works on a copy.
  matrix_cov_total_inv.Invert();
  TMatrixD matrix_delta = matrix_pred_total - matrix_data_total;
  TMatrixD matrix_delta_T(TMatrixD::kTransposed, matrix_delta);
  // Row times inverse times column leaves a 1 by 1 matrix, whose only element is the chi-square.
  TMatrixD matrix_chi2 = (matrix_delta * matrix_cov_total_inv) * matrix_delta_T;
  return matrix_chi2(0, 0);
}

// Reads three values from par, and the fourth oscillation parameter is fixed at 0. The fit object
// keeps the new parameters after the call.
double FCN(Sterfit& fit, const double* par) {
  fit.Set_oscillation_pars(par[0], par[1], par[2], 0);
  const TMatrixD osc_pred = ApplyOscillation(fit);
  TMatrixD eff_pred, total;
  SetApplyPOT(fit, osc_pred, eff_pred, total);
  return ChiSquare(fit.matrix_fitdata_newworld, eff_pred, total);
}

}  // namespace literal
