// Checked writes of the outputs: temporary names, checks after closing,
// renames once all succeeded, and the removal of stale outputs.

#include "OutputFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "SterfitErrors.h"
#include "TCanvas.h"
#include "TError.h"
#include "TFile.h"
#include "TImage.h"

namespace sterfit::scan {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxListBytes = 1 << 20;

// Temporary files not yet renamed, removed when the process exits (a fatal
// error line ends it with exit()).
std::set<std::string>& Pending() {
  static std::set<std::string>* pending = new std::set<std::string>;
  return *pending;
}

void RemovePending() {
  for (const std::string& path : Pending()) ::unlink(path.c_str());
}

void AddPending(const std::string& path) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(RemovePending); });
  Pending().insert(path);
}

// ROOT's messages of a write held back, so that a failure is one line; its
// image writer reports through the C library's standard error, which is
// held too while a plot is saved.
class RootWriteHold {
 public:
  explicit RootWriteHold(bool hold_stderr) : saved_level_(gErrorIgnoreLevel) {
    gErrorIgnoreLevel = kFatal;
    if (!hold_stderr) return;
    std::fflush(stderr);
    saved_stderr_ = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (saved_stderr_ >= 0 && null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
    if (null_fd >= 0) ::close(null_fd);
  }
  ~RootWriteHold() {
    gErrorIgnoreLevel = saved_level_;
    if (saved_stderr_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
  }
  RootWriteHold(const RootWriteHold&) = delete;
  RootWriteHold& operator=(const RootWriteHold&) = delete;

 private:
  Int_t saved_level_;
  int saved_stderr_ = -1;
};

std::string SystemReason(const std::string& what) {
  return errno ? what + " (" + std::strerror(errno) + ")" : what;
}

std::string Tail(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (!in || size <= 0) return "";
  const std::streamoff start = size > std::streamoff(bytes) ? size - std::streamoff(bytes) : 0;
  in.seekg(start);
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  in.read(tail.data(), tail.size());
  return in ? tail : "";
}

// A plot is complete when it ends with its format's closing marker: the
// IEND chunk of a PNG, "%%EOF" of a PDF (a full disk truncates the file).
bool PlotIsComplete(const std::string& path) {
  static const std::string kPngEnd("IEND\xae\x42\x60\x82", 8);
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size == 0) return false;
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0) {
    const std::string tail = Tail(path, kPngEnd.size());
    return tail == kPngEnd;
  }
  return Tail(path, 64).find("%%EOF") != std::string::npos;
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos && name.size() < 256;
}

// A file of the folder, or of one folder inside it ("hepdata/submission.yaml").
bool IsPlainName(const std::string& name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string::npos) return IsPlainFileName(name);
  return IsPlainFileName(name.substr(0, slash)) && IsPlainFileName(name.substr(slash + 1));
}

// The temporary name beside a file; its extension stays last, as ROOT
// chooses a plot's format by it.
std::string TemporaryOf(const std::string& dir, const std::string& name) {
  const fs::path path = fs::path(dir) / name;
  return (path.parent_path() / (".partial-" + std::to_string(::getpid()) + "-" + path.filename().string())).string();
}

// The names of the last writing's list; lines that are no plain file name
// of this folder are never used.
std::vector<std::string> ReadList(const std::string& path, bool& found) {
  std::vector<std::string> names;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  found = !error && fs::is_regular_file(status);
  if (!found || fs::file_size(path, error) > kMaxListBytes || error) return names;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (IsPlainName(line)) names.push_back(line);
  return names;
}

// What the writer of an earlier version left without a list: its contour
// tables and the Brazil plots that had no level in their names.
bool IsUnlistedOutput(const std::string& name) {
  static const std::set<std::string> kOld = {"submission.yaml", "brazil_gcls.png", "brazil_gcls.pdf",
                                             "brazil_tcls.png", "brazil_tcls.pdf"};
  const bool contour = name.rfind("contour_", 0) == 0 && name.size() > 13 &&
                       name.compare(name.size() - 5, 5, ".yaml") == 0;
  return contour || kOld.count(name);
}

}  // namespace

OutputFiles::OutputFiles(std::string dir) : dir_(std::move(dir)) {
  std::error_code error;
  fs::create_directories(dir_, error);
  if (error || !fs::is_directory(dir_, error)) Fatal("ERROR: cannot write " + dir_);
}

OutputFiles::~OutputFiles() { RemoveTemporaries(); }

void OutputFiles::RemoveTemporaries() {
  if (committed_) return;
  for (const std::string& path : temporaries_) {
    ::unlink(path.c_str());
    Pending().erase(path);
  }
  temporaries_.clear();
}

void OutputFiles::Fail(const std::string& name, const std::string& why) {
  RemoveTemporaries();
  Fatal("ERROR: cannot write " + (fs::path(dir_) / name).string() + ": " + why);
}

