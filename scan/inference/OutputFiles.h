#ifndef STERFIT_SCAN_OUTPUTFILES_H
#define STERFIT_SCAN_OUTPUTFILES_H

// Checked writes of a scan's outputs.  Every file is written under a
// temporary name in the output folder and checked once it is closed (the
// stream's state and size for text, ROOT's write-error bit and a reading
// back for ROOT files, the size and the format's closing marker for plots);
// Commit() renames them all to their names only when every one succeeded,
// then removes what an earlier writing left that this one did not write
// again.  A failure ends the process with one line naming the file, after
// the temporary files are removed; nothing outside the outputs is touched.

#include <functional>
#include <string>
#include <vector>

class TCanvas;
class TFile;

namespace sterfit::scan {

// Names are of files in the folder or in one folder inside it
// ("hepdata/submission.yaml").
class OutputFiles {
 public:
  // Creates the folder when missing.
  explicit OutputFiles(std::string dir);
  ~OutputFiles();
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  void WriteText(const std::string& name, const std::string& text);
  // `fill` writes its objects into the open file and returns false when one
  // of ROOT's writes returned 0 bytes.
  void WriteRoot(const std::string& name, const std::function<bool(TFile&)>& fill);
  // The canvas as `stem`.png and `stem`.pdf.
  void WritePlot(TCanvas& canvas, const std::string& stem);

  // Renames every file to its name and removes the outputs of an earlier
  // writing that this one did not write (the list of the last writing is
  // kept in the folder as outputs.txt).
  void Commit();

  // The files written, in order, by name.
  const std::vector<std::string>& names() const { return names_; }

  static constexpr const char* kListName = "outputs.txt";

 private:
  std::string Begin(const std::string& name);
  [[noreturn]] void Fail(const std::string& name, const std::string& why);
  void RemoveTemporaries();

  std::string dir_;
  std::vector<std::string> names_;
  std::vector<std::string> temporaries_;  // parallel to names_
  bool committed_ = false;
};

}  // namespace sterfit::scan

#endif
