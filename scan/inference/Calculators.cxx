// Toy streams and draws, and the Gaussian CLs with its expected bands.

#include "SterfitScan/Calculators.h"

#include <cmath>

#include "Math/QuantFuncMathCore.h"
#include "Sterfit.h"
#include "TRandom3.h"

namespace sterfit::scan {

namespace {

std::uint64_t SplitMix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// Each input is mixed in after the state so far has been scrambled, so order matters: item 1 with
// toy 2 gives a different chain from item 2 with toy 1.
std::uint32_t ToySeed(std::uint64_t seed, std::uint64_t item, std::uint64_t toy, ToyKind kind) {
  std::uint64_t state = SplitMix64(seed);
  state = SplitMix64(state ^ item);
  state = SplitMix64(state ^ toy);
  state = SplitMix64(state ^ static_cast<std::uint64_t>(kind));
  const std::uint32_t folded = static_cast<std::uint32_t>(state ^ (state >> 32));
  // SetSeed(0) makes TRandom3 choose a seed of its own, so a folded 0 becomes 1 and the toy stays
  // reproducible.
  return folded ? folded : 1u;
}

TMatrixD DrawToy(Sterfit& fit, const Point& point, std::uint32_t stream_seed) {
  // The returned chi2 is dropped: the call is made for the state it leaves in the fit. The seed is
  // set right before the draw, so earlier use of the generator cannot change the toy.
  fit.FCN(point.data());
  fit.rand->SetSeed(stream_seed);
  fit.Set_toy_variations(1);
  return fit.map_matrix_toy_pred.at(1);
}

GaussianClsResult GaussianCls(Sterfit& fit, double delta_chi2_obs, double mu0, double mu1) {
  GaussianClsResult result;
  result.observed = fit.func_CLs(delta_chi2_obs, mu0, mu1);
  // The width follows from the mean alone: mu0 = 9 gives sigma0 = 6. A quantile of 0.5 would land
  // on mu0 itself.
  const double sigma0 = 2 * std::sqrt(std::fabs(mu0));
  for (int k = 0; k < 5; ++k) {
    const double quantile = mu0 + sigma0 * ROOT::Math::normal_quantile(kBandQuantiles[k], 1.0);
    result.expected[k] = fit.func_CLs(quantile, mu0, mu1);
  }
  return result;
}

ClsGrid GaussianClsGrid(Sterfit& fit, const Axis& x, const Axis& y, double third) {
  // The parameter indices 0, 1 and 2 sum to 3, so axes 0 and 1 leave 2. This holds only when x and
  // y differ.
  const int third_index = kNumParameters - x.parameter - y.parameter;
  const Point null = {0, 0, 0};
  const TMatrixD data = fit.matrix_fitdata_newworld;
  const double chi2_null_data = fit.FCN(null.data());
  // Must follow the FCN call at the null point, whose prediction becomes the Asimov data here.
  fit.Set_asimov2fitdata();
  const TMatrixD null_asimov = fit.matrix_fitdata_newworld;
  const std::vector<double> xs = x.Values();
  const std::vector<double> ys = y.Values();
  ClsGrid grid;
  grid.delta_chi2.assign(ys.size(), std::vector<double>(xs.size()));
  grid.cls = grid.delta_chi2;
  // The dm2_41 axis outermost, so that consecutive points share dm2_41 and
  // the library reuses its sine sums.
  const bool dm2_on_y = y.parameter == 0;
  const std::size_t outer = dm2_on_y ? ys.size() : xs.size();
  const std::size_t inner = dm2_on_y ? xs.size() : ys.size();
  for (std::size_t a = 0; a < outer; ++a) {
    for (std::size_t b = 0; b < inner; ++b) {
      const std::size_t i = dm2_on_y ? a : b;
      const std::size_t j = dm2_on_y ? b : a;
      Point point;
      point[x.parameter] = xs[j];
      point[y.parameter] = ys[i];
      point[third_index] = third;
      fit.matrix_fitdata_newworld = data;
      const double delta_obs = fit.FCN(point.data()) - chi2_null_data;
      fit.matrix_fitdata_newworld = null_asimov;
      const double mu0 = fit.FCN(point.data());
      // Turns the prediction at this point, left by the FCN call just above, into the data against
      // which the null is then fitted.
      fit.Set_asimov2fitdata();
      const double mu1 = -fit.FCN(null.data());
      grid.delta_chi2[i][j] = delta_obs;
      grid.cls[i][j] = fit.func_CLs(delta_obs, mu0, mu1);
    }
  }
  // The loop overwrites the fit's data, so the caller's spectrum is put back.
  fit.matrix_fitdata_newworld = data;
  return grid;
}

}  // namespace sterfit::scan
