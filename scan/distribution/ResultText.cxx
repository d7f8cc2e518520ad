// The exact text form of an item's result, shared by the store files, the
// pipes of forked workers and the MPI messages.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "DistributionDetail.h"
#include "SterfitScan/Distribution.h"

namespace sterfit::scan {

// Turns an ItemResult into lines of words and back without losing a bit. SerializeResult writes
// names through EscapeWord and numbers through ExactDouble; ParseResult undoes both with
// UnescapeWord and ParseExactDouble and names the first problem it meets through Refuse. The
// closing end line is what tells a whole text from one cut short. PrintableText stands apart: it
// makes text fit for one line of a message and is not meant to be read back.
std::string ExactDouble(double value) {
  char text[64];
  if (value != value) {
    // %a need not show the sign and payload of a NaN, so its 64 bits are written as 16 hex digits:
    // 0x7ff8000000000000 becomes nan:7ff8000000000000.
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::snprintf(text, sizeof text, "nan:%016" PRIx64, bits);
  } else {
    // Hex digits hold a double exactly, with no decimal rounding: 1.5 is commonly written
    // 0x1.8p+0. Infinities become inf, which strtod reads too.
    std::snprintf(text, sizeof text, "%a", value);
  }
  return text;
}

// On a false return `value` may already be overwritten, so callers must not use it then.
bool ParseExactDouble(const std::string& text, double& value) {
  if (text.rfind("nan:", 0) == 0) {
    char* end = nullptr;
    const std::uint64_t bits = std::strtoull(text.c_str() + 4, &end, 16);
    // 20 is the 4 characters of "nan:" plus 16 digits; a shorter or longer pattern is refused even
    // if it is valid hex.
    if (text.size() != 20 || *end != '\0') return false;
    std::memcpy(&value, &bits, sizeof value);
    // Bits that spell an ordinary number are refused here: such a number has to come in its %a
    // form.
    return value != value;
  }
  // A NaN comes only by its bits, so that a NaN written is the NaN read.
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && value == value;
}

// One way only: a backslash in the input is not escaped, so the result cannot be turned back for
// certain. Bytes from 0x80 pass unchanged, which keeps UTF-8 whole; the loop needs unsigned char
// for that, as a signed one would put them below ' '.
std::string PrintableText(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < ' ' || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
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
  // An empty word would vanish between the blanks, so it is written as a lone %. No other word
  // gives that, since a real % becomes %25.
  return out.empty() ? "%" : out;
}

std::string UnescapeWord(const std::string& word) {
  if (word == "%") return "";
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Both digits must lie inside the word; a % too near the end is kept as it stands. "a%20b"
    // gives "a b".
    if (word[i] == '%' && i + 2 < word.size()) {
      out += static_cast<char>(std::strtol(word.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += word[i];
    }
  }
  return out;
}

// The toys line must come before the toy lines, because ParseResult checks their counts against
// its range.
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

namespace {

// Toy ranges beyond this are no result of any config.
constexpr long long kMaxToyIndex = 1000000;

// Both bounds are inclusive, and `high` must fit an int for the cast. `value` is set only on
// success. errno is cleared first because strtoll sets it on overflow but does not reset it.
bool ParseBoundedInt(const std::string& word, long long low, long long high, int& value) {
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(word.c_str(), &end, 10);
  if (word.empty() || *end != '\0' || errno != 0 || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

// Returns false in every case, so that a caller can set the message and fail in one statement;
// `problem` may be null.
bool Refuse(std::string* problem, const std::string& what) {
  if (problem) *problem = what;
  return false;
}

}  // namespace

// `result` is reset first and filled line by line, so after a false return it may hold part of the
// text.
bool ParseResult(const std::string& text, ItemResult& result, std::string* problem) {
  result = ItemResult();
  static const std::string kLastLine = "end\n";
  if (text.size() < kLastLine.size() || text.compare(text.size() - kLastLine.size(), kLastLine.size(), kLastLine) != 0)
    return Refuse(problem, "no end line (cut short)");
  std::istringstream lines(text);
  std::string line;
  bool have_item = false, have_toys = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, name, number, extra;
    words >> kind;
    if (kind == "item") {
      if (have_item || !(words >> number) || !ParseBoundedInt(number, 0, std::numeric_limits<int>::max(), result.item))
        return Refuse(problem, "field item is not one whole number from 0");
      have_item = true;
    } else if (kind == "toys") {
      std::string begin, end;
      if (have_toys || !(words >> begin >> end) || !ParseBoundedInt(begin, 0, kMaxToyIndex, result.toys_begin) ||
          !ParseBoundedInt(end, result.toys_begin, kMaxToyIndex, result.toys_end))
        return Refuse(problem, "field toys is not a range B E with 0 <= B <= E <= " + std::to_string(kMaxToyIndex));
      have_toys = true;
    } else if (kind == "value") {
      double value;
      if (!(words >> name >> number) || !ParseExactDouble(number, value))
        return Refuse(problem, "field value " + name + " is not an exact number");
      if (!result.values.emplace(UnescapeWord(name), value).second)
        return Refuse(problem, "field value " + name + " is given twice");
    } else if (kind == "toy") {
      int count = 0;
      // Low and high are the same number, so only the exact length of the range passes: after
      // "toys 10 30" each toy line must say 20.
      if (!have_toys || !(words >> name >> number) ||
          !ParseBoundedInt(number, result.toys_end - result.toys_begin, result.toys_end - result.toys_begin, count))
        return Refuse(problem, "field toy " + name + " does not count one value per toy of the range");
      auto [entry, fresh] = result.toys.emplace(UnescapeWord(name), std::vector<double>());
      if (!fresh) return Refuse(problem, "field toy " + name + " is given twice");
      entry->second.reserve(count);
      double value;
      while (words >> number) {
        // The size is tested before the push, so one number too many is refused here; one too few
        // is caught after the loop.
        if (!ParseExactDouble(number, value) || static_cast<int>(entry->second.size()) == count)
          return Refuse(problem, "field toy " + name + " does not hold " + std::to_string(count) + " exact numbers");
        entry->second.push_back(value);
      }
      if (static_cast<int>(entry->second.size()) != count)
        return Refuse(problem, "field toy " + name + " does not hold " + std::to_string(count) + " exact numbers");
    } else if (kind == "end") {
      if (!have_item || !have_toys) return Refuse(problem, std::string("field ") + (have_item ? "toys" : "item") + " is missing");
      return !(lines >> kind) || Refuse(problem, "text after the end line");
    } else {
      return Refuse(problem, "unknown field \"" + EscapeWord(kind) + "\"");
    }
    // A toy line has already been read to its end by its own loop, so this catches extra words on
    // the item, toys and value lines.
    if (words >> extra) return Refuse(problem, "field " + kind + " has extra words");
  }
  return Refuse(problem, "no end line (cut short)");
}

}  // namespace sterfit::scan
