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
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "DistributionDetail.h"
#include "SterfitScan/Distribution.h"
#include "SterfitScan/Status.h"

namespace sterfit::scan {

namespace {

constexpr const char* kProvenanceFile = "provenance.txt";
constexpr const char* kConfigFile = "config.toml";
constexpr const char* kItemsFolder = "items";
// ParseProvenance compares this line whole, so changing it makes each store already on disk
// refused as one of another format.
constexpr const char* kFormatLine = "sterfit-store 2";
constexpr const char* kItemFormatLine = "sterfit-item 2";
// Goes after the full name, as in "3.0-50.txt.damaged", so the name no longer ends in ".txt" and
// ItemFileNames passes over it.
constexpr const char* kDamaged = ".damaged";
// Bounds of what a provenance may describe.
constexpr long long kMaxItems = 100000000;
// Small enough that a toy count read as long long keeps its value when it is cast to int.
constexpr long long kMaxToys = 1000000;

// "a/b" gives "a", "/a" gives "/" and a bare "a" gives ".", so the recursion in MakeFolder ends at
// a folder that exists.
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A rename survives a power loss only once the folder entry itself is on disk. Errors are ignored
// here: the file is already complete under its final name.
void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// A name and value per coordinate, as one line's words.
std::string CoordinatesText(const std::map<std::string, double>& coordinates) {
  // The map is walked in name order, so equal coordinates give equal text; ParseItemFile compares
  // whole lines on that ground. Each pair brings its own leading space, so callers write their
  // keyword without one.
  std::string text;
  for (const auto& [name, value] : coordinates) text += " " + EscapeWord(name) + " " + ExactDouble(value);
  return text;
}

// A store file ends with the sha256 of all before it: a file cut short or
// edited is known as such.
std::string WithChecksum(const std::string& text) { return text + "sha256 " + Sha256OfText(text) + "\n"; }

bool Refused(std::string& problem, const std::string& what) {
  problem = what;
  return false;
}

// The search starts 8 bytes before the end, the room for "sha256 " and the newline, and goes
// backwards. With a body of 100 bytes the file has 100 + 7 + 64 + 1 = 172: the search starts at
// 164, finds 100, and the hash is the 172 - 100 - 8 = 64 characters from 107.
bool WithoutChecksum(const std::string& text, std::string& body, std::string& problem) {
  const std::size_t last = text.rfind("sha256 ", text.size() < 8 ? 0 : text.size() - 8);
  // The npos test comes first, so back() is not reached for an empty text. The keyword must also
  // open a line, or a word that merely ends in "sha256" would count.
  if (last == std::string::npos || (last > 0 && text[last - 1] != '\n') || text.back() != '\n')
    return Refused(problem, "field sha256 is missing (cut short)");
  body = text.substr(0, last);
  if (text.substr(last + 7, text.size() - last - 8) != Sha256OfText(body))
    return Refused(problem, "field sha256 does not match the content (edited or damaged)");
  return true;
}

// ParseProvenance reads one field per line and one word per value, so free text such as the whole
// config is escaped into a single word.
std::string ProvenanceText(const Provenance& provenance) {
  std::ostringstream out;
  out << kFormatLine << "\n";
  out << "config_sha256 " << provenance.config_sha256 << "\n";
  out << "config " << EscapeWord(provenance.config_text) << "\n";
  out << "seed " << provenance.seed << "\n";
  out << "library_version " << EscapeWord(provenance.library_version) << "\n";
  out << "library_build " << EscapeWord(provenance.library_build) << "\n";
  for (const InputFileRecord& input : provenance.inputs)
    out << "input " << input.size << " " << input.sha256 << " " << EscapeWord(input.path) << "\n";
  // The two item vectors run in parallel: coordinates_of_item needs an entry for each toy count.
  for (std::size_t item = 0; item < provenance.toys_of_item.size(); ++item)
    out << "item " << item << " " << provenance.toys_of_item[item]
        << CoordinatesText(provenance.coordinates_of_item[item]) << "\n";
  return WithChecksum(out.str());
}

bool IsSha256(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Both bounds are inclusive. An empty word is tested apart because strtoll stops at its end
// without an error; the test of *end refuses "12x", and errno, cleared beforehand, tells an
// overflow. The value is overwritten even when the answer is false.
bool ParseWholeNumber(const std::string& word, long long low, long long high, long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(word.c_str(), &end, 10);
  return !word.empty() && *end == '\0' && errno == 0 && value >= low && value <= high;
}

// Name and value pairs to the end of the line.
bool ParseCoordinates(std::istringstream& words, std::map<std::string, double>& coordinates) {
  std::string name, number;
  while (words >> name) {
    double value;
    if (!(words >> number) || !ParseExactDouble(number, value)) return false;
    // emplace does not replace an entry, so a coordinate named twice is refused instead of one
    // value silently winning.
    if (!coordinates.emplace(UnescapeWord(name), value).second) return false;
  }
  return true;
}

// Inputs and items are appended, so the provenance must come in empty. The checksum is tested
// before any field is looked at; after a failure the provenance may be partly filled and must not
// be used.
bool ParseProvenance(const std::string& file_text, Provenance& provenance, std::string& problem) {
  std::string text;
  if (!WithoutChecksum(file_text, text, problem)) return false;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kFormatLine)
    return Refused(problem, "first line is not \"" + std::string(kFormatLine) + "\" (a store of another format)");
  // Serves twice: a second insert of a key shows a repeated field, and after the loop a key not in
  // it shows a missing one.
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, word, extra;
    words >> key;
    const bool repeatable = key == "input" || key == "item";
    if (!repeatable && !seen.insert(key).second) return Refused(problem, "field " + key + " is given twice");
    bool ok = true;
    if (key == "config_sha256") {
      ok = static_cast<bool>(words >> provenance.config_sha256) && IsSha256(provenance.config_sha256);
    } else if (key == "config" && words >> word) {
      provenance.config_text = UnescapeWord(word);
    } else if (key == "seed") {
      // Digits only, since strtoull would also take a sign. Nineteen of them cannot overflow:
      // 9999999999999999999 is below 18446744073709551615.
      ok = static_cast<bool>(words >> word) && word.find_first_not_of("0123456789") == std::string::npos &&
           word.size() <= 19;
      if (ok) provenance.seed = std::strtoull(word.c_str(), nullptr, 10);
    } else if (key == "library_version" && words >> word) {
      provenance.library_version = UnescapeWord(word);
    } else if (key == "library_build" && words >> word) {
      provenance.library_build = UnescapeWord(word);
    } else if (key == "input") {
      InputFileRecord input;
      std::string size;
      long long bytes = 0;
      ok = static_cast<bool>(words >> size >> input.sha256 >> word) &&
           ParseWholeNumber(size, 0, std::numeric_limits<long long>::max(), bytes) && IsSha256(input.sha256);
      input.size = static_cast<std::uint64_t>(bytes);
      input.path = UnescapeWord(word);
      // Pushed even when ok is false; the test after the chain then refuses the whole provenance.
      provenance.inputs.push_back(input);
    } else if (key == "item") {
      std::string index, toys;
      long long item = 0, count = 0;
      std::map<std::string, double> coordinates;
      // The index must equal the number of items read so far: after items 0 and 1 the next line
      // has to be item 2. Position in the vectors is therefore the item number, with no gaps or
      // repeats.
      ok = static_cast<bool>(words >> index >> toys) && ParseWholeNumber(index, 0, kMaxItems - 1, item) &&
           item == static_cast<long long>(provenance.toys_of_item.size()) &&
           ParseWholeNumber(toys, 0, kMaxToys, count) && ParseCoordinates(words, coordinates);
      if (!ok) return Refused(problem, "field item " + index + " is not the next item with a toy count from 0 to " +
                                           std::to_string(kMaxToys) + " and its coordinates");
      provenance.toys_of_item.push_back(static_cast<int>(count));
      provenance.coordinates_of_item.push_back(coordinates);
    } else {
      return Refused(problem, "unknown field \"" + EscapeWord(key) + "\"");
    }
    // A word left over after a field's values is an error too.
    if (!ok || words >> extra) return Refused(problem, "field " + key + " is not valid");
  }
  // Input and item lines are not demanded, so a provenance without them is accepted.
  for (const char* key : {"config_sha256", "config", "seed", "library_version", "library_build"})
    if (!seen.count(key)) return Refused(problem, std::string("field ") + key + " is missing");
  if (Sha256OfText(provenance.config_text) != provenance.config_sha256)
    return Refused(problem, "field config does not match field config_sha256");
  return true;
}

// Item 3 with toys_begin 0 and toys_end 50 becomes "3.0-50.txt". The same item and range give the
// same name, so a unit stored again replaces its earlier file.
std::string PieceName(const ItemResult& result) {
  return std::to_string(result.item) + "." + std::to_string(result.toys_begin) + "-" +
         std::to_string(result.toys_end) + ".txt";
}

// The size is tested first, or the unsigned difference would wrap for a text shorter than the
// tail.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// An item file: its identity, its result, and the sha256 of both.
std::string ItemText(const ItemResult& result, const Provenance& provenance) {
  // ParseItemFile takes the three lines before the result by position, so their order is part of
  // the format.
  std::string text = std::string(kItemFormatLine) + "\n";
  text += "config_sha256 " + provenance.config_sha256 + "\n";
  text += "coordinates" + CoordinatesText(provenance.coordinates_of_item.at(result.item)) + "\n";
  return WithChecksum(text + SerializeResult(result));
}

// Compares bytes, not values: 0.0 and -0.0 differ, and a NaN matches itself when its bits are the
// same.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Reads the item file `name` of a store with `provenance`; false with the
// field that is wrong in `problem`.
bool ParseItemFile(const std::string& text, const std::string& name, const Provenance& provenance,
                   ItemResult& result, std::string& problem) {
  std::string body;
  if (!WithoutChecksum(text, body, problem)) return false;
  std::istringstream lines(body);
  std::string format, hash_line, coordinates_line;
  // A line that is not there leaves its string empty, which then fails the comparison below, so
  // the reads need no tests of their own.
  std::getline(lines, format);
  std::getline(lines, hash_line);
  std::getline(lines, coordinates_line);
  if (format != kItemFormatLine) return Refused(problem, "first line is not \"" + std::string(kItemFormatLine) + "\"");
  if (hash_line != "config_sha256 " + provenance.config_sha256)
    return Refused(problem, "field config_sha256 is not the store's (an item of another config)");
  std::string rest;
  // With a NUL as delimiter, getline takes the remaining lines in one go, newlines included, as
  // ParseResult expects the serialized result.
  std::getline(lines, rest, '\0');
  std::string parse_problem;
  if (!ParseResult(rest, result, &parse_problem)) return Refused(problem, parse_problem);
  // Catches a file that is intact but was copied or renamed to stand for another item or toy
  // range.
  if (name != PieceName(result))
    return Refused(problem, "fields item and toys (" + PieceName(result) + ") do not match the file name");
  // Has to precede the lookup in coordinates_of_item, which does not check its index.
  if (result.item >= static_cast<int>(provenance.toys_of_item.size()))
    return Refused(problem, "field item " + std::to_string(result.item) + " is not an item of the store");
  const std::map<std::string, double>& expected = provenance.coordinates_of_item[result.item];
  if (coordinates_line != "coordinates" + CoordinatesText(expected))
    return Refused(problem, "field coordinates is not those of item " + std::to_string(result.item));
  // The header line was compared above; this holds the result's own values to the same
  // coordinates, bit for bit.
  for (const auto& [coordinate, value] : expected) {
    const auto found = result.values.find(coordinate);
    if (found == result.values.end() || !SameBits(found->second, value))
      return Refused(problem, "field value " + EscapeWord(coordinate) + " is not the item's coordinate");
  }
  return true;
}

// A store written before this format, or by hand: refused with what to do.
[[noreturn]] void NotAStore(const std::string& path, const std::string& problem) {
  // Fatal must not return: ReadProvenance counts on this to hand back nothing but a parsed
  // provenance.
  Fatal("ERROR: " + path + ": " + problem + "; delete its store folder to compute it again");
}

}  // namespace

