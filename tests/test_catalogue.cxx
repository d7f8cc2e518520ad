// The sample catalogue as data, Set_oscillation_base over a complete small
// input directory, and Apply_oscillation over the samples it read.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SampleCatalogue.h"
#include "SampleFixtures.h"
#include "Sterfit.h"
#include "TestSupport.h"

namespace {

using testsupport::ExactLine;
using testsupport::SameBits;
using Container = std::vector<std::vector<EventInfo>>;

// The catalogue written out independently of the library's table, in
// reading order.
struct ExpectedRow {
  // Joins the tables: ExpectedByStem looks rows up by it, and the progress line and container
  // names are built from it, so no two rows may share a stem.
  const char* stem;
  // When true the row is read whatever its switch says. The switch still decides whether the
  // sample is added back, so reading and adding follow different rules.
  bool always;
  // Together with kind this selects the file sets in RunsOf: three runs for "BNB", one for "NuMI".
  const char* beam;
  // Besides selecting the files, "appearance" on the NuMI beam makes EventsOf replace the baseline
  // of the events.
  const char* kind;
  // Runs parallel to channels and events: index t means the same tree in all three. Rows with two
  // trees list FC first, then PC; the NCpi0 rows have a single tree.
  std::vector<const char*> trees;
  // Prediction channels counted from 1. In this fixture channel c covers the five columns from (c
  // - 1) * 5.
  std::vector<int> channels;
  // Kept as text, so that it can be compared with ModeName, printed in the self-check line, and
  // turned into the library's number by OscillationModeFromName.
  const char* mode;
  // A pointer to member names the switch without an object, so one table serves every Sterfit that
  // a test creates, through fit.*row.flag.
  bool Sterfit::*flag;
  // After reading, the container holds one data-to-simulation exposure ratio per run, in the same
  // order as RunsOf.
  std::vector<double> Sterfit::*ratios;
  // One container per tree, indexed first by run and then by event. Its outer index must match
  // that of the ratios.
  std::vector<Container Sterfit::*> events;
};

// Built once, on the first call, and shared by the tests. The tests compare it with the library's
// table by position, so a new sample must be inserted at the same place in both. The position also
// fixes the order of subtraction in ExpectedBase, where another order could change the last bits
// of a sum.
const std::vector<ExpectedRow>& ExpectedCatalogue() {
  // NuMI rows come before BNB rows, and within a beam the order is intrinsic, overlay, appearance.
  // Each beam has 17 rows, four of them with one tree, which gives 26 * 2 + 8 = 60 trees in all.
  static const std::vector<ExpectedRow> rows = {
      {"NuMI_nueCC_from_intnue",
       false,
       "NuMI",
       "intrinsic",
       {"tree_nueCC_from_intnue_FC", "tree_nueCC_from_intnue_PC"},
       {22, 23},
       "nue2nue",
       &Sterfit::flag_NuMI_nueCC_from_intnue,
       &Sterfit::vector_NuMI_nueCC_from_intnue_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_nueCC_from_intnue_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_nueCC_from_intnue_PC_eventinfo}},
      {"NuMI_nueCC_from_overlaynumu",
       false,
       "NuMI",
       "overlay",
       {"tree_nueCC_from_overlaynumu_FC", "tree_nueCC_from_overlaynumu_PC"},
       {22, 23},
       "numu2numu",
       &Sterfit::flag_NuMI_nueCC_from_overlaynumu,
       &Sterfit::vector_NuMI_nueCC_from_overlaynumu_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_nueCC_from_overlaynumu_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_nueCC_from_overlaynumu_PC_eventinfo}},
      {"NuMI_nueCC_from_overlaynueNC",
       false,
       "NuMI",
       "overlay",
       {"tree_nueCC_from_overlaynueNC_FC", "tree_nueCC_from_overlaynueNC_PC"},
       {22, 23},
       "nueNC",
       &Sterfit::flag_NuMI_nueCC_from_overlaynueNC,
       &Sterfit::vector_NuMI_nueCC_from_overlaynueNC_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_nueCC_from_overlaynueNC_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_nueCC_from_overlaynueNC_PC_eventinfo}},
      {"NuMI_nueCC_from_overlaynumuNC",
       false,
       "NuMI",
       "overlay",
       {"tree_nueCC_from_overlaynumuNC_FC", "tree_nueCC_from_overlaynumuNC_PC"},
       {22, 23},
       "numuNC",
       &Sterfit::flag_NuMI_nueCC_from_overlaynumuNC,
       &Sterfit::vector_NuMI_nueCC_from_overlaynumuNC_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_nueCC_from_overlaynumuNC_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_nueCC_from_overlaynumuNC_PC_eventinfo}},
      {"NuMI_numuCC_from_overlaynumu",
       false,
       "NuMI",
       "overlay",
       {"tree_numuCC_from_overlaynumu_FC", "tree_numuCC_from_overlaynumu_PC"},
       {24, 25},
       "numu2numu",
       &Sterfit::flag_NuMI_numuCC_from_overlaynumu,
       &Sterfit::vector_NuMI_numuCC_from_overlaynumu_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_numuCC_from_overlaynumu_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_numuCC_from_overlaynumu_PC_eventinfo}},
      {"NuMI_numuCC_from_overlaynueNC",
       false,
       "NuMI",
       "overlay",
       {"tree_numuCC_from_overlaynueNC_FC", "tree_numuCC_from_overlaynueNC_PC"},
       {24, 25},
       "nueNC",
       &Sterfit::flag_NuMI_numuCC_from_overlaynueNC,
       &Sterfit::vector_NuMI_numuCC_from_overlaynueNC_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_numuCC_from_overlaynueNC_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_numuCC_from_overlaynueNC_PC_eventinfo}},
      {"NuMI_numuCC_from_overlaynumuNC",
       false,
       "NuMI",
       "overlay",
       {"tree_numuCC_from_overlaynumuNC_FC", "tree_numuCC_from_overlaynumuNC_PC"},
       {24, 25},
       "numuNC",
       &Sterfit::flag_NuMI_numuCC_from_overlaynumuNC,
       &Sterfit::vector_NuMI_numuCC_from_overlaynumuNC_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_numuCC_from_overlaynumuNC_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_numuCC_from_overlaynumuNC_PC_eventinfo}},
      {"NuMI_CCpi0_from_overlaynumu",
       false,
       "NuMI",
       "overlay",
       {"tree_CCpi0_from_overlaynumu_FC", "tree_CCpi0_from_overlaynumu_PC"},
       {26, 27},
       "numu2numu",
       &Sterfit::flag_NuMI_CCpi0_from_overlaynumu,
       &Sterfit::vector_NuMI_CCpi0_from_overlaynumu_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_CCpi0_from_overlaynumu_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_CCpi0_from_overlaynumu_PC_eventinfo}},
      {"NuMI_CCpi0_from_overlaynueNC",
       false,
       "NuMI",
       "overlay",
       {"tree_CCpi0_from_overlaynueNC_FC", "tree_CCpi0_from_overlaynueNC_PC"},
       {26, 27},
       "nueNC",
       &Sterfit::flag_NuMI_CCpi0_from_overlaynueNC,
       &Sterfit::vector_NuMI_CCpi0_from_overlaynueNC_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_CCpi0_from_overlaynueNC_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_CCpi0_from_overlaynueNC_PC_eventinfo}},
      {"NuMI_CCpi0_from_overlaynumuNC",
       false,
       "NuMI",
       "overlay",
       {"tree_CCpi0_from_overlaynumuNC_FC", "tree_CCpi0_from_overlaynumuNC_PC"},
       {26, 27},
       "numuNC",
       &Sterfit::flag_NuMI_CCpi0_from_overlaynumuNC,
       &Sterfit::vector_NuMI_CCpi0_from_overlaynumuNC_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_CCpi0_from_overlaynumuNC_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_CCpi0_from_overlaynumuNC_PC_eventinfo}},
      {"NuMI_NCpi0_from_overlaynumu",
       false,
       "NuMI",
       "overlay",
       {"tree_NCpi0_from_overlaynumu"},
       {28},
       "numu2numu",
       &Sterfit::flag_NuMI_NCpi0_from_overlaynumu,
       &Sterfit::vector_NuMI_NCpi0_from_overlaynumu_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_NCpi0_from_overlaynumu_eventinfo}},
      {"NuMI_NCpi0_from_overlaynueNC",
       false,
       "NuMI",
       "overlay",
       {"tree_NCpi0_from_overlaynueNC"},
       {28},
       "nueNC",
       &Sterfit::flag_NuMI_NCpi0_from_overlaynueNC,
       &Sterfit::vector_NuMI_NCpi0_from_overlaynueNC_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_NCpi0_from_overlaynueNC_eventinfo}},
      {"NuMI_NCpi0_from_overlaynumuNC",
       false,
       "NuMI",
       "overlay",
       {"tree_NCpi0_from_overlaynumuNC"},
       {28},
       "numuNC",
       &Sterfit::flag_NuMI_NCpi0_from_overlaynumuNC,
       &Sterfit::vector_NuMI_NCpi0_from_overlaynumuNC_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_NCpi0_from_overlaynumuNC_eventinfo}},
      {"NuMI_nueCC_from_appnue",
       true,
       "NuMI",
       "appearance",
       {"tree_nueCC_from_appnue_FC", "tree_nueCC_from_appnue_PC"},
       {36, 37},
       "numu2nue",
       &Sterfit::flag_NuMI_nueCC_from_appnue,
       &Sterfit::vector_NuMI_nueCC_from_appnue_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_nueCC_from_appnue_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_nueCC_from_appnue_PC_eventinfo}},
      {"NuMI_numuCC_from_appnue",
       true,
       "NuMI",
       "appearance",
       {"tree_numuCC_from_appnue_FC", "tree_numuCC_from_appnue_PC"},
       {38, 39},
       "numu2nue",
       &Sterfit::flag_NuMI_numuCC_from_appnue,
       &Sterfit::vector_NuMI_numuCC_from_appnue_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_numuCC_from_appnue_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_numuCC_from_appnue_PC_eventinfo}},
      {"NuMI_CCpi0_from_appnue",
       true,
       "NuMI",
       "appearance",
       {"tree_CCpi0_from_appnue_FC", "tree_CCpi0_from_appnue_PC"},
       {40, 41},
       "numu2nue",
       &Sterfit::flag_NuMI_CCpi0_from_appnue,
       &Sterfit::vector_NuMI_CCpi0_from_appnue_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_CCpi0_from_appnue_FC_eventinfo,
        &Sterfit::vector_vector_NuMI_CCpi0_from_appnue_PC_eventinfo}},
      {"NuMI_NCpi0_from_appnue",
       true,
       "NuMI",
       "appearance",
       {"tree_NCpi0_from_appnue"},
       {42},
       "numu2nue",
       &Sterfit::flag_NuMI_NCpi0_from_appnue,
       &Sterfit::vector_NuMI_NCpi0_from_appnue_scaleFPOT,
       {&Sterfit::vector_vector_NuMI_NCpi0_from_appnue_eventinfo}},
      {"BNB_nueCC_from_intnue",
       false,
       "BNB",
       "intrinsic",
       {"tree_nueCC_from_intnue_FC", "tree_nueCC_from_intnue_PC"},
       {1, 2},
       "nue2nue",
       &Sterfit::flag_BNB_nueCC_from_intnue,
       &Sterfit::vector_BNB_nueCC_from_intnue_scaleFPOT,
       {&Sterfit::vector_vector_BNB_nueCC_from_intnue_FC_eventinfo,
        &Sterfit::vector_vector_BNB_nueCC_from_intnue_PC_eventinfo}},
      {"BNB_nueCC_from_overlaynumu",
       false,
       "BNB",
       "overlay",
       {"tree_nueCC_from_overlaynumu_FC", "tree_nueCC_from_overlaynumu_PC"},
       {1, 2},
       "numu2numu",
       &Sterfit::flag_BNB_nueCC_from_overlaynumu,
       &Sterfit::vector_BNB_nueCC_from_overlaynumu_scaleFPOT,
       {&Sterfit::vector_vector_BNB_nueCC_from_overlaynumu_FC_eventinfo,
        &Sterfit::vector_vector_BNB_nueCC_from_overlaynumu_PC_eventinfo}},
      {"BNB_nueCC_from_overlaynueNC",
       false,
       "BNB",
       "overlay",
       {"tree_nueCC_from_overlaynueNC_FC", "tree_nueCC_from_overlaynueNC_PC"},
       {1, 2},
       "nueNC",
       &Sterfit::flag_BNB_nueCC_from_overlaynueNC,
       &Sterfit::vector_BNB_nueCC_from_overlaynueNC_scaleFPOT,
       {&Sterfit::vector_vector_BNB_nueCC_from_overlaynueNC_FC_eventinfo,
        &Sterfit::vector_vector_BNB_nueCC_from_overlaynueNC_PC_eventinfo}},
      {"BNB_nueCC_from_overlaynumuNC",
       false,
       "BNB",
       "overlay",
       {"tree_nueCC_from_overlaynumuNC_FC", "tree_nueCC_from_overlaynumuNC_PC"},
       {1, 2},
       "numuNC",
       &Sterfit::flag_BNB_nueCC_from_overlaynumuNC,
       &Sterfit::vector_BNB_nueCC_from_overlaynumuNC_scaleFPOT,
       {&Sterfit::vector_vector_BNB_nueCC_from_overlaynumuNC_FC_eventinfo,
        &Sterfit::vector_vector_BNB_nueCC_from_overlaynumuNC_PC_eventinfo}},
      {"BNB_numuCC_from_overlaynumu",
       false,
       "BNB",
       "overlay",
       {"tree_numuCC_from_overlaynumu_FC", "tree_numuCC_from_overlaynumu_PC"},
       {3, 4},
       "numu2numu",
       &Sterfit::flag_BNB_numuCC_from_overlaynumu,
       &Sterfit::vector_BNB_numuCC_from_overlaynumu_scaleFPOT,
       {&Sterfit::vector_vector_BNB_numuCC_from_overlaynumu_FC_eventinfo,
        &Sterfit::vector_vector_BNB_numuCC_from_overlaynumu_PC_eventinfo}},
      {"BNB_numuCC_from_overlaynueNC",
       false,
       "BNB",
       "overlay",
       {"tree_numuCC_from_overlaynueNC_FC", "tree_numuCC_from_overlaynueNC_PC"},
       {3, 4},
       "nueNC",
       &Sterfit::flag_BNB_numuCC_from_overlaynueNC,
       &Sterfit::vector_BNB_numuCC_from_overlaynueNC_scaleFPOT,
       {&Sterfit::vector_vector_BNB_numuCC_from_overlaynueNC_FC_eventinfo,
        &Sterfit::vector_vector_BNB_numuCC_from_overlaynueNC_PC_eventinfo}},
      {"BNB_numuCC_from_overlaynumuNC",
       false,
       "BNB",
       "overlay",
       {"tree_numuCC_from_overlaynumuNC_FC", "tree_numuCC_from_overlaynumuNC_PC"},
       {3, 4},
       "numuNC",
       &Sterfit::flag_BNB_numuCC_from_overlaynumuNC,
       &Sterfit::vector_BNB_numuCC_from_overlaynumuNC_scaleFPOT,
       {&Sterfit::vector_vector_BNB_numuCC_from_overlaynumuNC_FC_eventinfo,
        &Sterfit::vector_vector_BNB_numuCC_from_overlaynumuNC_PC_eventinfo}},
      {"BNB_CCpi0_from_overlaynumu",
       false,
       "BNB",
       "overlay",
       {"tree_CCpi0_from_overlaynumu_FC", "tree_CCpi0_from_overlaynumu_PC"},
       {5, 6},
       "numu2numu",
       &Sterfit::flag_BNB_CCpi0_from_overlaynumu,
       &Sterfit::vector_BNB_CCpi0_from_overlaynumu_scaleFPOT,
       {&Sterfit::vector_vector_BNB_CCpi0_from_overlaynumu_FC_eventinfo,
        &Sterfit::vector_vector_BNB_CCpi0_from_overlaynumu_PC_eventinfo}},
      {"BNB_CCpi0_from_overlaynueNC",
       false,
       "BNB",
       "overlay",
       {"tree_CCpi0_from_overlaynueNC_FC", "tree_CCpi0_from_overlaynueNC_PC"},
       {5, 6},
       "nueNC",
       &Sterfit::flag_BNB_CCpi0_from_overlaynueNC,
       &Sterfit::vector_BNB_CCpi0_from_overlaynueNC_scaleFPOT,
       {&Sterfit::vector_vector_BNB_CCpi0_from_overlaynueNC_FC_eventinfo,
        &Sterfit::vector_vector_BNB_CCpi0_from_overlaynueNC_PC_eventinfo}},
      {"BNB_CCpi0_from_overlaynumuNC",
       false,
       "BNB",
       "overlay",
       {"tree_CCpi0_from_overlaynumuNC_FC", "tree_CCpi0_from_overlaynumuNC_PC"},
       {5, 6},
       "numuNC",
       &Sterfit::flag_BNB_CCpi0_from_overlaynumuNC,
       &Sterfit::vector_BNB_CCpi0_from_overlaynumuNC_scaleFPOT,
       {&Sterfit::vector_vector_BNB_CCpi0_from_overlaynumuNC_FC_eventinfo,
        &Sterfit::vector_vector_BNB_CCpi0_from_overlaynumuNC_PC_eventinfo}},
      {"BNB_NCpi0_from_overlaynumu",
       false,
       "BNB",
       "overlay",
       {"tree_NCpi0_from_overlaynumu"},
       {7},
       "numu2numu",
       &Sterfit::flag_BNB_NCpi0_from_overlaynumu,
       &Sterfit::vector_BNB_NCpi0_from_overlaynumu_scaleFPOT,
       {&Sterfit::vector_vector_BNB_NCpi0_from_overlaynumu_eventinfo}},
      {"BNB_NCpi0_from_overlaynueNC",
       false,
       "BNB",
       "overlay",
       {"tree_NCpi0_from_overlaynueNC"},
       {7},
       "nueNC",
       &Sterfit::flag_BNB_NCpi0_from_overlaynueNC,
       &Sterfit::vector_BNB_NCpi0_from_overlaynueNC_scaleFPOT,
       {&Sterfit::vector_vector_BNB_NCpi0_from_overlaynueNC_eventinfo}},
      {"BNB_NCpi0_from_overlaynumuNC",
       false,
       "BNB",
       "overlay",
       {"tree_NCpi0_from_overlaynumuNC"},
       {7},
       "numuNC",
       &Sterfit::flag_BNB_NCpi0_from_overlaynumuNC,
       &Sterfit::vector_BNB_NCpi0_from_overlaynumuNC_scaleFPOT,
       {&Sterfit::vector_vector_BNB_NCpi0_from_overlaynumuNC_eventinfo}},
      {"BNB_nueCC_from_appnue",
       true,
       "BNB",
       "appearance",
       {"tree_nueCC_from_appnue_FC", "tree_nueCC_from_appnue_PC"},
       {15, 16},
       "numu2nue",
       &Sterfit::flag_BNB_nueCC_from_appnue,
       &Sterfit::vector_BNB_nueCC_from_appnue_scaleFPOT,
       {&Sterfit::vector_vector_BNB_nueCC_from_appnue_FC_eventinfo,
        &Sterfit::vector_vector_BNB_nueCC_from_appnue_PC_eventinfo}},
      {"BNB_numuCC_from_appnue",
       true,
       "BNB",
       "appearance",
       {"tree_numuCC_from_appnue_FC", "tree_numuCC_from_appnue_PC"},
       {17, 18},
       "numu2nue",
       &Sterfit::flag_BNB_numuCC_from_appnue,
       &Sterfit::vector_BNB_numuCC_from_appnue_scaleFPOT,
       {&Sterfit::vector_vector_BNB_numuCC_from_appnue_FC_eventinfo,
        &Sterfit::vector_vector_BNB_numuCC_from_appnue_PC_eventinfo}},
      {"BNB_CCpi0_from_appnue",
       true,
       "BNB",
       "appearance",
       {"tree_CCpi0_from_appnue_FC", "tree_CCpi0_from_appnue_PC"},
       {19, 20},
       "numu2nue",
       &Sterfit::flag_BNB_CCpi0_from_appnue,
       &Sterfit::vector_BNB_CCpi0_from_appnue_scaleFPOT,
       {&Sterfit::vector_vector_BNB_CCpi0_from_appnue_FC_eventinfo,
        &Sterfit::vector_vector_BNB_CCpi0_from_appnue_PC_eventinfo}},
      {"BNB_NCpi0_from_appnue",
       true,
       "BNB",
       "appearance",
       {"tree_NCpi0_from_appnue"},
       {21},
       "numu2nue",
       &Sterfit::flag_BNB_NCpi0_from_appnue,
       &Sterfit::vector_BNB_NCpi0_from_appnue_scaleFPOT,
       {&Sterfit::vector_vector_BNB_NCpi0_from_appnue_eventinfo}},
  };
  return rows;
}