std::string OutputFiles::Begin(const std::string& name) {
  if (!IsPlainName(name) || std::find(names_.begin(), names_.end(), name) != names_.end() || name == kListName)
    Fatal("ERROR: " + dir_ + ": the output " + name + " is written twice");
  const std::string temporary = TemporaryOf(dir_, name);
  std::error_code error;
  fs::create_directories(fs::path(temporary).parent_path(), error);
  if (error) Fail(name, "cannot create its folder (" + error.message() + ")");
  names_.push_back(name);
  temporaries_.push_back(temporary);
  AddPending(temporary);
  errno = 0;
  return temporary;
}

void OutputFiles::WriteText(const std::string& name, const std::string& text) {
  const std::string temporary = Begin(name);
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  out.close();
  if (out.fail()) Fail(name, SystemReason("the write failed"));
  std::error_code error;
  if (fs::file_size(temporary, error) != text.size() || error) Fail(name, "the file is shorter than its text");
}

void OutputFiles::WriteRoot(const std::string& name, const std::function<bool(TFile&)>& fill) {
  const std::string temporary = Begin(name);
  bool ok = false;
  bool write_error = true;
  {
    RootWriteHold hold(false);
    TFile file(temporary.c_str(), "RECREATE");
    if (!file.IsZombie()) {
      ok = fill(file);
      file.Close();  // writes the list of keys, the streamer information and the header
      write_error = file.TestBit(TFile::kWriteError);
    }
  }
  if (!ok || write_error) Fail(name, SystemReason("ROOT's write failed"));
  bool readable = false;
  {
    RootWriteHold hold(false);
    TFile check(temporary.c_str(), "READ");
    readable = !check.IsZombie() && !check.TestBit(TFile::kRecovered);
  }
  if (!readable) Fail(name, "the file does not read back");
}

// The PNG is encoded in memory and written like a text, so that a failed
// write is the stream's and the image library never meets a full disk.
void OutputFiles::WritePlot(TCanvas& canvas, const std::string& stem) {
  std::string png;
  {
    RootWriteHold hold(true);
    canvas.Update();
    std::unique_ptr<TImage> image(TImage::Create());
    if (image) {
      image->FromPad(&canvas);
      char* buffer = nullptr;
      int size = 0;
      image->GetImageBuffer(&buffer, &size, TImage::kPng);
      if (buffer && size > 0) png.assign(buffer, size);
      std::free(buffer);
    }
  }
  if (png.empty()) Fail(stem + ".png", "the image was not drawn");
  WriteText(stem + ".png", png);
  if (!PlotIsComplete(temporaries_.back())) Fail(stem + ".png", "the plot is empty or cut short");
  const std::string name = stem + ".pdf";
  const std::string temporary = Begin(name);
  {
    RootWriteHold hold(true);
    canvas.SaveAs(temporary.c_str());
  }
  if (!PlotIsComplete(temporary)) Fail(name, "the plot is empty or cut short");
}

void OutputFiles::Commit() {
  const std::string list_path = (fs::path(dir_) / kListName).string();
  bool had_list = false;
  const std::vector<std::string> old_names = ReadList(list_path, had_list);
  const std::set<std::string> now(names_.begin(), names_.end());
  std::vector<std::string> stale;
  for (const std::string& name : old_names)
    if (!now.count(name)) stale.push_back(name);
  if (!had_list) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_, error)) {
      const std::string name = entry.path().filename().string();
      if (!now.count(name) && IsUnlistedOutput(name)) stale.push_back(name);
    }
  }

  // Until the stale files are gone, the list names them beside the new ones.
  const auto write_list = [&](const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    const std::string temporary = TemporaryOf(dir_, kListName);
    AddPending(temporary);
    errno = 0;
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    std::error_code error;
    const bool written = !out.fail() && fs::file_size(temporary, error) == text.size() && !error;
    if (written) fs::rename(temporary, list_path, error);
    if (!written || error) {
      ::unlink(temporary.c_str());
      Fail(kListName, SystemReason("the write failed"));
    }
    Pending().erase(temporary);
  };
  std::vector<std::string> both = names_;
  both.insert(both.end(), stale.begin(), stale.end());
  write_list(both);

  for (std::size_t k = 0; k < names_.size(); ++k) {
    std::error_code error;
    fs::rename(temporaries_[k], fs::path(dir_) / names_[k], error);
    if (error) Fail(names_[k], "cannot rename " + temporaries_[k] + " (" + error.message() + ")");
    Pending().erase(temporaries_[k]);
  }
  committed_ = true;
  for (const std::string& name : stale) {
    const fs::path path = fs::path(dir_) / name;
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(path, error))) fs::remove(path, error);
    if (error) Fatal("ERROR: cannot remove the stale output " + path.string() + " (" + error.message() + ")");
  }
  write_list(names_);
}

}  // namespace sterfit::scan
