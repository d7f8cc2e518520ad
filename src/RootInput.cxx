#include "RootInput.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace sterfit {

void Fatal(const std::string& line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(1);
}

std::unique_ptr<TFile> OpenRootFile(const TString& path) {
  struct stat info;
  if (stat(path.Data(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  detail::QuietRoot quiet;
  std::unique_ptr<TFile> file(TFile::Open(path, "read"));
  if (!file || file->IsZombie()) return nullptr;
  return file;
}

std::unique_ptr<TFile> OpenRootFileOrDie(const TString& path) {
  std::unique_ptr<TFile> file = OpenRootFile(path);
  if (!file) Fatal(std::string("ERROR: cannot open ROOT file ") + path.Data());
  return file;
}

}  // namespace sterfit