// The order of the additions with the channels and modes of each.
struct ExpectedAddition {
  // Must match a stem of ExpectedCatalogue, because ExpectedPrediction fetches the switch, ratios
  // and events of the row through it.
  const char* stem;
  // Repeats the channels of the row with the same stem. A change of a channel must therefore be
  // made in both tables.
  std::vector<int> channels;
  const char* mode;
};

// Holds the same 34 stems as the reading order, arranged differently: NuMI_numuCC_from_overlaynumu
// is fifth when reading but third here. Floating-point sums depend on their order, and the
// predictions are compared without a tolerance, so this order is part of the expected result.
const std::vector<ExpectedAddition>& ExpectedAdditionOrder() {
  static const std::vector<ExpectedAddition> rows = {
      {"NuMI_nueCC_from_intnue", {22, 23}, "nue2nue"},
      {"NuMI_nueCC_from_overlaynumu", {22, 23}, "numu2numu"},
      {"NuMI_numuCC_from_overlaynumu", {24, 25}, "numu2numu"},
      {"NuMI_CCpi0_from_overlaynumu", {26, 27}, "numu2numu"},
      {"NuMI_NCpi0_from_overlaynumu", {28}, "numu2numu"},
      {"NuMI_nueCC_from_overlaynueNC", {22, 23}, "nueNC"},
      {"NuMI_nueCC_from_overlaynumuNC", {22, 23}, "numuNC"},
      {"NuMI_numuCC_from_overlaynueNC", {24, 25}, "nueNC"},
      {"NuMI_numuCC_from_overlaynumuNC", {24, 25}, "numuNC"},
      {"NuMI_CCpi0_from_overlaynueNC", {26, 27}, "nueNC"},
      {"NuMI_CCpi0_from_overlaynumuNC", {26, 27}, "numuNC"},
      {"NuMI_NCpi0_from_overlaynueNC", {28}, "nueNC"},
      {"NuMI_NCpi0_from_overlaynumuNC", {28}, "numuNC"},
      {"NuMI_nueCC_from_appnue", {36, 37}, "numu2nue"},
      {"NuMI_numuCC_from_appnue", {38, 39}, "numu2nue"},
      {"NuMI_CCpi0_from_appnue", {40, 41}, "numu2nue"},
      {"NuMI_NCpi0_from_appnue", {42}, "numu2nue"},
      {"BNB_nueCC_from_intnue", {1, 2}, "nue2nue"},
      {"BNB_nueCC_from_overlaynumu", {1, 2}, "numu2numu"},
      {"BNB_numuCC_from_overlaynumu", {3, 4}, "numu2numu"},
      {"BNB_CCpi0_from_overlaynumu", {5, 6}, "numu2numu"},
      {"BNB_NCpi0_from_overlaynumu", {7}, "numu2numu"},
      {"BNB_nueCC_from_overlaynueNC", {1, 2}, "nueNC"},
      {"BNB_nueCC_from_overlaynumuNC", {1, 2}, "numuNC"},
      {"BNB_numuCC_from_overlaynueNC", {3, 4}, "nueNC"},
      {"BNB_numuCC_from_overlaynumuNC", {3, 4}, "numuNC"},
      {"BNB_CCpi0_from_overlaynueNC", {5, 6}, "nueNC"},
      {"BNB_CCpi0_from_overlaynumuNC", {5, 6}, "numuNC"},
      {"BNB_NCpi0_from_overlaynueNC", {7}, "nueNC"},
      {"BNB_NCpi0_from_overlaynumuNC", {7}, "numuNC"},
      {"BNB_nueCC_from_appnue", {15, 16}, "numu2nue"},
      {"BNB_numuCC_from_appnue", {17, 18}, "numu2nue"},
      {"BNB_CCpi0_from_appnue", {19, 20}, "numu2nue"},
      {"BNB_NCpi0_from_appnue", {21}, "numu2nue"},
  };
  return rows;
}

