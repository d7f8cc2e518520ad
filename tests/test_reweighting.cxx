// Histogramming sample containers into prediction channels: the bin rule
// against ROOT's TH1D, subtraction from the base, addition with oscillation
// weights, the lower cut of the oscillated prediction, and the fatal errors.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "SampleCatalogue.h"
#include "SampleFixtures.h"
#include "Sterfit.h"
#include "TAxis.h"
#include "TH1D.h"
#include "TRandom3.h"
#include "TestSupport.h"

namespace {

using testsupport::ExactLine;
using testsupport::MakeEvent;
using testsupport::SameBits;
using Container = std::vector<std::vector<EventInfo>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 17 significant digits tell any two different finite doubles apart, so a one-bit mismatch shows
// in the failure text.
std::string Bits(double value) { return TString::Format("%.17g", value).Data(); }

void ExpectSameRow(const TMatrixD& actual, const TMatrixD& expected) {
  ASSERT_EQ(actual.GetNcols(), expected.GetNcols());
  for (int i = 0; i < actual.GetNcols(); ++i) {
    EXPECT_TRUE(SameBits(actual(0, i), expected(0, i)))
        << "column " << i << ": " << Bits(actual(0, i)) << " vs " << Bits(expected(0, i));
  }
}

// A temporary working directory with a central-value file of the given
// prediction channels (the same as observation channels, identity collapse).
class Reweighting : public ::testing::Test {
 protected:
  Reweighting() : cwd_(tmp_.path()) {}

  // Each channel takes bins + 1 columns, the last for the overflow; the underflow has none. With 3
  // and 2 bins there are 7 columns: 0 to 3 for channel 1 and 4 to 6 for channel 2.
  void Load(const std::vector<testsupport::Channel>& channels) {
    int rows = 0;
    for (const testsupport::Channel& channel : channels) rows += channel.bins + 1;
    TMatrixD collapse(rows, rows);
    for (int i = 0; i < rows; ++i) collapse(i, i) = 1;
    testsupport::WriteCentralValueFile(tmp_.Path("cv.root"), collapse, channels, channels);
    testsupport::LoadDefaults(fit_, tmp_.Path("cv.root"));
    // Both rows start as the default prediction, so the tests can call the minus and added steps
    // directly, without Set_oscillation_base.
    fit_.matrix_oscillation_base_oldworld_pred = fit_.matrix_default_oldworld_pred;
    fit_.matrix_oscillation_oldworld_pred = fit_.matrix_default_oldworld_pred;
  }

  // Channel 1 with 3 bins on [0, 3), channel 2 with 2 bins on [0, 2).
  void LoadThreeAndTwoBins() { Load({{3, 0.0, 3.0, {10, 20, 30, 40}, ""}, {2, 0.0, 2.0, {50, 60, 70}, ""}}); }

  // 42 channels of 5 columns each, 210 in all. Unlike Load it does not fill the base row; a test
  // that needs one copies the default prediction itself.
  void Load42Channels() {
    testsupport::WriteCatalogueCentralValueFile(tmp_.Path("cv42.root"));
    testsupport::LoadDefaults(fit_, tmp_.Path("cv42.root"));
  }

  // Runs the subtraction and returns what it prints, so a test can check the text together with
  // the matrix. In a death test the fatal line is still seen, since GoogleTest matches the child's
  // standard error and not this captured output.
  std::string Minus(std::vector<double>* ratios, Container* events, int channel, const TString& mode) {
    testing::internal::CaptureStdout();
    fit_.Set_oscillation_base_minus(ratios, events, channel, mode);
    return testing::internal::GetCapturedStdout();
  }

  std::string Added(std::vector<double>* ratios, Container* events, int channel, const TString& mode) {
    testing::internal::CaptureStdout();
    fit_.Set_oscillation_base_added(ratios, events, channel, mode);
    return testing::internal::GetCapturedStdout();
  }

