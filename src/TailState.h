#ifndef STERFIT_TAILSTATE_H
#define STERFIT_TAILSTATE_H

// State of the evaluation after the event loop: the projection, the
// covariance collapse of Set_apply_POT and the chi-square.

#include <vector>

namespace sterfit {

// The parameter-independent inputs of Set_apply_POT's collapse: the
// selected fractional sum over the lower triangle of the six groups, packed
// by rows, and the dirt's one-sided sums.  Checked before every use against
// the switches, the arrays of the selected matrices and 256 of their
// elements spread over each (every element of a matrix up to 64 x 64); an
// in-place change of an element that is not sampled is not detected.
struct CollapsePreparation {
  bool valid = false;
  int n = 0;
  int num_frac = 0;
  bool dirt = false;
  std::vector<const double*> sources;  // selected fractional arrays, then the dirt
  std::vector<double> samples;
  std::vector<double> fraction_rows;
  std::vector<double> dirt_sums;    // M x M
  std::vector<double> dirt_blocks;  // the two same-beam u x u blocks
};

struct TailState {
  // Set_apply_POT: its prepared inputs, and the scratch of one call (the
  // one-sided collapsed sums, M x M, and the diagonal terms).
  CollapsePreparation collapse;
  std::vector<double> collapse_sums;
  std::vector<double> collapse_diagonal;
};

}  // namespace sterfit

#endif
