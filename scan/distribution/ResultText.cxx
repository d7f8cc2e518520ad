// The exact text form of an item's result, shared by the store files, the
// pipes of forked workers and the MPI messages.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "DistributionDetail.h"
#include "SterfitScan/Distribution.h"

namespace sterfit::scan {

std::string ExactDouble(double value) {
  char text[64];
  if (value != value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::snprintf(text, sizeof text, "nan:%016" PRIx64, bits);
  } else {
    std::snprintf(text, sizeof text, "%a", value);
  }
  return text;
}

bool ParseExactDouble(const std::string& text, double& value) {
  if (text.rfind("nan:", 0) == 0) {
    char* end = nullptr;
    const std::uint64_t bits = std::strtoull(text.c_str() + 4, &end, 16);
    if (text.size() != 20 || *end != '\0') return false;
    std::memcpy(&value, &bits, sizeof value);
    return true;
  }
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0';
}

// Names and paths are one word in the text: blanks, controls and '%' become
// %XX.
std::string EscapeWord(const std::string& word) {
  std::string out;
  for (unsigned char c : word) {
    if (c <= ' ' || c == '%' || c == 0x7f) {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "%" : out;
}

std::string UnescapeWord(const std::string& word) {
  if (word == "%") return "";
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '%' && i + 2 < word.size()) {
      out += static_cast<char>(std::strtol(word.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += word[i];
    }
  }
  return out;
}

std::string SerializeResult(const ItemResult& result) {
  std::ostringstream out;
  out << "item " << result.item << "\n";
  out << "toys " << result.toys_begin << " " << result.toys_end << "\n";
  for (const auto& [name, value] : result.values) out << "value " << EscapeWord(name) << " " << ExactDouble(value) << "\n";
  for (const auto& [name, values] : result.toys) {
    out << "toy " << EscapeWord(name) << " " << values.size();
    for (double value : values) out << " " << ExactDouble(value);
    out << "\n";
  }
  out << "end\n";
  return out.str();
}

bool ParseResult(const std::string& text, ItemResult& result) {
  result = ItemResult();
  static const std::string kLastLine = "end\n";
  if (text.size() < kLastLine.size() || text.compare(text.size() - kLastLine.size(), kLastLine.size(), kLastLine) != 0)
    return false;
  std::istringstream lines(text);
  std::string line;
  bool have_item = false, have_toys = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, name, number;
    words >> kind;
    if (kind == "item") {
      have_item = static_cast<bool>(words >> result.item);
    } else if (kind == "toys") {
      have_toys = static_cast<bool>(words >> result.toys_begin >> result.toys_end);
    } else if (kind == "value") {
      double value;
      if (!(words >> name >> number) || !ParseExactDouble(number, value)) return false;
      result.values[UnescapeWord(name)] = value;
    } else if (kind == "toy") {
      std::size_t count = 0;
      if (!(words >> name >> count)) return false;
      std::vector<double>& values = result.toys[UnescapeWord(name)];
      values.resize(count);
      for (double& value : values)
        if (!(words >> number) || !ParseExactDouble(number, value)) return false;
    } else if (kind == "end") {
      return have_item && have_toys && !(lines >> kind);
    } else {
      return false;
    }
  }
  return false;
}

}  // namespace sterfit::scan