// A linear search that returns a reference into the static table, so the result stays valid for
// the whole run.
const ExpectedRow& ExpectedByStem(const std::string& stem) {
  for (const ExpectedRow& row : ExpectedCatalogue()) {
    // With a std::string on the left this compares the characters, not the addresses of two
    // literals.
    if (stem == row.stem) return row;
  }
  // A stem that occurs in the addition table but not in the catalogue ends the test with an
  // exception rather than silently dropping a sample from the expected sum.
  throw std::logic_error("no row " + stem);
}

// Picks the file sets of a row by beam and kind and keeps their order, which becomes the run index
// of the ratios and event containers. The result points into what FixtureFileSets returns, so that
// table has to outlive it.
std::vector<const testsupport::FixtureFileSet*> RunsOf(const ExpectedRow& row) {
  std::vector<const testsupport::FixtureFileSet*> runs;
  for (const testsupport::FixtureFileSet& set : testsupport::FixtureFileSets()) {
    if (set.beam == row.beam && set.kind == row.kind) runs.push_back(&set);
  }
  return runs;
}

// ---- the tables -------------------------------------------------------------

TEST(SampleCatalogue, HoldsThe34RowsInReadingOrder) {
  // Both tables are walked by the same index, so the test fails on a row in the wrong place as
  // well as on a wrong or absent one.
  const std::vector<sterfit::SampleRow>& catalogue = sterfit::SampleCatalogue();
  // ASSERT stops the test here, since the loop below would otherwise read past the end of the
  // shorter table.
  ASSERT_EQ(catalogue.size(), 34u);
  ASSERT_EQ(ExpectedCatalogue().size(), 34u);
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const sterfit::SampleRow& row = catalogue[i];
    const ExpectedRow& expected = ExpectedCatalogue()[i];
    SCOPED_TRACE(expected.stem);
    EXPECT_STREQ(row.stem, expected.stem);
    EXPECT_EQ(row.always_read, expected.always);
    // Pointers to members are equal when they name the same member, so this detects a row wired to
    // the switch of another sample. No object is needed for the comparison.
    EXPECT_TRUE(row.flag == expected.flag);
    EXPECT_TRUE(row.ratios == expected.ratios);
    EXPECT_STREQ(sterfit::ModeName(row.mode), expected.mode);
    // The loop indexes trees, channels and events of the expected row by the library's tree count,
    // so a mismatch has to stop the test first.
    ASSERT_EQ(row.trees.size(), expected.trees.size());
    for (std::size_t t = 0; t < row.trees.size(); ++t) {
      EXPECT_STREQ(row.trees[t].tree_name, expected.trees[t]);
      EXPECT_EQ(row.trees[t].channel, expected.channels[t]);
      EXPECT_TRUE(row.trees[t].events == expected.events[t]);
    }
    // The runs are derived from the fixture's own file table by beam and kind, which checks that
    // the library linked each row to the right files.
    const std::vector<const testsupport::FixtureFileSet*> runs = RunsOf(expected);
    ASSERT_EQ(row.runs.size(), runs.size());
    // Pins the number of runs itself. Comparing the two lists alone would still pass if a run were
    // lacking in both.
    ASSERT_EQ(row.runs.size(), std::string(expected.beam) == "BNB" ? 3u : 1u);
    for (std::size_t r = 0; r < runs.size(); ++r) {
      EXPECT_STREQ(row.runs[r]->beam, expected.beam);
      EXPECT_STREQ(row.runs[r]->kind, expected.kind);
      EXPECT_EQ(row.runs[r]->run, runs[r]->run);
      EXPECT_EQ(row.runs[r]->mc_pot_file, runs[r]->mc_pot_file);
      EXPECT_EQ(row.runs[r]->data_pot_file, runs[r]->data_pot_file);
      EXPECT_EQ(row.runs[r]->event_file, runs[r]->event_file);
    }
    // A single row prints " xx" after its name in the progress line. ExpectedOutput repeats the
    // same exception, so the two must change together.
    EXPECT_STREQ(row.progress_suffix, std::string(expected.stem) == "BNB_NCpi0_from_overlaynueNC" ? " xx" : "");
  }
}

