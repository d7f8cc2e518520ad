// The plan of work: the items of a shard, what the store already holds of
// them, and the complete results assembled from stored pieces.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "DistributionDetail.h"
#include "SterfitScan/Distribution.h"

namespace sterfit::scan {

namespace {

// Per item, its pieces in the store, ordered by toy range.
std::map<int, std::vector<const ItemResult*>> PiecesByItem(const std::vector<ItemResult>& pieces) {
  // The lists hold pointers into `pieces`, so that vector must outlive the map and must not be
  // resized meanwhile.
  std::map<int, std::vector<const ItemResult*>> by_item;
  for (const ItemResult& piece : pieces) by_item[piece.item].push_back(&piece);
  // A stable sort keeps pieces with the same toys_begin in their given order, so which piece
  // counts as the first of an item does not vary.
  for (auto& [item, list] : by_item)
    std::stable_sort(list.begin(), list.end(), [](const ItemResult* a, const ItemResult* b) {
      return a->toys_begin < b->toys_begin;
    });
  return by_item;
}

// The toys [0, n) that the pieces cover without a gap.
int CoveredToys(const std::vector<const ItemResult*>& pieces) {
  // Relies on the order by toys_begin: once a piece starts beyond `covered`, no later one can
  // close the gap. [0, 4), [2, 6), [8, 10) give 6.
  int covered = 0;
  for (const ItemResult* piece : pieces)
    if (piece->toys_begin <= covered) covered = std::max(covered, piece->toys_end);
  return covered;
}

// Compares bit patterns, not numbers: a NaN equals the same NaN, while 0.0 and -0.0 differ. Both
// maps are sorted by key, so walking them in step is enough once the sizes agree.
bool SameBits(const std::map<std::string, double>& a, const std::map<std::string, double>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || std::memcmp(&i->second, &j->second, sizeof(double)) != 0) return false;
  return true;
}

bool SameNames(const std::map<std::string, std::vector<double>>& a, const std::map<std::string, std::vector<double>>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first) return false;
  return true;
}

std::string RangeText(const ItemResult& piece) {
  return "[" + std::to_string(piece.toys_begin) + ", " + std::to_string(piece.toys_end) + ")";
}

// strtol stops at the first character it cannot use, so *end must be the final NUL. Empty text
// also ends there and needs its own test. A number too large for long comes back as LONG_MAX and
// fails the upper limit. `value` is written only on success.
bool ParseCount(const std::string& text, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || parsed < 0 || parsed > 1000000) return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

// Reads "index/count" with the index from 0: "2/3" is the last of three shards, "3/3" is refused.
// A second slash ends up in the count and fails there. `shard` keeps its old value on failure.
bool ParseShard(const std::string& text, Shard& shard) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  Shard parsed;
  if (!ParseCount(text.substr(0, slash), parsed.index) || !ParseCount(text.substr(slash + 1), parsed.count))
    return false;
  if (parsed.count < 1 || parsed.index >= parsed.count) return false;
  shard = parsed;
  return true;
}

// Stricter than ParseCount alone, whose strtol would take leading blanks or a sign: only digits
// pass, at most 7 of them, enough for 1000000.
bool ShardOfArrayTask(const std::string& task, int count, Shard& shard) {
  int index = 0;
  if (task.empty() || task.size() > 7 || task.find_first_not_of("0123456789") != std::string::npos ||
      !ParseCount(task, index) || count < 1 || index >= count)
    return false;
  shard = {index, count};
  return true;
}

// Plans against fixed toy counts. With 100 wanted and [0, 40) and [60, 100) stored, the item is
// topped up with [40, 100), since toys after a gap do not count. An item with no piece is planned
// even when it wants 0 toys, and enters neither counter.
PlanOfWork PlanWork(const std::vector<int>& toys_of_item, Shard shard, const std::vector<ItemResult>& pieces) {
  const auto by_item = PiecesByItem(pieces);
  PlanOfWork plan;
  for (int item = 0; item < static_cast<int>(toys_of_item.size()); ++item) {
    if (!shard.Holds(item)) continue;
    const int wanted = toys_of_item[item];
    const auto found = by_item.find(item);
    if (found == by_item.end()) {
      plan.todo.push_back({item, {0, wanted}});
      continue;
    }
    const int covered = CoveredToys(found->second);
    if (covered >= wanted) {
      ++plan.items_reused;
    } else {
      plan.todo.push_back({item, {covered, wanted}});
      ++plan.items_topped_up;
    }
  }
  return plan;
}

