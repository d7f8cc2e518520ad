// Minuit2 fit of the oscillation parameters with the full covariance, with
// Minuit2's numerical derivatives or, when the switch is on, the analytic
// gradient of the chi-square.

#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>

#include "CallOrder.h"
#include "FastPath.h"
#include "Gradient.h"
#include "Math/Functor.h"
#include "Math/IFunction.h"
#include "Minuit2/Minuit2Minimizer.h"
#include "Progress.h"
#include "RootInput.h"
#include "Sterfit.h"
#include "TError.h"

namespace {

// The words of a fix string that fix parameters, each a case-sensitive
// substring test, with the index and minimiser name of the parameter.
struct FixWord {
  const char* word;
  int index;
  const char* name;
};
constexpr FixWord kFixWords[] = {{"dm2", 0, "dm2_41"}, {"t14", 1, "sin2_theta_14"}, {"t24", 2, "sin2_theta_24"}};

// A fix string that is not empty yet fixes nothing is most likely a typo or a
// minimiser parameter name ("sin2_theta_24"); the fit goes on with all three
// free, and one line says so.
void WarnWhenNothingIsFixed(const TString& fix) {
  if (fix.IsNull()) return;
  for (const FixWord& word : kFixWords)
    if (fix.Contains(word.word)) return;
  std::fflush(stdout);
  sterfit::Warn(TString::Format(" WARNING: Minimization_OscPars_FullCov: the fix string \"%s\" fixes no parameter; the "
                                "words that fix parameters are \"dm2\", \"t14\" and \"t24\"",
                                fix.Data())
                    .Data());
}

// Minuit2's own messages held back for the lifetime of the object: the
// caller sets the minimiser's print level to 0, and this holds back the
// informational messages and warnings that Minuit2 sends through ROOT's
// message handler.  The threshold is process-wide, so quiet fits in several
// threads share one hold: the first one in raises it, the last one out puts
// the previous threshold back.
class QuietMinimizer {
 public:
  explicit QuietMinimizer(bool quiet) : quiet_(quiet) {
    if (!quiet_) return;
    std::lock_guard<std::mutex> lock(Hold().mutex);
    if (Hold().holders++ > 0) return;
    Hold().saved_level = gErrorIgnoreLevel;
    if (gErrorIgnoreLevel < kError) gErrorIgnoreLevel = kError;
  }
  ~QuietMinimizer() {
    if (!quiet_) return;
    std::lock_guard<std::mutex> lock(Hold().mutex);
    if (--Hold().holders == 0) gErrorIgnoreLevel = Hold().saved_level;
  }
  QuietMinimizer(const QuietMinimizer&) = delete;
  QuietMinimizer& operator=(const QuietMinimizer&) = delete;

 private:
  struct SharedHold {
    std::mutex mutex;
    int holders = 0;
    Int_t saved_level = 0;
  };
  static SharedHold& Hold() {
    static SharedHold hold;
    return hold;
  }

  bool quiet_;
};

// The chi-square with its analytic gradient for Minuit2's gradient
// interface.  It refers to one object; copies and clones share it and the
// count of calls.  A gradient asked at the point of the last evaluation (as
// Minuit2 asks after it evaluated a point) is formed from what that FCN left,
// without a second FCN; the members are then still those of that FCN.
class Chi2WithGradient : public ROOT::Math::IMultiGradFunction {
 public:
  struct Shared {
    Sterfit& fit;
    SterfitFastPath& path;
    std::shared_ptr<sterfit::GradientState>& state;
    int& calls;
    bool evaluated = false;  // last_point and last_chi2 hold the object's last FCN
    double last_point[3] = {0, 0, 0};
    double last_chi2 = 0;
  };
  explicit Chi2WithGradient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  unsigned int NDim() const override { return 3; }
  ROOT::Math::IMultiGenFunction* Clone() const override { return new Chi2WithGradient(shared_); }

  void Gradient(const double* x, double* grad) const override {
    Shared& s = *shared_;
    if (AtLastPoint(x)) {
      sterfit::GradientAfterFCN(s.fit, s.path, s.state, s.last_chi2, grad);
      return;
    }
    s.last_chi2 = s.fit.FCN_gradient(x, grad);
    Remember(x);
  }
  void FdF(const double* x, double& f, double* grad) const override {
    Gradient(x, grad);
    f = shared_->last_chi2;
  }

 private:
  double DoEval(const double* x) const override { return Evaluate(x); }
  double DoDerivative(const double* x, unsigned int coordinate) const override {
    double grad[3];
    Gradient(x, grad);
    return grad[coordinate];
  }