// Twelve is three kinds times four runs: each of intrinsic, overlay and appearance has three BNB
// runs and one NuMI run. The order matters too, because it defines the run order within a row.
TEST(SampleCatalogue, HoldsThe12FileSets) {
  const std::vector<sterfit::FileSet>& sets = sterfit::FileSets();
  // Guards the indexing of the fixture's table below, which is read at the library's positions.
  ASSERT_EQ(sets.size(), 12u);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const testsupport::FixtureFileSet& expected = testsupport::FixtureFileSets()[i];
    EXPECT_EQ(sets[i].beam, expected.beam);
    EXPECT_EQ(sets[i].kind, expected.kind);
    EXPECT_EQ(sets[i].run, expected.run);
    EXPECT_EQ(sets[i].mc_pot_file, expected.mc_pot_file);
    EXPECT_EQ(sets[i].data_pot_file, expected.data_pot_file);
    EXPECT_EQ(sets[i].event_file, expected.event_file);
  }
}

// The addition order holds pointers to catalogue rows, not copies. The test shows that it is a
// permutation of the catalogue and that it follows the expected sequence.
TEST(SampleCatalogue, AdditionOrderIsTheSameRowsInTheirOwnOrder) {
  const std::vector<const sterfit::SampleRow*>& order = sterfit::AdditionOrder();
  ASSERT_EQ(order.size(), 34u);
  // A set drops duplicates, so 34 distinct pointers mean that no row is added twice.
  std::set<const sterfit::SampleRow*> distinct(order.begin(), order.end());
  EXPECT_EQ(distinct.size(), 34u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const ExpectedAddition& expected = ExpectedAdditionOrder()[i];
    SCOPED_TRACE(expected.stem);
    EXPECT_STREQ(order[i]->stem, expected.stem);
    EXPECT_STREQ(sterfit::ModeName(order[i]->mode), expected.mode);
    // Must hold before the channel loop, which reads the trees of the library row at the expected
    // positions.
    ASSERT_EQ(order[i]->trees.size(), expected.channels.size());
    for (std::size_t t = 0; t < expected.channels.size(); ++t)
      EXPECT_EQ(order[i]->trees[t].channel, expected.channels[t]);
    // Rows point into the catalogue.
    EXPECT_GE(order[i], &sterfit::SampleCatalogue().front());
    // With the lower bound above, this places the pointer within the catalogue's storage. Distinct
    // pointers to 34 rows within a 34-row table must cover every row once.
    EXPECT_LE(order[i], &sterfit::SampleCatalogue().back());
  }
}

