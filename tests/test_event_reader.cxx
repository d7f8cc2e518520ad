// Reading one event tree into a sample container, with the POT ratio of its
// files: console lines, records, the NuMI appearance baseline, and every
// fatal input error.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "SampleFixtures.h"
#include "Sterfit.h"
#include "TFile.h"
#include "TH1D.h"
#include "TestSupport.h"

namespace {

using testsupport::ExactLine;
using testsupport::MakeEvent;

// Runs Sterfit::Set_oscillation_base_subfunc on small ROOT files and checks its printed lines, the
// event records it appends, the POT ratio it appends and the message of each fatal error. The
// fixture switches to a temporary directory, so the relative paths built from this constant land
// there. A normal test writes event and POT files first, then calls Read, which captures standard
// output. The fatal cases call the method directly inside EXPECT_EXIT, because it ends the process
// with status 1.
const std::string kDir = "./data_inputs/ktmb_BNBplusNuMI_OSC/";

using Container = std::vector<std::vector<EventInfo>>;

// A temporary working directory holding the fixed input directory.
class EventReader : public ::testing::Test {
 protected:
  // The input directory has to exist before a test writes its first file, and it is created under
  // the same temporary path that has just become the working directory.
  EventReader() : cwd_(tmp_.path()) { testsupport::MakeDirs(tmp_.path() + "/" + testsupport::kInputDirectory); }

  static std::string In(const std::string& name) { return kDir + name; }

  // Writes "ev.root" with tree "tree_a" of three events and POT files
  // "mc.root" (2e20) and "data.root" (1e20).
  void WriteStandardInputs() {
    // One call of the helper gives a complete valid input: three events and a ratio of 1e20 / 2e20
    // = 0.5. Tests for a single fault start from this and spoil one argument or file.
    testsupport::WriteEventFile(In("ev.root"), {{"tree_a", StandardEvents()}});
    testsupport::WritePotFile(In("mc.root"), {2e20});
    testsupport::WritePotFile(In("data.root"), {1e20});
  }

  // The arguments are reconstructed energy, cross-section weight, true energy, baseline and PDG
  // code. Each field differs between the three events, so a changed order or a mixed-up field
  // shows in the comparisons.
  static std::vector<EventInfo> StandardEvents() {
    return {MakeEvent(0.25, 1.5, 0.75, 0.47, 14), MakeEvent(1.25, 0.5, 2.5, 0.48, 12),
            MakeEvent(-0.5, 3.0, 0.125, 0.49, -14)};
  }

  // Runs one read and returns what it printed.
  std::string Read(const std::string& mc_pot, const std::string& data_pot, std::vector<double>* ratios,
                   const std::string& event_file, const std::string& tree, Container* events) {
    // Capturing starts just before the call and ends just after it, so the returned text holds
    // only what this read printed. A null `ratios` is passed on as it is and selects the read
    // without POT files.
    testing::internal::CaptureStdout();
    fit_.Set_oscillation_base_subfunc(mc_pot, data_pot, ratios, event_file, tree, events);
    return testing::internal::GetCapturedStdout();
  }

