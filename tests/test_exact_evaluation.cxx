// Exact mode of the evaluation path on small in-memory samples: the stream's
// bin rule against the scalar rule and the direct way on and around every
// edge, events outside
// the vector sine, the same bits for every thread count, and in-place edits
// of any event followed at the next call.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "FastPath.h"
#include "SampleCatalogue.h"
#include "SampleFixtures.h"
#include "Sterfit.h"
#include "TAxis.h"
#include "TH1D.h"
#include "TRandom3.h"
#include "TestSupport.h"

namespace {

using testsupport::SameBits;
using Container = std::vector<std::vector<EventInfo>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const sterfit::SampleRow& RowOf(const std::string& stem) {
  for (const sterfit::SampleRow& row : sterfit::SampleCatalogue())
    if (stem == row.stem) return row;
  throw std::runtime_error("no row " + stem);
}

// One enabled catalogue row (BNB nueCC from the intrinsic nue, FC and PC
// trees) whose containers the test fills itself, on the 42-channel
// central-value file (4 bins on [0, 2) per channel).
class ExactStream : public ::testing::Test {
 protected:
  ExactStream() : cwd_(tmp_.path()), row_(RowOf("BNB_nueCC_from_intnue")) {}

  void SetUp() override { Load(fit_); }

  void Load(Sterfit& fit) {
    testsupport::WriteCatalogueCentralValueFile(tmp_.Path("cv42.root"));
    testsupport::LoadDefaults(fit, tmp_.Path("cv42.root"));
    fit.matrix_oscillation_base_oldworld_pred = fit.matrix_default_oldworld_pred;
    testsupport::SetAllSampleSwitches(fit, false);
    fit.*row_.flag = true;
  }

  Container& Events(Sterfit& fit, int tree) { return fit.*row_.trees.at(tree).events; }
  std::vector<double>& Ratios(Sterfit& fit) { return fit.*row_.ratios; }
  TH1D* Template(Sterfit& fit, int tree) { return fit.map_default_h1d_pred.at(row_.trees.at(tree).channel); }

  // The oscillated prediction of the direct way: every file through
  // Set_oscillation_base_added, then the lower cut.
  TMatrixD DirectRow(Sterfit& fit) {
    fit.matrix_oscillation_oldworld_pred = fit.matrix_oscillation_base_oldworld_pred;
    for (const sterfit::SampleTree& tree : row_.trees) {
      fit.Set_oscillation_base_added(&(fit.*row_.ratios), &(fit.*tree.events), tree.channel,
                                     sterfit::ModeName(row_.mode));
    }
    TMatrixD row = fit.matrix_oscillation_oldworld_pred;
    for (int i = 0; i < row.GetNcols(); ++i)
      if (row(0, i) < 0.0001) row(0, i) = 0;
    return row;
  }

