#ifndef STERFIT_SCAN_PLANEANALYSIS_H
#define STERFIT_SCAN_PLANEANALYSIS_H

// The analysis over the oscillation plane that a config describes.  Item 0
// is the global best fit to the data; items 1 .. P are the points of the
// scan's kind in the order of ScanPoints: on the grid the dm2_41 axis
// outermost (so that consecutive items share dm2_41 and the library reuses
// its sine sums), the other axis inside.

#include <memory>
#include <string>
#include <vector>

#include "Sterfit.h"
#include "SterfitScan/Analysis.h"
#include "SterfitScan/Config.h"
#include "SterfitScan/Decisions.h"
#include "SterfitScan/Fits.h"
#include "SterfitScan/ScanKinds.h"
#include "SterfitScan/GlobalMinimum.h"
#include "TMatrixD.h"

namespace sterfit::scan {

// A grid point's indices on the two axes.
struct GridIndex {
  int ix = 0;
  int iy = 0;
};

class PlaneAnalysis : public Analysis {
 public:
  explicit PlaneAnalysis(ScanConfig config);

  std::string CanonicalText(bool with_toy_counts) const override;
  std::vector<std::string> InputFiles() const override;
  std::uint64_t Seed() const override { return config_.seed; }
  std::string OutputDir() const override { return config_.output; }
  int NumItems() const override { return 1 + static_cast<int>(points_.size()); }
  int ToysOfItem(int item) const override;
  int ToysStillNeeded(const ItemResult& stored) const override;
  unsigned SettledMethods(const ItemResult& stored) const override;
  int ToysPerCycle() const override { return config_.toys_per_cycle; }
  std::map<std::string, double> ItemCoordinates(int item) const override;
  void Load(int threads) override;
  ItemResult Compute(int item, ToyRange toys) override;
  void WriteOutputs(const std::vector<ItemResult>& results) const override;
  void SetQuiet(bool quiet) override;

  const ScanConfig& config() const { return config_; }
  GridIndex IndexOfItem(int item) const;
  DecisionRule Rule() const;
  // Every result cut to the toys its decisions use; an undecided point is
  // fatal.
  std::vector<ItemResult> ToysDecided(const std::vector<ItemResult>& results) const;
  const ScanPoint& ScanPointOf(int item) const { return points_.at(item - 1); }

 private:
  void ComputeBestFit(ItemResult& result, const std::vector<FitResult>& known = {});
  void ComputeSensitivityBestFit(ItemResult& result);
  // `results` with item 0 fitted again from the lowest grid point when that
  // lies below the best fit, so that the surface's zero is the lowest
  // chi-square of the scan; a warning line says so.
  std::vector<ItemResult> BestFitNotAboveGrid(const std::vector<ItemResult>& results) const;
  // "grid point (ix, iy)", "point k of scan.points", "point k of the line".
  std::string PointName(int item) const;
  void RecordSpectra(ItemResult& result, const Point& best);
  void ComputePoint(ItemResult& result, ToyRange toys);
  Point ComputeChi2(ItemResult& result, Objective& library, Point point);
  void ComputeGaussianCls(ItemResult& result, Objective& library, const Point& point);
  void ComputeToys(ItemResult& result, ToyRange toys, Objective& library, Objective& fc_objective,
                   const Point& point);
  void ApplyExposure();
  std::array<bool, kNumParameters> Profiled() const;
  std::array<bool, kNumParameters> SurfaceFree() const;
  // The stand-in of the global fits held at `reference`: one at no
  // oscillation for the data's fits, one at the current point for its toys.
  StandIn& StandInAt(const Point& reference);

  ScanConfig config_;
  std::vector<ScanPoint> points_;  // of items 1 .. P
  bool quiet_ = false;
  std::unique_ptr<Sterfit> fit_;
  TMatrixD data_;         // the spectrum fitted
  TMatrixD null_asimov_;  // the prediction of no oscillation
  std::unique_ptr<MixingBases> bases_;  // of every stand-in, once per process
  std::unique_ptr<StandIn> null_stand_in_;
  std::unique_ptr<StandIn> point_stand_in_;
};

}  // namespace sterfit::scan

#endif