  // The members are built in this order, and the constructor hands tmp_.path() to cwd_, so tmp_
  // has to stay above it.
  testsupport::TempDir tmp_;
  testsupport::ScopedWorkingDir cwd_;
  Sterfit fit_;
};

// ---- the bin rule -------------------------------------------------------

sterfit::ChannelBinning BinningOf(const TAxis& axis) {
  sterfit::ChannelBinning binning{};
  binning.nbins = axis.GetNbins();
  binning.xmin = axis.GetXmin();
  binning.xmax = axis.GetXmax();
  binning.width = (binning.xmax - binning.xmin) / binning.nbins;
  // Null stands for equal-width bins. Otherwise the binning points to the caller's axis without
  // owning it, so the axis must outlive the binning.
  binning.variable_axis = axis.IsVariableBinSize() ? &axis : nullptr;
  return binning;
}

// Values on, just below and just above every bin edge, the range ends,
// outside values, infinities, NaN and random values inside.
std::vector<double> EdgeValues(const TAxis& axis, int random_count) {
  const double xmin = axis.GetXmin();
  const double xmax = axis.GetXmax();
  const int n = axis.GetNbins();
  std::vector<double> values = {xmin - 1,
                                std::nextafter(xmin, -kInf),
                                xmin,
                                xmax,
                                std::nextafter(xmax, -kInf),
                                std::nextafter(xmax, kInf),
                                xmax + 1,
                                kNaN,
                                kInf,
                                -kInf};
  for (int k = 0; k <= n; ++k) {
    // The same edge computed in four ways. They agree on paper but can differ in the last bits,
    // which is where another bin rule could part from ROOT's. On a variable axis the last three
    // are merely points of the range.
    const double edges[] = {axis.GetBinLowEdge(k + 1), xmin + k * (xmax - xmin) / n, xmin + (xmax - xmin) * k / n,
                            xmin + k * ((xmax - xmin) / n)};
    for (double edge : edges) {
      values.push_back(edge);
      double below = edge, above = edge;
      // Three neighbouring doubles on each side cover rounding of a few units, so one form of an
      // edge gives 7 values.
      for (int step = 0; step < 3; ++step) {
        below = std::nextafter(below, -kInf);
        above = std::nextafter(above, kInf);
        values.push_back(below);
        values.push_back(above);
      }
    }
  }
  TRandom3 random(12345);
  for (int i = 0; i < random_count; ++i) values.push_back(xmin + (xmax - xmin) * random.Rndm());
  return values;
}

struct Range {
  int bins;
  double xlow;
  double xhgh;
};

// Widths such as 2.2 / 7 or 0.1 have no exact binary form, so a computed bin position can round
// across an edge.
const Range kAwkwardRanges[] = {{7, 0.1, 2.3},  {3, -1.0, 1.7},  {10, 0.0, 1.0},        {13, 0.2, 0.9},
                                {1, 0.0, 1e-3}, {25, 0.3, 7.1},  {49, 0.0, 4.9},        {3, 0.0, 0.3},
                                {6, -0.6, 0.0}, {100, 1e3, 1e4}, {17, 1.0 / 3, 2.0 / 3}};

// ROOT numbers the bins from 1, with 0 below the range and nbins + 1 at or above its end; NaN
// falls in the last of these because x < xmax is false for it. ASSERT stops at the first mismatch,
// so a broken rule does not print thousands of lines.
TEST(ChannelBinRule, FindsTheBinOfTAxisFindFixBinOnAndAroundEveryEdge) {
  for (const Range& range : kAwkwardRanges) {
    TAxis axis(range.bins, range.xlow, range.xhgh);
    const sterfit::ChannelBinning binning = BinningOf(axis);
    ASSERT_EQ(binning.variable_axis, nullptr);
    for (double x : EdgeValues(axis, 20000)) {
      ASSERT_EQ(binning.Bin(x), axis.FindFixBin(x))
          << range.bins << " bins on [" << Bits(range.xlow) << ", " << Bits(range.xhgh) << "), x = " << Bits(x);
    }
  }
}

// The width member is a mere average here, 2.5 / 4 = 0.625 against a first bin of 0.1, so the bin
// must come from the edges themselves.
TEST(ChannelBinRule, VariableBinsFollowTheAxisToo) {
  const double edges[] = {0.0, 0.1, 0.35, 1.0, 2.5};
  TAxis axis(4, edges);
  const sterfit::ChannelBinning binning = BinningOf(axis);
  ASSERT_NE(binning.variable_axis, nullptr);
  for (double x : EdgeValues(axis, 1000)) EXPECT_EQ(binning.Bin(x), axis.FindFixBin(x)) << Bits(x);
}

// ---- the worked example ---------------------------------------------------

Container ExampleContainer() {
  // Energies -1, 0.5, 1.5 and 2.5 carry the weights 4, 1, 2 and 3. On channel 2, which covers [0,
  // 2), they are underflow, bin 1, bin 2 and overflow.
  return {{MakeEvent(-1, 4, 1.0), MakeEvent(0.5, 1, 1.5), MakeEvent(1.5, 2, 2.0), MakeEvent(2.5, 3, 2.5)}};
}

TEST_F(Reweighting, MinusLowersTheChannelColumnsAndDropsTheUnderflow) {
  LoadThreeAndTwoBins();
  Container events = ExampleContainer();
  std::vector<double> ratios = {0.5};
  const TMatrixD before = fit_.matrix_oscillation_base_oldworld_pred;
  const std::string out = Minus(&ratios, &events, 2, "numu2numu");
  // The mode name is padded to ten characters, hence the blank after numu2numu.
  EXPECT_EQ(out, "            ---> (self-check) work on pred_channel:   2,  oscillation mode: numu2numu \n");
  const TMatrixD& after = fit_.matrix_oscillation_base_oldworld_pred;
  // Weight times ratio: 1 x 0.5, 2 x 0.5 and 3 x 0.5 in columns 4 to 6. The underflow weight 4
  // appears nowhere.
  const double lowered[] = {0, 0, 0, 0, 0.5, 1, 1.5};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(after(0, i), before(0, i) - lowered[i]) << i;
  // Containers are left as they were.
  const Container original = ExampleContainer();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].size(), original[0].size());
  for (std::size_t i = 0; i < original[0].size(); ++i) {
    EXPECT_EQ(events[0][i].e2e_Ereco, original[0][i].e2e_Ereco);
    EXPECT_EQ(events[0][i].e2e_weight_xs, original[0][i].e2e_weight_xs);
  }
  EXPECT_EQ(ratios, std::vector<double>({0.5}));
}

