// Loads the input set of the working directory the way a driver does
// (defaults, samples, one chi-square) and prints the chi-square.  The
// corrupted-input sweep runs it as a child process on damaged copies.

#include <cstdio>

#include "InputGenerator.h"
#include "Sterfit.h"

int main() {
  const sterfit::InputPaths paths = sterfit::InputPathsOf(".");
  Sterfit fit;
  fit.Set_default_cv_cov(paths.cv_file, paths.dirtadd_file, paths.mcstat_file, paths.fluxXs_dir, paths.detector_dir);
  fit.Set_oscillation_base();
  fit.Set_meas2fitdata();
  const double point[3] = {1.0, 0.05, 0.02};
  const double chi2 = fit.FCN(point);
  std::printf("chi2 %.6f\n", chi2);
  return 0;
}
