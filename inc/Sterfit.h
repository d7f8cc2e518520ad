#ifndef STERFIT_H
#define STERFIT_H

// Sterile-neutrino (3+1) oscillation fit of a detector that sees the BNB and
// NuMI beams in seven event channels per beam.
//
// Call order of a driver:
//   1. construct a Sterfit and set the switches flag_syst_* and flag_NuMI_* / flag_BNB_*
//      (Set_num_threads, Set_quiet, Set_minimizer_quiet at any time);
//   2. Set_default_cv_cov once, then Set_oscillation_base once (it reads the event
//      samples from ./data_inputs/ktmb_BNBplusNuMI_OSC/, relative to the working
//      directory); optionally Freeze_inputs;
//   3. a fit-data operation: Set_meas2fitdata, or Set_oscillation_pars, Apply_oscillation
//      and Set_apply_POT at a point followed by Set_asimov2fitdata (an Asimov spectrum) or
//      Set_toy_variations and Set_toy2fitdata (an FCN before any fit data forms the same
//      prediction, with one warning per object);
//   4. FCN, FCN_preCal and Minimization_OscPars_FullCov as often as needed.
//
// Units: dm2_41 in eV^2; the oscillation phase is 1.267 dm2_41 L / E, so the
// event samples carry the true energy and the baseline in a pair of units whose
// ratio L / E is km/GeV, i.e. m/MeV (the generated inputs: MeV and m).  The
// reconstructed energy is in the unit of the channels' binning.

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "TMatrixD.h"
#include "TString.h"

class TH1;
class TH1D;
class TH2;
class TF1;
class TGraph;
class THStack;
class TCanvas;
class TPad;
class TVirtualPad;
class TRandom3;

struct SterfitFastPath;
namespace sterfit {
struct GradientState;
}

// One simulated event as read from a sample tree.
struct EventInfo {
  int e2e_pdg;
  int e2e_flag_FC;
  double e2e_Etrue;      // MeV (or GeV with a baseline in km)
  double e2e_Ereco;      // in the unit of the channel's binning
  double e2e_weight_xs;
  double e2e_baseline;   // m (or km with an energy in GeV)
};

class Sterfit {
 public:
  // Every systematic and sample switch on, exposure factors scaleF_POT_* 1,
  // parameters, results and NUM_TOYS 0, the toy generator seeded with 4357;
  // one evaluation thread, inputs not frozen, progress and minimiser messages on.
  Sterfit();
  ~Sterfit();

  // Reads the central-value file, the dirt covariance, the simulation-statistics
  // text file and the covariance folders.  Folder names are joined to file
  // names as they are, so they end with "/".
  void Set_default_cv_cov(TString default_cv_file, TString default_dirtadd_file, TString default_mcstat_file,
                          TString default_fluxXs_dir, TString default_detector_dir);

  // Reads every switched-on event sample and forms the oscillation base.
  void Set_oscillation_base();

  void Set_oscillation_base_subfunc(TString strfile_mcPOT, TString strfile_dataPOT, std::vector<double>* vec_ratioPOT,
                                    TString strfile_mc_e2e, TString str_treename,
                                    std::vector<std::vector<EventInfo>>* vec_vec_eventinfo);

  void Set_oscillation_base_minus(std::vector<double>* vec_ratioPOT,
                                  std::vector<std::vector<EventInfo>>* vec_vec_eventinfo, int pred_channel_index,
                                  TString str_osc_mode);

  void Set_oscillation_base_added(std::vector<double>* vec_ratioPOT,
                                  std::vector<std::vector<EventInfo>>* vec_vec_eventinfo, int pred_channel_index,
                                  TString str_osc_mode);