TEST_F(Reweighting, AddedAtZeroSplittingRestoresWhatMinusRemoved) {
  LoadThreeAndTwoBins();
  Container events = ExampleContainer();
  std::vector<double> ratios = {0.5};
  Minus(&ratios, &events, 2, "numu2numu");
  // A zero mass splitting makes the numu2numu probability 1, so the events return with their full
  // weight.
  fit_.Set_oscillation_pars(0, 0.1, 0.2, 0);
  fit_.matrix_oscillation_oldworld_pred = fit_.matrix_oscillation_base_oldworld_pred;
  const std::string out = Added(&ratios, &events, 2, "numu2numu");
  EXPECT_EQ(out, "");
  const double raised[] = {0, 0, 0, 0, 0.5, 1, 1.5};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(fit_.matrix_oscillation_oldworld_pred(0, i),
              fit_.matrix_oscillation_base_oldworld_pred(0, i) + raised[i]);
    // Subtracting and adding back may round, so this comparison has a tolerance, while the one
    // above repeats a single addition and can be exact.
    EXPECT_NEAR(fit_.matrix_oscillation_oldworld_pred(0, i), fit_.matrix_default_oldworld_pred(0, i), 1e-12);
  }
}

// The bins are closed below and open above. Both channels are checked against the same earlier
// row, which works because the calls touch different columns: 6 for channel 2, and 2 and 3 for
// channel 1.
TEST_F(Reweighting, EventExactlyAtTheUpperEdgeLandsInTheOverflowColumn) {
  LoadThreeAndTwoBins();
  Container events = {{MakeEvent(2.0, 1.25), MakeEvent(3.0, 2.5)}};
  std::vector<double> ratios = {1};
  const TMatrixD before = fit_.matrix_oscillation_base_oldworld_pred;
  Minus(&ratios, &events, 2, "x");
  // Both are at or above the upper edge 2 of channel 2.
  EXPECT_EQ(fit_.matrix_oscillation_base_oldworld_pred(0, 6), before(0, 6) - 3.75);
  EXPECT_EQ(fit_.matrix_oscillation_base_oldworld_pred(0, 5), before(0, 5));
  Minus(&ratios, &events, 1, "x");
  EXPECT_EQ(fit_.matrix_oscillation_base_oldworld_pred(0, 3), before(0, 3) - 2.5);
  // 2.0 is inside channel 1: its third bin.
  EXPECT_EQ(fit_.matrix_oscillation_base_oldworld_pred(0, 2), before(0, 2) - 1.25);
}

