// The status of a scan from its stores, read only: items done per store,
// shards without a store, the scan that holds a store's lock now, and the
// time left at the rate of its latest stored items (their files' times).

#include "SterfitScan/Status.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "DistributionDetail.h"
#include "SterfitScan/Analysis.h"
#include "SterfitScan/Distribution.h"

namespace sterfit::scan {

namespace {

// A pause longer than this between two stored items separates two runs.
constexpr double kPauseSeconds = 300;
// The rate is taken over at most this many of the latest items.
constexpr std::size_t kRateItems = 200;

std::string BaseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// "store" holds all items, "store-shard-I-of-N" the shard I/N.
bool ShardOfStoreName(const std::string& name, Shard& shard) {
  if (name == "store") {
    shard = Shard();
    return true;
  }
  int index = -1, count = -1, length = 0;
  if (std::sscanf(name.c_str(), "store-shard-%6d-of-%6d%n", &index, &count, &length) != 2 ||
      length != static_cast<int>(name.size()) || count < 1 || index < 0 || index >= count)
    return false;
  shard = {index, count};
  return true;
}

double Now() { return static_cast<double>(std::time(nullptr)); }

double ModificationTime(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mtim.tv_sec + 1e-9 * info.st_mtim.tv_nsec;
}

// The process that holds the store's lock, from the kernel's table of
// locks (reading it takes no lock); 0 when none does.
long LockHolder(const std::string& dir) {
  struct stat info;
  if (stat((dir + "/lock").c_str(), &info) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos) continue;  // a process waiting for a lock, not holding one
    std::istringstream words(line);
    std::string id, type, mode, access, where;
    long pid = 0;
    if (!(words >> id >> type >> mode >> access >> pid >> where)) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) != 3) continue;
    if (inode == info.st_ino && major_number == major(info.st_dev) && minor_number == minor(info.st_dev)) return pid;
  }
  return 0;
}

// The work of a unit, as the progress line counts it: the item and its toys.
double WorkOf(int toys) { return 1.0 + toys; }

// The rate of work over the latest stored items that followed each other
// without a pause; 0 when there are too few to tell.
double RecentRate(std::vector<std::pair<double, double>> finished) {
  std::sort(finished.begin(), finished.end());
  const std::size_t n = finished.size();
  if (n < 2) return 0;
  std::size_t first = n - 1;
  while (first > 0 && n - first < kRateItems) {
    const double gap = finished[first].first - finished[first - 1].first;
    const double span = finished[n - 1].first - finished[first].first;
    const double mean_gap = first == n - 1 ? 0 : span / double(n - 1 - first);
    if (gap > std::max(kPauseSeconds, 10 * mean_gap)) break;
    --first;
  }
  const double span = finished[n - 1].first - finished[first].first;
  if (first == n - 1 || span <= 0) return 0;
  double work = 0;
  for (std::size_t k = first + 1; k < n; ++k) work += finished[k].second;
  return work / span;
}

struct StoreStatus {
  std::string name;
  Shard shard;
  int items = 0;
  int complete = 0;
  long long toys = 0;
  long long toys_left = 0;
  double work_left = 0;
  double rate = 0;           // work per second of the latest run
  double last_finished = 0;  // time of the newest stored item
  long writer = 0;           // the process that holds the store now
};

// `wanted` overrides the stored toy counts (a config that asks for more).
StoreStatus ReadStoreStatus(const std::string& dir, const Shard& shard, const std::vector<int>* wanted) {
  const Store store = Store::OpenExisting(dir);
  const std::vector<int>& toys = wanted ? *wanted : store.provenance().toys_of_item;
  const std::vector<ItemResult> pieces = store.Pieces();
  const PlanOfWork plan = PlanWork(toys, shard, pieces);
  StoreStatus status;
  status.name = BaseName(dir);
  status.shard = shard;
  for (int item = 0; item < static_cast<int>(toys.size()); ++item) {
    if (!shard.Holds(item)) continue;
    ++status.items;
    status.toys += toys[item];
  }
  status.complete = plan.items_reused;
  for (const WorkUnit& unit : plan.todo) {
    status.toys_left += unit.toys.end - unit.toys.begin;
    status.work_left += WorkOf(unit.toys.end - unit.toys.begin);
  }
  std::vector<std::pair<double, double>> finished;
  for (const ItemResult& piece : pieces) {
    const std::string name = std::to_string(piece.item) + "." + std::to_string(piece.toys_begin) + "-" +
                             std::to_string(piece.toys_end) + ".txt";
    const double when = ModificationTime(dir + "/items/" + name);
    if (when > 0) finished.emplace_back(when, WorkOf(piece.toys_end - piece.toys_begin));
    status.last_finished = std::max(status.last_finished, when);
  }
  status.rate = RecentRate(finished);
  status.writer = LockHolder(dir);
  return status;
}