  // Stores the point, nothing else.  dm2_41 in eV^2.  sin2_2theta_14 is taken
  // as the effective sin^2(theta_14) = s, despite its name: the literature's
  // sin^2(2 theta_ee) is 4 s (1 - s).  sin2_theta_34 is stored and unused by
  // every operation (FCN sets it to 0).
  void Set_oscillation_pars(double val_dm2_41, double val_sin2_2theta_14, double val_sin2_theta_24,
                            double val_sin2_theta_34) {
    dm2_41 = val_dm2_41;
    sin2_2theta_14 = val_sin2_2theta_14;
    sin2_theta_24 = val_sin2_theta_24;
    sin2_theta_34 = val_sin2_theta_34;
  }

  void Apply_oscillation();

  // The weight factor of one event at the current point; Etrue and baseline as
  // in EventInfo, strflag_osc an oscillation mode from 1 to 6 (nue2nue,
  // numu2numu, numu2nue, nue2numu, nueNC, numuNC).
  double Prob_oscillaion(double Etrue, double baseline, int strflag_osc);

  void Set_apply_POT();

  // Draws num_toys toy spectra around the current prediction (run FCN at the
  // point first) into map_matrix_toy_pred, numbered from 1 to num_toys.
  void Set_toy_variations(int num_toys);

  // Fit data from a source: toy itoy (1 to num_toys), the measurement, the
  // current prediction (Asimov), or the no-oscillation spectrum, which
  // Set_asimov2noosc takes from the current prediction (evaluate FCN at dm2_41 = 0 first).
  void Set_toy2fitdata(int itoy);
  void Set_meas2fitdata();
  void Set_asimov2fitdata();
  void Set_noosc2fitdata();
  void Set_asimov2noosc();

  void Plot_user();

  // Migrad fit of (dm2_41, sin2_2theta_14, sin2_theta_24) from the given start;
  // init_sin2_theta_34 is unused.  roostr_flag_fixpar fixes parameters at their
  // start by case-sensitive words it contains: "dm2", "t14", "t24" (e.g.
  // "dm2_t24"); any other text fixes nothing.  Results go to minimization_*;
  // the status is Minuit2's, or 123 / 124 for a NaN value / error.
  void Minimization_OscPars_FullCov(double init_dm2_41, double init_sin2_2theta_14, double init_sin2_theta_24,
                                    double init_sin2_theta_34, TString roostr_flag_fixpar);

  // Chi-square at the point par = (dm2_41, sin2_2theta_14, sin2_theta_24),
  // and of the current oscillated prediction.  A total covariance that cannot
  // be inverted gives 1e30, which steers a minimiser away from the point.
  double FCN(const double* par);
  double FCN_preCal();

  // Gaussian CLs of a 3+1 point against the three-flavour null, from the
  // observed delta chi-square and its Asimov values under the null (mu0 >= 0)
  // and under the 3+1 point (mu1 <= 0).
  double func_CLs(double delta_chi2_obs, double delta_chi2_asimov_null, double delta_chi2_asimov_sterile);

  // generator and exposure factors
  TRandom3* rand;
  double scaleF_POT_BNB;
  double scaleF_POT_NuMI;

  // oscillation parameters of the current point
  double dm2_41;
  double sin2_2theta_14;
  double sin2_theta_24;
  double sin2_theta_34;

  // result of the last minimisation
  int minimization_status;
  double minimization_chi2;
  double minimization_dm2_41_val;
  double minimization_sin2_2theta_14_val;
  double minimization_sin2_theta_24_val;
  double minimization_sin2_theta_34_val;
  double minimization_dm2_41_err;
  double minimization_sin2_2theta_14_err;
  double minimization_sin2_theta_24_err;
  double minimization_sin2_theta_34_err;

  // systematic switches
  bool flag_syst_dirt;
  bool flag_syst_mcstat;
  bool flag_syst_flux;
  bool flag_syst_geant;
  bool flag_syst_Xs;
  bool flag_syst_det;

