// Checked writes of the outputs: nothing appears under its name before every
// file is written and checked; a full disk (a small tmpfs) ends the process
// with one line naming the file, leaves no temporary file and no new output,
// and the store beside the outputs intact; outputs of an earlier writing that
// this one does not write again are removed, files of the user are not.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "OutputFiles.h"
#include "TCanvas.h"
#include "TFile.h"
#include "TH1D.h"
#include "TROOT.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using sterfit::scan::OutputFiles;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), dir).string());
  return names;
}

void DrawSomething(TCanvas& canvas) {
  static TH1D h("something", "something;x [m];entries", 10, 0, 1);
  h.SetDirectory(nullptr);
  for (int k = 0; k < 100; ++k) h.Fill(0.01 * k);
  canvas.cd();
  h.Draw();
}

TEST(OutputFiles, NothingAppearsBeforeTheCommitAndStaleOutputsGo) {
  testsupport::TempDir dir;
  gROOT->SetBatch(true);
  const std::string out = dir.Path("out");
  testsupport::MakeDirs(out);
  // A folder written by an earlier version: no list, its contour tables and
  // level-less Brazil plots beside a file of the user.
  for (const char* name : {"contour_tcls_obs_90_7.yaml", "brazil_gcls.png", "submission.yaml", "notes.txt"})
    testsupport::WriteText(out + "/" + name, "old");
  {
    OutputFiles files(out);
    files.WriteText("points.csv", "a\n1\n");
    files.WriteText("hepdata/contour_surface_90_0.yaml", "x\n");
    files.WriteText("hepdata/contour_surface_90_1.yaml", "y\n");
    files.WriteRoot("scan.root", [](TFile& file) {
      TH1D h("h", "h;x [m];entries", 10, 0, 1);
      return file.WriteTObject(&h) > 0;
    });
    TCanvas canvas("c", "", 400, 300);
    DrawSomething(canvas);
    files.WritePlot(canvas, "plot");
    // Under temporary names until the commit.
    EXPECT_FALSE(fs::exists(out + "/points.csv"));
    EXPECT_FALSE(fs::exists(out + "/plot.png"));
    files.Commit();
  }
  EXPECT_EQ(FilesIn(out), (std::set<std::string>{"points.csv", "hepdata/contour_surface_90_0.yaml",
                                                 "hepdata/contour_surface_90_1.yaml", "scan.root", "plot.png",
                                                 "plot.pdf", "notes.txt", "outputs.txt"}));
  EXPECT_EQ(ReadFile(out + "/points.csv"), "a\n1\n");
  // A second writing with one contour line less (as after a top-up) leaves
  // no stale table.
  {
    OutputFiles files(out);
    files.WriteText("points.csv", "a\n2\n");
    files.WriteText("hepdata/contour_surface_90_0.yaml", "x\n");
    files.Commit();
  }
  EXPECT_EQ(FilesIn(out),
            (std::set<std::string>{"points.csv", "hepdata/contour_surface_90_0.yaml", "notes.txt", "outputs.txt"}));
  EXPECT_EQ(ReadFile(out + "/outputs.txt"), "points.csv\nhepdata/contour_surface_90_0.yaml\n");
  // A list naming files outside the folder removes nothing there.
  testsupport::WriteText(dir.Path("precious"), "keep");
  testsupport::WriteText(out + "/outputs.txt", "../precious\n/etc/passwd\n.hidden\n");
  {
    OutputFiles files(out);
    files.WriteText("points.csv", "a\n3\n");
    files.Commit();
  }
  EXPECT_EQ(ReadFile(dir.Path("precious")), "keep");
}

// A tmpfs of `bytes` at `dir`, filled up to `free_bytes`; unmounted with the
// object.  Mounting needs root rights.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, int bytes, int free_bytes) : dir_(dir) {
    testsupport::MakeDirs(dir);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) return;
    testsupport::MakeDirs(dir + "/out/store");
    testsupport::WriteText(dir + "/out/store/provenance.txt", "the store\n");
    std::ofstream filler(dir + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int written = 0; written + free_bytes + 8192 <= bytes; written += 4096) filler << block;
  }
  ~SmallDisk() {
    if (mounted_) ::umount(dir_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

struct FullDiskCase {
  const char* name;
  const char* file;
  const char* reason;
  void (*write)(OutputFiles&);
};

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, EndsWithOneLineAndLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root rights";
  testsupport::TempDir dir;
  gROOT->SetBatch(true);
  const std::string disk = dir.Path("disk");
  SmallDisk small(disk, 256 * 1024, 8 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string out = disk + "/out";
  const FullDiskCase& c = GetParam();
  EXPECT_EXIT(
      {
        OutputFiles files(out);
        files.WriteText("small.csv", "a\n1\n");
        c.write(files);
        files.Commit();
      },
      ::testing::ExitedWithCode(1), testsupport::ExactLine("ERROR: cannot write " + out + "/" + c.file + ": " + c.reason));
  EXPECT_EQ(FilesIn(out), std::set<std::string>{"store/provenance.txt"});
  EXPECT_EQ(ReadFile(out + "/store/provenance.txt"), "the store\n");
}

INSTANTIATE_TEST_SUITE_P(
    EveryWriter, FullDisk,
    ::testing::Values(
        FullDiskCase{"Text", "big.csv", "the write failed (No space left on device)",
                     [](OutputFiles& files) { files.WriteText("big.csv", std::string(1 << 20, 'x')); }},
        FullDiskCase{"Root", "big.root", "ROOT's write failed (No space left on device)",
                     [](OutputFiles& files) {
                       files.WriteRoot("big.root", [](TFile& file) {
                         TH1D h("h", "h", 200000, 0, 1);
                         for (int k = 1; k <= 200000; ++k) h.SetBinContent(k, k * 0.37);
                         file.SetCompressionLevel(0);
                         return file.WriteTObject(&h) > 0;
                       });
                     }},
        FullDiskCase{"Plot", "plot.png", "the write failed (No space left on device)",
                     [](OutputFiles& files) {
                       TCanvas canvas("c", "", 2000, 2000);
                       DrawSomething(canvas);
                       files.WritePlot(canvas, "plot");
                     }}),
    [](const ::testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.name); });

}  // namespace