std::string StatusLine(const StoreStatus& status) {
  if (status.work_left == 0)
    return "  " + status.name + ": complete, " + std::to_string(status.items) + (status.items == 1 ? " item" : " items") +
           (status.toys > 0 ? " with " + std::to_string(status.toys) + " toys" : "");
  std::string line = "  " + status.name + ": " + std::to_string(status.complete) + " of " +
                     std::to_string(status.items) + " items complete";
  if (status.toys > 0)
    line += ", " + std::to_string(status.toys - status.toys_left) + " of " + std::to_string(status.toys) + " toys";
  line += status.writer ? "; running (pid " + std::to_string(status.writer) + ")"
                        : "; not running (the same command resumes it)";
  if (status.last_finished > 0)
    line += ", last item stored " + Duration(std::max(0.0, Now() - status.last_finished)) + " ago";
  if (status.rate > 0)
    line += std::string("; ") + (status.writer ? "about " : "computing takes about ") +
            Duration(status.work_left / status.rate) + " more at the rate of its latest items";
  else
    line += "; too few stored items yet to tell the time left";
  return line;
}

// The shards of each count that have no store.
std::vector<std::string> MissingShards(const std::vector<StoreStatus>& stores) {
  std::map<int, std::set<int>> present;
  for (const StoreStatus& status : stores)
    if (status.shard.count > 1) present[status.shard.count].insert(status.shard.index);
  std::vector<std::string> lines;
  for (const auto& [count, indices] : present) {
    std::vector<int> missing;
    for (int index = 0; index < count; ++index)
      if (!indices.count(index)) missing.push_back(index);
    if (!missing.empty())
      lines.push_back("  shards of " + std::to_string(count) + " without a store (not started): " +
                      IndexList(missing));
  }
  return lines;
}

void PrintFolderStatus(const std::string& folder, const std::vector<std::string>& store_dirs,
                       const Analysis* analysis) {
  std::printf("sterfit_scan status: %s\n", folder.c_str());
  if (store_dirs.empty()) {
    std::printf("  no store yet: nothing computed\n");
    return;
  }
  std::vector<int> wanted;
  if (analysis)
    for (int item = 0; item < analysis->NumItems(); ++item) wanted.push_back(analysis->ToysOfItem(item));
  std::vector<StoreStatus> stores;
  for (const std::string& dir : store_dirs) {
    Shard shard;
    if (!ShardOfStoreName(BaseName(dir), shard)) {
      std::printf("  %s: not a store of sterfit_scan by its name\n", BaseName(dir).c_str());
      continue;
    }
    const bool same_items = analysis && static_cast<int>(Store::OpenExisting(dir).provenance().toys_of_item.size()) ==
                                            analysis->NumItems();
    stores.push_back(ReadStoreStatus(dir, shard, same_items ? &wanted : nullptr));
    std::printf("%s\n", StatusLine(stores.back()).c_str());
  }
  for (const std::string& line : MissingShards(stores)) std::printf("%s\n", line.c_str());
  const bool sharded = std::any_of(stores.begin(), stores.end(), [](const StoreStatus& s) { return s.shard.count > 1; });
  const bool all_complete =
      std::all_of(stores.begin(), stores.end(), [](const StoreStatus& s) { return s.work_left == 0; });
  if (sharded && all_complete && MissingShards(stores).empty())
    std::printf("  every shard complete: combine them with: sterfit_scan merge %s\n", folder.c_str());
}

}  // namespace

int PrintStatus(const std::vector<std::string>& targets) {
  for (const std::string& target : targets) {
    struct stat info;
    if (stat(target.c_str(), &info) != 0)
      Fatal("ERROR: " + PrintableText(target) + ": no such config file or folder");
    if (S_ISDIR(info.st_mode)) {
      PrintFolderStatus(target, StoreFoldersIn(target), nullptr);
    } else {
      const std::unique_ptr<Analysis> analysis = Analysis::FromConfigFile(target);
      PrintFolderStatus(analysis->OutputDir(), StoreFoldersIn(analysis->OutputDir()), analysis.get());
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace sterfit::scan