  // sample switches
  bool flag_NuMI_nueCC_from_intnue;
  bool flag_NuMI_nueCC_from_overlaynumu;
  bool flag_NuMI_nueCC_from_appnue;
  bool flag_NuMI_nueCC_from_appnumu;
  bool flag_NuMI_nueCC_from_overlaynueNC;
  bool flag_NuMI_nueCC_from_overlaynumuNC;
  bool flag_NuMI_numuCC_from_overlaynumu;
  bool flag_NuMI_numuCC_from_overlaynue;
  bool flag_NuMI_numuCC_from_appnue;
  bool flag_NuMI_numuCC_from_appnumu;
  bool flag_NuMI_numuCC_from_overlaynumuNC;
  bool flag_NuMI_numuCC_from_overlaynueNC;
  bool flag_NuMI_CCpi0_from_overlaynumu;
  bool flag_NuMI_CCpi0_from_appnue;
  bool flag_NuMI_CCpi0_from_overlaynumuNC;
  bool flag_NuMI_CCpi0_from_overlaynueNC;
  bool flag_NuMI_NCpi0_from_overlaynumu;
  bool flag_NuMI_NCpi0_from_appnue;
  bool flag_NuMI_NCpi0_from_overlaynumuNC;
  bool flag_NuMI_NCpi0_from_overlaynueNC;
  bool flag_BNB_nueCC_from_intnue;
  bool flag_BNB_nueCC_from_overlaynumu;
  bool flag_BNB_nueCC_from_appnue;
  bool flag_BNB_nueCC_from_appnumu;
  bool flag_BNB_nueCC_from_overlaynueNC;
  bool flag_BNB_nueCC_from_overlaynumuNC;
  bool flag_BNB_numuCC_from_overlaynumu;
  bool flag_BNB_numuCC_from_overlaynue;
  bool flag_BNB_numuCC_from_appnue;
  bool flag_BNB_numuCC_from_appnumu;
  bool flag_BNB_numuCC_from_overlaynumuNC;
  bool flag_BNB_numuCC_from_overlaynueNC;
  bool flag_BNB_CCpi0_from_overlaynumu;
  bool flag_BNB_CCpi0_from_appnue;
  bool flag_BNB_CCpi0_from_overlaynumuNC;
  bool flag_BNB_CCpi0_from_overlaynueNC;
  bool flag_BNB_NCpi0_from_overlaynumu;
  bool flag_BNB_NCpi0_from_appnue;
  bool flag_BNB_NCpi0_from_overlaynumuNC;
  bool flag_BNB_NCpi0_from_overlaynueNC;

  // collapse matrix and measurement
  TMatrixD matrix_transform;
  std::map<int, TH1D*> map_default_h1d_meas;
  std::map<int, int> map_default_h1d_meas_bins;
  std::map<int, double> map_default_h1d_meas_xlow;
  std::map<int, double> map_default_h1d_meas_xhgh;
  std::map<int, int> map_default_newworld_meas_bins;
  std::vector<double> vector_default_newworld_meas;
  TMatrixD matrix_default_newworld_meas;

  // default prediction
  std::map<int, TH1D*> map_default_h1d_pred;
  std::map<int, int> map_default_h1d_pred_bins;
  std::map<int, double> map_default_h1d_pred_xlow;
  std::map<int, double> map_default_h1d_pred_xhgh;
  std::map<int, int> map_default_oldworld_pred_bins;
  std::vector<double> vector_default_oldworld_pred;
  TMatrixD matrix_default_oldworld_pred;

  // oscillated prediction
  TMatrixD matrix_oscillation_base_oldworld_pred;
  TMatrixD matrix_oscillation_oldworld_pred;

  // default covariances
  TMatrixD matrix_default_oldworld_abs_syst_addi;
  TMatrixD matrix_default_oldworld_rel_syst_flux;
  TMatrixD matrix_default_oldworld_rel_syst_geant;
  TMatrixD matrix_default_oldworld_rel_syst_Xs;
  TMatrixD matrix_default_oldworld_rel_syst_det;
  TMatrixD matrix_default_newworld_abs_syst_mcstat;