  TMatrixD ExactRow(Sterfit& fit) {
    fit.Apply_oscillation();
    return fit.matrix_oscillation_oldworld_pred;
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedWorkingDir cwd_;
  const sterfit::SampleRow& row_;
  Sterfit fit_;
};

void ExpectSameRow(const TMatrixD& actual, const TMatrixD& expected) {
  ASSERT_EQ(actual.GetNcols(), expected.GetNcols());
  for (int i = 0; i < actual.GetNcols(); ++i)
    EXPECT_TRUE(SameBits(actual(0, i), expected(0, i))) << "column " << i << ": " << actual(0, i) << " vs "
                                                        << expected(0, i);
}

void ExpectCloseRow(const TMatrixD& actual, const TMatrixD& expected, double relative) {
  ASSERT_EQ(actual.GetNcols(), expected.GetNcols());
  for (int i = 0; i < actual.GetNcols(); ++i) {
    const double scale = std::max(std::fabs(actual(0, i)), std::fabs(expected(0, i)));
    EXPECT_LE(std::fabs(actual(0, i) - expected(0, i)), relative * scale) << "column " << i;
  }
}

// Reconstructed energies on, just below and just above every edge of
// `axis`, outside it, infinite and not a number.
std::vector<double> EdgeValues(const TAxis& axis) {
  std::vector<double> values = {axis.GetXmin() - 1, axis.GetXmax() + 1, kNaN, kInf, -kInf, 1e300, -1e300};
  for (int k = 1; k <= axis.GetNbins() + 1; ++k) {
    const double edge = axis.GetBinLowEdge(k);
    values.push_back(edge);
    double below = edge, above = edge;
    for (int step = 0; step < 2; ++step) {
      below = std::nextafter(below, -kInf);
      above = std::nextafter(above, kInf);
      values.push_back(below);
      values.push_back(above);
    }
  }
  return values;
}

// Files of events at `energies`, each energy `copies` times, with weights of
// ten binary places: their sums are exact in any order, and every misbinned
// event shows in them.
Container EventsAt(const std::vector<double>& energies, int copies, int files) {
  Container container(files);
  int n = 0;
  for (int f = 0; f < files; ++f)
    for (int c = 0; c < copies; ++c)
      for (double ereco : energies)
        container[f].push_back(testsupport::MakeEvent(ereco, 1 + (n++ % 997) / 1024.0, 500.0 + n % 300, 0.47));
  return container;
}

// ---- the bin rule --------------------------------------------------------------

struct Axis {
  const char* what;
  std::function<void(TH1D&)> set;
};

const Axis kAxes[] = {
    {"4 bins on [0, 2)", [](TH1D&) {}},
    {"4 bins on [0.1, 2.3)", [](TH1D& h) { h.SetBins(4, 0.1, 2.3); }},
    {"4 bins on [1/3, 2/3)", [](TH1D& h) { h.SetBins(4, 1.0 / 3, 2.0 / 3); }},
    {"4 variable bins", [](TH1D& h) {
       const double edges[] = {0.0, 0.3, 0.7, 1.9, 2.0};
       h.SetBins(4, edges);
     }},
};

// At dm2 = 0 every weight x S is 0 and the bins hold the exact weight sums,
// as the direct way's do: any event put in another bin changes bits.
TEST_F(ExactStream, BinsEveryEventAsTheDirectWayOnAndAroundEveryEdge) {
  for (const Axis& axis : kAxes) {
    SCOPED_TRACE(axis.what);
    for (int tree = 0; tree < 2; ++tree) axis.set(*Template(fit_, tree));
    const std::vector<double> energies = EdgeValues(*Template(fit_, 0)->GetXaxis());
    Events(fit_, 0) = EventsAt(energies, 5, 2);
    Events(fit_, 1) = EventsAt(energies, 1, 1);
    Ratios(fit_) = {0.7, 1.3};
    fit_.Set_oscillation_pars(0, 0.1, 0.05, 0);
    ExpectSameRow(ExactRow(fit_), DirectRow(fit_));
  }
}

struct Range {
  int bins;
  double xlow;
  double xhgh;
};

const Range kAwkwardRanges[] = {{7, 0.1, 2.3},  {3, -1.0, 1.7},  {10, 0.0, 1.0},        {13, 0.2, 0.9},
                                {1, 0.0, 1e-3}, {25, 0.3, 7.1},  {49, 0.0, 4.9},        {3, 0.0, 0.3},
                                {6, -0.6, 0.0}, {100, 1e3, 1e4}, {17, 1.0 / 3, 2.0 / 3}};

// The stream's bin of one event at x: the bin whose weight sum it raised.
int StreamBin(const sterfit::ChannelBinning& binning, double x) {
  const EventInfo event = testsupport::MakeEvent(x, 1.0, 1.0, 0.5);
  std::vector<double> sine(binning.nbins + 2), weight(binning.nbins + 2);
  std::vector<std::uint32_t> others;
  sterfit::StreamWeightedSineSquared(&event, 1, binning, 0.0, {sine.data(), weight.data()}, others);
  for (int bin = 0; bin < binning.nbins + 2; ++bin)
    if (weight[bin] != 0) return bin;
  return -1;
}

// The guess from the reciprocal of the width, moved to the edges, is the
// scalar rule's bin on, beside and between the edges of awkward ranges.
TEST(ExactStreamBinRule, IsTheBinOfTheScalarRuleOnAndAroundEveryEdge) {
  if (!sterfit::VectorSineAvailable()) GTEST_SKIP() << "no AVX2 and FMA on this CPU";
  for (const Range& range : kAwkwardRanges) {
    SCOPED_TRACE(range.bins);
    TAxis axis(range.bins, range.xlow, range.xhgh);
    sterfit::ChannelBinning binning{};
    binning.nbins = range.bins;
    binning.xmin = axis.GetXmin();
    binning.xmax = axis.GetXmax();
    binning.width = (binning.xmax - binning.xmin) / binning.nbins;
    std::vector<double> values = EdgeValues(axis);
    for (int k = 0; k <= range.bins; ++k) {
      for (double edge : {binning.xmin + k * binning.width, binning.xmin + k * (binning.xmax - binning.xmin) / range.bins}) {
        double below = edge, above = edge;
        for (int step = 0; step < 3; ++step) {
          values.push_back(below = std::nextafter(below, -kInf));
          values.push_back(above = std::nextafter(above, kInf));
        }
      }
    }
    TRandom3 random(17);
    for (int i = 0; i < 5000; ++i) values.push_back(binning.xmin + (binning.xmax - binning.xmin) * random.Rndm());
    for (double x : values) ASSERT_EQ(StreamBin(binning, x), binning.Bin(x)) << "x = " << x;
  }
}

// ---- events outside the vector sine ------------------------------------------------

TEST_F(ExactStream, EventsWithoutAPhaseOfTheVectorSineGoThroughTheProbability) {
  Container events = EventsAt({0.1, 0.6, 1.2, 1.7, 2.5}, 40, 1);
  const double odd_etrue[] = {0.0, -3.0, kNaN, 1e-300, 1e-9, kInf};
  for (std::size_t i = 0; i < 6; ++i) {
    events[0][7 * i + 3].e2e_Etrue = odd_etrue[i];
    events[0][7 * i + 4].e2e_baseline = i % 2 ? kNaN : 1e12;
  }
  Events(fit_, 0) = events;
  Events(fit_, 1) = {};
  Ratios(fit_) = {0.9};
  for (double dm2 : {0.5, 7.0, 1e8}) {
    SCOPED_TRACE(dm2);
    fit_.Set_oscillation_pars(dm2, 0.1, 0.05, 0);
    const TMatrixD exact = ExactRow(fit_);
    const TMatrixD direct = DirectRow(fit_);
    for (int i = 0; i < direct.GetNcols(); ++i) {
      if (std::isnan(direct(0, i))) {
        EXPECT_TRUE(std::isnan(exact(0, i))) << i;
      } else {
        EXPECT_LE(std::fabs(exact(0, i) - direct(0, i)), 1e-12 * std::fabs(direct(0, i))) << i;
      }
    }
  }
}

// ---- threads -----------------------------------------------------------------------

TEST_F(ExactStream, ManyEventsHaveTheSameBitsForEveryThreadCount) {
  TRandom3 random(11);
  Container events(3);
  for (auto& file : events) {
    for (int i = 0; i < 30011; ++i)
      file.push_back(testsupport::MakeEvent(random.Uniform(-0.1, 2.2), random.Uniform(0.5, 1.5),
                                            random.Uniform(200, 3000), random.Uniform(0.4, 0.55)));
  }
  Events(fit_, 0) = events;
  Events(fit_, 1) = {events[1]};
  Ratios(fit_) = {0.2, 0.5, 0.9};
  fit_.Set_oscillation_pars(3.1, 0.2, 0.1, 0);
  const TMatrixD one = ExactRow(fit_);
  ExpectCloseRow(one, DirectRow(fit_), 1e-12);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    fit_.Set_num_threads(threads);
    ExpectSameRow(ExactRow(fit_), one);
  }
}

// ---- in-place edits of any event ---------------------------------------------------

struct EventEdit {
  const char* what;
  std::function<void(Container&)> edit;
};

// Events 1 to 29998 are none of the four events a frozen guard samples.
const EventEdit kEventEdits[] = {
    {"the weight of one event", [](Container& c) { c[0][12345].e2e_weight_xs *= 3; }},
    {"the reconstructed energy of one event", [](Container& c) { c[0][777].e2e_Ereco = 2.5; }},
    {"the true energy of one event", [](Container& c) { c[0][4242].e2e_Etrue *= 0.25; }},
    {"the baseline of one event", [](Container& c) { c[0][29000].e2e_baseline *= 4; }},
    {"the weights of the events below 500 MeV",
     [](Container& c) {
       for (EventInfo& event : c[0])
         if (event.e2e_Etrue < 500) event.e2e_weight_xs *= 1.5;
     }},
};

TEST_F(ExactStream, AnInPlaceEditOfAnyEventIsFollowedAtTheNextCall) {
  TRandom3 random(5);
  Container events(1);
  for (int i = 0; i < 30000; ++i)
    events[0].push_back(testsupport::MakeEvent(random.Uniform(0, 2), random.Uniform(0.5, 1.5),
                                               random.Uniform(200, 3000), 0.47));
  for (const EventEdit& edit : kEventEdits) {
    SCOPED_TRACE(edit.what);
    Events(fit_, 0) = events;
    Ratios(fit_) = {0.6};
    fit_.Set_oscillation_pars(2.2, 0.3, 0.1, 0);
    const TMatrixD before = ExactRow(fit_);
    edit.edit(Events(fit_, 0));
    const TMatrixD after = ExactRow(fit_);
    Sterfit fresh;
    Load(fresh);
    Events(fresh, 0) = events;
    edit.edit(Events(fresh, 0));
    Ratios(fresh) = {0.6};
    fresh.Set_oscillation_pars(2.2, 0.3, 0.1, 0);
    ExpectSameRow(after, ExactRow(fresh));
    bool changed = false;
    for (int i = 0; i < after.GetNcols(); ++i) changed |= !SameBits(after(0, i), before(0, i));
    EXPECT_TRUE(changed);
  }
}

}  // namespace
