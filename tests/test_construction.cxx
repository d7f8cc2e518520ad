// Construction defaults, the parameter setter and the empty plotting hook.

#include <gtest/gtest.h>

#include <vector>

#include "SampleSwitches.h"
#include "Sterfit.h"
#include "TRandom3.h"
#include "TestSupport.h"

namespace {

// The tests here hold pointers to members in tables, so one loop can check a whole group of
// switches or numbers on a fresh object. Take reads an object through the same tables into a
// Snapshot, and two snapshots taken around a call, compared with operator==, show whether the call
// changed any recorded value. The position of an entry in a table is therefore also its position
// in the snapshot.
bool Sterfit::*const kSystSwitches[] = {
    &Sterfit::flag_syst_dirt,  &Sterfit::flag_syst_mcstat, &Sterfit::flag_syst_flux,
    &Sterfit::flag_syst_geant, &Sterfit::flag_syst_Xs,     &Sterfit::flag_syst_det,
};

// The parameters, exposure factors and results, the numbers a driver reads.
double Sterfit::*const kNumbers[] = {
    &Sterfit::scaleF_POT_BNB,
    &Sterfit::scaleF_POT_NuMI,
    &Sterfit::dm2_41,
    &Sterfit::sin2_2theta_14,
    &Sterfit::sin2_theta_24,
    &Sterfit::sin2_theta_34,
    &Sterfit::minimization_chi2,
    &Sterfit::minimization_dm2_41_val,
    &Sterfit::minimization_sin2_2theta_14_val,
    &Sterfit::minimization_sin2_theta_24_val,
    &Sterfit::minimization_sin2_theta_34_val,
    &Sterfit::minimization_dm2_41_err,
    &Sterfit::minimization_sin2_2theta_14_err,
    &Sterfit::minimization_sin2_theta_24_err,
    &Sterfit::minimization_sin2_theta_34_err,
};

// A copy of every scalar member and the sizes of the containers.
struct Snapshot {
  std::vector<bool> switches;
  // Same order as kNumbers: 0 and 1 are the exposure factors, 2 to 5 the oscillation parameters, 6
  // to 14 the minimization results. Reordering that table shifts the indices used in the tests.
  std::vector<double> numbers;
  int status;
  int toys;
  // Compared by address: equality means the object still points to the same generator, not that no
  // number was drawn from it.
  TRandom3* rand;
  // Element counts only, so a changed value inside a container of unchanged size does not show.
  std::vector<size_t> sizes;
};

Snapshot Take(const Sterfit& fit) {
  Snapshot snapshot;
  for (bool Sterfit::*flag : sterfit::kSampleSwitches) snapshot.switches.push_back(fit.*flag);
  for (bool Sterfit::*flag : kSystSwitches) snapshot.switches.push_back(fit.*flag);
  for (double Sterfit::*number : kNumbers) snapshot.numbers.push_back(fit.*number);
  snapshot.status = fit.minimization_status;
  snapshot.toys = fit.NUM_TOYS;
  snapshot.rand = fit.rand;
  snapshot.sizes = {fit.map_default_h1d_meas.size(),
                    fit.map_default_h1d_pred.size(),
                    fit.vector_default_newworld_meas.size(),
                    fit.vector_default_oldworld_pred.size(),
                    fit.map_matrix_toy_pred.size(),
                    fit.vector_BNB_nueCC_from_intnue_scaleFPOT.size(),
                    fit.vector_vector_NuMI_NCpi0_from_appnue_eventinfo.size(),
                    static_cast<size_t>(fit.matrix_transform.GetNoElements()),
                    static_cast<size_t>(fit.matrix_fitdata_newworld.GetNoElements())};
  return snapshot;
}

// Numbers are compared exactly, without tolerance; a NaN in either snapshot makes the two unequal.
bool operator==(const Snapshot& a, const Snapshot& b) {
  return a.switches == b.switches && a.numbers == b.numbers && a.status == b.status && a.toys == b.toys &&
         a.rand == b.rand && a.sizes == b.sizes;
}

TEST(Construction, EverySwitchIsOn) {
  Sterfit fit;
  // Pins the table length, since an entry missing from the table would otherwise just be skipped
  // by the loop below.
  EXPECT_EQ(std::size(sterfit::kSampleSwitches), 40u);
  for (bool Sterfit::*flag : sterfit::kSampleSwitches) EXPECT_TRUE(fit.*flag);
  for (bool Sterfit::*flag : kSystSwitches) EXPECT_TRUE(fit.*flag);
}

TEST(Construction, ExposureFactorsOneParametersAndResultsZero) {
  Sterfit fit;
  EXPECT_EQ(fit.scaleF_POT_BNB, 1);
  EXPECT_EQ(fit.scaleF_POT_NuMI, 1);
  // Starts at 2 to pass over the two exposure factors, which begin at one rather than zero.
  for (size_t i = 2; i < std::size(kNumbers); ++i) EXPECT_EQ(fit.*kNumbers[i], 0) << "number " << i;
  EXPECT_EQ(fit.minimization_status, 0);
  EXPECT_EQ(fit.NUM_TOYS, 0);
}

TEST(Construction, ContainersStartEmpty) {
  Sterfit fit;
  EXPECT_TRUE(fit.map_default_h1d_meas.empty());
  EXPECT_TRUE(fit.map_default_h1d_pred.empty());
  EXPECT_TRUE(fit.map_default_newworld_meas_bins.empty());
  EXPECT_TRUE(fit.map_default_oldworld_pred_bins.empty());
  EXPECT_TRUE(fit.vector_default_newworld_meas.empty());
  EXPECT_TRUE(fit.vector_default_oldworld_pred.empty());
  EXPECT_TRUE(fit.map_matrix_toy_pred.empty());
  EXPECT_TRUE(fit.vector_NuMI_nueCC_from_intnue_scaleFPOT.empty());
  EXPECT_TRUE(fit.vector_vector_BNB_NCpi0_from_overlaynueNC_eventinfo.empty());
}

TEST(Construction, GeneratorHasTheFixedSeed) {
  Sterfit first;
  Sterfit second;
  ASSERT_NE(first.rand, nullptr);
  ASSERT_NE(second.rand, nullptr);
  EXPECT_NE(first.rand, second.rand);
  TRandom3 reference(4357);
  // The draws alternate between the objects, so a state shared by both would show: the second
  // object would return the next number instead of the same one.
  for (int i = 0; i < 5; ++i) {
    const double expected = reference.Rndm();
    EXPECT_EQ(first.rand->Rndm(), expected);
    EXPECT_EQ(second.rand->Rndm(), expected);
  }
}

TEST(Construction, SetOscillationParsStoresExactlyAndNothingElse) {
  Sterfit fit;
  Snapshot before = Take(fit);
  // Four different nonzero values, so that a swapped or unstored argument cannot go unnoticed.
  fit.Set_oscillation_pars(2.5, 0.1, 0.02, 0.3);
  EXPECT_EQ(fit.dm2_41, 2.5);
  EXPECT_EQ(fit.sin2_2theta_14, 0.1);
  EXPECT_EQ(fit.sin2_theta_24, 0.02);
  EXPECT_EQ(fit.sin2_theta_34, 0.3);
  // Turns the earlier snapshot into the expected one by editing just the four parameter positions;
  // everything else must still match.
  before.numbers[2] = 2.5;
  before.numbers[3] = 0.1;
  before.numbers[4] = 0.02;
  before.numbers[5] = 0.3;
  EXPECT_TRUE(Take(fit) == before);
}

TEST(Construction, PlotUserChangesNothingAndPrintsNothing) {
  Sterfit fit;
  // Moves some members off their defaults, so that a reset to the defaults would also count as a
  // change.
  fit.Set_oscillation_pars(1, 0.2, 0.3, 0.4);
  fit.flag_syst_Xs = false;
  const Snapshot before = Take(fit);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  fit.Plot_user();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(Take(fit) == before);
}

}  // namespace
