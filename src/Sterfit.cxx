// Construction of the fit state.

#include "Sterfit.h"

#include "FastPath.h"
#include "SampleSwitches.h"
#include "TRandom3.h"

namespace {

// Seed of the toy generator: a fixed value, so that toy studies repeat.
constexpr UInt_t kToySeed = 4357;

}  // namespace

// Defaults: every switch on, exposure factors 1, parameters, results and the
// toy count 0.
Sterfit::Sterfit()
    : rand(new TRandom3(kToySeed)),
      scaleF_POT_BNB(1),
      scaleF_POT_NuMI(1),
      dm2_41(0),
      sin2_2theta_14(0),
      sin2_theta_24(0),
      sin2_theta_34(0),
      minimization_status(0),
      minimization_chi2(0),
      minimization_dm2_41_val(0),
      minimization_sin2_2theta_14_val(0),
      minimization_sin2_theta_24_val(0),
      minimization_sin2_theta_34_val(0),
      minimization_dm2_41_err(0),
      minimization_sin2_2theta_14_err(0),
      minimization_sin2_theta_24_err(0),
      minimization_sin2_theta_34_err(0),
      flag_syst_dirt(true),
      flag_syst_mcstat(true),
      flag_syst_flux(true),
      flag_syst_geant(true),
      flag_syst_Xs(true),
      flag_syst_det(true),
      NUM_TOYS(0),
      default_oldworld_rows(0),
      default_newworld_rows(0),
      fast_path(new SterfitFastPath) {
  for (bool Sterfit::*sample_switch : sterfit::kSampleSwitches) this->*sample_switch = true;
}

Sterfit::~Sterfit() { delete rand; }

void Sterfit::Plot_user() {}

void Sterfit::Set_quiet(bool quiet) { quiet_progress = quiet; }
bool Sterfit::Is_quiet() const { return quiet_progress; }
void Sterfit::Set_minimizer_quiet(bool quiet) { quiet_minimizer = quiet; }
bool Sterfit::Is_minimizer_quiet() const { return quiet_minimizer; }