void MakeFolder(const std::string& path) {
  if (path.empty()) return;
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  MakeFolder(ParentOf(path));
  // EEXIST is no failure: another process may have made the folder between the stat and this call.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    Fatal("ERROR: cannot create folder " + path + ": " + std::strerror(errno));
}

namespace {

// The temporary file being written, for a signal handler to remove.
char temporary_in_progress[4096] = "";

// A path that does not fit with its closing NUL is forgotten, not cut: a cut name could be that of
// another file, which the handler would then remove.
void NoteTemporary(const std::string& path) {
  if (path.size() < sizeof temporary_in_progress) {
    std::memcpy(temporary_in_progress, path.c_str(), path.size() + 1);
  } else {
    temporary_in_progress[0] = '\0';
  }
}

}  // namespace

// Touches just a fixed array and unlink, which POSIX lets a signal handler call; anything that
// allocates or locks could hang here.
void RemoveTemporaryInProgress() {
  if (temporary_in_progress[0] != '\0') unlink(temporary_in_progress);
}

// The order is write, fsync, close, rename, folder sync, so a reader of the path finds the old
// content or the whole new one. There is one slot for the temporary's name, so calls within a
// process must not overlap.
void WriteFileDurably(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp" + std::to_string(getpid());
  // Noted before the file exists, so that a signal just after open still finds the name to remove.
  NoteTemporary(temporary);
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  int error = ok ? 0 : errno;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; an empty
  // text skips it and yields an empty file.
  for (std::size_t written = 0; ok && written < text.size();) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    // A write that returns 0 sets no errno, so a full disk is reported in its place.
    if (!ok) error = n < 0 ? errno : ENOSPC;
    written += ok ? n : 0;
  }
  // Must come before the rename, or a crash could leave the final name on a file whose content
  // never reached the disk.
  if (ok && fsync(fd) != 0) ok = false, error = errno;
  // The descriptor is closed after a failure as well, but the first error is the one kept for the
  // message.
  if (fd >= 0 && close(fd) != 0 && ok) ok = false, error = errno;
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false, error = errno;
  if (!ok) unlink(temporary.c_str());
  // Cleared once the temporary is renamed or removed, and before Fatal, so that no later cleanup
  // acts on a stale name.
  NoteTemporary("");
  if (!ok) Fatal("ERROR: cannot write " + path + ": " + std::strerror(error));
  SyncFolder(ParentOf(path));
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string* problem, std::size_t limit) {
  std::string ignored;
  std::string& why = problem ? *problem : ignored;
  // Non-blocking, so that a FIFO is refused instead of waited for.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Refused(why, std::strerror(errno));
  struct stat info;
  // Asked of the open descriptor, not of the path, so the file that is checked is the file that is
  // read.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return Refused(why, "not a regular file");
  }
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    close(fd);
    return Refused(why, "larger than " + std::to_string(limit) + " bytes");
  }
  // One byte more than the file's size, to notice growth: for 10 bytes the buffer has 11, and if
  // the 11th gets filled the file grew and is refused. A file that shrank gives a shorter text.
  text.assign(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t size = 0;
  for (ssize_t n; size < text.size() && (n = read(fd, &text[size], text.size() - size)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      close(fd);
      return false;
    }
    size += n;
  }
  close(fd);
  if (size > static_cast<std::size_t>(info.st_size)) return Refused(why, "grew while it was read");
  text.resize(size);
  return true;
}