  bool AtLastPoint(const double* x) const {
    const Shared& s = *shared_;
    return s.evaluated && std::memcmp(x, s.last_point, sizeof s.last_point) == 0;
  }
  double Evaluate(const double* x) const {
    shared_->last_chi2 = shared_->fit.FCN(x);
    Remember(x);
    return shared_->last_chi2;
  }
  // Counts the FCN just made at x, whose chi-square is in last_chi2.
  void Remember(const double* x) const {
    Shared& s = *shared_;
    std::memcpy(s.last_point, x, sizeof s.last_point);
    s.evaluated = true;
    ++s.calls;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

void Sterfit::Minimization_OscPars_FullCov(double init_dm2_41, double init_sin2_2theta_14, double init_sin2_theta_24,
                                           double /*init_sin2_theta_34: accepted, not fitted*/,
                                           TString roostr_flag_fixpar) {
  sterfit::RequireInputsLoaded(sterfit::InputsLoaded(*fast_path, default_oldworld_rows, default_newworld_rows),
                               "Minimization_OscPars_FullCov");
  sterfit::RequireOscillationBase(
      sterfit::OscillationBaseFormed(*fast_path, matrix_oscillation_base_oldworld_pred, matrix_default_oldworld_pred),
      "Minimization_OscPars_FullCov");
  sterfit::RequireFitData(sterfit::FitDataSet(*fast_path, matrix_fitdata_newworld), "Minimization_OscPars_FullCov");
  WarnWhenNothingIsFixed(roostr_flag_fixpar);
  sterfit::ProgressScope progress(*this);
  const QuietMinimizer quiet(Is_minimizer_quiet());
  auto min_osc = std::make_unique<ROOT::Minuit2::Minuit2Minimizer>(ROOT::Minuit2::kMigrad);

  min_osc->SetPrintLevel(Is_minimizer_quiet() ? 0 : 2);
  min_osc->SetStrategy(1);
  min_osc->SetMaxFunctionCalls(50000);
  min_osc->SetMaxIterations(50000);
  min_osc->SetTolerance(0.0001);
  min_osc->SetPrecision(1e-18);

  // The function object refers to this one object: copies and clones that
  // the minimiser makes copy only the reference and the dimension.
  Sterfit& fit = *this;
  minimization_fcn_calls = 0;
  int& calls = minimization_fcn_calls;
  std::unique_ptr<Chi2WithGradient> Chi2Gradient_osc;
  std::unique_ptr<ROOT::Math::Functor> Chi2Functor_osc;
  if (Is_minimizer_gradient()) {
    Chi2Gradient_osc = std::make_unique<Chi2WithGradient>(
        std::make_shared<Chi2WithGradient::Shared>(Chi2WithGradient::Shared{fit, *fast_path, gradient_state, calls}));
    min_osc->SetFunction(*Chi2Gradient_osc);
  } else {
    Chi2Functor_osc = std::make_unique<ROOT::Math::Functor>(
        [&fit, &calls](const double* par) {
          ++calls;
          return fit.FCN(par);
        },
        3);
    min_osc->SetFunction(*Chi2Functor_osc);
  }

  min_osc->SetVariable(0, "dm2_41", init_dm2_41, 0.01);
  min_osc->SetVariable(1, "sin2_theta_14", init_sin2_2theta_14, 0.001);
  min_osc->SetVariable(2, "sin2_theta_24", init_sin2_theta_24, 0.001);
  min_osc->SetLowerLimitedVariable(0, "dm2_41", init_dm2_41, 0.001, 0);
  min_osc->SetLimitedVariable(1, "sin2_theta_14", init_sin2_2theta_14, 0.001, 0, 1);
  min_osc->SetLimitedVariable(2, "sin2_theta_24", init_sin2_theta_24, 0.001, 0, 1);

  // Case-sensitive substring tests, each made on its own.
  const double init[3] = {init_dm2_41, init_sin2_2theta_14, init_sin2_theta_24};
  for (const FixWord& word : kFixWords)
    if (roostr_flag_fixpar.Contains(word.word)) min_osc->SetFixedVariable(word.index, word.name, init[word.index]);

  min_osc->Minimize();

  minimization_status = min_osc->Status();
  minimization_chi2 = min_osc->MinValue();
  // A minimiser that reports no values or errors gives undefined ones.
  const double kUndefined[3] = {NAN, NAN, NAN};
  const double* par_val = min_osc->X() ? min_osc->X() : kUndefined;
  const double* par_err = min_osc->Errors() ? min_osc->Errors() : kUndefined;

  minimization_dm2_41_val = par_val[0];
  minimization_sin2_2theta_14_val = par_val[1];
  minimization_sin2_theta_24_val = par_val[2];
  minimization_dm2_41_err = par_err[0];
  minimization_sin2_2theta_14_err = par_err[1];
  minimization_sin2_theta_24_err = par_err[2];

  if (std::isnan(par_val[0]) || std::isnan(par_val[1]) || std::isnan(par_val[2])) minimization_status = 123;
  if (std::isnan(par_err[0]) || std::isnan(par_err[1]) || std::isnan(par_err[2])) minimization_status = 124;

  sterfit::Progress("\n ---> minimization, status %2d, chi2 %6.4f, dm2 %4.2f +/- %4.2f, s22t14 %5.3f +/- %5.3f\n",
              minimization_status, minimization_chi2, minimization_dm2_41_val, minimization_dm2_41_err,
              minimization_sin2_2theta_14_val, minimization_sin2_2theta_14_err);
  std::fflush(stdout);

  // The minimiser refers to the function object, so it goes first.
  min_osc.reset();
  Chi2Functor_osc.reset();
  Chi2Gradient_osc.reset();
}
