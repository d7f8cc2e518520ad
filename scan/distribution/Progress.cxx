// The progress line of a scan: items and toys done, rate and time left.

#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>

#include "DistributionDetail.h"
#include "SterfitScan/Distribution.h"

namespace sterfit::scan {

namespace {

// Steady clock, so changes to the system time do not disturb rates; only differences between two
// calls mean anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Live updates of a terminal line at most this often.
constexpr double kLiveInterval = 0.25;

}  // namespace

// The unit changes at two minutes and at two hours: 119 gives "119 s", 120 gives "2 min", 7200
// gives "2.0 h".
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

Progress::Progress(const WorkQueue& queue, bool enabled)
    : queue_(queue), enabled_(enabled && !queue.Finished()), terminal_(isatty(STDOUT_FILENO)), start_(Now()) {
  // Only items open at the start count towards the total, so those already complete in the store
  // do not inflate the progress.
  items_total_ = queue.counts().items_open;
}

// The toys still to come: the open items at the mean of those decided so
// far (at least the toys planned at the start), and at most every open item
// to its maximum.
std::string Progress::Line() const {
  // One snapshot serves the whole line, so its numbers belong together while workers go on.
  const WorkQueue::Counts counts = queue_.counts();
  const double elapsed = Now() - start_;
  const int items_done = items_total_ - counts.items_open;
  char text[256];
  int length = std::snprintf(text, sizeof text, "scan: %d/%d items", items_done, items_total_);
  const bool toys = counts.toys_done > 0 || counts.toys_at_most > 0;
  if (toys) length += std::snprintf(text + length, sizeof text - length, ", %lld toys", counts.toys_done);
  // Before any time has passed or any work is done there is no rate to show.
  if (elapsed <= 0 || (items_done == 0 && counts.toys_done == 0)) return text;
  if (!toys) {
    length += std::snprintf(text + length, sizeof text - length, ", %.3g items/s", items_done / elapsed);
    // With no toys done, the return above leaves items_done above 0 for this division. After 10 s
    // with 2 items done and 4 open, 10 * 4 / 2 gives 20 s left.
    if (counts.items_open > 0)
      std::snprintf(text + length, sizeof text - length, ", %s left",
                    Duration(elapsed * counts.items_open / items_done).c_str());
    return text;
  }
  const double rate = counts.toys_done / elapsed;
  length += std::snprintf(text + length, sizeof text - length, ", %.3g toys/s", rate);
  if (counts.items_open == 0 || rate <= 0) return text;
  // With 5 open items, a mean of 200 toys per decided item and at most 800 toys left, 1000 is cut
  // to 800. Until an item is decided, the toys planned at the start less those done stand in,
  // never below 0.
  const double expected = counts.toys_per_decided_item > 0
                              ? std::min<double>(counts.toys_at_most, counts.items_open * counts.toys_per_decided_item)
                              : std::max<double>(0, counts.toys_first - counts.toys_done);
  std::snprintf(text + length, sizeof text - length, ", about %s left (at most %s)",
                Duration(expected / rate).c_str(), Duration(counts.toys_at_most / rate).c_str());
  return text;
}

// Reads progress from the queue, not from the argument, so the result must have been passed to
// WorkQueue::Done first to be counted.
void Progress::Done(const ItemResult&) {
  if (!enabled_) return;
  const int items_done = items_total_ - queue_.counts().items_open;
  if (terminal_) {
    const double now = Now();
    // The line for the last item is printed however recent the previous one was, or the display
    // would stop short of the total.
    if (now - last_print_ < kLiveInterval && items_done < items_total_) return;
    last_print_ = now;
    std::printf("\r%s\033[K", Line().c_str());
  } else {
    // Output that is not a terminal gets a new line only when another tenth of the items is
    // reached: 3 of 20 gives 1, 4 of 20 gives 2.
    const int tenth = items_total_ > 0 ? 10 * items_done / items_total_ : 10;
    if (tenth <= last_tenth_) return;
    last_tenth_ = tenth;
    std::printf("%s\n", Line().c_str());
  }
  std::fflush(stdout);
}

// Live updates end without a newline, so one is added here to keep later output off that line.
void Progress::Finish() {
  if (enabled_ && terminal_) std::printf("\n");
  std::fflush(stdout);
}

namespace {

// Units of at most `per_cycle` toys that `toys` take.
long long Units(long long toys, long long per_cycle) { return toys == 0 ? 1 : (toys + per_cycle - 1) / per_cycle; }

bool InCycles(const Analysis& analysis) {
  for (int item = 0; item < analysis.NumItems(); ++item)
    if (analysis.ToysOfItem(item) > analysis.ToysPerCycle()) return true;
  return false;
}

}  // namespace

// Four toys is the least that PrintCostEstimate can use, as it divides by toys - 3. On success the
// unit has left the queue and must be computed and reported through Done like any other.
bool TakeUnitToTime(const Analysis& analysis, WorkQueue& queue, WorkUnit& unit) {
  return InCycles(analysis) && queue.TakeWithToys(4, unit);
}

void PrintCostEstimate(const Analysis& analysis, const WorkUnit& unit, const UnitTiming& timing) {
  const int toys = unit.toys.end - unit.toys.begin;
  // Takes second_toy as a unit's own cost plus one toy. With 13 toys, second_toy 5 and rest 25, a
  // toy costs 20 / 10 = 2 and the unit 5 - 2 = 3. Timing noise could make either negative, hence
  // the floors at 0.
  const double per_toy = std::max(0.0, (timing.rest - timing.second_toy) / (toys - 3));
  const double per_unit = std::max(0.0, timing.second_toy - per_toy);
  const long long per_cycle = std::max(1, analysis.ToysPerCycle());
  double fewest = 0, most = 0;
  for (int item = 0; item < analysis.NumItems(); ++item) {
    // An empty result asks for the need from scratch: the estimate covers all items of the config,
    // whatever is stored and whichever shard runs.
    ItemResult none;
    none.item = item;
    const long long low = analysis.ToysStillNeeded(none), high = analysis.ToysOfItem(item);
    // Each started cycle pays the unit's cost once: 250 toys in cycles of 100 make 3 units, and an
    // item without toys still makes 1.
    fewest += Units(low, per_cycle) * per_unit + low * per_toy;
    most += Units(high, per_cycle) * per_unit + high * per_toy;
  }
  std::printf("%ssterfit_scan: timed item %d: a toy takes %.3g core-s, a unit's own fits %.3g core-s; the whole "
              "config takes %.3g core-hours if every item decides at its fewest toys, %.3g at its most\n",
              isatty(STDOUT_FILENO) ? "\r\033[K" : "", unit.item, per_toy, per_unit, fewest / 3600, most / 3600);
  std::fflush(stdout);
}

}  // namespace sterfit::scan
