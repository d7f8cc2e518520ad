#ifndef STERFIT_CALLORDER_H
#define STERFIT_CALLORDER_H

// The order of an object's life: Set_default_cv_cov, Set_oscillation_base, a
// fit-data operation, then evaluations.  An operation called before a step
// it needs stops with one line that names the missing step, instead of
// returning a number computed from empty members.

#include "TMatrixD.h"

struct SterfitFastPath;

namespace sterfit {

// Set_default_cv_cov has run: its flag, or the binnings it read (for objects
// loaded before the flag existed).
bool InputsLoaded(const SterfitFastPath& fast, int oldworld_rows, int newworld_rows);

// The oscillation base is formed: Set_oscillation_base's flag, or a base that
// a driver built by hand (not all zero, and not the default prediction as
// Set_default_cv_cov leaves it).
bool OscillationBaseFormed(const SterfitFastPath& fast, const TMatrixD& base, const TMatrixD& default_pred);

// A fit-data operation has run, or a driver assigned matrix_fitdata_newworld
// directly (any element that is not zero).
bool FitDataSet(const SterfitFastPath& fast, const TMatrixD& fitdata);

// " ERROR: <operation>: no inputs loaded, call Set_default_cv_cov first"
void RequireInputsLoaded(bool loaded, const char* operation);
// " ERROR: <operation>: no oscillation base, call Set_oscillation_base first"
void RequireOscillationBase(bool formed, const char* operation);
// " ERROR: <operation>: no fit data, call Set_meas2fitdata, Set_asimov2fitdata,
// Set_noosc2fitdata or Set_toy2fitdata first"
void RequireFitData(bool set, const char* operation);

}  // namespace sterfit

#endif
