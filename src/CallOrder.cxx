// Checks of the order of an object's life, with the line naming the missing
// step.

#include "CallOrder.h"

#include <string>

#include "FastPath.h"
#include "RootInput.h"

namespace sterfit {

namespace {

// A single nonzero element settles the answer, and a NaN counts as nonzero because it compares
// unequal to 0.
bool AllZero(const TMatrixD& matrix) {
  const double* elements = matrix.GetMatrixArray();
  // A matrix without elements may have no array to read, so it counts as all zero.
  if (!elements) return true;
  for (int k = 0; k < matrix.GetNoElements(); ++k)
    if (elements[k] != 0) return false;
  return true;
}

// The message is put together only on failure, so a step already done costs one test.
void RequireStep(bool done, const char* operation, const char* missing) {
  if (!done) Fatal(std::string(" ERROR: ") + operation + ": " + missing);
}

}  // namespace

// Without the flag, one binning with rows is enough.
bool InputsLoaded(const SterfitFastPath& fast, int oldworld_rows, int newworld_rows) {
  return fast.defaults_loaded || oldworld_rows > 0 || newworld_rows > 0;
}

bool OscillationBaseFormed(const SterfitFastPath& fast, const TMatrixD& base, const TMatrixD& default_pred) {
  if (fast.base_formed) return true;
  // The shapes come first, so elements are compared only between matrices of equal size.
  const bool as_loaded = base.GetNrows() == default_pred.GetNrows() && base.GetNcols() == default_pred.GetNcols() &&
                         base.GetNoElements() == default_pred.GetNoElements() && base == default_pred;
  // An empty or zeroed base is refused here even when it differs from the default prediction.
  return !as_loaded && !AllZero(base);
}

// The flag lets a data set whose bins are all zero still count as set.
bool FitDataSet(const SterfitFastPath& fast, const TMatrixD& fitdata) {
  return fast.fit_data_set || !AllZero(fitdata);
}

void RequireInputsLoaded(bool loaded, const char* operation) {
  RequireStep(loaded, operation, "no inputs loaded, call Set_default_cv_cov first");
}

void RequireOscillationBase(bool formed, const char* operation) {
  RequireStep(formed, operation, "no oscillation base, call Set_oscillation_base first");
}

void RequireFitData(bool set, const char* operation) {
  RequireStep(set, operation,
              "no fit data, call Set_meas2fitdata, Set_asimov2fitdata, Set_noosc2fitdata or Set_toy2fitdata first");
}

}  // namespace sterfit
