// What a store's results were made from: the canonical config's hash, the
// input files' sizes and hashes, the library, the seed and the toy counts.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "DistributionDetail.h"
#include "SterfitScan/Distribution.h"
#include "SterfitVersion.h"

namespace sterfit::scan {

namespace {

// Feed data with Add in as many parts as needed, then call Hex once: it finalises the context,
// which is not set up again for further use.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void Add(const char* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &size);
    std::string hex;
    // Two hex digits and the terminating NUL.
    char byte[3];
    for (unsigned int i = 0; i < size; ++i) {
      std::snprintf(byte, sizeof byte, "%02x", digest[i]);
      hex += byte;
    }
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

// Regular files only: a FIFO or a device would block or never end.
InputFileRecord RecordOfFile(const std::string& path) {
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO. The type is then checked on the
  // open descriptor, so the file checked is the file read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    // Relies on Fatal not returning, as the code below uses fd and info.
    Fatal("ERROR: cannot read input file " + path + (fd >= 0 ? ": not a regular file" : ""));
  }
  InputFileRecord record{path, static_cast<std::uint64_t>(info.st_size), ""};
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  // Stops at the end of the file, or once more bytes came than fstat reported, so a file that
  // keeps growing cannot hold the loop forever. A read interrupted by a signal is tried again.
  for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) != 0 && total <= record.size;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      Fatal("ERROR: cannot read input file " + path + ": " + std::strerror(errno));
    }
    hash.Add(buffer.data(), n);
    total += n;
  }
  close(fd);
  // Too few or too many bytes both end here, so a recorded size always matches the number of bytes
  // hashed.
  if (total != record.size) Fatal("ERROR: input file " + path + " changed while it was read");
  record.sha256 = hash.Hex();
  return record;
}

// The leaves of a TOML table by dotted key, as TOML text.
void FlattenToml(const toml::table& table, const std::string& prefix, std::map<std::string, std::string>& leaves) {
  // Only tables are descended into: `tol = 1` under [fit] becomes "fit.tol" with text "1", while
  // an array is a single leaf, even when it holds tables. An empty table leaves no trace.
  for (const auto& [name, node] : table) {
    const std::string key = prefix + std::string(name.str());
    if (const toml::table* inner = node.as_table()) {
      FlattenToml(*inner, key + ".", leaves);
    } else {
      std::ostringstream text;
      node.visit([&text](const auto& value) { text << value; });
      leaves[key] = text.str();
    }
  }
}