// Checks the expansion of rows into single channel calls, and the lookup from a container's
// address back to its name.
TEST(SampleCatalogue, YieldsSixtyDistinctChannelCallsFCBeforePC) {
  // No inputs are loaded, because the test compares addresses of members and not their contents.
  Sterfit fit;
  // Collects the addresses of the event containers over all rows, so that a container used by two
  // trees shows up as a smaller count at the end.
  std::set<const void*> containers;
  int calls = 0;
  for (const sterfit::SampleRow& row : sterfit::SampleCatalogue()) {
    // The calls are stored first and compared afterwards, so that their number and order within a
    // row are checked as well as their contents.
    std::vector<sterfit::ChannelCall> row_calls;
    sterfit::ForEachChannelCall(fit, row, [&](const sterfit::ChannelCall& call) { row_calls.push_back(call); });
    ASSERT_EQ(row_calls.size(), row.trees.size());
    for (std::size_t t = 0; t < row_calls.size(); ++t) {
      // The call must refer to the member inside this very object. Comparing addresses proves that
      // no copy of the ratios was handed over.
      EXPECT_EQ(row_calls[t].ratios, &(fit.*row.ratios));
      EXPECT_EQ(row_calls[t].events, &(fit.*row.trees[t].events));
      EXPECT_EQ(row_calls[t].channel, row.trees[t].channel);
      EXPECT_EQ(row_calls[t].mode, row.mode);
      containers.insert(row_calls[t].events);
      ++calls;
    }
    // Two-tree rows carry _FC_ or _PC_ in the container name and one-tree rows carry neither.
    // Index 0 has to be the FC tree.
    if (row.trees.size() == 2) {
      EXPECT_EQ(sterfit::EventContainerName(row, row.trees[0]),
                std::string("vector_vector_") + row.stem + "_FC_eventinfo");
      EXPECT_EQ(sterfit::EventContainerName(row, row.trees[1]),
                std::string("vector_vector_") + row.stem + "_PC_eventinfo");
    } else {
      EXPECT_EQ(sterfit::EventContainerName(row, row.trees[0]),
                std::string("vector_vector_") + row.stem + "_eventinfo");
    }
    // Goes the opposite way: from the address of a member in this object to its name.
    EXPECT_EQ(sterfit::CatalogueContainerName(fit, &(fit.*row.ratios)), sterfit::RatioContainerName(row));
  }
  // 26 rows with two trees and 8 with one give 52 + 8 = 60 calls. As many distinct containers mean
  // that no two trees share one.
  EXPECT_EQ(calls, 60);
  EXPECT_EQ(containers.size(), 60u);
}

// These switches exist in Sterfit although no catalogue row uses them, so setting one must not
// select a sample.
TEST(SampleCatalogue, SixSwitchesHaveNoRow) {
  bool Sterfit::*const without_row[] = {
      &Sterfit::flag_NuMI_nueCC_from_appnumu,    &Sterfit::flag_NuMI_numuCC_from_overlaynue,
      &Sterfit::flag_NuMI_numuCC_from_appnumu,   &Sterfit::flag_BNB_nueCC_from_appnumu,
      &Sterfit::flag_BNB_numuCC_from_overlaynue, &Sterfit::flag_BNB_numuCC_from_appnumu,
  };
  // Also used to show that the 34 stems are all different, which every lookup by stem relies on.
  std::set<std::string> stems;
  for (const sterfit::SampleRow& row : sterfit::SampleCatalogue()) {
    stems.insert(row.stem);
    for (bool Sterfit::*flag : without_row) EXPECT_FALSE(row.flag == flag) << row.stem;
  }
  EXPECT_EQ(stems.size(), 34u);
  Sterfit fit;
  // An empty name is the answer for a member that belongs to no row. One ratio container and one
  // event container stand as examples for both sorts.
  EXPECT_EQ(sterfit::CatalogueContainerName(fit, &fit.vector_BNB_nueCC_from_appnumu_scaleFPOT), "");
  EXPECT_EQ(sterfit::CatalogueContainerName(fit, &fit.vector_vector_NuMI_numuCC_from_overlaynue_FC_eventinfo), "");
}

// ---- Set_oscillation_base over a complete input directory --------------------

const std::string kDir = "./data_inputs/ktmb_BNBplusNuMI_OSC/";