// Shard 2 of 8 gets "store-shard-2-of-8". StoreFoldersInside finds folders by the prefix "store",
// so these names must keep it.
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
  // Comes before flock, because a lock taken through a second descriptor conflicts even within one
  // process, and the store would seem to be in use by another run.
  if (held.count({info.st_dev, info.st_ino})) {
    close(fd);
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) Fatal("ERROR: " + dir + ": in use by another sterfit_scan");
  // The descriptor is left open on purpose: closing it would give up the lock. Forked workers
  // inherit it and share the lock.
  held.insert({info.st_dev, info.st_ino});
}

}  // namespace

namespace {

// The ".txt" ending leaves out temporaries, such as "3.0-50.txt.tmp812", and files set aside. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> ItemFileNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(listing))
      if (EndsWith(entry->d_name, ".txt")) names.push_back(entry->d_name);
    closedir(listing);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Provenance ReadProvenance(const std::string& path) {
  std::string text, problem;
  Provenance stored;
  if (!ReadWholeFile(path, text, &problem) || !ParseProvenance(text, stored, problem)) NotAStore(path, problem);
  return stored;
}

}  // namespace

// The folder is made first because the lock file lives in it. The lock comes before the look at
// the provenance, or two runs starting together could both find none and both write one.
Store Store::OpenFor(const Analysis& analysis, const std::string& dir) {
  Provenance now = ProvenanceOf(analysis);
  MakeFolder(dir + "/" + kItemsFolder);
  LockForThisProcess(dir);
  const std::string provenance_path = dir + "/" + kProvenanceFile;
  const std::string config_path = dir + "/" + kConfigFile;
  const std::string config_now = analysis.CanonicalText(true);
  struct stat info;
  // lstat, so that a dangling link counts as a provenance: it is then refused as unreadable
  // instead of being replaced by a new one.
  if (lstat(provenance_path.c_str(), &info) == 0) {
    const Provenance stored = ReadProvenance(provenance_path);
    const std::string difference = FirstDifference(stored, now, "now", false);
    if (!difference.empty())
      Fatal("ERROR: " + dir + ": " + difference + "; write into a new output folder, or delete " + dir +
            " to compute again");
    std::string config_stored;
    // Resuming with the same toy counts and config writes neither file again. A config that is
    // missing or unreadable falls through and is written anew.
    if (stored.toys_of_item == now.toys_of_item && ReadWholeFile(config_path, config_stored) &&
        config_stored == config_now)
      return Store(dir, now, true);
  } else if (!ItemFileNames(dir + "/" + kItemsFolder).empty()) {
    // Writing a new provenance here would adopt items without any record of the analysis behind
    // them.
    Fatal("ERROR: " + dir + ": holds items but no " + kProvenanceFile +
          "; delete " + dir + " to compute again, or restore its " + kProvenanceFile);
  }
  // The provenance goes last: a store without it was never started.  The
  // config is rewritten when only its toy counts or presentation changed.
  WriteFileDurably(config_path, config_now);
  WriteFileDurably(provenance_path, ProvenanceText(now));
  return Store(dir, now, true);
}

