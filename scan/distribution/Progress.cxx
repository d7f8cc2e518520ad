// The progress line of a scan: items and toys done, rate and time left.

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "SterfitScan/Distribution.h"

namespace sterfit::scan {

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Duration(double seconds) {
  char text[32];
  if (seconds < 120) {
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  } else if (seconds < 7200) {
    std::snprintf(text, sizeof text, "%.0f min", seconds / 60);
  } else {
    std::snprintf(text, sizeof text, "%.1f h", seconds / 3600);
  }
  return text;
}

// Live updates of a terminal line at most this often.
constexpr double kLiveInterval = 0.25;

}  // namespace

Progress::Progress(const std::vector<WorkUnit>& todo, bool enabled)
    : enabled_(enabled && !todo.empty()), terminal_(isatty(STDOUT_FILENO)), start_(Now()) {
  items_total_ = static_cast<int>(todo.size());
  for (const WorkUnit& work : todo) toys_total_ += work.toys.end - work.toys.begin;
}

std::string Progress::Line() const {
  const double elapsed = Now() - start_;
  // The work of a unit: its toys, and at least one for the item itself.
  const double done = items_done_ + static_cast<double>(toys_done_);
  const double total = items_total_ + static_cast<double>(toys_total_);
  char text[256];
  int length = std::snprintf(text, sizeof text, "scan: %d/%d items", items_done_, items_total_);
  if (toys_total_ > 0)
    length += std::snprintf(text + length, sizeof text - length, ", %lld/%lld toys", toys_done_, toys_total_);
  if (elapsed > 0 && done > 0) {
    const double rate = (toys_total_ > 0 ? toys_done_ : items_done_) / elapsed;
    length += std::snprintf(text + length, sizeof text - length, ", %.3g %s/s", rate,
                            toys_total_ > 0 ? "toys" : "items");
    if (done < total)
      std::snprintf(text + length, sizeof text - length, ", %s left",
                    Duration(elapsed * (total - done) / done).c_str());
  }
  return text;
}

void Progress::Done(const ItemResult& result) {
  ++items_done_;
  toys_done_ += result.toys_end - result.toys_begin;
  if (!enabled_) return;
  if (terminal_) {
    const double now = Now();
    if (now - last_print_ < kLiveInterval && items_done_ < items_total_) return;
    last_print_ = now;
    std::printf("\r%s\033[K", Line().c_str());
  } else {
    const double total = items_total_ + static_cast<double>(toys_total_);
    const int tenth = static_cast<int>(10 * (items_done_ + static_cast<double>(toys_done_)) / total);
    if (tenth <= last_tenth_) return;
    last_tenth_ = tenth;
    std::printf("%s\n", Line().c_str());
  }
  std::fflush(stdout);
}

void Progress::Finish() {
  if (enabled_ && terminal_) std::printf("\n");
  std::fflush(stdout);
}

}  // namespace sterfit::scan