  // effective quantities in the measurement binning
  TMatrixD matrix_eff_newworld_abs_syst_addi;
  TMatrixD matrix_eff_newworld_abs_syst_mcstat;
  TMatrixD matrix_eff_newworld_abs_syst_flux;
  TMatrixD matrix_eff_newworld_abs_syst_geant;
  TMatrixD matrix_eff_newworld_abs_syst_Xs;
  TMatrixD matrix_eff_newworld_abs_syst_det;
  TMatrixD matrix_eff_newworld_abs_syst_total;
  TMatrixD matrix_eff_newworld_meas;
  TMatrixD matrix_eff_newworld_pred;
  TMatrixD matrix_eff_newworld_noosc;
  TMatrixD matrix_fitdata_newworld;

  // toys
  int NUM_TOYS;
  std::map<int, TMatrixD> map_matrix_toy_pred;

  // sample containers
  std::vector<double> vector_NuMI_nueCC_from_intnue_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_nueCC_from_intnue_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_nueCC_from_intnue_PC_eventinfo;
  std::vector<double> vector_NuMI_nueCC_from_overlaynumu_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_nueCC_from_overlaynumu_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_nueCC_from_overlaynumu_PC_eventinfo;
  std::vector<double> vector_NuMI_nueCC_from_appnue_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_nueCC_from_appnue_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_nueCC_from_appnue_PC_eventinfo;
  std::vector<double> vector_NuMI_nueCC_from_appnumu_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_nueCC_from_appnumu_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_nueCC_from_appnumu_PC_eventinfo;
  std::vector<double> vector_NuMI_nueCC_from_overlaynueNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_nueCC_from_overlaynueNC_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_nueCC_from_overlaynueNC_PC_eventinfo;
  std::vector<double> vector_NuMI_nueCC_from_overlaynumuNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_nueCC_from_overlaynumuNC_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_nueCC_from_overlaynumuNC_PC_eventinfo;
  std::vector<double> vector_NuMI_numuCC_from_overlaynumu_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_numuCC_from_overlaynumu_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_numuCC_from_overlaynumu_PC_eventinfo;
  std::vector<double> vector_NuMI_numuCC_from_overlaynue_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_numuCC_from_overlaynue_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_numuCC_from_overlaynue_PC_eventinfo;
  std::vector<double> vector_NuMI_numuCC_from_appnue_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_numuCC_from_appnue_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_numuCC_from_appnue_PC_eventinfo;
  std::vector<double> vector_NuMI_numuCC_from_appnumu_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_numuCC_from_appnumu_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_numuCC_from_appnumu_PC_eventinfo;
  std::vector<double> vector_NuMI_numuCC_from_overlaynumuNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_numuCC_from_overlaynumuNC_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_numuCC_from_overlaynumuNC_PC_eventinfo;
  std::vector<double> vector_NuMI_numuCC_from_overlaynueNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_numuCC_from_overlaynueNC_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_numuCC_from_overlaynueNC_PC_eventinfo;
  std::vector<double> vector_NuMI_CCpi0_from_overlaynumu_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_CCpi0_from_overlaynumu_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_CCpi0_from_overlaynumu_PC_eventinfo;
  std::vector<double> vector_NuMI_CCpi0_from_appnue_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_CCpi0_from_appnue_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_CCpi0_from_appnue_PC_eventinfo;
  std::vector<double> vector_NuMI_CCpi0_from_overlaynumuNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_CCpi0_from_overlaynumuNC_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_CCpi0_from_overlaynumuNC_PC_eventinfo;
  std::vector<double> vector_NuMI_CCpi0_from_overlaynueNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_CCpi0_from_overlaynueNC_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_CCpi0_from_overlaynueNC_PC_eventinfo;
  std::vector<double> vector_NuMI_NCpi0_from_overlaynumu_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_NCpi0_from_overlaynumu_eventinfo;
  std::vector<double> vector_NuMI_NCpi0_from_appnue_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_NCpi0_from_appnue_eventinfo;
  std::vector<double> vector_NuMI_NCpi0_from_overlaynumuNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_NCpi0_from_overlaynumuNC_eventinfo;
  std::vector<double> vector_NuMI_NCpi0_from_overlaynueNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_NuMI_NCpi0_from_overlaynueNC_eventinfo;
  std::vector<double> vector_BNB_nueCC_from_intnue_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_nueCC_from_intnue_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_nueCC_from_intnue_PC_eventinfo;
  std::vector<double> vector_BNB_nueCC_from_overlaynumu_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_nueCC_from_overlaynumu_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_nueCC_from_overlaynumu_PC_eventinfo;
  std::vector<double> vector_BNB_nueCC_from_appnue_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_nueCC_from_appnue_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_nueCC_from_appnue_PC_eventinfo;
  std::vector<double> vector_BNB_nueCC_from_appnumu_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_nueCC_from_appnumu_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_nueCC_from_appnumu_PC_eventinfo;
  std::vector<double> vector_BNB_nueCC_from_overlaynueNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_nueCC_from_overlaynueNC_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_nueCC_from_overlaynueNC_PC_eventinfo;
  std::vector<double> vector_BNB_nueCC_from_overlaynumuNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_nueCC_from_overlaynumuNC_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_nueCC_from_overlaynumuNC_PC_eventinfo;
  std::vector<double> vector_BNB_numuCC_from_overlaynumu_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_numuCC_from_overlaynumu_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_numuCC_from_overlaynumu_PC_eventinfo;
  std::vector<double> vector_BNB_numuCC_from_overlaynue_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_numuCC_from_overlaynue_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_numuCC_from_overlaynue_PC_eventinfo;
  std::vector<double> vector_BNB_numuCC_from_appnue_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_numuCC_from_appnue_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_numuCC_from_appnue_PC_eventinfo;
  std::vector<double> vector_BNB_numuCC_from_appnumu_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_numuCC_from_appnumu_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_numuCC_from_appnumu_PC_eventinfo;
  std::vector<double> vector_BNB_numuCC_from_overlaynumuNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_numuCC_from_overlaynumuNC_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_numuCC_from_overlaynumuNC_PC_eventinfo;
  std::vector<double> vector_BNB_numuCC_from_overlaynueNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_numuCC_from_overlaynueNC_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_numuCC_from_overlaynueNC_PC_eventinfo;
  std::vector<double> vector_BNB_CCpi0_from_overlaynumu_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_CCpi0_from_overlaynumu_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_CCpi0_from_overlaynumu_PC_eventinfo;
  std::vector<double> vector_BNB_CCpi0_from_appnue_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_CCpi0_from_appnue_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_CCpi0_from_appnue_PC_eventinfo;
  std::vector<double> vector_BNB_CCpi0_from_overlaynumuNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_CCpi0_from_overlaynumuNC_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_CCpi0_from_overlaynumuNC_PC_eventinfo;
  std::vector<double> vector_BNB_CCpi0_from_overlaynueNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_CCpi0_from_overlaynueNC_FC_eventinfo;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_CCpi0_from_overlaynueNC_PC_eventinfo;
  std::vector<double> vector_BNB_NCpi0_from_overlaynumu_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_NCpi0_from_overlaynumu_eventinfo;
  std::vector<double> vector_BNB_NCpi0_from_appnue_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_NCpi0_from_appnue_eventinfo;
  std::vector<double> vector_BNB_NCpi0_from_overlaynumuNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_NCpi0_from_overlaynumuNC_eventinfo;
  std::vector<double> vector_BNB_NCpi0_from_overlaynueNC_scaleFPOT;
  std::vector<std::vector<EventInfo>> vector_vector_BNB_NCpi0_from_overlaynueNC_eventinfo;

