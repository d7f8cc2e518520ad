/*
 * Opens ROOT files for reading in two layers: a stat check comes before ROOT's own open, and the
 * fatal variant wraps the null-returning one.
 */
#include "RootInput.h"

#include <sys/stat.h>

namespace sterfit {

std::unique_ptr<TFile> OpenRootFile(const TString& path) {
  if (!IsRegularFile(path.Data())) return nullptr;
  detail::QuietRoot quiet;
  // Owning the raw pointer at once lets the zombie return delete the file.
  std::unique_ptr<TFile> file(TFile::Open(path, "read"));
  if (!file || file->IsZombie()) return nullptr;
  return file;
}

std::unique_ptr<TFile> OpenRootFileOrDie(const TString& path) {
  std::unique_ptr<TFile> file = OpenRootFile(path);
  if (!file) Fatal(std::string("ERROR: cannot open ROOT file ") + path.Data());
  return file;
}

bool IsRegularFile(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace sterfit