// Takes no lock and writes nothing. The false makes the store read-only, so Pieces stops at a
// damaged file instead of renaming it.
Store Store::OpenExisting(const std::string& dir) {
  const std::string provenance_path = dir + "/" + kProvenanceFile;
  struct stat info;
  if (lstat(provenance_path.c_str(), &info) != 0)
    Fatal("ERROR: " + dir + ": no store here (no " + kProvenanceFile + ")");
  return Store(dir, ReadProvenance(provenance_path), false);
}

std::string Store::ConfigText() const {
  std::string text, problem;
  const std::string path = dir_ + "/" + kConfigFile;
  if (!ReadWholeFile(path, text, &problem)) Fatal("ERROR: " + path + ": cannot read the store's config: " + problem);
  return text;
}

// Returns once the piece is written and renamed, so a run killed later loses at most the units not
// yet added.
void Store::Add(const ItemResult& result) const {
  WriteFileDurably(dir_ + "/" + kItemsFolder + "/" + PieceName(result), ItemText(result, provenance_));
}

std::vector<ItemResult> Store::Pieces() const {
  const std::string folder = dir_ + "/" + kItemsFolder;
  std::vector<ItemResult> pieces;
  for (const std::string& name : ItemFileNames(folder)) {
    std::string text, problem;
    ItemResult result;
    const std::string path = folder + "/" + name;
    if (ReadWholeFile(path, text, &problem) && ParseItemFile(text, name, provenance_, result, problem)) {
      pieces.push_back(std::move(result));
      continue;
    }
    // A reader holds no lock and so must not rename files that a running scan may be using.
    if (!writable_)
      Fatal("ERROR: " + path + ": " + problem + "; resume the scan of this store to compute the item again");
    // Once renamed, the piece is absent from this list and from later ones, which is what lets its
    // unit count as not yet computed.
    if (rename(path.c_str(), (path + kDamaged).c_str()) != 0)
      Fatal("ERROR: " + path + ": " + problem + "; cannot set it aside: " + std::strerror(errno));
    Warn("WARNING: " + path + ": " + problem + "; set aside as " + name + kDamaged + ", its item is computed again");
  }
  // File names were sorted as text, where "10.0-5.txt" comes before "2.0-5.txt"; this puts the
  // pieces in numeric order of item and toy range.
  std::sort(pieces.begin(), pieces.end(), [](const ItemResult& a, const ItemResult& b) {
    return std::tie(a.item, a.toys_begin, a.toys_end) < std::tie(b.item, b.toys_begin, b.toys_end);
  });
  return pieces;
}

// Looks at the file's presence and kind, not its content, so a store with a damaged provenance
// still counts and is refused when opened.
bool HoldsStore(const std::string& dir) {
  struct stat info;
  return stat((dir + "/" + kProvenanceFile).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> StoreFoldersInside(const std::string& dir) {
  std::vector<std::string> stores;
  if (DIR* listing = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      // rfind from position 0 is a prefix test. The search goes one level deep, and "store"
      // folders without a provenance are skipped.
      if (name.rfind("store", 0) == 0 && HoldsStore(dir + "/" + name)) stores.push_back(dir + "/" + name);
    }
    closedir(listing);
  }
  std::sort(stores.begin(), stores.end());
  return stores;
}

// A folder that is itself a store is the whole answer and is not searched further. If there is no
// store at either level the list is empty.
std::vector<std::string> StoreFoldersIn(const std::string& dir) {
  return HoldsStore(dir) ? std::vector<std::string>{dir} : StoreFoldersInside(dir);
}

}  // namespace sterfit::scan