// Formats as a default ostream does, with six significant digits: 123456789 becomes 1.23457e+08.
// The exposure lines of ExpectedOutput are compared as text, so a different precision here would
// break them.
std::string Stream(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The widths are minimum widths: shorter text is padded on the left and longer text is printed
// whole. A line beyond the buffer would be cut by snprintf, not written past its end.
std::string EntriesLine(int entries, const std::string& file, const std::string& tree) {
  char line[1024];
  std::snprintf(line, sizeof line, "            ---> entries %10d     %50s   --> %20s\n", entries, file.c_str(),
                tree.c_str());
  return line;
}

// The channel is right-aligned in three places and the mode left-aligned in ten, so channel 22
// with "nueNC" gives " 22" and five trailing spaces after the mode.
std::string SelfCheckLine(int channel, const std::string& mode) {
  char line[256];
  std::snprintf(line, sizeof line,
                "            ---> (self-check) work on pred_channel: %3d,  oscillation mode: %-10s\n", channel,
                mode.c_str());
  return line;
}

// Each test gets its own directory with a complete input set. The usual path is NewFit, then
// FormBase, then optionally Set_oscillation_pars and Apply_oscillation. The Expected helpers
// compute the same results from the tables above, and the tests compare the two. State that a test
// changes between these steps is what it examines.
class FullCatalogue : public ::testing::Test {
 protected:
  // The program reads its inputs from a path relative to the working directory, so the process has
  // to stand in the temporary directory for the whole test.
  FullCatalogue() : cwd_(tmp_.path()) {}

  // Runs before each test body, so a test that alters the input files does not affect the next
  // one.
  void SetUp() override {
    // The returned record holds the events and exposures that were written. Expected values come
    // from it and not from reading the files again.
    inputs_ = testsupport::WriteCatalogueInputs(tmp_.path());
    testsupport::WriteCatalogueCentralValueFile(tmp_.Path("cv.root"));
  }

  // A fresh object with its defaults loaded and every switch set to `on`.
  std::unique_ptr<Sterfit> NewFit(bool on) {
    // The base is deliberately not formed yet, which lets a test change single switches between
    // this call and FormBase.
    auto fit = std::make_unique<Sterfit>();
    testsupport::SetAllSampleSwitches(*fit, on);
    testsupport::LoadDefaults(*fit, tmp_.Path("cv.root"));
    return fit;
  }

  // Returns the printed text, which some tests compare and others ignore. The result of the call
  // itself stays in the object. A capture must not already be active when this is called.
  static std::string FormBase(Sterfit& fit) {
    testing::internal::CaptureStdout();
    fit.Set_oscillation_base();
    return testing::internal::GetCapturedStdout();
  }

  // The rule for reading only. ExpectedPrediction tests the switch alone, so an appearance row
  // with its switch off is subtracted from the base but not added back.
  static bool IsRead(const Sterfit& fit, const ExpectedRow& row) { return row.always || fit.*row.flag; }

  // The events a row's tree holds for one run, as the reader keeps them.
  std::vector<EventInfo> EventsOf(const ExpectedRow& row, const testsupport::FixtureFileSet& set,
                                  const std::string& tree) const {
    // This is a copy, so the change of baseline below does not reach the record that other rows
    // and tests use.
    std::vector<EventInfo> events = inputs_.Events(set.event_file, tree);
    // Both conditions are needed: BNB appearance events and the other NuMI samples keep the
    // baseline that was written to the file.
    if (std::string(row.beam) == "NuMI" && std::string(row.kind) == "appearance") {
      for (EventInfo& event : events) event.e2e_baseline = 680;
    }
    return events;
  }

  // The console output of Set_oscillation_base for the rows `fit` reads.
  std::string ExpectedOutput(const Sterfit& fit) const {
    // Rebuilds the text in the order of the reading: rows, then runs, then trees. It is compared
    // as one string, so every blank line and space counts.
    std::string out = "\n ---> Set_oscillation_base\n";
    for (const ExpectedRow& row : ExpectedCatalogue()) {
      // A row that is not read leaves no trace in the output, not even its name.
      if (!IsRead(fit, row)) continue;
      out += std::string("\n      ---> flag_") + row.stem +
             (std::string(row.stem) == "BNB_NCpi0_from_overlaynueNC" ? " xx" : "") + "\n";
      for (const testsupport::FixtureFileSet* set : RunsOf(row)) {
        for (std::size_t t = 0; t < row.trees.size(); ++t) {
          const int entries = static_cast<int>(inputs_.Events(set->event_file, row.trees[t]).size());
          // The blank line and the two exposure lines belong to the run and therefore appear once,
          // with its first tree. A two-tree BNB row prints five lines per run, blank one included,
          // and so 15 for its three runs.
          if (t == 0) out += "\n";
          out += EntriesLine(entries, kDir + set->event_file, row.trees[t]);
          if (t == 0) {
            // The exposure lines follow the entries line of the first tree and precede that of the
            // second.
            out += "            ---> MC POT " + Stream(inputs_.pot.at(set->mc_pot_file)) + "\t" + kDir +
                   set->mc_pot_file + "\n";
            out += "            ---> DD POT " + Stream(inputs_.pot.at(set->data_pot_file)) + "\t" + kDir +
                   set->data_pot_file + "\n";
          }
        }
      }
      // The self-check lines come after all runs of the row, one per tree, because the runs of a
      // tree are handled together for its channel.
      for (std::size_t t = 0; t < row.trees.size(); ++t) out += SelfCheckLine(row.channels[t], row.mode);
    }
    return out + "\n";
  }

  // The ratios a row's container holds after reading, one per run.
  std::vector<double> ExpectedRatios(const ExpectedRow& row) const {
    std::vector<double> ratios;
    // One value per run, in run order. The division is written out here in the same form whose
    // result ExpectContainers compares for equality, without a tolerance.
    for (const testsupport::FixtureFileSet* set : RunsOf(row)) {
      ratios.push_back(inputs_.pot.at(set->data_pot_file) / inputs_.pot.at(set->mc_pot_file));
    }
    return ratios;
  }

  // The base: the default minus every row that `fit` reads, in reading
  // order, the working-histogram way.
  TMatrixD ExpectedBase(const Sterfit& fit) const {
    // Starts from a copy, so the default prediction of the object stays as it is for later
    // comparisons.
    TMatrixD base = fit.matrix_default_oldworld_pred;
    // The rows are subtracted one after the other in reading order, since rounding makes the
    // result depend on the order.
    for (const ExpectedRow& row : ExpectedCatalogue()) {
      if (!IsRead(fit, row)) continue;
      for (std::size_t t = 0; t < row.trees.size(); ++t) {
        Container events;
        // One inner vector per run, matching the ratios by index. The events come from the written
        // record and not from the object, so an error in reading shows up as a wrong base.
        for (const testsupport::FixtureFileSet* set : RunsOf(row)) events.push_back(EventsOf(row, *set, row.trees[t]));
        // The flag false asks for subtraction; ExpectedPrediction passes true to add. The weight
        // is the cross-section weight alone, because the default prediction contains no
        // oscillation.
        testsupport::AccumulateWithWorkingHistogram(
            fit, ExpectedRatios(row), events, row.channels[t], false,
            [](const EventInfo& e) { return e.e2e_weight_xs; }, base);
      }
    }
    return base;
  }

  // The oscillated prediction: the base plus every row whose switch is set,
  // in addition order, then the lower cut.
  TMatrixD ExpectedPrediction(Sterfit& fit) const {
    // Begins with the object's own base and uses its own containers, so the result tests the
    // adding step alone. The base must have been formed and the oscillation parameters set before
    // this is called.
    TMatrixD pred = fit.matrix_oscillation_base_oldworld_pred;
    for (const ExpectedAddition& addition : ExpectedAdditionOrder()) {
      // The addition table supplies order and channels, while the switch, ratios and events come
      // from the catalogue row with the same stem.
      const ExpectedRow& row = ExpectedByStem(addition.stem);
      // Here the switch counts even for rows that are read regardless of it.
      if (!(fit.*row.flag)) continue;
      const int mode = sterfit::OscillationModeFromName(row.mode);
      for (std::size_t t = 0; t < row.trees.size(); ++t) {
        testsupport::AccumulateWithWorkingHistogram(
            fit, fit.*row.ratios, fit.*row.events[t], addition.channels[t], true,
            [&fit, mode](const EventInfo& e) {
              // Evaluated with the parameters the object holds at this moment. An event with
              // weight 2 and probability 0.25 contributes 0.5 before the exposure ratio is
              // applied.
              return fit.Prob_oscillaion(e.e2e_Etrue, e.e2e_baseline, mode) * e.e2e_weight_xs;
            },
            pred);
      }
    }
    // The cut comes after all additions. Applied after each sample, it would lose small
    // contributions that together exceed the limit.
    for (int i = 0; i < pred.GetNcols(); ++i) {
      // The comparison is strict: 0.0001 itself stays, 0.00005 becomes 0, and so does a negative
      // remainder of the subtraction.
      if (pred(0, i) < 0.0001) pred(0, i) = 0;
    }
    return pred;
  }

  // Compares what the object holds after reading with the written record, row by row and in the
  // order of runs and events.
  void ExpectContainers(const Sterfit& fit) const {
    for (const ExpectedRow& row : ExpectedCatalogue()) {
      SCOPED_TRACE(row.stem);
      // A row that was not read must leave its ratios and event containers empty. Entries there
      // would be picked up if its switch were set later.
      if (!IsRead(fit, row)) {
        EXPECT_TRUE((fit.*row.ratios).empty());
        for (Container Sterfit::*events : row.events) EXPECT_TRUE((fit.*events).empty());
        continue;
      }
      const std::vector<double> ratios = ExpectedRatios(row);
      // States the number of runs independently of the file table, which the next line uses.
      ASSERT_EQ((fit.*row.ratios).size(), std::string(row.beam) == "BNB" ? 3u : 1u);
      ASSERT_EQ((fit.*row.ratios).size(), ratios.size());
      for (std::size_t r = 0; r < ratios.size(); ++r) EXPECT_EQ((fit.*row.ratios)[r], ratios[r]);
      const std::vector<const testsupport::FixtureFileSet*> runs = RunsOf(row);
      for (std::size_t t = 0; t < row.trees.size(); ++t) {
        const Container& container = fit.*row.events[t];
        // The outer size has to equal the number of ratios, since both are indexed by run when the
        // samples are weighted.
        ASSERT_EQ(container.size(), runs.size());
        for (std::size_t r = 0; r < runs.size(); ++r) {
          const std::vector<EventInfo> expected = EventsOf(row, *runs[r], row.trees[t]);
          // Stops before the loop would index past a shorter list. The events are then compared
          // one by one, so their order in the tree must be kept.
          ASSERT_EQ(container[r].size(), expected.size());
          for (std::size_t e = 0; e < expected.size(); ++e) {
            EXPECT_EQ(container[r][e].e2e_Ereco, expected[e].e2e_Ereco);
            EXPECT_EQ(container[r][e].e2e_Etrue, expected[e].e2e_Etrue);
            EXPECT_EQ(container[r][e].e2e_weight_xs, expected[e].e2e_weight_xs);
            EXPECT_EQ(container[r][e].e2e_baseline, expected[e].e2e_baseline);
            EXPECT_EQ(container[r][e].e2e_pdg, expected[e].e2e_pdg);
          }
        }
      }
    }
  }

  // Compares without a tolerance, so a changed order of additions can fail here even when the
  // values agree to many digits. An ASSERT in this helper ends the helper and not the calling
  // test.
  static void ExpectSameRow(const TMatrixD& actual, const TMatrixD& expected) {
    ASSERT_EQ(actual.GetNcols(), expected.GetNcols());
    for (int i = 0; i < actual.GetNcols(); ++i) {
      EXPECT_TRUE(SameBits(actual(0, i), expected(0, i)))
          << "column " << i << ": " << actual(0, i) << " vs " << expected(0, i);
    }
  }

  // Columns of prediction channel c (channels of 4 bins: 5 columns each).
  static std::vector<int> ColumnsOf(int c) {
    // Channel 1 gives columns 0 to 4, channel 15 gives 70 to 74, and channel 42 gives 205 to 209.
    // The factor 5 holds only for the channels this fixture writes.
    std::vector<int> columns;
    for (int i = 0; i < 5; ++i) columns.push_back((c - 1) * 5 + i);
    return columns;
  }

  // Declared before cwd_, which is initialised from its path. Members are destroyed in reverse
  // order, so cwd_ is gone before the directory object is destroyed.
  testsupport::TempDir tmp_;
  testsupport::ScopedWorkingDir cwd_;
  // Filled in SetUp; until then it holds no events or exposures.
  testsupport::CatalogueInputs inputs_;
};

// The full case: output, containers and base are each checked against an independent
// reconstruction.
TEST_F(FullCatalogue, EverySwitchOnReadsAndSubtractsAll34Rows) {
  std::unique_ptr<Sterfit> fit = NewFit(true);
  const std::string out = FormBase(*fit);
  EXPECT_EQ(out, ExpectedOutput(*fit));
  // Two lines are also spelled out literally, so that an error shared by the program and the
  // formatting helpers above would still be seen.
  EXPECT_NE(out.find("\n      ---> flag_BNB_NCpi0_from_overlaynueNC xx\n"), std::string::npos);
  EXPECT_NE(out.find("            ---> (self-check) work on pred_channel:  22,  oscillation mode: nueNC     \n"),
            std::string::npos);
  ExpectContainers(*fit);
  // The expected base reads only the default prediction and the bin layout from the object; events
  // and ratios come from the written record.
  ExpectSameRow(fit->matrix_oscillation_base_oldworld_pred, ExpectedBase(*fit));
  // The six samples without a row stay empty.
  EXPECT_TRUE(fit->vector_BNB_numuCC_from_appnumu_scaleFPOT.empty());
  EXPECT_TRUE(fit->vector_vector_BNB_numuCC_from_appnumu_FC_eventinfo.empty());
  EXPECT_TRUE(fit->vector_vector_NuMI_nueCC_from_appnumu_PC_eventinfo.empty());
  EXPECT_TRUE(fit->vector_NuMI_numuCC_from_overlaynue_scaleFPOT.empty());
  // Channels that no sample fills keep the default.
  for (int c : {8, 14, 29, 35}) {
    // The catalogue uses channels 1 to 7, 15 to 28 and 36 to 42. The four values tested are the
    // ends of the two gaps between them.
    for (int i : ColumnsOf(c))
      EXPECT_EQ(fit->matrix_oscillation_base_oldworld_pred(0, i), fit->matrix_default_oldworld_pred(0, i));
  }
}

// Shows the effect of always: four appearance rows per beam are read although every switch is off.
TEST_F(FullCatalogue, EverySwitchOffReadsOnlyTheEightAppearanceRows) {
  std::unique_ptr<Sterfit> fit = NewFit(false);
  const std::string out = FormBase(*fit);
  EXPECT_EQ(out, ExpectedOutput(*fit));
  std::vector<std::string> progress;
  std::istringstream lines(out);
  // Collects the row names from the captured text, in the order printed.
  for (std::string line; std::getline(lines, line);) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. The prefix has 16 characters, and cutting them off leaves the bare stem.
    if (line.rfind("      ---> flag_", 0) == 0) progress.push_back(line.substr(16));
  }
  EXPECT_EQ(progress,
            std::vector<std::string>({"NuMI_nueCC_from_appnue", "NuMI_numuCC_from_appnue", "NuMI_CCpi0_from_appnue",
                                      "NuMI_NCpi0_from_appnue", "BNB_nueCC_from_appnue", "BNB_numuCC_from_appnue",
                                      "BNB_CCpi0_from_appnue", "BNB_NCpi0_from_appnue"}));
  ExpectContainers(*fit);
  ExpectSameRow(fit->matrix_oscillation_base_oldworld_pred, ExpectedBase(*fit));
  // Only channels 15 to 21 and 36 to 42 lose events.
  for (int c = 1; c <= 42; ++c) {
    // These are the channels of the appearance rows, which do lose events. All others must still
    // equal the default exactly.
    if ((c >= 15 && c <= 21) || c >= 36) continue;
    for (int i : ColumnsOf(c))
      EXPECT_EQ(fit->matrix_oscillation_base_oldworld_pred(0, i), fit->matrix_default_oldworld_pred(0, i)) << c;
  }
}