namespace {

// The item's toys [0, limit) from its pieces (ordered by toy range), as far
// as they reach without a gap, with the values of its first piece.
ItemResult Prefix(int item, const std::vector<const ItemResult*>& pieces, int limit, const std::string& origin) {
  ItemResult result;
  result.item = item;
  // An item without pieces gives a result with no values and no toys; WorkQueue::Plan uses this to
  // ask what a fresh item needs.
  if (pieces.empty()) return result;
  const ItemResult& first = *pieces.front();
  result.values = first.values;
  int covered = 0;
  // The first piece may have an empty toy range and thus no toy names, so names are compared with
  // the first piece that does have toys. Whenever a piece below has toys, this pointer is set.
  const ItemResult* with_toys = first.toys_end > first.toys_begin ? &first : nullptr;
  for (const ItemResult* piece : pieces)
    if (!with_toys && piece->toys_end > piece->toys_begin) with_toys = piece;
  for (const ItemResult* piece : pieces) {
    // Every range recomputes the item's values: stored pieces that
    // disagree on them cannot both be what the inputs give.
    if (!SameBits(piece->values, first.values))
      Fatal("ERROR: " + origin + ": item " + std::to_string(item) + ": the values stored with toys " + RangeText(*piece) +
            " differ from those stored with toys " + RangeText(first));
    if (piece->toys_end > piece->toys_begin && !SameNames(piece->toys, with_toys->toys))
      Fatal("ERROR: " + origin + ": item " + std::to_string(item) + ": the toys stored with toys " + RangeText(*piece) +
            " are not of the same kinds as those of its other toy ranges");
    // Skips pieces after a gap, pieces wholly covered already, and everything once the limit is
    // reached. The checks above come first, so skipped pieces are still compared.
    if (piece->toys_begin > covered || piece->toys_end <= covered || covered >= limit) continue;
    // Offsets within this piece, which drop the overlap with what is already copied. With covered
    // 4, limit 6 and piece [2, 8), from is 2 and to is 4: toys 4 and 5 are added and covered
    // becomes 6.
    const int from = covered - piece->toys_begin;
    const int to = std::min(piece->toys_end, limit) - piece->toys_begin;
    for (const auto& [name, values] : piece->toys)
      result.toys[name].insert(result.toys[name].end(), values.begin() + from, values.begin() + to);
    covered = piece->toys_begin + to;
  }
  result.toys_end = covered;
  return result;
}

}  // namespace

// Fixed-count assembly: an item is complete only if its gapless toys reach its full count, and any
// surplus is cut off. Results follow the order of `items`; incomplete ones are appended to
// `missing`, which is not cleared first.
std::vector<ItemResult> AssembleResults(const std::vector<int>& toys_of_item, const std::vector<int>& items,
                                        const std::vector<ItemResult>& pieces, std::vector<int>& missing,
                                        const std::string& origin) {
  const auto by_item = PiecesByItem(pieces);
  std::vector<ItemResult> results;
  for (int item : items) {
    const int wanted = toys_of_item.at(item);
    const auto found = by_item.find(item);
    if (found == by_item.end() || CoveredToys(found->second) < wanted) {
      missing.push_back(item);
      continue;
    }
    results.push_back(Prefix(item, found->second, wanted, origin));
  }
  return results;
}

