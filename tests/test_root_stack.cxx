// The ROOT stack the library is built on: files, matrices, histograms, trees
// and the Minuit2 minimiser.

#include <gtest/gtest.h>

#include "Math/Functor.h"
#include "Minuit2/Minuit2Minimizer.h"
#include "TFile.h"
#include "TH1F.h"
#include "TMatrixD.h"
#include "TTree.h"
#include "TestSupport.h"

// Round-trips a matrix, a histogram and a tree through a temporary ROOT file, then separately runs
// Migrad on a function whose minimum is known. The writing block closes its file before a second
// TFile opens the same path, so the checks see what reached the disk rather than objects still in
// memory.
TEST(RootStack, WritesAndReadsMatrixHistogramAndTree) {
  testsupport::TempDir dir;
  const std::string path = dir.Path("stack.root");
  {
    TFile file(path.c_str(), "recreate");
    TMatrixD matrix(2, 3);
    matrix(1, 2) = 7.5;
    matrix.Write("matrix");
    TH1F histogram("histogram", "title", 4, 0, 2);
    // With 4 bins, numbers 1 to 4 cover the axis and 5 is the overflow bin, so this checks that
    // content outside the range is stored too.
    histogram.SetBinContent(5, 3.0);
    histogram.Write();
    TTree tree("tree", "tree");
    Int_t code = 0;
    Double_t energy = 0;
    // The branch keeps the variable's address, and each Fill copies whatever value it holds then.
    tree.Branch("code", &code, "code/I");
    tree.Branch("energy", &energy, "energy/D");
    for (int i = 0; i < 3; ++i) {
      code = 10 + i;
      energy = 0.25 * i;
      tree.Fill();
    }
    tree.Write();
    file.Close();
  }
  TFile file(path.c_str(), "read");
  ASSERT_FALSE(file.IsZombie());
  auto* matrix = file.Get<TMatrixD>("matrix");
  ASSERT_NE(matrix, nullptr);
  EXPECT_EQ(matrix->GetNrows(), 2);
  EXPECT_DOUBLE_EQ((*matrix)(1, 2), 7.5);
  auto* histogram = file.Get<TH1F>("histogram");
  ASSERT_NE(histogram, nullptr);
  EXPECT_STREQ(histogram->GetTitle(), "title");
  EXPECT_DOUBLE_EQ(histogram->GetBinContent(5), 3.0);
  auto* tree = file.Get<TTree>("tree");
  ASSERT_NE(tree, nullptr);
  Int_t code = 0;
  Double_t energy = 0;
  tree->SetBranchAddress("code", &code);
  tree->SetBranchAddress("energy", &energy);
  ASSERT_EQ(tree->GetEntries(), 3);
  // Entries count from zero, so this is the last one: 10 + 2 = 12 and 0.25 * 2 = 0.5.
  tree->GetEntry(2);
  EXPECT_EQ(code, 12);
  EXPECT_DOUBLE_EQ(energy, 0.5);
}

TEST(RootStack, Minuit2MinimisesAQuadratic) {
  ROOT::Minuit2::Minuit2Minimizer minimizer(ROOT::Minuit2::kMigrad);
  ROOT::Math::Functor quadratic(
      [](const double* x) { return (x[0] - 1.5) * (x[0] - 1.5) + 4 * (x[1] + 2) * (x[1] + 2); }, 2);
  minimizer.SetFunction(quadratic);
  // Both variables start at 0 with step 0.1, where the function is 2.25 + 16 = 18.25, so Migrad
  // has to move to reach the minimum.
  minimizer.SetVariable(0, "a", 0, 0.1);
  minimizer.SetVariable(1, "b", 0, 0.1);
  minimizer.SetPrintLevel(0);
  ASSERT_TRUE(minimizer.Minimize());
  EXPECT_NEAR(minimizer.X()[0], 1.5, 1e-4);
  EXPECT_NEAR(minimizer.X()[1], -2.0, 1e-4);
  EXPECT_NEAR(minimizer.MinValue(), 0.0, 1e-8);
}