// Two groups of switches are turned off: six without a catalogue row, and two appearance switches
// whose rows are read in any case. Neither may alter the output or the base.
TEST_F(FullCatalogue, SwitchesWithoutRowAndAppearanceSwitchesChangeNothingHere) {
  std::unique_ptr<Sterfit> reference = NewFit(true);
  const std::string reference_out = FormBase(*reference);
  std::unique_ptr<Sterfit> fit = NewFit(true);
  for (bool Sterfit::*flag : {&Sterfit::flag_NuMI_nueCC_from_appnumu, &Sterfit::flag_NuMI_numuCC_from_overlaynue,
                              &Sterfit::flag_NuMI_numuCC_from_appnumu, &Sterfit::flag_BNB_nueCC_from_appnumu,
                              &Sterfit::flag_BNB_numuCC_from_overlaynue, &Sterfit::flag_BNB_numuCC_from_appnumu,
                              &Sterfit::flag_BNB_nueCC_from_appnue, &Sterfit::flag_NuMI_NCpi0_from_appnue}) {
    // std::unique_ptr has no ->* operator, so the raw pointer is taken first.
    fit.get()->*flag = false;
  }
  EXPECT_EQ(FormBase(*fit), reference_out);
  ExpectSameRow(fit->matrix_oscillation_base_oldworld_pred, reference->matrix_oscillation_base_oldworld_pred);
  // The events are present although the switch is off: three runs for BNB, and one for NuMI below.
  EXPECT_EQ(fit->vector_vector_BNB_nueCC_from_appnue_FC_eventinfo.size(), 3u);
  EXPECT_EQ(fit->vector_vector_NuMI_NCpi0_from_appnue_eventinfo.size(), 1u);
}

// One row per beam is switched on. The appearance rows are read as well, which the comparison with
// ExpectedOutput takes into account.
TEST_F(FullCatalogue, OneSwitchReadsOnlyItsRowWithThreeRunsForBNBAndOneForNuMI) {
  std::unique_ptr<Sterfit> fit = NewFit(false);
  // Has to happen before FormBase, because the switches are consulted while the rows are read.
  fit->flag_BNB_nueCC_from_intnue = true;
  fit->flag_NuMI_nueCC_from_intnue = true;
  const std::string out = FormBase(*fit);
  EXPECT_EQ(out, ExpectedOutput(*fit));
  EXPECT_EQ(fit->vector_BNB_nueCC_from_intnue_scaleFPOT.size(), 3u);
  EXPECT_EQ(fit->vector_vector_BNB_nueCC_from_intnue_FC_eventinfo.size(), 3u);
  EXPECT_EQ(fit->vector_vector_BNB_nueCC_from_intnue_PC_eventinfo.size(), 3u);
  EXPECT_EQ(fit->vector_NuMI_nueCC_from_intnue_scaleFPOT.size(), 1u);
  EXPECT_EQ(fit->vector_vector_NuMI_nueCC_from_intnue_FC_eventinfo.size(), 1u);
  EXPECT_EQ(fit->vector_vector_NuMI_nueCC_from_intnue_PC_eventinfo.size(), 1u);
  // The runs in order 1, 2, 3.
  const std::vector<double> ratios = ExpectedRatios(ExpectedByStem("BNB_nueCC_from_intnue"));
  EXPECT_EQ(fit->vector_BNB_nueCC_from_intnue_scaleFPOT, ratios);
  // Makes the check above meaningful: if the first two runs had equal ratios, swapping them would
  // go unnoticed.
  EXPECT_NE(ratios[0], ratios[1]);
  EXPECT_TRUE(fit->vector_BNB_nueCC_from_overlaynumu_scaleFPOT.empty());
  ExpectContainers(*fit);
  ExpectSameRow(fit->matrix_oscillation_base_oldworld_pred, ExpectedBase(*fit));
}

TEST_F(FullCatalogue, ApplyAddsTheSamplesBackInAdditionOrder) {
  std::unique_ptr<Sterfit> fit = NewFit(true);
  FormBase(*fit);
  // The parameters must be set before the expected prediction is computed, because the helper asks
  // the object for its probabilities.
  fit->Set_oscillation_pars(1.3, 0.2, 0.15, 0);
  // Computed before Apply_oscillation runs, from the base and the containers that the call will
  // use.
  const TMatrixD expected = ExpectedPrediction(*fit);
  fit->Apply_oscillation();
  ExpectSameRow(fit->matrix_oscillation_oldworld_pred, expected);
  // Appearance channels gained events at this point.
  double gained = 0;
  // Channel 15 is filled by BNB_nueCC_from_appnue alone, so a gain here comes from that sample.
  // Without this check, a sample that added nothing on both sides would pass.
  for (int i : ColumnsOf(15))
    gained += fit->matrix_oscillation_oldworld_pred(0, i) - fit->matrix_oscillation_base_oldworld_pred(0, i);
  EXPECT_GT(gained, 0);
}