  // ---- Additions to the specified interface ----

  // Threads used by the evaluation path (FCN, Apply_oscillation,
  // Set_apply_POT); 1 by default. Results do not depend on the count.
  void Set_num_threads(int num_threads);

  // Frozen inputs.  By default every evaluation reads the current contents of
  // every input (events, POT ratios, switches, binning, matrix_transform,
  // covariances), so in-place edits between calls are always followed.
  // Freeze_inputs promises that the loaded inputs are not edited any more:
  // from then on evaluations reuse data prepared from them, and an edit that
  // the sampled guard still sees stops the process with an error line (an
  // unsampled edit is the caller's broken promise).  Thaw_inputs,
  // Set_default_cv_cov and Set_oscillation_base end a freeze.
  void Freeze_inputs();
  void Thaw_inputs();
  bool Inputs_frozen() const;

  // Frozen mode only: per-bin sine sums of the last few dm2_41 values are kept
  // and reused when dm2_41 repeats (bitwise the same results); on by default.
  void Set_dm2_reuse(bool on);

  // Quiet mode: silences the library's progress lines (loading, switches);
  // errors and warnings are always printed.  Off by default.
  void Set_quiet(bool quiet);
  bool Is_quiet() const;
  // Silences Minuit2's own messages during Minimization_OscPars_FullCov (the
  // summary line stays unless Set_quiet is on).  Off by default.
  void Set_minimizer_quiet(bool quiet);
  bool Is_minimizer_quiet() const;

