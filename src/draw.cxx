// Plot styling helpers: each forwards its arguments to ROOT's setters.  An
// axis that the target cannot give (an undrawn stack, a graph or function
// without axes) is left alone.

#include "Sterfit.h"
#include "TAxis.h"
#include "TCanvas.h"
#include "TF1.h"
#include "TGraph.h"
#include "TH1.h"
#include "TH2.h"
#include "THStack.h"
#include "TPad.h"
#include "TVirtualPad.h"

namespace {

// One template serves the three unrelated overloads below. ROOT takes margins as fractions of the
// pad, so a left margin of 0.15 keeps 15 percent of its width free.
template <class P>
void SetMargins(P* canv, double left, double right, double top, double bot) {
  canv->SetLeftMargin(left);
  canv->SetRightMargin(right);
  canv->SetTopMargin(top);
  canv->SetBottomMargin(bot);
}

// The axes are asked for again for each call, as stacks, functions and
// graphs make them on demand.
template <class T>
void SetTitleSizes(T* h, double xlabel, double xtitle, double ylabel, double ytitle) {
  // In the parameters the label size comes before the title size for each axis; all four are
  // doubles, so swapped arguments still compile.
  if (TAxis* axis = h->GetXaxis()) axis->SetTitleSize(xtitle);
  if (TAxis* axis = h->GetXaxis()) axis->SetLabelSize(xlabel);
  if (TAxis* axis = h->GetYaxis()) axis->SetTitleSize(ytitle);
  if (TAxis* axis = h->GetYaxis()) axis->SetLabelSize(ylabel);
}

// CenterTitle turns centring on by default, so there is no way to switch it off through this
// helper.
template <class T>
void CenterTitles(T* h) {
  if (TAxis* axis = h->GetXaxis()) axis->CenterTitle();
  if (TAxis* axis = h->GetYaxis()) axis->CenterTitle();
}

// ROOT copies the text into the axis, so the strings need not outlive the call.
template <class T>
void SetTitles(T* h, const TString& xtitle, const TString& ytitle) {
  if (TAxis* axis = h->GetXaxis()) axis->SetTitle(xtitle);
  if (TAxis* axis = h->GetYaxis()) axis->SetTitle(ytitle);
}

}  // namespace

// The templates have internal linkage; these plain overloads, one per pad type, are what other
// files can link to.
void func_canv_margin(TCanvas* canv, double left, double right, double top, double bot) {
  SetMargins(canv, left, right, top, bot);
}
void func_canv_margin(TVirtualPad* canv, double left, double right, double top, double bot) {
  SetMargins(canv, left, right, top, bot);
}
void func_canv_margin(TPad* canv, double left, double right, double top, double bot) {
  SetMargins(canv, left, right, top, bot);
}

void func_title_size(THStack* h, double xlabel, double xtitle, double ylabel, double ytitle) {
  SetTitleSizes(h, xlabel, xtitle, ylabel, ytitle);
}
void func_title_size(TH1* h, double xlabel, double xtitle, double ylabel, double ytitle) {
  SetTitleSizes(h, xlabel, xtitle, ylabel, ytitle);
}
void func_title_size(TF1* h, double xlabel, double xtitle, double ylabel, double ytitle) {
  SetTitleSizes(h, xlabel, xtitle, ylabel, ytitle);
}
// TH2 derives from TH1 and both overloads reach the same axis setters, so it does not matter which
// one a call picks.
void func_title_size(TH2* h, double xlabel, double xtitle, double ylabel, double ytitle) {
  SetTitleSizes(h, xlabel, xtitle, ylabel, ytitle);
}
void func_title_size(TGraph* h, double xlabel, double xtitle, double ylabel, double ytitle) {
  SetTitleSizes(h, xlabel, xtitle, ylabel, ytitle);
}

void func_center_title(TH1* h1) { CenterTitles(h1); }
void func_center_title(TGraph* h1) { CenterTitles(h1); }

// The colour goes to line and marker alike, while style and size apply to the marker alone; line
// style and width stay as they were.
void func_style_graph(TGraph* gh, TString strname, int color, int style, double style_size) {
  gh->SetName(strname);
  // Color_t and Style_t are 16-bit types, so larger numbers do not survive the casts.
  gh->SetLineColor(static_cast<Color_t>(color));
  gh->SetMarkerColor(static_cast<Color_t>(color));
  gh->SetMarkerStyle(static_cast<Style_t>(style));
  gh->SetMarkerSize(static_cast<Size_t>(style_size));
}

// An empty title is passed on too and clears the one the axis had.
void func_xy_title(TGraph* gh, TString xtitle, TString ytitle) { SetTitles(gh, xtitle, ytitle); }
void func_xy_title(TH1* gh, TString xtitle, TString ytitle) { SetTitles(gh, xtitle, ytitle); }
void func_xy_title(TH2* gh, TString xtitle, TString ytitle) { SetTitles(gh, xtitle, ytitle); }
