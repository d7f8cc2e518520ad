// The error and warning lines of the library and of the layers above it,
// and the process-wide hold of ROOT's messages that they write past.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "RootInput.h"
#include "Sterfit.h"

namespace sterfit {

namespace {

// The one process-wide hold on ROOT's messages.  Standard error is a
// process-wide stream, so guards in different threads share the hold: the
// first guard in saves the real stream and the message threshold, the last
// one out restores both.  Never destroyed, so that a Fatal during the
// process's exit still finds it.
struct QuietHold {
  std::mutex mutex;
  int holders = 0;
  int saved_stderr = -1;  // the real standard error while redirected, else -1
  Int_t saved_level = 0;
};

QuietHold& Hold() {
  static QuietHold* hold = new QuietHold;
  return *hold;
}

std::atomic<bool> g_errors_throw{false};

// Writes all of `text` to `fd`, across short writes and interruptions.
void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

namespace detail {

QuietRoot::QuietRoot() {
  QuietHold& hold = Hold();
  std::lock_guard<std::mutex> lock(hold.mutex);
  if (hold.holders++ > 0) return;
  hold.saved_level = gErrorIgnoreLevel;
  gErrorIgnoreLevel = kFatal;
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (saved >= 0 && null_fd >= 0 && dup2(null_fd, STDERR_FILENO) >= 0) {
    hold.saved_stderr = saved;
  } else if (saved >= 0) {
    close(saved);
  }
  if (null_fd >= 0) close(null_fd);
}

QuietRoot::~QuietRoot() {
  QuietHold& hold = Hold();
  std::lock_guard<std::mutex> lock(hold.mutex);
  if (--hold.holders > 0) return;
  gErrorIgnoreLevel = hold.saved_level;
  if (hold.saved_stderr < 0) return;
  std::fflush(stderr);
  dup2(hold.saved_stderr, STDERR_FILENO);
  close(hold.saved_stderr);
  hold.saved_stderr = -1;
}

}  // namespace detail

void Warn(const std::string& line) {
  std::fflush(stderr);
  QuietHold& hold = Hold();
  std::lock_guard<std::mutex> lock(hold.mutex);
  WriteAll(hold.saved_stderr >= 0 ? hold.saved_stderr : STDERR_FILENO, line + "\n");
}

void Fatal(const std::string& line) {
  // The guards of the unwinding stack release the hold on their way out.
  if (g_errors_throw) throw Error(line);
  std::fflush(stdout);
  std::fflush(stderr);
  QuietHold& hold = Hold();
  // Held until the process ends: no guard restores or redirects meanwhile.
  hold.mutex.lock();
  WriteAll(hold.saved_stderr >= 0 ? hold.saved_stderr : STDERR_FILENO, line + "\n");
  std::exit(1);
}

}  // namespace sterfit

void Sterfit::Set_errors_throw(bool on) { sterfit::g_errors_throw = on; }