TEST_F(Reweighting, EachFileIsScaledByItsOwnRatio) {
  LoadThreeAndTwoBins();
  Container events = {{MakeEvent(0.5, 1)}, {MakeEvent(0.5, 3), MakeEvent(1.5, 1)}};
  std::vector<double> ratios = {1, 2};
  const TMatrixD before = fit_.matrix_oscillation_base_oldworld_pred;
  Minus(&ratios, &events, 2, "nue2nue");
  // The first file gives 1 x 1 and the second 3 x 2, subtracted one file after the other.
  EXPECT_EQ(fit_.matrix_oscillation_base_oldworld_pred(0, 4), before(0, 4) - 1 - 6);
  EXPECT_EQ(fit_.matrix_oscillation_base_oldworld_pred(0, 5), before(0, 5) - 2);
}

// With no event files there is no ratio to look up, so a null pointer is accepted; the minus step
// still prints its line.
TEST_F(Reweighting, EmptyContainerChangesNothingAndReadsNoRatio) {
  LoadThreeAndTwoBins();
  Container events;
  const TMatrixD base = fit_.matrix_oscillation_base_oldworld_pred;
  const TMatrixD pred = fit_.matrix_oscillation_oldworld_pred;
  EXPECT_EQ(Minus(nullptr, &events, 1, "nue2nue"),
            "            ---> (self-check) work on pred_channel:   1,  oscillation mode: nue2nue   \n");
  EXPECT_EQ(Added(nullptr, &events, 1, "nue2nue"), "");
  ExpectSameRow(fit_.matrix_oscillation_base_oldworld_pred, base);
  ExpectSameRow(fit_.matrix_oscillation_oldworld_pred, pred);
}

// The outer vector counts files, so this one needs a ratio although it holds no events.
TEST_F(Reweighting, FileWithoutEventsReadsItsRatioAndAddsZeros) {
  LoadThreeAndTwoBins();
  Container events = {{}};
  std::vector<double> ratios = {3};
  const TMatrixD pred = fit_.matrix_oscillation_oldworld_pred;
  Added(&ratios, &events, 2, "numu2numu");
  ExpectSameRow(fit_.matrix_oscillation_oldworld_pred, pred);
}

// The probability of this mode is 0, so each event enters with weight 0.
TEST_F(Reweighting, Nue2numuAddsNothing) {
  LoadThreeAndTwoBins();
  Container events = ExampleContainer();
  std::vector<double> ratios = {0.5};
  fit_.Set_oscillation_pars(1.0, 0.1, 0.05, 0);
  const TMatrixD pred = fit_.matrix_oscillation_oldworld_pred;
  Added(&ratios, &events, 2, "nue2numu");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(fit_.matrix_oscillation_oldworld_pred(0, i), pred(0, i));
}

// The minus step uses the mode for its printed line and does not check it. A longer name is not
// cut, a shorter one is padded. The added step, in contrast, needs the name for the probability
// and stops on an unknown one.
TEST_F(Reweighting, MinusAcceptsAndPrintsAnyModeName) {
  LoadThreeAndTwoBins();
  Container events;
  EXPECT_EQ(Minus(nullptr, &events, 1, "no_such_mode_at_all"),
            "            ---> (self-check) work on pred_channel:   1,  oscillation mode: no_such_mode_at_all\n");
  EXPECT_EQ(Minus(nullptr, &events, 2, ""),
            "            ---> (self-check) work on pred_channel:   2,  oscillation mode:           \n");
}

TEST_F(Reweighting, AddedWeightsEveryEventByItsProbability) {
  LoadThreeAndTwoBins();
  // Both reconstructed energies fall into the first bin of channel 2, column 4, but the true
  // energies 0.7 and 1.9 give two different probabilities.
  Container events = {{MakeEvent(0.5, 2, 0.7, 0.47), MakeEvent(0.6, 1, 1.9, 0.47)}};
  std::vector<double> ratios = {0.25};
  fit_.Set_oscillation_pars(2.5, 0.1, 0.05, 0);
  const TMatrixD pred = fit_.matrix_oscillation_oldworld_pred;
  Added(&ratios, &events, 2, "numu2nue");
  const double p1 = fit_.Prob_oscillaion(0.7, 0.47, sterfit::numu2nue);
  const double p2 = fit_.Prob_oscillaion(1.9, 0.47, sterfit::numu2nue);
  // Guards against an empty check: with zero probabilities the next line would hold without any
  // weighting.
  EXPECT_GT(p1, 0);
  // The sum over the events is scaled by the ratio at the end; scaling each event first could
  // change the last bits.
  EXPECT_TRUE(SameBits(fit_.matrix_oscillation_oldworld_pred(0, 4), pred(0, 4) + (p1 * 2 + p2 * 1) * 0.25));
}