// Parsing comes before any leaf is stored, so `leaves` is unchanged when false is returned.
bool FlattenTomlText(const std::string& text, std::map<std::string, std::string>& leaves) {
  try {
    FlattenToml(toml::parse(text), "", leaves);
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

// The first key whose value differs, as "key = a, <now> b".
std::string FirstConfigDifference(const std::string& stored, const std::string& reference, const std::string& now) {
  // An empty return means either that a text did not parse or that no leaf differs;
  // FirstDifference then shows the hashes instead.
  std::map<std::string, std::string> a, b;
  if (!FlattenTomlText(stored, a) || !FlattenTomlText(reference, b)) return "";
  // The union of both key sets, so that a key present on one side only is reported as "not set" on
  // the other. The set is sorted, so the first difference is first by key, not by place in the
  // file.
  std::set<std::string> keys;
  for (const auto& [key, value] : a) keys.insert(key);
  for (const auto& [key, value] : b) keys.insert(key);
  for (const std::string& key : keys) {
    const auto old_value = a.find(key), new_value = b.find(key);
    const std::string before = old_value == a.end() ? "not set" : old_value->second;
    const std::string after = new_value == b.end() ? "not set" : new_value->second;
    if (before != after) return key + " = " + before + ", " + now + " " + after;
  }
  return "";
}

std::string Short(const std::string& hash) { return hash.substr(0, 12) + "..."; }

// Replaces only string values equal to `from` as a whole: with "out" as `from`, "out/a" stays.
// Keys are left alone.
void ReplaceStrings(toml::node& node, const std::string& from, const std::string& to) {
  if (toml::table* table = node.as_table()) {
    for (auto&& [key, value] : *table) ReplaceStrings(value, from, to);
  } else if (toml::array* array = node.as_array()) {
    for (toml::node& value : *array) ReplaceStrings(value, from, to);
  } else if (toml::value<std::string>* text = node.as_string()) {
    if (text->get() == from) *text = to;
  }
}

}  // namespace

std::string Sha256OfText(const std::string& text) {
  Sha256 hash;
  hash.Add(text.data(), text.size());
  return hash.Hex();
}

// The result is printed anew by toml++, so its layout may differ from the input even when nothing
// was replaced. Texts to be compared or hashed must therefore all pass through here. Text that
// does not parse comes back as it was.
std::string WithStringReplaced(const std::string& config, const std::string& from, const std::string& to) {
  toml::table table;
  try {
    table = toml::parse(config);
  } catch (const toml::parse_error&) {
    return config;
  }
  ReplaceStrings(table, from, to);
  std::ostringstream text;
  text << table;
  return text.str();
}

Provenance ProvenanceOf(const Analysis& analysis) {
  Provenance provenance;
  // Where the results go is no part of what they are: a store moved to
  // another folder, or shards written into different ones, still agree.
  provenance.config_text = WithStringReplaced(analysis.CanonicalText(false), analysis.OutputDir(), "");
  // Must follow the replacement above, or the hash would still depend on the output folder.
  provenance.config_sha256 = Sha256OfText(provenance.config_text);
  // Reads every input file in full, so the time this takes grows with their size; an unreadable
  // one ends in Fatal.
  for (const std::string& path : analysis.InputFiles()) provenance.inputs.push_back(RecordOfFile(path));
  provenance.library_version = LibraryVersion();
  provenance.library_build = LibraryBuild();
  provenance.seed = analysis.Seed();
  // The position in both lists is the item number, which FirstDifference relies on when it
  // compares toy counts.
  for (int item = 0; item < analysis.NumItems(); ++item) {
    provenance.toys_of_item.push_back(analysis.ToysOfItem(item));
    provenance.coordinates_of_item.push_back(analysis.ItemCoordinates(item));
  }
  return provenance;
}

// Returns the first difference as the end of a sentence about the stored results, or "" if they
// agree. `now` is the wording put before the reference's value, as in "(1, now 2)".
std::string FirstDifference(const Provenance& stored, const Provenance& reference, const std::string& now,
                            bool compare_toys) {
  const auto pair = [&now](const std::string& a, const std::string& b) { return "(" + a + ", " + now + " " + b + ")"; };
  // The seed first: it is also a key of the config.
  if (stored.seed != reference.seed)
    return "was made with another seed " + pair(std::to_string(stored.seed), std::to_string(reference.seed));
  // The hashes decide; the config texts serve only to name the key that differs.
  if (stored.config_sha256 != reference.config_sha256) {
    const std::string key = FirstConfigDifference(stored.config_text, reference.config_text, now);
    return "was made with another config " +
           (key.empty() ? pair("sha256 " + Short(stored.config_sha256), Short(reference.config_sha256))
                        : "(" + key + ")");
  }
  if (stored.library_version != reference.library_version)
    return "was made with library version " + pair(stored.library_version, reference.library_version);
  if (stored.library_build != reference.library_build)
    return "was made with library build " + pair(stored.library_build, reference.library_build);
  // Inputs are matched by path, so their order does not matter. The size is compared before the
  // hash, as it makes the plainer message.
  for (const InputFileRecord& old : stored.inputs) {
    const InputFileRecord* match = nullptr;
    for (const InputFileRecord& record : reference.inputs)
      if (record.path == old.path) match = &record;
    if (!match) return "was made with input file " + old.path + ", which is not read " + now;
    if (match->size != old.size)
      return "input file " + old.path + " changed " +
             pair("size " + std::to_string(old.size), std::to_string(match->size));
    if (match->sha256 != old.sha256)
      return "input file " + old.path + " changed " + pair("sha256 " + Short(old.sha256), Short(match->sha256));
  }
  // The loop above finds files that are gone or changed; this one finds files that only the
  // reference reads.
  for (const InputFileRecord& record : reference.inputs) {
    bool known = false;
    for (const InputFileRecord& old : stored.inputs) known = known || old.path == record.path;
    if (!known) return "was made without input file " + record.path;
  }
  // Must come before the loop below, which uses the stored item numbers to index the reference's
  // counts.
  if (stored.toys_of_item.size() != reference.toys_of_item.size())
    return "was made with another number of items " +
           pair(std::to_string(stored.toys_of_item.size()), std::to_string(reference.toys_of_item.size()));
  // Without compare_toys, results with the same number of items but other toy counts per item
  // still agree.
  if (compare_toys)
    for (std::size_t item = 0; item < stored.toys_of_item.size(); ++item)
      if (stored.toys_of_item[item] != reference.toys_of_item[item])
        return "was made with other toy counts " +
               pair("item " + std::to_string(item) + ": " + std::to_string(stored.toys_of_item[item]),
                    std::to_string(reference.toys_of_item[item]));
  return "";
}

}  // namespace sterfit::scan
