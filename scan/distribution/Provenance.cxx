// What a store's results were made from: the canonical config's hash, the
// input files' sizes and hashes, the library, the seed and the toy counts.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <toml++/toml.h>

#include "DistributionDetail.h"
#include "SterfitScan/Distribution.h"
#include "SterfitVersion.h"

namespace sterfit::scan {

namespace {

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void Add(const char* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &size);
    std::string hex;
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

std::string Sha256OfText(const std::string& text) {
  Sha256 hash;
  hash.Add(text.data(), text.size());
  return hash.Hex();
}

InputFileRecord RecordOfFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  struct stat info;
  if (!file || stat(path.c_str(), &info) != 0) Fatal("ERROR: cannot read input file " + path);
  InputFileRecord record{path, static_cast<std::uint64_t>(info.st_size), ""};
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  while (file.read(buffer.data(), buffer.size()) || file.gcount() > 0) hash.Add(buffer.data(), file.gcount());
  record.sha256 = hash.Hex();
  return record;
}

std::string Short(const std::string& hash) { return hash.substr(0, 12) + "..."; }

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
  provenance.config_sha256 = Sha256OfText(WithStringReplaced(analysis.CanonicalText(false), analysis.OutputDir(), ""));
  for (const std::string& path : analysis.InputFiles()) provenance.inputs.push_back(RecordOfFile(path));
  provenance.library_version = LibraryVersion();
  provenance.library_build = LibraryBuild();
  provenance.seed = analysis.Seed();
  for (int item = 0; item < analysis.NumItems(); ++item) provenance.toys_of_item.push_back(analysis.ToysOfItem(item));
  return provenance;
}

std::string FirstDifference(const Provenance& stored, const Provenance& reference, const std::string& now,
                            bool compare_toys) {
  const auto pair = [&now](const std::string& a, const std::string& b) { return "(" + a + ", " + now + " " + b + ")"; };
  if (stored.config_sha256 != reference.config_sha256)
    return "was made with another config " +
           pair("sha256 " + Short(stored.config_sha256), Short(reference.config_sha256));
  if (stored.seed != reference.seed)
    return "was made with another seed " + pair(std::to_string(stored.seed), std::to_string(reference.seed));
  if (stored.library_version != reference.library_version)
    return "was made with library version " + pair(stored.library_version, reference.library_version);
  if (stored.library_build != reference.library_build)
    return "was made with library build " + pair(stored.library_build, reference.library_build);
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
  for (const InputFileRecord& record : reference.inputs) {
    bool known = false;
    for (const InputFileRecord& old : stored.inputs) known = known || old.path == record.path;
    if (!known) return "was made without input file " + record.path;
  }
  if (stored.toys_of_item.size() != reference.toys_of_item.size())
    return "was made with another number of items " +
           pair(std::to_string(stored.toys_of_item.size()), std::to_string(reference.toys_of_item.size()));
  if (compare_toys)
    for (std::size_t item = 0; item < stored.toys_of_item.size(); ++item)
      if (stored.toys_of_item[item] != reference.toys_of_item[item])
        return "was made with other toy counts " +
               pair("item " + std::to_string(item) + ": " + std::to_string(stored.toys_of_item[item]),
                    std::to_string(reference.toys_of_item[item]));
  return "";
}

}  // namespace sterfit::scan