// ---- the working-histogram way, bit for bit --------------------------------

TEST_F(Reweighting, ContributionsEqualTheWorkingHistogramWayBitForBit) {
  std::vector<testsupport::Channel> channels;
  for (const Range& range : kAwkwardRanges) channels.push_back({range.bins, range.xlow, range.xhgh, {}, ""});
  Load(channels);

  const int modes[] = {sterfit::nue2nue, sterfit::numu2numu, sterfit::numu2nue, sterfit::nueNC, sterfit::numuNC};
  fit_.Set_oscillation_pars(1.7, 0.13, 0.07, 0);
  for (int c = 1; c <= static_cast<int>(channels.size()); ++c) {
    // Three files of events on and around the template's edges, with
    // weights that do not sum exactly.
    const TAxis& axis = *fit_.map_default_h1d_pred.at(c)->GetXaxis();
    // The edges come from the loaded template, so the events sit on the borders that the tested
    // code uses.
    const std::vector<double> xs = EdgeValues(axis, 50);
    Container events(3);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      events[i % 3].push_back(MakeEvent(xs[i], 0.1 * (i % 7) + 1.0 / 3, 0.2 + 0.01 * i, 0.47 + 0.001 * i));
    }
    // Emptied after the events were dealt out, so the ratio 1.9 scales nothing and these events
    // are absent from both computations.
    events[1].clear();  // a file without events
    const std::vector<double> ratios = {0.37, 1.9, 1.0 / 7};
    std::vector<double> ratio_arg = ratios;

    // The reference starts from a copy of the same row and has to be taken before the call, which
    // changes the row in place. The argument false subtracts the contribution; true, further down,
    // adds it.
    TMatrixD expected_base = fit_.matrix_oscillation_base_oldworld_pred;
    testsupport::AccumulateWithWorkingHistogram(
        fit_, ratios, events, c, false, [](const EventInfo& e) { return e.e2e_weight_xs; }, expected_base);
    Minus(&ratio_arg, &events, c, "any");
    ExpectSameRow(fit_.matrix_oscillation_base_oldworld_pred, expected_base);

    for (int mode : modes) {
      // The prediction keeps growing from mode to mode and from channel to channel; a new copy in
      // each pass gives both ways the same start.
      TMatrixD expected_pred = fit_.matrix_oscillation_oldworld_pred;
      testsupport::AccumulateWithWorkingHistogram(
          fit_, ratios, events, c, true,
          [this, mode](const EventInfo& e) {
            return fit_.Prob_oscillaion(e.e2e_Etrue, e.e2e_baseline, mode) * e.e2e_weight_xs;
          },
          expected_pred);
      // The added step takes a name, not a number, so the mode is turned back into its text.
      Added(&ratio_arg, &events, c, sterfit::ModeName(static_cast<sterfit::OscillationMode>(mode)));
      ExpectSameRow(fit_.matrix_oscillation_oldworld_pred, expected_pred);
    }
  }
}

// ---- Apply_oscillation's lower cut ----------------------------------------

