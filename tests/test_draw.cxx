// The plot styling helpers: margins, title and label sizes, centred titles,
// graph style and axis titles, and targets without axes.

#include <gtest/gtest.h>

#include "Sterfit.h"
#include "TAxis.h"
#include "TCanvas.h"
#include "TF1.h"
#include "TGraph.h"
#include "TH1D.h"
#include "TH2D.h"
#include "THStack.h"
#include "TPad.h"
#include "TROOT.h"
#include "TVirtualPad.h"

namespace {

// Calls the plot styling helpers on real ROOT canvases, pads, histograms, functions, graphs and
// stacks, and reads the outcome back through the objects' own getters. The fixture puts ROOT in
// batch mode before each test, so that creating a canvas opens no window. ROOT stores margins,
// text sizes and marker sizes in single precision, which is why doubles such as 0.11 go in and
// float literals are compared with EXPECT_FLOAT_EQ.
class Draw : public ::testing::Test {
 protected:
  void SetUp() override { gROOT->SetBatch(true); }
};

// Expects the outcome of func_title_size(object, 0.04, 0.05, 0.03, 0.06): x label, x title, y
// label, y title. The four numbers differ, so a swapped pair fails. A null axis ends this helper
// before it is dereferenced.
void ExpectSizes(const TAxis* x, const TAxis* y) {
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_FLOAT_EQ(x->GetLabelSize(), 0.04f);
  EXPECT_FLOAT_EQ(x->GetTitleSize(), 0.05f);
  EXPECT_FLOAT_EQ(y->GetLabelSize(), 0.03f);
  EXPECT_FLOAT_EQ(y->GetTitleSize(), 0.06f);
}

TEST_F(Draw, MarginsOfCanvasPadAndVirtualPad) {
  TCanvas canvas("draw_margins", "", 200, 200);
  TPad pad("draw_margins_pad", "", 0, 0, 1, 1);
  // Set before the margins so that the checks below show the helper leaves other pad attributes as
  // they were.
  pad.SetFillColor(5);
  pad.SetLogy(1);
  func_canv_margin(&canvas, 0.11, 0.12, 0.13, 0.14);
  func_canv_margin(&pad, 0.21, 0.22, 0.23, 0.24);
  // Without a pad number cd() returns the canvas itself, so the next call works through the base
  // class pointer and replaces the first margins: left goes from 0.11 to 0.31.
  TVirtualPad* current = canvas.cd();
  func_canv_margin(current, 0.31, 0.32, 0.33, 0.34);
  EXPECT_FLOAT_EQ(canvas.GetLeftMargin(), 0.31f);
  EXPECT_FLOAT_EQ(canvas.GetRightMargin(), 0.32f);
  EXPECT_FLOAT_EQ(canvas.GetTopMargin(), 0.33f);
  EXPECT_FLOAT_EQ(canvas.GetBottomMargin(), 0.34f);
  EXPECT_FLOAT_EQ(pad.GetLeftMargin(), 0.21f);
  EXPECT_FLOAT_EQ(pad.GetRightMargin(), 0.22f);
  EXPECT_FLOAT_EQ(pad.GetTopMargin(), 0.23f);
  EXPECT_FLOAT_EQ(pad.GetBottomMargin(), 0.24f);
  EXPECT_EQ(pad.GetFillColor(), 5);
  EXPECT_EQ(pad.GetLogy(), 1);
  // The values from the TCanvas call above have been overwritten, so a second canvas checks that
  // call by itself.
  TCanvas second("draw_margins_2", "", 200, 200);
  func_canv_margin(&second, 0.11, 0.12, 0.13, 0.14);
  EXPECT_FLOAT_EQ(second.GetLeftMargin(), 0.11f);
  EXPECT_FLOAT_EQ(second.GetBottomMargin(), 0.14f);
}

TEST_F(Draw, TitleSizesMapLabelBeforeTitle) {
  TH1D h1("draw_sizes_h1", "", 4, 0, 1);
  func_title_size(&h1, 0.04, 0.05, 0.03, 0.06);
  ExpectSizes(h1.GetXaxis(), h1.GetYaxis());

  TH2D h2("draw_sizes_h2", "", 4, 0, 1, 4, 0, 1);
  func_title_size(&h2, 0.04, 0.05, 0.03, 0.06);
  ExpectSizes(h2.GetXaxis(), h2.GetYaxis());

  TF1 function("draw_sizes_f1", "x*x", 0, 1);
  func_title_size(&function, 0.04, 0.05, 0.03, 0.06);
  ExpectSizes(function.GetXaxis(), function.GetYaxis());

  const double x[] = {1, 2, 3};
  const double y[] = {2, 4, 3};
  TGraph graph(3, x, y);
  func_title_size(&graph, 0.04, 0.05, 0.03, 0.06);
  ExpectSizes(graph.GetXaxis(), graph.GetYaxis());

  TCanvas canvas("draw_sizes_canvas", "", 200, 200);
  THStack stack("draw_sizes_stack", "");
  TH1D* member = new TH1D("draw_sizes_member", "", 4, 0, 1);
  member->Fill(0.5);
  stack.Add(member);
  // The stack gets its axes by being drawn, so this must come before the sizes are set.
  stack.Draw();
  func_title_size(&stack, 0.04, 0.05, 0.03, 0.06);
  ExpectSizes(stack.GetXaxis(), stack.GetYaxis());
}

TEST_F(Draw, MissingAxesAreLeftAlone) {
  THStack undrawn("draw_undrawn_stack", "");
  // Confirms the premise; the same check after the call shows that the helper created no axes.
  ASSERT_EQ(undrawn.GetXaxis(), nullptr);
  func_title_size(&undrawn, 0.04, 0.05, 0.03, 0.06);
  EXPECT_EQ(undrawn.GetXaxis(), nullptr);

  TGraph empty;
  func_title_size(&empty, 0.04, 0.05, 0.03, 0.06);
  func_center_title(&empty);
  func_xy_title(&empty, "E", "events");
  func_style_graph(&empty, "empty_graph", 3, 21, 1.5);
  EXPECT_STREQ(empty.GetName(), "empty_graph");
}

TEST_F(Draw, CenterTitleTurnsCentringOn) {
  TH1D h1("draw_centre_h1", "", 4, 0, 1);
  func_center_title(&h1);
  EXPECT_TRUE(h1.GetXaxis()->GetCenterTitle());
  EXPECT_TRUE(h1.GetYaxis()->GetCenterTitle());
  // A second call must leave centring on: the helper sets it and does not toggle it.
  func_center_title(&h1);
  EXPECT_TRUE(h1.GetXaxis()->GetCenterTitle());
  EXPECT_TRUE(h1.GetYaxis()->GetCenterTitle());

  const double x[] = {1, 2};
  const double y[] = {3, 4};
  TGraph graph(2, x, y);
  func_center_title(&graph);
  EXPECT_TRUE(graph.GetXaxis()->GetCenterTitle());
  EXPECT_TRUE(graph.GetYaxis()->GetCenterTitle());
}

TEST_F(Draw, StyleGraphNamesAndColoursKeepingTheTitle) {
  const double x[] = {1, 2};
  const double y[] = {3, 4};
  TGraph graph(2, x, y);
  // Set first, because styling changes the name and must not touch the title.
  graph.SetTitle("kept title");
  func_style_graph(&graph, "gh_best", 2, 20, 1.3);
  EXPECT_STREQ(graph.GetName(), "gh_best");
  EXPECT_STREQ(graph.GetTitle(), "kept title");
  EXPECT_EQ(graph.GetLineColor(), 2);
  EXPECT_EQ(graph.GetMarkerColor(), 2);
  EXPECT_EQ(graph.GetMarkerStyle(), 20);
  EXPECT_FLOAT_EQ(graph.GetMarkerSize(), 1.3f);
}

TEST_F(Draw, XyTitles) {
  const double x[] = {1, 2};
  const double y[] = {3, 4};
  TGraph graph(2, x, y);
  func_xy_title(&graph, "dm2", "sin2");
  EXPECT_STREQ(graph.GetXaxis()->GetTitle(), "dm2");
  EXPECT_STREQ(graph.GetYaxis()->GetTitle(), "sin2");

  TH1D h1("draw_titles_h1", "", 4, 0, 1);
  func_xy_title(&h1, "E_{reco}", "events");
  EXPECT_STREQ(h1.GetXaxis()->GetTitle(), "E_{reco}");
  EXPECT_STREQ(h1.GetYaxis()->GetTitle(), "events");

  TH2D h2("draw_titles_h2", "", 4, 0, 1, 4, 0, 1);
  func_xy_title(&h2, "x", "y");
  EXPECT_STREQ(h2.GetXaxis()->GetTitle(), "x");
  EXPECT_STREQ(h2.GetYaxis()->GetTitle(), "y");
}

}  // namespace
