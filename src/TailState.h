#ifndef STERFIT_TAILSTATE_H
#define STERFIT_TAILSTATE_H

// State of the evaluation after the event loop: the projection, the
// covariance collapse of Set_apply_POT and the chi-square.
//
// By default nothing here outlives a call except scratch buffers whose
// contents every call overwrites: the collapse reads the covariances and
// matrix_transform where they are.  While the inputs are frozen, the
// collapse's parameter-independent sums and a sparse form of
// matrix_transform are prepared once per freeze and serve every call, and
// so is whether the MC-statistics matrix is diagonal; a guard compares
// sampled elements of each matrix they came from at the first use and every
// kGuardPeriod-th call after it, and stops the process when one of them
// changed.

#include <atomic>
#include <memory>
#include <vector>

namespace sterfit {

// What a frozen matrix looked like when it was first used under the current
// freeze: its array, and the elements the guard compares bit for bit.
struct MatrixGuard {
  bool recorded = false;
  const double* data = nullptr;
  long elements = 0;
  std::vector<long> positions;
  std::vector<double> values;
};

// The members a frozen preparation is made from, in the order of the guard.
enum GuardedMatrix {
  kGuardFlux,
  kGuardGeant,
  kGuardXs,
  kGuardDet,
  kGuardDirt,
  kGuardTransform,
  kGuardMcstat,
  kNumGuarded
};

// Frozen mode: the guard compares its elements at the first use of each
// matrix under a freeze and then at every kGuardPeriod-th Set_apply_POT.
inline constexpr int kGuardPeriod = 16;

// Frozen mode: the selected fractional sum over the lower triangle of the
// six groups, packed by rows (added from zero in the order flux, geant, Xs,
// det), and the dirt's one-sided sums, for one set of switches.
struct CollapsePreparation {
  bool valid = false;
  unsigned long generation = 0;
  unsigned selection = 0;  // bit k: source k of GuardedMatrix enters
  std::vector<double> fraction_rows;
  std::vector<double> dirt_sums;    // M x M
  std::vector<double> dirt_blocks;  // the two same-beam u x u blocks
};

// Frozen mode: whether the MC-statistics matrix is zero off its diagonal,
// which is then read alone (at every call, as it is).
struct McStatPreparation {
  bool valid = false;
  unsigned long generation = 0;
  bool diagonal = false;
};

// Frozen mode: matrix_transform by columns, its non-zero elements in
// increasing row order, when it is sparse enough to gain from it.
struct ProjectionPreparation {
  bool valid = false;
  unsigned long generation = 0;
  bool sparse = false;
  std::vector<int> column_starts;  // M + 1
  std::vector<int> rows;
  std::vector<double> values;
};

// One step of the tiled Cholesky factorisation: factor the diagonal tile k,
// solve tile (i, k) against it, or update tile (i, j) by the tiles (i, k) and
// (j, k).
struct TileTask {
  enum Kind { kFactor, kSolve, kUpdate } kind;
  int i, j, k;
};

// Steps applied to one tile, on a cache line of its own: the threads that
// wait for it read it while another one writes its neighbours.
struct alignas(64) TileProgress {
  std::atomic<int> steps{0};
};

// Scratch of the tiled Cholesky factorisation of the chi-square.
struct CholeskyScratch {
  std::vector<double> cov;            // the total covariance, n x n, for the general inversion
  std::vector<double> factor;         // its factor in the lower triangle
  std::vector<double> transposed;     // the factor's transpose, read by the updates
  std::vector<double> diagonal;       // the total covariance's diagonal
  std::vector<double> inverse_pivot;  // 1 / L(i, i)
  std::vector<double> delta;
  std::vector<double> solved;  // L^-1 delta
  std::vector<TileTask> tasks;  // in an order in which every task follows the tasks it needs
  int tasks_size = -1;          // the n the tasks are made for
  std::unique_ptr<TileProgress[]> progress;  // per tile (i, j)
  int progress_tiles = 0;

  // Set by Set_apply_POT when it has formed the total's lower triangle off
  // the diagonal in `factor` for formed_size bins, in tiles of formed_tile;
  // a tile whose elements differ from their mirrors is marked, for the
  // chi-square's symmetry check (ti * tiles + tj).  Cleared by every
  // chi-square.
  bool lower_formed = false;
  int formed_size = 0;
  // Uses of these buffers so far (PrepareCholeskyScratch counts them): a
  // factor left by one chi-square serves only while this has not moved.
  unsigned long uses = 0;
  int formed_tile = 1;
  std::vector<unsigned char> asymmetric_tiles;
};

// The eigen-decomposition of one covariance the toys were drawn from, keyed
// by the bits of its M x M elements: the eigenvectors by columns (column k
// holds eigenvector k) and the widths sqrt(eigenvalue), or -1 where the
// eigenvalue is negative (no draw).
struct ToyDecomposition {
  std::vector<double> covariance;
  std::vector<double> eigenvector_columns;
  std::vector<double> widths;
  unsigned long last_use = 0;
};

// Toys alternate between the covariance at a point and the one without
// oscillation, so the last few decompositions are kept, least recently used
// replaced first.
inline constexpr int kKeptToyDecompositions = 3;

struct ToyDecompositions {
  ToyDecomposition kept[kKeptToyDecompositions];
  unsigned long uses = 0;
};

// Frozen mode, once the object has formed a gradient: what the last FCN was
// evaluated from and what it left, so that FCN_gradient at the same point
// takes its chi-square, matrices and factor instead of a second FCN while
// every input and every member that FCN wrote holds the same bits
// (LastEvaluation.cxx).
struct LastFcn {
  bool valid = false;
  unsigned long generation = 0;   // the freeze it was made under
  unsigned long factor_uses = 0;  // CholeskyScratch::uses right after it
  double point[3] = {0, 0, 0};
  double chi2 = 0;
  std::vector<char> switches;  // every sample switch in catalogue order, then the six systematic ones
  std::vector<double> ratios;  // the POT ratios of every catalogue call, in order
  struct Row {
    int rows = 0, columns = 0;
    std::vector<double> values;
  };
  // In: the oscillation base, the measurement, the fit data; out: the
  // oscillated prediction, the projected measurement, prediction and total.
  Row base, measurement, fit_data, oscillated, eff_meas, eff_pred, total;
  double parameters[4] = {0, 0, 0, 0};  // dm2_41, sin2_2theta_14, sin2_theta_24, sin2_theta_34 as FCN left them
};

struct TailState {
  unsigned long guard_generation = 0;
  unsigned long guard_uses = 0;  // frozen Set_apply_POT calls under this freeze
  MatrixGuard guards[kNumGuarded];
  CollapsePreparation collapse;
  ProjectionPreparation projection;
  McStatPreparation mcstat;

  // Set_apply_POT's scratch: the one-sided collapsed sums W (M x M), the
  // diagonal terms d (M) and the dirt's same-group sums V (M x u).
  std::vector<double> collapse_sums;
  std::vector<double> collapse_diagonal;
  std::vector<double> collapse_blocks;
  std::vector<double> zero_row;  // N zeros, standing in for a source that is off

  CholeskyScratch cholesky;
  LastFcn last_fcn;

  ToyDecompositions toys;

  // The first 1e30 answer of the object is explained by a warning line, and
  // so is the first chi-square computed before any fit data.
  bool warned_singular = false;
  bool warned_without_fit_data = false;
};

}  // namespace sterfit

#endif