// Unlike AssembleResults, lets the analysis judge completeness from the assembled prefix, so an
// item may be complete with fewer toys than its maximum.
std::vector<ItemResult> AssembleDecided(const Analysis& analysis, const std::vector<int>& items,
                                        const std::vector<ItemResult>& pieces, std::vector<int>& missing,
                                        const std::string& origin) {
  const auto by_item = PiecesByItem(pieces);
  std::vector<ItemResult> results;
  for (int item : items) {
    const auto found = by_item.find(item);
    if (found == by_item.end()) {
      missing.push_back(item);
      continue;
    }
    ItemResult result = Prefix(item, found->second, analysis.ToysOfItem(item), origin);
    if (analysis.ToysStillNeeded(result) > 0) {
      missing.push_back(item);
      continue;
    }
    results.push_back(std::move(result));
  }
  return results;
}

// per_cycle_ is at least 1, or the loop in Plan would never advance.
WorkQueue::WorkQueue(const Analysis& analysis, Shard shard, const std::vector<ItemResult>& pieces, std::string origin)
    : analysis_(analysis), origin_(std::move(origin)), per_cycle_(std::max(1, analysis.ToysPerCycle())) {
  // items_ gets an entry for every item of the shard, stored or not; pieces of items outside the
  // shard are dropped below.
  for (int index = 0; index < analysis.NumItems(); ++index)
    if (shard.Holds(index)) items_[index];
  for (const ItemResult& piece : pieces) {
    const auto found = items_.find(piece.item);
    if (found != items_.end()) found->second.pieces.push_back(piece);
  }
  counts_.items = static_cast<int>(items_.size());
  for (auto& [index, item] : items_) {
    const bool stored = !item.pieces.empty();
    Plan(index, item);
    if (!stored) continue;
    if (item.open) {
      ++counts_.items_topped_up;
    } else {
      ++counts_.items_reused;
    }
  }
  // Toys queued at the start, which Progress uses for its estimate until a first item is decided.
  for (const WorkUnit& unit : pending_) counts_.toys_first += unit.toys.end - unit.toys.begin;
}

// Pieces are appended as units finish, not by range, so they are sorted anew on each call. Takes
// no lock: Done calls it while holding lock_, which cannot be locked twice.
ItemResult WorkQueue::PrefixOf(int index, const Item& item) const {
  std::vector<const ItemResult*> sorted;
  for (const ItemResult& piece : item.pieces) sorted.push_back(&piece);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ItemResult* a, const ItemResult* b) { return a->toys_begin < b->toys_begin; });
  return Prefix(index, sorted, analysis_.ToysOfItem(index), origin_);
}

// Hands out what the item needs beyond what is stored or in flight; closes
// it when it needs nothing more.  An item never computed gets one unit even
// when it has no toys.
void WorkQueue::Plan(int index, Item& item) {
  // Takes no lock itself; Done calls it with lock_ held.
  const ItemResult prefix = PrefixOf(index, item);
  const int need = analysis_.ToysStillNeeded(prefix);
  // A need of 0 is not enough to close an item without pieces, as its values have not been
  // computed yet.
  if (need == 0 && !item.pieces.empty()) {
    item.open = false;
    return;
  }
  item.settled = analysis_.SettledMethods(prefix);
  const int required_end = prefix.toys_end + need;
  // Toys already stored are not handed out again. handed_end may also lie beyond the prefix, when
  // units are still queued or running.
  if (item.handed_end < prefix.toys_end) item.handed_end = prefix.toys_end;
  if (item.pieces.empty() && item.in_flight == 0 && item.handed_end == 0 && need == 0) {
    pending_.push_back({index, {0, 0}});
    ++item.in_flight;
    return;
  }
  // Splits the required toys into units of at most per_cycle_. With the prefix ending at 40, a
  // need of 100, handed_end 60 and cycles of 50, the units are [60, 110) and [110, 140).
  while (item.handed_end < required_end) {
    const int end = item.handed_end + std::min(required_end - item.handed_end, per_cycle_);
    pending_.push_back({index, {item.handed_end, end, item.settled}});
    item.handed_end = end;
    // Counts the unit for the item as soon as it is queued, whereas the queue's in_flight_ counts
    // it only when a worker takes it.
    ++item.in_flight;
  }
}

