// The durable store of finished items: one small file per computed unit,
// written to a temporary name, synced and renamed, beside the provenance and
// the canonical config of the analysis that made them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "DistributionDetail.h"
#include "SterfitScan/Distribution.h"

namespace sterfit::scan {

namespace {

constexpr const char* kProvenanceFile = "provenance.txt";
constexpr const char* kConfigFile = "config.toml";
constexpr const char* kItemsFolder = "items";
constexpr const char* kFormatLine = "sterfit-store 1";

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string ProvenanceText(const Provenance& provenance) {
  std::ostringstream out;
  out << kFormatLine << "\n";
  out << "config_sha256 " << provenance.config_sha256 << "\n";
  out << "seed " << provenance.seed << "\n";
  out << "library_version " << EscapeWord(provenance.library_version) << "\n";
  out << "library_build " << EscapeWord(provenance.library_build) << "\n";
  for (const InputFileRecord& input : provenance.inputs)
    out << "input " << input.size << " " << input.sha256 << " " << EscapeWord(input.path) << "\n";
  out << "toys";
  for (int toys : provenance.toys_of_item) out << " " << toys;
  out << "\n";
  return out.str();
}

bool ParseProvenance(const std::string& text, Provenance& provenance) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kFormatLine) return false;
  bool have_toys = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    if (key == "config_sha256") {
      words >> provenance.config_sha256;
    } else if (key == "seed") {
      words >> provenance.seed;
    } else if (key == "library_version" && words >> word) {
      provenance.library_version = UnescapeWord(word);
    } else if (key == "library_build" && words >> word) {
      provenance.library_build = UnescapeWord(word);
    } else if (key == "input") {
      InputFileRecord input;
      if (!(words >> input.size >> input.sha256 >> word)) return false;
      input.path = UnescapeWord(word);
      provenance.inputs.push_back(input);
    } else if (key == "toys") {
      int toys;
      while (words >> toys) provenance.toys_of_item.push_back(toys);
      have_toys = true;
    } else {
      return false;
    }
    if (words.fail() && !words.eof()) return false;
  }
  return have_toys && !provenance.config_sha256.empty();
}

std::string PieceName(const ItemResult& result) {
  return std::to_string(result.item) + "." + std::to_string(result.toys_begin) + "-" +
         std::to_string(result.toys_end) + ".txt";
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool HasOneValuePerToy(const ItemResult& result) {
  for (const auto& [name, values] : result.toys)
    if (static_cast<int>(values.size()) != result.toys_end - result.toys_begin) return false;
  return true;
}

}  // namespace

void MakeFolder(const std::string& path) {
  if (path.empty()) return;
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  MakeFolder(ParentOf(path));
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    Fatal("ERROR: cannot create folder " + path + ": " + std::strerror(errno));
}

void WriteFileDurably(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp" + std::to_string(getpid());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = fd >= 0;
  for (std::size_t written = 0; ok && written < text.size();) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    written += ok ? n : 0;
  }
  ok = ok && fsync(fd) == 0;
  if (fd >= 0) ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) Fatal("ERROR: cannot write " + path + ": " + std::strerror(errno));
  SyncFolder(ParentOf(path));
}

bool ReadWholeFile(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  text = content.str();
  return !file.bad();
}

std::string Store::DirOf(const Analysis& analysis, Shard shard) {
  const std::string out = analysis.OutputDir();
  if (shard.count == 1) return out + "/store";
  return out + "/store-shard-" + std::to_string(shard.index) + "-of-" + std::to_string(shard.count);
}

namespace {

// Holds the store for this process (and its forked workers) until it ends,
// however it ends: a second run on the same store would compute the same
// items twice.
// A store this process holds already (by the lock file's identity, wherever
// the store has moved) is held once.
void LockForThisProcess(const std::string& dir) {
  static std::set<std::pair<dev_t, ino_t>> held;
  const std::string path = dir + "/lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) Fatal("ERROR: cannot write " + path + ": " + std::strerror(errno));
  if (held.count({info.st_dev, info.st_ino})) {
    close(fd);
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) Fatal("ERROR: " + dir + ": in use by another sterfit_scan");
  held.insert({info.st_dev, info.st_ino});
}

}  // namespace

Store Store::OpenFor(const Analysis& analysis, const std::string& dir) {
  Provenance now = ProvenanceOf(analysis);
  MakeFolder(dir + "/" + kItemsFolder);
  LockForThisProcess(dir);
  const std::string provenance_path = dir + "/" + kProvenanceFile;
  std::string text;
  if (ReadWholeFile(provenance_path, text)) {
    Provenance stored;
    if (!ParseProvenance(text, stored)) Fatal("ERROR: " + provenance_path + ": not a store's provenance");
    const std::string difference = FirstDifference(stored, now, "now", false);
    if (!difference.empty()) Fatal("ERROR: " + dir + ": " + difference);
    if (stored.toys_of_item == now.toys_of_item) return Store(dir, now);
  }
  // The provenance goes last: a store without it was never started.
  WriteFileDurably(dir + "/" + kConfigFile, analysis.CanonicalText(true));
  WriteFileDurably(provenance_path, ProvenanceText(now));
  return Store(dir, now);
}

Store Store::OpenExisting(const std::string& dir) {
  const std::string provenance_path = dir + "/" + kProvenanceFile;
  std::string text;
  if (!ReadWholeFile(provenance_path, text)) Fatal("ERROR: " + dir + ": no store here (no " + kProvenanceFile + ")");
  Provenance stored;
  if (!ParseProvenance(text, stored)) Fatal("ERROR: " + provenance_path + ": not a store's provenance");
  return Store(dir, stored);
}

std::string Store::ConfigText() const {
  std::string text;
  if (!ReadWholeFile(dir_ + "/" + kConfigFile, text)) Fatal("ERROR: " + dir_ + ": cannot read " + kConfigFile);
  return text;
}

void Store::Add(const ItemResult& result) const {
  WriteFileDurably(dir_ + "/" + kItemsFolder + "/" + PieceName(result), SerializeResult(result));
}

std::vector<ItemResult> Store::Pieces() const {
  const std::string folder = dir_ + "/" + kItemsFolder;
  std::vector<std::string> names;
  if (DIR* listing = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(listing))
      if (EndsWith(entry->d_name, ".txt")) names.push_back(entry->d_name);
    closedir(listing);
  }
  std::vector<ItemResult> pieces;
  for (const std::string& name : names) {
    std::string text;
    ItemResult result;
    const std::string path = folder + "/" + name;
    if (!ReadWholeFile(path, text) || !ParseResult(text, result) || name != PieceName(result) ||
        !HasOneValuePerToy(result))
      Fatal("ERROR: " + path + ": not a complete item result");
    pieces.push_back(std::move(result));
  }
  std::sort(pieces.begin(), pieces.end(), [](const ItemResult& a, const ItemResult& b) {
    return std::tie(a.item, a.toys_begin, a.toys_end) < std::tie(b.item, b.toys_begin, b.toys_end);
  });
  return pieces;
}

}  // namespace sterfit::scan
