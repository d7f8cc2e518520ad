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
  std::map<int, std::vector<const ItemResult*>> by_item;
  for (const ItemResult& piece : pieces) by_item[piece.item].push_back(&piece);
  for (auto& [item, list] : by_item)
    std::stable_sort(list.begin(), list.end(), [](const ItemResult* a, const ItemResult* b) {
      return a->toys_begin < b->toys_begin;
    });
  return by_item;
}

// The toys [0, n) that the pieces cover without a gap.
int CoveredToys(const std::vector<const ItemResult*>& pieces) {
  int covered = 0;
  for (const ItemResult* piece : pieces)
    if (piece->toys_begin <= covered) covered = std::max(covered, piece->toys_end);
  return covered;
}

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

bool ParseCount(const std::string& text, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || parsed < 0 || parsed > 1000000) return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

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

bool ShardOfArrayTask(const std::string& task, int count, Shard& shard) {
  int index = 0;
  if (task.empty() || task.size() > 7 || task.find_first_not_of("0123456789") != std::string::npos ||
      !ParseCount(task, index) || count < 1 || index >= count)
    return false;
  shard = {index, count};
  return true;
}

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
    ItemResult result;
    result.item = item;
    const ItemResult& first = *found->second.front();
    result.values = first.values;
    result.toys_end = wanted;
    int covered = 0;
    const ItemResult* with_toys = first.toys_end > first.toys_begin ? &first : nullptr;
    for (const ItemResult* piece : found->second)
      if (!with_toys && piece->toys_end > piece->toys_begin) with_toys = piece;
    for (const ItemResult* piece : found->second) {
      // Every range recomputes the item's values: stored pieces that
      // disagree on them cannot both be what the inputs give.
      if (!SameBits(piece->values, first.values))
        Fatal("ERROR: " + origin + ": item " + std::to_string(item) + ": the values stored with toys " + RangeText(*piece) +
              " differ from those stored with toys " + RangeText(first));
      if (piece->toys_end > piece->toys_begin && !SameNames(piece->toys, with_toys->toys))
        Fatal("ERROR: " + origin + ": item " + std::to_string(item) + ": the toys stored with toys " + RangeText(*piece) +
              " are not of the same kinds as those of its other toy ranges");
      if (piece->toys_begin > covered || piece->toys_end <= covered || covered >= wanted) continue;
      const int from = covered - piece->toys_begin;
      const int to = std::min(piece->toys_end, wanted) - piece->toys_begin;
      for (const auto& [name, values] : piece->toys)
        result.toys[name].insert(result.toys[name].end(), values.begin() + from, values.begin() + to);
      covered = piece->toys_begin + to;
    }
    results.push_back(std::move(result));
  }
  return results;
}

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