TEST_F(Reweighting, LowerCutZeroesSmallAndNegativeEntriesOnly) {
  // Every switch on, every container still empty: nothing is added.
  Load42Channels();
  testsupport::SetAllSampleSwitches(fit_, true);
  fit_.matrix_oscillation_base_oldworld_pred = fit_.matrix_default_oldworld_pred;
  // The cut acts on values below 0.0001: 0.0001 itself stays, the next double below it becomes 0.
  // NaN stays because a comparison with NaN is false.
  const double base[] = {0.00005, -3, 0.0001, kNaN, 5, std::nextafter(0.0001, 0.0), -kInf};
  for (int i = 0; i < 7; ++i) fit_.matrix_oscillation_base_oldworld_pred(0, i) = base[i];
  fit_.Apply_oscillation();
  const TMatrixD& pred = fit_.matrix_oscillation_oldworld_pred;
  EXPECT_EQ(pred(0, 0), 0);
  EXPECT_EQ(pred(0, 1), 0);
  EXPECT_EQ(pred(0, 2), 0.0001);
  EXPECT_TRUE(std::isnan(pred(0, 3)));
  EXPECT_EQ(pred(0, 4), 5);
  EXPECT_EQ(pred(0, 5), 0);
  EXPECT_EQ(pred(0, 6), 0);
  // Every other column is a default value well above the cut.
  for (int i = 7; i < fit_.matrix_oscillation_oldworld_pred.GetNcols(); ++i) {
    EXPECT_EQ(pred(0, i), fit_.matrix_default_oldworld_pred(0, i)) << i;
  }
  // The base is not touched.
  EXPECT_EQ(fit_.matrix_oscillation_base_oldworld_pred(0, 1), -3);
}

// With the switches off no sample touches the row, so the zeros come from a cut that also covers
// these channels. Column 144 is the overflow of channel 29, 140 + 4.
TEST_F(Reweighting, LowerCutCoversChannelsNoSampleReweights) {
  Load42Channels();
  testsupport::SetAllSampleSwitches(fit_, false);
  fit_.matrix_oscillation_base_oldworld_pred = fit_.matrix_default_oldworld_pred;
  // Channel 8 starts at column 7 * 5 = 35, channel 29 at 28 * 5 = 140.
  fit_.matrix_oscillation_base_oldworld_pred(0, 35) = 0.00009;
  fit_.matrix_oscillation_base_oldworld_pred(0, 144) = -0.5;
  fit_.Apply_oscillation();
  EXPECT_EQ(fit_.matrix_oscillation_oldworld_pred(0, 35), 0);
  EXPECT_EQ(fit_.matrix_oscillation_oldworld_pred(0, 144), 0);
  EXPECT_EQ(fit_.matrix_oscillation_oldworld_pred(0, 36), fit_.matrix_default_oldworld_pred(0, 36));
}

TEST_F(Reweighting, ApplyTwiceGivesTheSameRow) {
  Load42Channels();
  fit_.matrix_oscillation_base_oldworld_pred = fit_.matrix_default_oldworld_pred;
  fit_.vector_BNB_nueCC_from_intnue_scaleFPOT = {0.5};
  fit_.vector_vector_BNB_nueCC_from_intnue_FC_eventinfo = {{MakeEvent(0.3, 2, 0.5, 0.47)}};
  fit_.vector_vector_BNB_nueCC_from_intnue_PC_eventinfo = {{MakeEvent(1.3, 1, 0.9, 0.47)}};
  fit_.Set_oscillation_pars(3.0, 0.2, 0.1, 0);
  // Each call starts again from the base row; starting from the previous prediction would add the
  // events twice.
  fit_.Apply_oscillation();
  const TMatrixD first = fit_.matrix_oscillation_oldworld_pred;
  fit_.Apply_oscillation();
  ExpectSameRow(fit_.matrix_oscillation_oldworld_pred, first);
  // Channel 1, bin 1 received the FC event at its oscillation weight.
  const double p = fit_.Prob_oscillaion(0.5, 0.47, sterfit::nue2nue);
  // The base was not lowered here, so the event comes on top of the default value, with weight 2
  // and ratio 0.5.
  EXPECT_TRUE(SameBits(first(0, 0), fit_.matrix_default_oldworld_pred(0, 0) + (p * 2) * 0.5));
}

TEST_F(Reweighting, ApplyBeforeTheBaseIsFormedGivesZeros) {
  Load42Channels();
  testsupport::SetAllSampleSwitches(fit_, true);
  // Non-zero values are put in first, so the zeros must come from the call, which starts from a
  // base that is still zero.
  fit_.matrix_oscillation_oldworld_pred = fit_.matrix_default_oldworld_pred;
  fit_.Apply_oscillation();
  ASSERT_EQ(fit_.matrix_oscillation_oldworld_pred.GetNcols(), 42 * 5);
  for (int i = 0; i < 42 * 5; ++i) EXPECT_EQ(fit_.matrix_oscillation_oldworld_pred(0, i), 0);
}

