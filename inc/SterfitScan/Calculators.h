#ifndef STERFIT_SCAN_CALCULATORS_H
#define STERFIT_SCAN_CALCULATORS_H

// Calculators of the CLs of a 3+1 point: the asymptotic (Gaussian) one of
// the library's func_CLs with its expected bands, and the toy experiments
// behind the toy-based calculators, each drawn from its own random stream.

#include <cstdint>
#include <vector>

#include "SterfitScan/Config.h"
#include "TMatrixD.h"

class Sterfit;

namespace sterfit::scan {

// The random streams of the toys: kinds of toys at one item.
enum class ToyKind : std::uint64_t { kNoOscillation = 1, kAtPoint = 2, kData = 3 };

// The seed of one toy's stream, mixed (splitmix64) from the scan's seed, the
// item, the toy index and the kind, so that it depends on nothing else;
// never 0 (which would make TRandom3 seed itself from the clock).
std::uint32_t ToySeed(std::uint64_t seed, std::uint64_t item, std::uint64_t toy, ToyKind kind);

// One toy spectrum of the library's rule (Set_toy_variations) around the
// prediction at `point`, drawn with the generator seeded by `stream_seed`.
TMatrixD DrawToy(Sterfit& fit, const Point& point, std::uint32_t stream_seed);

// The probabilities of the expected bands: the median and ±1σ, ±2σ of a
// Gaussian, from -2σ to +2σ.
inline constexpr double kBandQuantiles[5] = {0.02275013194817921, 0.15865525393145707, 0.5, 0.8413447460685429,
                                             0.9772498680518208};
inline constexpr const char* kBandNames[5] = {"m2", "m1", "median", "p1", "p2"};

// The Gaussian CLs with func_CLs: observed, and expected under no
// oscillation at the band quantiles, where the delta chi-square under no
// oscillation is Gaussian with mean mu0 and width 2 sqrt(mu0).
struct GaussianClsResult {
  double observed = 0;
  double expected[5] = {};
};
GaussianClsResult GaussianCls(Sterfit& fit, double delta_chi2_obs, double mu0, double mu1);

// The library's Gaussian CLs over a grid on an already loaded object, the
// third parameter held at `third`: cls[i][j] at (x[j], y[i]).  The fit data
// must hold the measurement; it is left so.
struct ClsGrid {
  std::vector<std::vector<double>> delta_chi2;
  std::vector<std::vector<double>> cls;
};
ClsGrid GaussianClsGrid(Sterfit& fit, const Axis& x, const Axis& y, double third);

}  // namespace sterfit::scan

#endif