bool WorkQueue::TakeWithToys(int toys, WorkUnit& unit) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = std::find_if(pending_.begin(), pending_.end(),
                                  [toys](const WorkUnit& work) { return work.toys.end - work.toys.begin >= toys; });
  if (found == pending_.end()) return false;
  unit = *found;
  pending_.erase(found);
  ++in_flight_;
  return true;
}

bool WorkQueue::Take(WorkUnit& unit) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!pending_.empty()) {
    unit = pending_.front();
    pending_.pop_front();
    ++in_flight_;
    return true;
  }
  // Nothing required: the next cycle of the open item with the fewest toys
  // handed out, while it is below its maximum.
  Item* next = nullptr;
  int next_index = -1;
  for (auto& [index, item] : items_) {
    if (!item.open || item.in_flight == 0 || item.handed_end >= analysis_.ToysOfItem(index)) continue;
    if (!next || item.handed_end < next->handed_end) next = &item, next_index = index;
  }
  // False means nothing to hand out now, not that the scan is over: a later Done may queue more
  // units. Finished tells the two apart.
  if (!next) return false;
  const int end = next->handed_end + std::min(analysis_.ToysOfItem(next_index) - next->handed_end, per_cycle_);
  unit = {next_index, {next->handed_end, end, next->settled}};
  next->handed_end = end;
  // This unit never went through pending_, so both the item's and the queue's counters rise here.
  ++next->in_flight;
  ++in_flight_;
  return true;
}

// Expects the result of a unit taken from this queue. Units may finish out of order: [50, 100)
// arriving before [0, 50) leaves the prefix empty until the gap is filled.
void WorkQueue::Done(const ItemResult& result) {
  std::lock_guard<std::mutex> guard(lock_);
  --in_flight_;
  counts_.toys_done += result.toys_end - result.toys_begin;
  Item& item = items_.at(result.item);
  --item.in_flight;
  item.pieces.push_back(result);
  // A unit that was running when its item closed still adds its piece, but must not count the item
  // as decided again.
  if (!item.open) return;
  Plan(result.item, item);
  if (!item.open) {
    ++decided_items_;
    decided_toys_ += PrefixOf(result.item, item).toys_end;
  }
}

bool WorkQueue::Finished() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.empty() && in_flight_ == 0;
}

WorkQueue::Counts WorkQueue::counts() const {
  std::lock_guard<std::mutex> guard(lock_);
  Counts counts = counts_;
  // The open items and their remaining toys are worked out afresh; the other counters are kept up
  // to date elsewhere. Toys being computed still count as remaining until Done stores them.
  counts.items_open = 0;
  counts.toys_at_most = 0;
  for (const auto& [index, item] : items_) {
    if (!item.open) continue;
    ++counts.items_open;
    int stored = 0;
    for (const ItemResult& piece : item.pieces) stored += piece.toys_end - piece.toys_begin;
    counts.toys_at_most += std::max(0, analysis_.ToysOfItem(index) - stored);
  }
  counts.toys_per_decided_item = decided_items_ > 0 ? static_cast<double>(decided_toys_) / decided_items_ : 0;
  return counts;
}

// Works on copies of the pieces under the lock. Items go in by ascending index, and undecided ones
// end up in `missing`.
std::vector<ItemResult> WorkQueue::Results(std::vector<int>& missing) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<int> items;
  std::vector<ItemResult> pieces;
  for (const auto& [index, item] : items_) {
    items.push_back(index);
    pieces.insert(pieces.end(), item.pieces.begin(), item.pieces.end());
  }
  return AssembleDecided(analysis_, items, pieces, missing, origin_);
}

// Joins runs of consecutive indices: {7, 1, 2, 3} gives "1-3, 7", and an empty list gives "".
std::string IndexList(std::vector<int> items) {
  std::sort(items.begin(), items.end());
  std::string text;
  for (std::size_t i = 0; i < items.size();) {
    std::size_t j = i;
    while (j + 1 < items.size() && items[j + 1] == items[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(items[i]);
    if (j > i) text += "-" + std::to_string(items[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace sterfit::scan