  // Errors as exceptions: with this process-wide switch on, a fatal input
  // error throws sterfit::Error carrying the same line instead of ending the
  // process (for Python drivers, where it becomes a Python exception).  The
  // object that threw must not be used further.  Off by default.
  static void Set_errors_throw(bool on);

  // The chi-square of FCN at `par` (dm2_41, sin2_2theta_14, sin2_theta_24),
  // returned, and its gradient with respect to the three parameters, written
  // to grad[0..2].  The members FCN sets are left as FCN leaves them.  With
  // the inputs frozen, right after an FCN at `par` (as a minimiser asks for
  // the gradient at the end of a line search) it takes that FCN's results
  // instead of evaluating again, while everything that FCN read or wrote
  // holds the same bits: the same answer, bit for bit.
  double FCN_gradient(const double* par, double* grad);
  // Minimization_OscPars_FullCov with the gradient of FCN_gradient instead of
  // Minuit2's numerical derivatives.  Off by default.
  void Set_minimizer_gradient(bool on);
  bool Is_minimizer_gradient() const;
  // The FCN evaluations of the last Minimization_OscPars_FullCov (with the
  // gradient on, a gradient at a point not evaluated before counts as one).
  int Minimization_fcn_calls() const;

 private:
  int default_oldworld_rows;
  int default_newworld_rows;

  // Parameter-independent per-event data of the evaluation path, prepared
  // after the oscillation base is formed.
  std::unique_ptr<SterfitFastPath> fast_path;

  bool quiet_progress = false;
  bool quiet_minimizer = false;
  bool minimizer_gradient = false;
  // What FCN_gradient keeps between calls (made on first use).
  std::shared_ptr<sterfit::GradientState> gradient_state;
  int minimization_fcn_calls = 0;
};

namespace sterfit {
// Thrown for a fatal input error when Sterfit::Set_errors_throw(true) is on;
// what() is the error line.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace sterfit

// Plot styling helpers.
void func_canv_margin(TCanvas* canv, double left, double right, double top, double bot);
void func_canv_margin(TVirtualPad* canv, double left, double right, double top, double bot);
void func_canv_margin(TPad* canv, double left, double right, double top, double bot);

void func_title_size(THStack* h, double xlabel, double xtitle, double ylabel, double ytitle);
void func_title_size(TH1* h, double xlabel, double xtitle, double ylabel, double ytitle);
void func_title_size(TF1* h, double xlabel, double xtitle, double ylabel, double ytitle);
void func_title_size(TH2* h, double xlabel, double xtitle, double ylabel, double ytitle);
void func_title_size(TGraph* h, double xlabel, double xtitle, double ylabel, double ytitle);

void func_center_title(TH1* h1);
void func_center_title(TGraph* h1);

void func_style_graph(TGraph* gh, TString strname, int color, int style, double style_size);

void func_xy_title(TGraph* gh, TString xtitle, TString ytitle);
void func_xy_title(TH1* gh, TString xtitle, TString ytitle);
void func_xy_title(TH2* gh, TString xtitle, TString ytitle);

#endif
