#include "RootInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace sterfit {

namespace {
// The real standard error while a QuietRoot guard has redirected it, else -1.
int g_saved_stderr = -1;
}  // namespace

namespace detail {

QuietRoot::QuietRoot() : saved_level_(gErrorIgnoreLevel), redirected_(g_saved_stderr < 0) {
  gErrorIgnoreLevel = kFatal;
  if (!redirected_) return;
  std::fflush(stderr);
  g_saved_stderr = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (g_saved_stderr < 0 || null_fd < 0) {
    if (null_fd >= 0) close(null_fd);
    if (g_saved_stderr >= 0) close(g_saved_stderr);
    g_saved_stderr = -1;
    redirected_ = false;
    return;
  }
  dup2(null_fd, STDERR_FILENO);
  close(null_fd);
}

QuietRoot::~QuietRoot() {
  gErrorIgnoreLevel = saved_level_;
  if (!redirected_) return;
  std::fflush(stderr);
  dup2(g_saved_stderr, STDERR_FILENO);
  close(g_saved_stderr);
  g_saved_stderr = -1;
}

}  // namespace detail

void Fatal(const std::string& line) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (g_saved_stderr >= 0) dup2(g_saved_stderr, STDERR_FILENO);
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