// ---- fatal errors -----------------------------------------------------------
//
// Death-test suites run before all others; the defaults are loaded inside
// each dying child, so that no earlier test's state is around at its exit.

using ReweightingDeathTest = Reweighting;

// Channel numbers run from 1 to the count, so 42 is the last valid one. The added step prints
// nothing, so the output holds a single line.
TEST_F(Reweighting, IndexEqualToTheCountIsAccepted) {
  Load42Channels();
  Container events;
  testing::internal::CaptureStdout();
  fit_.Set_oscillation_base_minus(nullptr, &events, 42, "nue2nue");
  fit_.Set_oscillation_base_added(nullptr, &events, 42, "nue2nue");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "            ---> (self-check) work on pred_channel:  42,  oscillation mode: nue2nue   \n");
}

// Clear frees the elements but keeps the 1 x 7 shape. Apply_oscillation writes the whole row from
// the base and can therefore start without old values.
TEST_F(Reweighting, ApplyRefillsAPredictionEmptiedByClear) {
  LoadThreeAndTwoBins();
  testsupport::SetAllSampleSwitches(fit_, false);
  fit_.matrix_oscillation_oldworld_pred.Clear();
  fit_.Apply_oscillation();
  ExpectSameRow(fit_.matrix_oscillation_oldworld_pred, fit_.matrix_oscillation_base_oldworld_pred);
}

TEST_F(ReweightingDeathTest, RowsOfAnotherShapeOrWithoutElementsAreFatal) {
  Container events = ExampleContainer();
  std::vector<double> ratios = {0.5};
  // The base is the source of the new row and has to hold elements; its shape alone, still right
  // after Clear, is not enough.
  EXPECT_EXIT(
      {
        LoadThreeAndTwoBins();
        fit_.matrix_oscillation_base_oldworld_pred.Clear();
        fit_.Apply_oscillation();
      },
      ::testing::ExitedWithCode(1),
      ExactLine(" ERROR: Apply_oscillation, matrix_oscillation_base_oldworld_pred is 1 x 7 without elements, "
                "expected 1 x 7"));
  EXPECT_EXIT(
      {
        LoadThreeAndTwoBins();
        fit_.matrix_oscillation_base_oldworld_pred.ResizeTo(1, 3);
        Minus(&ratios, &events, 2, "numu2numu");
      },
      ::testing::ExitedWithCode(1),
      ExactLine(" ERROR: Set_oscillation_base_minus, matrix_oscillation_base_oldworld_pred is 1 x 3, expected 1 x 7"));
  // Unlike Apply_oscillation, this step adds to the values already in the row, so a row without
  // elements is an error here.
  EXPECT_EXIT(
      {
        LoadThreeAndTwoBins();
        fit_.matrix_oscillation_oldworld_pred.Clear();
        Added(&ratios, &events, 2, "numu2numu");
      },
      ::testing::ExitedWithCode(1),
      ExactLine(" ERROR: Set_oscillation_base_added, matrix_oscillation_oldworld_pred is 1 x 7 without elements, "
                "expected 1 x 7"));
  // This step reads the default prediction, so the error names that matrix and not the base.
  EXPECT_EXIT(
      {
        LoadThreeAndTwoBins();
        fit_.matrix_default_oldworld_pred.ResizeTo(7, 7);
        fit_.Set_oscillation_base();
      },
      ::testing::ExitedWithCode(1),
      ExactLine(" ERROR: Set_oscillation_base, matrix_default_oldworld_pred is 7 x 7, expected 1 x 7"));
}

TEST_F(ReweightingDeathTest, ChannelIndexAboveTheCountIsFatal) {
  Container events;
  const std::string line = " ERROR: pred_channel_index(43) > total_pred_chs(42)";
  EXPECT_EXIT(
      {
        Load42Channels();
        fit_.Set_oscillation_base_minus(nullptr, &events, 43, "nue2nue");
      },
      ::testing::ExitedWithCode(1), ExactLine(line));
  EXPECT_EXIT(
      {
        Load42Channels();
        fit_.Set_oscillation_base_added(nullptr, &events, 43, "nue2nue");
      },
      ::testing::ExitedWithCode(1), ExactLine(line));
  // Only the index message when the mode name is bad as well.
  EXPECT_EXIT(
      {
        Load42Channels();
        fit_.Set_oscillation_base_added(nullptr, &events, 43, "bad");
      },
      ::testing::ExitedWithCode(1), ExactLine(line));
}

