/*
 * Gates printf-style output on a per-thread flag that nested scopes set and then put back.
 */
#include "Progress.h"

#include <cstdarg>
#include <cstdio>

#include "Sterfit.h"

namespace sterfit {

namespace {
// Each new thread starts with printing on, even inside another thread's quiet scope.
thread_local bool t_quiet = false;
}  // namespace

ProgressScope::ProgressScope(const Sterfit& fit) : saved_(t_quiet) { t_quiet = fit.Is_quiet(); }

ProgressScope::~ProgressScope() { t_quiet = saved_; }

void Progress(const char* format, ...) {
  if (t_quiet) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

}  // namespace sterfit