  // The order of these members matters: cwd_ is built from the path of tmp_, so tmp_ must be
  // declared first. Destruction runs in reverse, so the working directory object goes before the
  // temporary directory does.
  testsupport::TempDir tmp_;
  testsupport::ScopedWorkingDir cwd_;
  Sterfit fit_;
};

// Builds the expected entries line for the tests that check more than its layout. The layout
// itself is pinned by hand-written strings in the tests on the lone entries line and on long
// names, which do not use this helper.
std::string EntriesLine(int entries, const std::string& file, const std::string& tree) {
  char line[1024];
  // The widths 10, 50 and 20 are minimum widths that pad on the left; a longer path or tree name
  // is printed whole. The size argument limits the result to the buffer.
  std::snprintf(line, sizeof line, "            ---> entries %10d     %50s   --> %20s\n", entries, file.c_str(),
                tree.c_str());
  return line;
}

TEST_F(EventReader, WithoutRatioContainerPrintsTheEntriesLineAloneAndReadsNoPotFile) {
  WriteStandardInputs();
  Container events;
  // The POT files named here do not exist: they are not opened.
  const std::string out = Read(In("absent_mc.root"), In("absent_data.root"), nullptr, In("ev.root"), "tree_a", &events);
  // 42 characters of path right-aligned in 50, 6 of tree name in 20.
  EXPECT_EQ(out, "            ---> entries          3     " + std::string(8, ' ') +
                     "./data_inputs/ktmb_BNBplusNuMI_OSC/ev.root   --> " + std::string(14, ' ') + "tree_a\n");
  // ASSERT, not EXPECT, because the next line indexes the container. One call appends one inner
  // vector, which holds the events of the tree.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].size(), 3u);
}

TEST_F(EventReader, WithRatioContainerPrintsEmptyLineEntriesAndBothPotLines) {
  WriteStandardInputs();
  Container events;
  std::vector<double> ratios;
  const std::string out = Read(In("mc.root"), In("data.root"), &ratios, In("ev.root"), "tree_a", &events);
  // The leading empty line and the two POT lines appear only when a ratio container is given. The
  // simulation line comes before the data line, and a tab separates each value from its path.
  EXPECT_EQ(out, "\n" + EntriesLine(3, In("ev.root"), "tree_a") + "            ---> MC POT 2e+20\t" + In("mc.root") +
                     "\n" + "            ---> DD POT 1e+20\t" + In("data.root") + "\n");
  ASSERT_EQ(ratios.size(), 1u);
  EXPECT_EQ(ratios[0], 0.5);
}

TEST_F(EventReader, PotLinesUseSixSignificantDigits) {
  testsupport::WriteEventFile(In("ev.root"), {{"tree_a", {}}});
  testsupport::WritePotFile(In("mc.root"), {1.23456789e20});
  testsupport::WritePotFile(In("data.root"), {4.5e19});
  Container events;
  std::vector<double> ratios;
  const std::string out = Read(In("mc.root"), In("data.root"), &ratios, In("ev.root"), "tree_a", &events);
  EXPECT_NE(out.find("            ---> MC POT 1.23457e+20\t" + In("mc.root") + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("            ---> DD POT 4.5e+19\t" + In("data.root") + "\n"), std::string::npos) << out;
  // The expected value repeats the division on the full doubles, so the rounding to 1.23457e+20
  // must stay in the printed text and not reach the ratio.
  EXPECT_EQ(ratios[0], 4.5e19 / 1.23456789e20);
}

TEST_F(EventReader, LongPathsAndTreeNamesAreNotCut) {
  // With the 35 characters of the directory the path is 100 long, twice the field width of 50, and
  // the tree name has 35 characters for a field of 20. Both fields then get no padding.
  const std::string long_name = std::string(60, 'x') + ".root";
  const std::string long_tree = "tree_with_a_name_longer_than_twenty";
  testsupport::WriteEventFile(In(long_name), {{long_tree, StandardEvents()}});
  Container events;
  const std::string out = Read("", "", nullptr, In(long_name), long_tree, &events);
  EXPECT_EQ(out, "            ---> entries          3     " + In(long_name) + "   --> " + long_tree + "\n");
}

TEST_F(EventReader, CopiesEveryEntryInOrderAndMarksTheContainmentFlagNotSet) {
  WriteStandardInputs();
  Container events;
  Read("", "", nullptr, In("ev.root"), "tree_a", &events);
  const std::vector<EventInfo> expected = StandardEvents();
  ASSERT_EQ(events.size(), 1u);
  // The sizes must agree before the loop, which indexes both vectors with the same i.
  ASSERT_EQ(events[0].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[0][i].e2e_pdg, expected[i].e2e_pdg);
    // This flag is the one field not compared with the written event: the reader marks it -1 for
    // every entry. The other fields come back from the file as the same doubles, so exact equality
    // holds.
    EXPECT_EQ(events[0][i].e2e_flag_FC, -1);
    EXPECT_EQ(events[0][i].e2e_Etrue, expected[i].e2e_Etrue);
    EXPECT_EQ(events[0][i].e2e_Ereco, expected[i].e2e_Ereco);
    EXPECT_EQ(events[0][i].e2e_weight_xs, expected[i].e2e_weight_xs);
    EXPECT_EQ(events[0][i].e2e_baseline, expected[i].e2e_baseline);
  }
}

TEST_F(EventReader, RatioIsDataOverSimulation) {
  WriteStandardInputs();
  Container events;
  std::vector<double> ratios;
  Read(In("mc.root"), In("data.root"), &ratios, In("ev.root"), "tree_a", &events);
  ASSERT_EQ(ratios.size(), 1u);
  EXPECT_EQ(ratios[0], 0.5);  // simulation POT twice the data POT
}

TEST_F(EventReader, OnlyEntryZeroOfAPotTreeCounts) {
  testsupport::WriteEventFile(In("ev.root"), {{"tree_a", StandardEvents()}});
  // The further entries are chosen so that other readings give other ratios. Entry 0 gives 1e20 /
  // 4e20 = 0.25, the sums would give 51 / 105, and the last entries would give 50.
  testsupport::WritePotFile(In("mc.root"), {4e20, 100e20, 1e20});
  testsupport::WritePotFile(In("data.root"), {1e20, 50e20});
  Container events;
  std::vector<double> ratios;
  const std::string out = Read(In("mc.root"), In("data.root"), &ratios, In("ev.root"), "tree_a", &events);
  ASSERT_EQ(ratios.size(), 1u);
  EXPECT_EQ(ratios[0], 0.25);
  EXPECT_NE(out.find("MC POT 4e+20\t"), std::string::npos) << out;
  EXPECT_NE(out.find("DD POT 1e+20\t"), std::string::npos) << out;
}

TEST_F(EventReader, ZeroEntryTreeAppendsAnEmptyVectorAndStillReadsTheRatio) {
  // A tree that exists but has no entries is valid input, unlike a missing tree. It still takes
  // its place in the container, so that later files keep their index.
  testsupport::WriteEventFile(In("ev.root"), {{"tree_empty", {}}});
  testsupport::WritePotFile(In("mc.root"), {2e20});
  testsupport::WritePotFile(In("data.root"), {1e20});
  Container events;
  std::vector<double> ratios;
  const std::string out = Read(In("mc.root"), In("data.root"), &ratios, In("ev.root"), "tree_empty", &events);
  // Compares just the start of the output: the added 1 is for the empty line that precedes the
  // entries line.
  EXPECT_EQ(out.substr(0, 1 + EntriesLine(0, In("ev.root"), "tree_empty").size()),
            "\n" + EntriesLine(0, In("ev.root"), "tree_empty"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].empty());
  ASSERT_EQ(ratios.size(), 1u);
  EXPECT_EQ(ratios[0], 0.5);
}

TEST_F(EventReader, SuccessiveCallsKeepRatiosAndEventVectorsAligned) {
  testsupport::WriteEventFile(In("ev1.root"), {{"tree_a", {MakeEvent(0.1, 1)}}, {"tree_b", {}}});
  testsupport::WriteEventFile(In("ev2.root"), {{"tree_a", {MakeEvent(0.2, 1), MakeEvent(0.3, 1)}}});
  testsupport::WritePotFile(In("mc1.root"), {1e20});
  testsupport::WritePotFile(In("mc2.root"), {4e20});
  testsupport::WritePotFile(In("data.root"), {1e20});
  Container fc;
  Container pc;
  std::vector<double> ratios;
  Read(In("mc1.root"), In("data.root"), &ratios, In("ev1.root"), "tree_a", &fc);
  // The second tree of the same file is read with a null ratio container, so the ratio is not
  // appended twice. After the three calls ratios[i] belongs to fc[i]: two ratios, two fc vectors
  // and one pc vector.
  Read(In("mc1.root"), In("data.root"), nullptr, In("ev1.root"), "tree_b", &pc);
  Read(In("mc2.root"), In("data.root"), &ratios, In("ev2.root"), "tree_a", &fc);
  ASSERT_EQ(ratios.size(), 2u);
  ASSERT_EQ(fc.size(), 2u);
  ASSERT_EQ(pc.size(), 1u);
  EXPECT_EQ(ratios[0], 1.0);
  EXPECT_EQ(ratios[1], 0.25);
  EXPECT_EQ(fc[0].size(), 1u);
  EXPECT_EQ(fc[1].size(), 2u);
  EXPECT_EQ(fc[1][1].e2e_Ereco, 0.3);
  EXPECT_TRUE(pc[0].empty());
}

// The baselines read with the given simulation POT and event file names.
std::vector<double> Baselines(const Container& events) {
  std::vector<double> values;
  // at(0) throws if no read has appended a vector, where [0] would be undefined.
  for (const EventInfo& event : events.at(0)) values.push_back(event.e2e_baseline);
  return values;
}

// Two names together select the replacement: "numi" in the simulation POT path and "appnue" in the
// event path. All three records then get 680 in place of the 0.47, 0.48 and 0.49 in the file.
TEST_F(EventReader, NuMIAppearanceRecordsHaveBaseline680) {
  const std::string mc = In("checkout_prodgenie_numi_numu2nue_overlay_run1.root");
  const std::string ev = In("roofile_obj_NuMI_run1_FHC_appnue.root");
  testsupport::WriteEventFile(ev, {{"tree_nueCC_from_appnue_FC", StandardEvents()}});
  testsupport::WritePotFile(mc, {2e20});
  testsupport::WritePotFile(In("run1_data_numi.root"), {1e20});
  Container events;
  std::vector<double> ratios;
  Read(mc, In("run1_data_numi.root"), &ratios, ev, "tree_nueCC_from_appnue_FC", &events);
  EXPECT_EQ(Baselines(events), std::vector<double>({680, 680, 680}));
  // The other fields are still copied.
  EXPECT_EQ(events[0][1].e2e_Etrue, 2.5);
  // Without a ratio container the names decide just the same.
  Container pc;
  // The POT files stay unopened in this call, yet the text of the simulation path still takes part
  // in the choice of baseline.
  Read(mc, In("run1_data_numi.root"), nullptr, ev, "tree_nueCC_from_appnue_FC", &pc);
  EXPECT_EQ(Baselines(pc), std::vector<double>({680, 680, 680}));
}

// Each read meets one of the two conditions and misses the other. The BNB pair has "appnue" but no
// lower-case "numi", since "numu2nue" does not contain it; the NuMI overlay pair has "numi" but no
// "appnue".
TEST_F(EventReader, BNBAppearanceAndNuMIOverlayKeepTheBaselinesOfTheirFiles) {
  const std::vector<double> file_values = {0.47, 0.48, 0.49};
  testsupport::WriteEventFile(In("roofile_obj_BNB_run1_appnue.root"), {{"tree_a", StandardEvents()}});
  testsupport::WriteEventFile(In("roofile_obj_NuMI_run1_FHC_nu_overlay.root"), {{"tree_a", StandardEvents()}});
  Container bnb_app;
  Read(In("checkout_prodgenie_bnb_numu2nue_overlay_run1.root"), "", nullptr, In("roofile_obj_BNB_run1_appnue.root"),
       "tree_a", &bnb_app);
  EXPECT_EQ(Baselines(bnb_app), file_values);
  Container numi_overlay;
  Read(In("checkout_prodgenie_numi_nu_overlay_run1.root"), "", nullptr, In("roofile_obj_NuMI_run1_FHC_nu_overlay.root"),
       "tree_a", &numi_overlay);
  EXPECT_EQ(Baselines(numi_overlay), file_values);
}

// The case matters for more than file names: the whole path is searched and the fixed input
// directory has "NuMI" in its own name. A search that ignored case would find it in every path
// under that directory, BNB files included.
TEST_F(EventReader, BaselineTestsAreCaseSensitiveAndSeeTheWholePath) {
  testsupport::WriteEventFile(In("ev_appnue.root"), {{"tree_a", StandardEvents()}});
  testsupport::WriteEventFile(In("ev_AppNue.root"), {{"tree_a", StandardEvents()}});
  testsupport::MakeDirs(kDir + "appnue_dir");
  testsupport::WriteEventFile(In("appnue_dir/ev.root"), {{"tree_a", StandardEvents()}});

  Container upper_case_numi;
  Read(In("NuMI_pot.root"), "", nullptr, In("ev_appnue.root"), "tree_a", &upper_case_numi);
  EXPECT_EQ(Baselines(upper_case_numi), std::vector<double>({0.47, 0.48, 0.49}));

  Container upper_case_appnue;
  Read(In("numi_pot.root"), "", nullptr, In("ev_AppNue.root"), "tree_a", &upper_case_appnue);
  EXPECT_EQ(Baselines(upper_case_appnue), std::vector<double>({0.47, 0.48, 0.49}));

  // "numi" in a directory of the POT path and "appnue" in a directory of the
  // event path count as well.
  Container in_directories;
  // The directory numi_runs is not created. With a null ratio container the POT path is only
  // searched as text, so it need not lead to a file.
  Read(kDir + "numi_runs/pot.root", "", nullptr, In("appnue_dir/ev.root"), "tree_a", &in_directories);
  EXPECT_EQ(Baselines(in_directories), std::vector<double>({680, 680, 680}));
}

// ---- fatal input errors -------------------------------------------------

const char kPrefix[] = " ERROR: Set_oscillation_base_subfunc, ";

// Death-test suites run before all others.
using EventReaderDeathTest = EventReader;

TEST_F(EventReaderDeathTest, MissingTreeIsFatal) {
  WriteStandardInputs();
  Container events;
  std::vector<double> ratios;
  // EXPECT_EXIT runs the call in a child process and matches its exit status and standard error.
  // The objects of this process stay as they were, which lets one test hold several fatal calls.
  EXPECT_EXIT(
      fit_.Set_oscillation_base_subfunc(In("mc.root"), In("data.root"), &ratios, In("ev.root"), "tree_zz", &events),
      ::testing::ExitedWithCode(1), ExactLine(std::string(kPrefix) + "no treename: tree_zz"));
}

// Both an absent file and a file that is not in ROOT format end with the message for a missing
// tree, so the text names the tree and not the file.
TEST_F(EventReaderDeathTest, EventFileThatCannotBeOpenedIsFatalAsAMissingTree) {
  Container events;
  EXPECT_EXIT(fit_.Set_oscillation_base_subfunc("", "", nullptr, In("absent.root"), "tree_a", &events),
              ::testing::ExitedWithCode(1), ExactLine(std::string(kPrefix) + "no treename: tree_a"));
  testsupport::WriteText(In("not_root.root"), "this is not a ROOT file\n");
  EXPECT_EXIT(fit_.Set_oscillation_base_subfunc("", "", nullptr, In("not_root.root"), "tree_a", &events),
              ::testing::ExitedWithCode(1), ExactLine(std::string(kPrefix) + "no treename: tree_a"));
}

TEST_F(EventReaderDeathTest, ObjectThatIsNotATreeIsFatalAsAMissingTree) {
  {
    // The inner block closes the file before the reader opens it. The histogram is stored under
    // the requested tree name, so a lookup by name finds an object and only its class is wrong.
    TFile file(In("ev.root").c_str(), "recreate");
    TH1D histogram("tree_a", "tree_a", 2, 0, 1);
    histogram.Write();
    file.Close();
  }
  Container events;
  EXPECT_EXIT(fit_.Set_oscillation_base_subfunc("", "", nullptr, In("ev.root"), "tree_a", &events),
              ::testing::ExitedWithCode(1), ExactLine(std::string(kPrefix) + "no treename: tree_a"));
}

TEST_F(EventReaderDeathTest, NullEventContainerIsFatal) {
  // The file and the tree are valid here, which leaves the null container as the only fault. The
  // message names both, so that the failing read can be told from others.
  WriteStandardInputs();
  EXPECT_EXIT(fit_.Set_oscillation_base_subfunc("", "", nullptr, In("ev.root"), "tree_a", nullptr),
              ::testing::ExitedWithCode(1),
              ExactLine(std::string(kPrefix) + "no event container for tree tree_a in " + In("ev.root")));
}

TEST_F(EventReaderDeathTest, EachMissingEventBranchIsFatal) {
  // Each round overwrites ev.root with a new layout that lacks exactly one branch. The containment
  // flag is not in this list, because the reader sets it itself.
  for (const char* branch : {"e2e_pdg", "e2e_Etrue", "e2e_Ereco", "e2e_weight_xs", "e2e_baseline"}) {
    testsupport::EventTreeLayout layout;
    layout.missing_branch = branch;
    testsupport::WriteEventFile(In("ev.root"), {{"tree_a", StandardEvents()}}, layout);
    Container events;
    EXPECT_EXIT(fit_.Set_oscillation_base_subfunc("", "", nullptr, In("ev.root"), "tree_a", &events),
                ::testing::ExitedWithCode(1),
                ExactLine(std::string(kPrefix) + "tree tree_a in " + In("ev.root") + ": no branch " + branch))
        << branch;
  }
}

TEST_F(EventReaderDeathTest, EventBranchOfAnotherTypeIsFatal) {
  // One wrongly typed branch: as_float chooses whether it is written as Float_t or as Double_t.
  // The message is the part after the tree and file names, with the type found first and the type
  // required second.
  struct Case {
    const char* branch;
    bool as_float;
    const char* message;
  };
  // The integer branch is tried with both floating types. The others should be Double_t already,
  // so Float_t is the wrong type left to try with this layout.
  const Case cases[] = {
      {"e2e_pdg", true, "branch e2e_pdg is Float_t, not Int_t"},
      {"e2e_pdg", false, "branch e2e_pdg is Double_t, not Int_t"},
      {"e2e_Etrue", true, "branch e2e_Etrue is Float_t, not Double_t"},
      {"e2e_Ereco", true, "branch e2e_Ereco is Float_t, not Double_t"},
      {"e2e_weight_xs", true, "branch e2e_weight_xs is Float_t, not Double_t"},
      {"e2e_baseline", true, "branch e2e_baseline is Float_t, not Double_t"},
  };
  for (const Case& c : cases) {
    // The conditional below yields one of two members of the layout, and the assignment stores the
    // branch name in that one. The other keeps its default, so a single branch changes type.
    testsupport::EventTreeLayout layout;
    (c.as_float ? layout.float_branch : layout.double_branch) = c.branch;
    testsupport::WriteEventFile(In("ev.root"), {{"tree_a", StandardEvents()}}, layout);
    Container events;
    EXPECT_EXIT(fit_.Set_oscillation_base_subfunc("", "", nullptr, In("ev.root"), "tree_a", &events),
                ::testing::ExitedWithCode(1),
                ExactLine(std::string(kPrefix) + "tree tree_a in " + In("ev.root") + ": " + c.message))
        << c.message;
  }
}

TEST_F(EventReaderDeathTest, EventBranchHoldingAnArrayIsFatal) {
  testsupport::EventTreeLayout layout;
  // An array gets its own message, apart from the one for a wrong type: the branch must hold a
  // single Double_t for each entry.
  layout.array_branch = "e2e_weight_xs";
  testsupport::WriteEventFile(In("ev.root"), {{"tree_a", StandardEvents()}}, layout);
  Container events;
  EXPECT_EXIT(fit_.Set_oscillation_base_subfunc("", "", nullptr, In("ev.root"), "tree_a", &events),
              ::testing::ExitedWithCode(1),
              ExactLine(std::string(kPrefix) + "tree tree_a in " + In("ev.root") +
                        ": branch e2e_weight_xs does not hold one Double_t per entry"));
}

TEST_F(EventReaderDeathTest, PotFileThatCannotBeOpenedIsFatal) {
  WriteStandardInputs();
  Container events;
  std::vector<double> ratios;
  // A ratio container is passed, so the POT files are opened, and an absent one is fatal here
  // although it is harmless with a null container. The second call has a good simulation file and
  // so reaches the data file.
  EXPECT_EXIT(fit_.Set_oscillation_base_subfunc(In("absent_mc.root"), In("data.root"), &ratios, In("ev.root"), "tree_a",
                                                &events),
              ::testing::ExitedWithCode(1),
              ExactLine(std::string(kPrefix) + "cannot open POT file " + In("absent_mc.root")));
  EXPECT_EXIT(fit_.Set_oscillation_base_subfunc(In("mc.root"), In("absent_data.root"), &ratios, In("ev.root"), "tree_a",
                                                &events),
              ::testing::ExitedWithCode(1),
              ExactLine(std::string(kPrefix) + "cannot open POT file " + In("absent_data.root")));
}

TEST_F(EventReaderDeathTest, MalformedPotFilesAreFatal) {
  WriteStandardInputs();
  // `pots` are the entries to write and `layout` is how the file is spoiled. The message leaves
  // out the common prefix, which is put in front where it is compared.
  struct Case {
    testsupport::PotLayout layout;
    std::vector<double> pots;
    std::string message;
  };
  // Shared start of the messages for a tree that was found. The first two cases do not use it,
  // since an absent T and a T that is no tree are both reported as no tree.
  const std::string where = "tree T in POT file " + In("bad.root");
  const Case cases[] = {
      {testsupport::PotLayout::kNoTree, {1e20}, "no tree T in POT file " + In("bad.root")},
      {testsupport::PotLayout::kNotATree, {1e20}, "no tree T in POT file " + In("bad.root")},
      {testsupport::PotLayout::kNoPotBranch, {1e20}, where + ": no branch pot"},
      {testsupport::PotLayout::kFloatPot, {1e20}, where + ": branch pot is Float_t, not Double_t"},
      {testsupport::PotLayout::kNormal, {}, where + " has no entry 0"},
  };
  for (const Case& c : cases) {
    testsupport::WritePotFile(In("bad.root"), c.pots, c.layout);
    Container events;
    std::vector<double> ratios;
    // As simulation POT file and as data POT file.
    EXPECT_EXIT(
        fit_.Set_oscillation_base_subfunc(In("bad.root"), In("data.root"), &ratios, In("ev.root"), "tree_a", &events),
        ::testing::ExitedWithCode(1), ExactLine(kPrefix + c.message))
        << c.message;
    // The simulation file is good in this call, so the message must come from the data file. Both
    // files are held to the same rules and reported in the same words.
    EXPECT_EXIT(
        fit_.Set_oscillation_base_subfunc(In("mc.root"), In("bad.root"), &ratios, In("ev.root"), "tree_a", &events),
        ::testing::ExitedWithCode(1), ExactLine(kPrefix + c.message))
        << c.message;
  }
}

// The simulation POT divides the data POT. Zero gives no finite ratio, NaN would pass into the
// ratio, and an infinite value would turn it into 0 without notice, so each of them ends the run.
TEST_F(EventReaderDeathTest, SimulationPotThatIsZeroOrNotFiniteIsFatal) {
  WriteStandardInputs();
  struct Case {
    double pot;
    const char* shown;
  };
  // `shown` is the text expected for the value in the message; the infinities keep their sign.
  const Case cases[] = {{0.0, "0"},
                        {std::numeric_limits<double>::quiet_NaN(), "nan"},
                        {std::numeric_limits<double>::infinity(), "inf"},
                        {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const Case& c : cases) {
    testsupport::WritePotFile(In("bad_mc.root"), {c.pot});
    Container events;
    std::vector<double> ratios;
    EXPECT_EXIT(fit_.Set_oscillation_base_subfunc(In("bad_mc.root"), In("data.root"), &ratios, In("ev.root"), "tree_a",
                                                  &events),
                ::testing::ExitedWithCode(1),
                ExactLine(std::string(kPrefix) + "simulation POT " + c.shown + " in " + In("bad_mc.root") +
                          " is zero or not finite"))
        << c.shown;
  }
  // A data POT of zero is a valid exposure: the ratio is 0.
  testsupport::WritePotFile(In("zero_data.root"), {0.0});
  Container events;
  std::vector<double> ratios;
  // This read runs in the test process itself, so its return already shows that the input is not
  // fatal. The ratio is 0 / 2e20, exactly 0.
  Read(In("mc.root"), In("zero_data.root"), &ratios, In("ev.root"), "tree_a", &events);
  ASSERT_EQ(ratios.size(), 1u);
  EXPECT_EQ(ratios[0], 0.0);
}

}  // namespace