TEST_F(FullCatalogue, BasePlusAdditionsRestoresTheDefaultAtZeroSplitting) {
  std::unique_ptr<Sterfit> fit = NewFit(true);
  FormBase(*fit);
  // With the first parameter at 0 the oscillation phase vanishes whatever the mixing: existing
  // neutrinos survive with probability 1 and none appear.
  fit->Set_oscillation_pars(0, 0.3, 0.2, 0);
  fit->Apply_oscillation();
  const TMatrixD& pred = fit->matrix_oscillation_oldworld_pred;
  const TMatrixD& base = fit->matrix_oscillation_base_oldworld_pred;
  const TMatrixD& dflt = fit->matrix_default_oldworld_pred;
  for (int c = 1; c <= 42; ++c) {
    for (int i : ColumnsOf(c)) {
      // These channels had their events subtracted and now get the same amount back. In floating
      // point (d - x) + x need not be exactly d, hence the tolerance.
      if (c <= 7 || (c >= 22 && c <= 28)) {
        EXPECT_NEAR(pred(0, i), dflt(0, i), 1e-10) << "channel " << c;
      } else if ((c >= 15 && c <= 21) || c >= 36) {
        EXPECT_EQ(pred(0, i), base(0, i)) << "channel " << c;  // appearance adds nothing at zero mixing phase
        // The small margin lets a bin pass from which nothing was subtracted, where base and
        // default are equal.
        EXPECT_LT(base(0, i), dflt(0, i) + 1e-12);
      } else {
        // No sample touches these channels, so they must equal the default exactly.
        EXPECT_EQ(pred(0, i), dflt(0, i)) << "channel " << c;
      }
    }
  }
  // The subtraction did remove something from every reweighted channel.
  for (int c : {1, 7, 15, 21, 22, 28, 36, 42}) {
    // Guards against an empty success: if the samples held no events, base and default would agree
    // and the checks above would prove nothing. The channels are the first and last of each
    // reweighted range.
    double removed = 0;
    for (int i : ColumnsOf(c)) removed += dflt(0, i) - base(0, i);
    EXPECT_GT(removed, 0) << c;
  }
}

TEST_F(FullCatalogue, AppearanceSwitchOffLeavesItsChannelsAtTheBase) {
  std::unique_ptr<Sterfit> fit = NewFit(true);
  FormBase(*fit);
  // Turned off after the base is formed, so the events have already been subtracted and are not
  // given back.
  fit->flag_BNB_nueCC_from_appnue = false;
  fit->Set_oscillation_pars(1.3, 0.2, 0.15, 0);
  const TMatrixD expected = ExpectedPrediction(*fit);
  fit->Apply_oscillation();
  ExpectSameRow(fit->matrix_oscillation_oldworld_pred, expected);
  // Channels 15 and 16 belong to this sample alone, so nothing else can raise them above the base.
  for (int c : {15, 16}) {
    for (int i : ColumnsOf(c))
      EXPECT_EQ(fit->matrix_oscillation_oldworld_pred(0, i), fit->matrix_oscillation_base_oldworld_pred(0, i));
  }
  // Channel 17 belongs to the next appearance sample, whose switch is still on. Its gain shows
  // that turning off one switch does not stop the others.
  double gained = 0;
  for (int i : ColumnsOf(17))
    gained += fit->matrix_oscillation_oldworld_pred(0, i) - fit->matrix_oscillation_base_oldworld_pred(0, i);
  EXPECT_GT(gained, 0);
}

TEST_F(FullCatalogue, AllSwitchesOffInApplyGivesTheBaseAfterTheCut) {
  std::unique_ptr<Sterfit> fit = NewFit(true);
  FormBase(*fit);
  // The samples have been read and subtracted by now; with every switch off, nothing is added and
  // only the cut acts on the base.
  testsupport::SetAllSampleSwitches(*fit, false);
  // Plants a value below the limit of 0.0001 in one column, so that the cut has something to
  // remove.
  fit->matrix_oscillation_base_oldworld_pred(0, 3) = 0.00001;
  fit->Set_oscillation_pars(1.3, 0.2, 0.15, 0);
  fit->Apply_oscillation();
  TMatrixD expected = fit->matrix_oscillation_base_oldworld_pred;
  // The planted column is the only expected difference. The other base bins must come through the
  // cut unchanged for this to hold.
  expected(0, 3) = 0;
  ExpectSameRow(fit->matrix_oscillation_oldworld_pred, expected);
}

TEST_F(FullCatalogue, LoadingDefaultsOrFormingTheBaseEndsAFreeze) {
  std::unique_ptr<Sterfit> fit = NewFit(true);
  FormBase(*fit);
  fit->Freeze_inputs();
  // Forming the base a second time on a frozen object has to lift the freeze, since it replaces
  // the inputs that were frozen.
  FormBase(*fit);
  EXPECT_FALSE(fit->Inputs_frozen());
  // A second object is needed for the other path: it is frozen while still empty, and loading the
  // defaults must end that freeze.
  Sterfit fresh;
  fresh.Freeze_inputs();
  testsupport::LoadDefaults(fresh, tmp_.Path("cv.root"));
  EXPECT_FALSE(fresh.Inputs_frozen());
}

// Death-test suites run before all others; the defaults are loaded inside
// each dying child.
using FullCatalogueDeathTest = FullCatalogue;

// The name of the suite ends in DeathTest, which makes GoogleTest run it ahead of the other
// suites.
TEST_F(FullCatalogueDeathTest, MissingTreeInALaterRowIsFatal) {
  // Writes the input set again over the one from SetUp, with the named tree of one run 2 file left
  // out. It lies in a late BNB row, so many rows are read before the error occurs.
  testsupport::WriteCatalogueInputs(tmp_.path(), 3,
                                    {"roofile_obj_BNB_run2_nu_overlay.root:tree_CCpi0_from_overlaynueNC_PC"});
  // The switches must be on, since an overlay row that is not selected would never open the
  // missing tree. The exit status and the message on standard error are both checked.
  EXPECT_EXIT(
      {
        std::unique_ptr<Sterfit> fit = NewFit(true);
        fit->Set_oscillation_base();
      },
      ::testing::ExitedWithCode(1),
      ExactLine(" ERROR: Set_oscillation_base_subfunc, no treename: tree_CCpi0_from_overlaynueNC_PC"));
}

TEST_F(FullCatalogueDeathTest, BeforeTheDefaultsNamesTheMissingStep) {
  // Constructed without its defaults, so forming the base has nothing to subtract from and must
  // stop with a message that names the step to call first.
  Sterfit fit;
  // The capture of standard output starts inside the child process and ends with it. The message
  // is matched on standard error, which is not captured.
  EXPECT_EXIT(FormBase(fit), ::testing::ExitedWithCode(1),
              ExactLine(" ERROR: Set_oscillation_base: no inputs loaded, call Set_default_cv_cov first"));
}

TEST_F(FullCatalogueDeathTest, TooFewPredictionChannelsStopAtTheFirstRowBeyondTheCount) {
  // 21 channels of 4 bins each cover all BNB rows, but the NuMI rows start at channel 22 and are
  // read first.
  std::vector<testsupport::Channel> channels(21, testsupport::Channel{4, 0.0, 2.0, {}, ""});
  TMatrixD collapse(21 * 5, 21 * 5);
  // A new TMatrixD is filled with zeros, so setting the diagonal gives the identity: 105 by 105,
  // as 21 channels have 5 columns each.
  for (int i = 0; i < 21 * 5; ++i) collapse(i, i) = 1;
  // The same channel list is passed twice, which fits the square matrix.
  testsupport::WriteCentralValueFile(tmp_.Path("cv21.root"), collapse, channels, channels);
  // The first catalogue row asks for channel 22, and 22 > 21 ends the run there, before any BNB
  // row is reached.
  EXPECT_EXIT(
      {
        Sterfit fit;
        testsupport::SetAllSampleSwitches(fit, true);
        testsupport::LoadDefaults(fit, tmp_.Path("cv21.root"));
        fit.Set_oscillation_base();
      },
      ::testing::ExitedWithCode(1), ExactLine(" ERROR: pred_channel_index(22) > total_pred_chs(21)"));
}

}  // namespace