// Channels count from 1, so 0 and -1 are refused too, with the index printed as given.
TEST_F(ReweightingDeathTest, ChannelIndexBelowOneIsFatalWithTheSameLine) {
  Container events;
  for (int index : {0, -1}) {
    const std::string line = TString::Format(" ERROR: pred_channel_index(%d) > total_pred_chs(42)", index).Data();
    EXPECT_EXIT(
        {
          Load42Channels();
          fit_.Set_oscillation_base_minus(nullptr, &events, index, "nue2nue");
        },
        ::testing::ExitedWithCode(1), ExactLine(line));
    EXPECT_EXIT(
        {
          Load42Channels();
          fit_.Set_oscillation_base_added(nullptr, &events, index, "nue2nue");
        },
        ::testing::ExitedWithCode(1), ExactLine(line));
  }
}

// The channel count is still 0, so 1 is already too large. Nothing is loaded here, neither in the
// parent nor in the child.
TEST_F(ReweightingDeathTest, EveryIndexIsFatalBeforeTheDefaultsAreLoaded) {
  Container events;
  for (int index : {1, 7, 42}) {
    const std::string line = TString::Format(" ERROR: pred_channel_index(%d) > total_pred_chs(0)", index).Data();
    EXPECT_EXIT(fit_.Set_oscillation_base_minus(nullptr, &events, index, "nue2nue"), ::testing::ExitedWithCode(1),
                ExactLine(line));
    EXPECT_EXIT(fit_.Set_oscillation_base_added(nullptr, &events, index, "nue2nue"), ::testing::ExitedWithCode(1),
                ExactLine(line));
  }
}

// Names are compared letter by letter: another case, a trailing blank or an empty text does not
// match.
TEST_F(ReweightingDeathTest, UnknownModeNameIsFatalInAdded) {
  Container events = ExampleContainer();
  std::vector<double> ratios = {0.5};
  for (const char* mode : {"Nue2nue", "", "nue2nue ", "NUMUNC"}) {
    EXPECT_EXIT(
        {
          LoadThreeAndTwoBins();
          fit_.Set_oscillation_base_added(&ratios, &events, 1, mode);
        },
        ::testing::ExitedWithCode(1),
        ExactLine(std::string(" ERROR: flag_osc==-1, str_osc_mode==") + mode +
                  " ---> Candidates: nue2nue numu2numu numu2nue nue2numu nueNC numuNC"))
        << mode;
  }
}

// The ratios are checked against the number of files, here 2. A null pointer counts as 0 ratios,
// so that case ends in this message and not in a read through null.
TEST_F(ReweightingDeathTest, RatioContainerShorterThanTheEventContainerIsFatal) {
  Container events = {{MakeEvent(0.5, 1)}, {MakeEvent(0.5, 1)}};
  std::vector<double> ratios = {0.5};
  EXPECT_EXIT(
      {
        LoadThreeAndTwoBins();
        Minus(&ratios, &events, 1, "nue2nue");
      },
      ::testing::ExitedWithCode(1), ExactLine(" ERROR: ratio container holds 1 ratios for 2 event files"));
  EXPECT_EXIT(
      {
        LoadThreeAndTwoBins();
        Added(nullptr, &events, 1, "nue2nue");
      },
      ::testing::ExitedWithCode(1), ExactLine(" ERROR: ratio container holds 0 ratios for 2 event files"));
  // The object's own containers are named.
  EXPECT_EXIT(
      {
        LoadThreeAndTwoBins();
        fit_.vector_BNB_nueCC_from_intnue_scaleFPOT = {1.0};
        fit_.vector_vector_BNB_nueCC_from_intnue_PC_eventinfo = events;
        Added(&fit_.vector_BNB_nueCC_from_intnue_scaleFPOT, &fit_.vector_vector_BNB_nueCC_from_intnue_PC_eventinfo, 2,
              "nue2nue");
      },
      ::testing::ExitedWithCode(1),
      ExactLine(" ERROR: ratio container vector_BNB_nueCC_from_intnue_scaleFPOT holds 1 ratios for 2 event files of "
                "vector_vector_BNB_nueCC_from_intnue_PC_eventinfo"));
}

}  // namespace
