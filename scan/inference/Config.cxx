// Reading and validating a scan config: one table of keys, each with its
// type, range, default and canonical form, walked by one loop.

#include "SterfitScan/Config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include "SterfitErrors.h"
#include "ResultTable.h"
#include "SterfitMembers.h"
#include "SterfitScan/ScanKinds.h"
#include "toml++/toml.h"

namespace sterfit::scan {

namespace fs = std::filesystem;

// The points are evenly spaced in value, or in ratio on a log axis: 0.1 to 100 with 4 points gives
// 0.1, 1, 10 and 100. A log axis needs low above 0, which ResolveAxis checks for the grid and
// ResolveScanKind for the line.
std::vector<double> Axis::Values() const {
  std::vector<double> values(points);
  for (int i = 0; i < points; ++i) {
    const double t = points > 1 ? i / double(points - 1) : 0.0;
    values[i] = log ? low * std::pow(high / low, t) : low + (high - low) * t;
  }
  // Rounding in pow or in the sum can miss the upper end by a last digit, so the end is stored
  // exactly. A single point stays at low.
  if (points > 1) values.back() = high;
  return values;
}

namespace {

constexpr const char* kEventSampleDir = "data_inputs/ktmb_BNBplusNuMI_OSC/";
constexpr double kMaxDm2 = 1e4;
constexpr int kMaxToys = 1000000;

// What reading one config needs besides its keys.
struct Context {
  // Start of each error line about a key: the config's name, or the "--set" text for an override.
  std::string origin;
  // Folder against which PathKey resolves relative paths, for the file and for overrides alike.
  std::string base_dir;
};

// TOML's basic string: control characters escaped, so that an error line
// stays one line.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    // The cast matters where char is signed: a UTF-8 byte above 0x7f would be negative, compare
    // below a space and be escaped. With it such bytes pass through unchanged.
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) {
      // Room for the backslash, the "u", four hex digits and the closing null, 7 bytes in total.
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(c));
      quoted += code;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Gives the offending value as an error line shows it. Strings go through Quoted, while other
// nodes are printed by the TOML library and then folded onto one line.
std::string TomlText(const toml::node& node) {
  if (const auto* text = node.as_string()) return Quoted(text->get());
  std::ostringstream out;
  node.visit([&out](const auto& value) { out << value; });
  // An array or table prints over lines: one line for an error.
  std::string line;
  bool line_start = false;
  for (char c : out.str()) {
    if (c == '\n') {
      // A newline is not copied but remembered, and the indentation after it is skipped. The next
      // visible character is then preceded by a single space, so an array printed as "[", "1,",
      // "2" and "]" on four lines becomes "[ 1, 2 ]".
      line_start = true;
    } else if (!(line_start && c == ' ')) {
      if (line_start && !line.empty() && line.back() != ' ') line += ' ';
      line += c;
      line_start = false;
    }
  }
  return line;
}

// The readers below rely on this not returning: they use the node's value right after the check
// without testing it again.
[[noreturn]] void KeyError(const Context& context, const std::string& key, const std::string& what,
                           const toml::node& node) {
  Fatal("ERROR: " + context.origin + ": " + key + " must be " + what + ", not " + TomlText(node));
}

// 17 significant digits are enough to read back the same double, so two different values cannot
// share one canonical text. The price is that 0.1 is written as 0.10000000000000001.
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Six significant digits, for messages meant to be read. Canonical text uses Number instead, as
// this form can merge nearby values.
std::string ShortNumber(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// TOML separates 100 from 100.0, and a real key accepts both. Other types give nullopt, which
// callers turn into a KeyError.
std::optional<double> RealOf(const toml::node& node) {
  if (node.is_floating_point()) return node.as_floating_point()->get();
  if (node.is_integer()) return static_cast<double>(node.as_integer()->get());
  return std::nullopt;
}

// A plain function pointer that returns a reference to one member. The same accessor serves to
// write the member when reading the config and to read it when writing the text, so the two cannot
// drift apart. Lambdas without captures convert to it.
template <class T>
using Field = T& (*)(ScanConfig&);

// The accessors take a mutable config, so the const is cast away for the call. That holds as long
// as an accessor just returns a reference and changes nothing; the result is const again.
template <class T>
const T& Read(Field<T> field, const ScanConfig& config) {
  return field(const_cast<ScanConfig&>(config));
}

// One key of the config: how it is read into the config and how it is
// written back in the canonical text.
struct Key {
  std::string name;
  // Checks the node's type and range before storing it, and ends in KeyError when it does not fit.
  std::function<void(const toml::node&, ScanConfig&, const Context&)> read;
  // An empty string means that the key is left out of the canonical text, which is how WrittenWhen
  // hides a key.
  std::function<std::string(const ScanConfig&)> write;
  // Set through ToyCount. CanonicalText drops such keys unless it is asked for the toy counts.
  bool toy_count = false;
  bool presentation = false;  // changes how results are shown, not what is computed
};

// Strict about the type: 1, 0 or the string "true" are refused rather than converted.
Key BoolKey(const std::string& name, Field<bool> field) {
  return {name,
          [name, field](const toml::node& node, ScanConfig& config, const Context& context) {
            if (!node.is_boolean()) KeyError(context, name, "true or false", node);
            field(config) = node.as_boolean()->get();
          },
          [field](const ScanConfig& config) { return std::string(Read(field, config) ? "true" : "false"); }};
}

// Takes TOML integers alone, so 3.0 is refused. The bounds are inclusive and are also spelled out
// in the error message.
template <class T>
Key IntegerKey(const std::string& name, Field<T> field, long long low, long long high) {
  const std::string what = "an integer from " + std::to_string(low) + " to " + std::to_string(high);
  return {name,
          [name, field, low, high, what](const toml::node& node, ScanConfig& config, const Context& context) {
            if (!node.is_integer()) KeyError(context, name, what, node);
            const long long value = node.as_integer()->get();
            // The range is tested in the wide type before the cast to T. Cast first, a value
            // beyond the range of int could wrap into the allowed range and pass.
            if (value < low || value > high) KeyError(context, name, what, node);
            field(config) = static_cast<T>(value);
          },
          [field](const ScanConfig& config) { return std::to_string(Read(field, config)); }};
}

std::string RangeText(double low, double high) { return "from " + ShortNumber(low) + " to " + ShortNumber(high); }

Key RealKey(const std::string& name, Field<double> field, double low, double high) {
  const std::string what = "a number " + RangeText(low, high);
  return {name,
          [name, field, low, high, what](const toml::node& node, ScanConfig& config, const Context& context) {
            const std::optional<double> value = RealOf(node);
            // TOML has nan and inf. Written as the negation of "inside the range", the test also
            // refuses nan, for which both comparisons are false.
            if (!value || !(*value >= low && *value <= high)) KeyError(context, name, what, node);
            field(config) = *value;
          },
          [field](const ScanConfig& config) { return Number(Read(field, config)); }};
}

// A choice is stored as its position in the list, so for an enum the names must stand in the order
// of its values. In plots.mixing_axis, "sin2_2theta_mumu" is stored as 2. Reordering a list
// changes what stored numbers mean.
template <class T>
Key ChoiceKey(const std::string& name, Field<T> field, const std::vector<std::string>& choices) {
  std::string what = "one of";
  for (std::size_t k = 0; k < choices.size(); ++k) what += (k ? ", " : " ") + Quoted(choices[k]);
  return {name,
          [name, field, choices, what](const toml::node& node, ScanConfig& config, const Context& context) {
            const auto* text = node.as_string();
            const auto found = text ? std::find(choices.begin(), choices.end(), text->get()) : choices.end();
            if (found == choices.end()) KeyError(context, name, what, node);
            field(config) = static_cast<T>(found - choices.begin());
          },
          [field, choices](const ScanConfig& config) {
            // The same position leads back to the name. at() throws if the field holds a value
            // beyond the list.
            return Quoted(choices.at(static_cast<int>(Read(field, config))));
          }};
}

// A path relative to the config's folder, kept absolute; a directory keeps
// a trailing "/" because the library joins names to it by concatenation.
Key PathKey(const std::string& name, Field<std::string> field, bool directory) {
  return {name,
          [name, field, directory](const toml::node& node, ScanConfig& config, const Context& context) {
            const auto* text = node.as_string();
            if (!text || text->get().empty()) KeyError(context, name, "a path", node);
            std::error_code error;
            // Joining an absolute path to base_dir yields that absolute path, so both forms work.
            // The normal form removes "." and ".." by text alone, without following symbolic
            // links, and gives IsInside comparable strings.
            std::string path = fs::absolute(fs::path(context.base_dir) / text->get(), error).lexically_normal().string();
            if (error) KeyError(context, name, "a usable path (" + error.message() + ")", node);
            if (directory && path.back() != '/') path += '/';
            // A file, or the output folder, loses a trailing "/" so that "out" and "out/" give the
            // same canonical text. The length test keeps the root "/" from becoming an empty path.
            if (!directory && path.size() > 1 && path.back() == '/') path.pop_back();
            field(config) = path;
          },
          [field](const ScanConfig& config) { return Quoted(Read(field, config)); }};
}

std::string ListText(const std::vector<double>& values) {
  std::string text = "[";
  for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + Number(values[k]);
  return text + "]";
}

// Reads numbers within inclusive bounds and reports through ok whether the whole node qualified.
// On failure the returned list may hold just the elements before the bad one, so callers test ok
// before using it.
std::vector<double> RealsOf(const toml::node& node, double low, double high, std::size_t min_size, bool& ok) {
  std::vector<double> values;
  const auto* array = node.as_array();
  // A lower limit on the length, not an exact one: a caller that needs a fixed size checks it
  // afterwards, as PointListKey does.
  ok = array && array->size() >= min_size;
  if (!ok) return values;
  for (const toml::node& element : *array) {
    const std::optional<double> value = RealOf(element);
    // Once false, ok stays false. A nan element fails both comparisons and so fails the list.
    ok = ok && value && *value >= low && *value <= high;
    if (ok) values.push_back(*value);
  }
  return values;
}

// A list of numbers; sorted and without repeats when `sorted`.
Key RealListKey(const std::string& name, Field<std::vector<double>> field, double low, double high, bool sorted,
                bool open_ends) {
  const std::string what = "a non-empty list of numbers " + (open_ends ? "between " + ShortNumber(low) + " and " +
                                                                             ShortNumber(high) + " (ends excluded)"
                                                                       : RangeText(low, high));
  return {name,
          [=](const toml::node& node, ScanConfig& config, const Context& context) {
            bool ok = false;
            std::vector<double> values = RealsOf(node, low, high, 1, ok);
            // RealsOf tests closed bounds. With open ends, a value equal to low or high is refused
            // here, so methods.levels takes neither 0 nor 1.
            if (open_ends)
              ok = ok && std::all_of(values.begin(), values.end(), [&](double v) { return v > low && v < high; });
            if (!ok) KeyError(context, name, what, node);
            if (sorted) {
              // unique removes equal neighbours only, so the sort must come first: [0.95, 0.9,
              // 0.95] becomes [0.9, 0.95]. LevelsKey depends on the sorted order too.
              std::sort(values.begin(), values.end());
              values.erase(std::unique(values.begin(), values.end()), values.end());
            }
            field(config) = values;
          },
          [field](const ScanConfig& config) { return ListText(Read(field, config)); }};
}

// The one place that knows each parameter's range: parameter 0 goes up to kMaxDm2 and the mixings
// up to 1. A nan fails it.
bool InParameterRange(int parameter, double value) {
  return value >= 0 && value <= (parameter == 0 ? kMaxDm2 : 1.0);
}

// Reads a list of number triples. The limits given to RealsOf are the widest of the three
// parameters, so each coordinate is then checked against its own range: [5, 5, 0] passes the first
// test and fails the second.
Key PointListKey(const std::string& name, Field<std::vector<Point>> field, bool may_be_empty = false) {
  const std::string what = std::string(may_be_empty ? "a" : "a non-empty") + " list of points [dm2_41, sin2_2theta_14, sin2_theta_24] with dm2_41 from 0 to " +
                           ShortNumber(kMaxDm2) + " and mixings from 0 to 1";
  return {name,
          [=](const toml::node& node, ScanConfig& config, const Context& context) {
            const auto* array = node.as_array();
            if (!array || (array->empty() && !may_be_empty)) KeyError(context, name, what, node);
            std::vector<Point> points;
            for (const toml::node& element : *array) {
              bool ok = false;
              const std::vector<double> values = RealsOf(element, 0, kMaxDm2, kNumParameters, ok);
              // RealsOf accepts longer arrays, so four numbers are turned away here. The test also
              // comes before values is indexed.
              ok = ok && values.size() == kNumParameters;
              for (int p = 0; ok && p < kNumParameters; ++p) ok = InParameterRange(p, values[p]);
              if (!ok) KeyError(context, name, what, node);
              points.push_back({values[0], values[1], values[2]});
            }
            field(config) = points;
          },
          [field](const ScanConfig& config) {
            std::string text = "[";
            const std::vector<Point>& points = Read(field, config);
            for (std::size_t k = 0; k < points.size(); ++k)
              text += (k ? ", " : "") + ListText({points[k].begin(), points[k].end()});
            return text + "]";
          }};
}

// The names are stored as one flag per parameter, so their order and repeats are lost. Two configs
// that list the same names in another order therefore get the same canonical text.
Key ParameterSetKey(const std::string& name, Field<std::array<bool, kNumParameters>> field,
                    bool may_be_empty = false) {
  const std::string what = std::string(may_be_empty ? "a" : "a non-empty") +
                           " list of names from \"dm2_41\", \"sin2_2theta_14\", \"sin2_theta_24\"";
  return {name,
          [=](const toml::node& node, ScanConfig& config, const Context& context) {
            const auto* array = node.as_array();
            if (!array || (array->empty() && !may_be_empty)) KeyError(context, name, what, node);
            std::array<bool, kNumParameters> set = {false, false, false};
            for (const toml::node& element : *array) {
              const auto* text = element.as_string();
              const auto* found = text ? std::find(std::begin(kParameterNames), std::end(kParameterNames), text->get())
                                       : std::end(kParameterNames);
              if (found == std::end(kParameterNames)) KeyError(context, name, what, node);
              // The position in kParameterNames is the parameter's index, the same index that
              // Point and the axes use.
              set[found - std::begin(kParameterNames)] = true;
            }
            field(config) = set;
          },
          [field](const ScanConfig& config) {
            std::string text = "[";
            bool first = true;
            for (int p = 0; p < kNumParameters; ++p) {
              if (!Read(field, config)[p]) continue;
              text += (first ? "" : ", ") + Quoted(kParameterNames[p]);
              first = false;
            }
            return text + "]";
          }};
}

// Each index may be -1, which ResolvePlotPoint later replaces by the middle. The real upper limit
// depends on grid.points, which may not have been read yet, so this reader applies just a coarse
// bound.
Key GridIndexKey(const std::string& name, Field<std::array<int, 2>> field) {
  const std::string what = "two grid indices [x, y] from 0, or [-1, -1] for the grid's middle";
  return {name,
          [=](const toml::node& node, ScanConfig& config, const Context& context) {
            const auto* array = node.as_array();
            if (!array || array->size() != 2) KeyError(context, name, what, node);
            std::array<int, 2> indices = {};
            for (int k = 0; k < 2; ++k) {
              const auto* value = (*array)[k].as_integer();
              if (!value || value->get() < -1 || value->get() > 1000) KeyError(context, name, what, node);
              indices[k] = static_cast<int>(value->get());
            }
            field(config) = indices;
          },
          [field](const ScanConfig& config) {
            const std::array<int, 2>& v = Read(field, config);
            return "[" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + "]";
          }};
}

// A key that a top-up changes: left out of the provenance's canonical text.
Key ToyCount(Key key) {
  key.toy_count = true;
  return key;
}

// A key written in the canonical text only when `when` holds: the toy keys
// of a fixed count keep the text (and so the stores) of the fixed form.
Key WrittenWhen(bool (*when)(const ScanConfig&), Key key) {
  // The capture takes its own copy of the old writer before key.write is replaced. Calling
  // key.write from inside the lambda instead would depend on an object that is gone once the key
  // is returned.
  key.write = [when, write = key.write](const ScanConfig& config) {
    return when(config) ? write(config) : std::string();
  };
  return key;
}
// Meaningful once ResolveToys has set toys_min. From then on this test and AdaptiveToys are
// opposites, so the canonical text holds either toys.per_point or the toys.min and toys.max form,
// never both.
bool FixedToys(const ScanConfig& config) { return config.toys_min == config.toys; }
bool AdaptiveToys(const ScanConfig& config) { return !FixedToys(config); }
// A key that changes only the outputs drawn from stored results: left out
// of the provenance's canonical text, so that a change recomputes nothing.
Key Presentation(Key key) {
  key.presentation = true;
  return key;
}

// 16 digits rather than 17, so that 0.95 is shown as 0.95 and not as 0.94999999999999996, while
// levels that LevelName would merge can still be told apart.
std::string LevelText(double level) {
  char text[64];
  std::snprintf(text, sizeof text, "%.16g", level);
  return text;
}

// Levels are named by LevelName in the outputs: two that print the same
// would share columns and files.
Key LevelsKey(Key key) {
  // Kept by copy, as key.read is about to be replaced by the wrapper that calls it.
  const auto read = key.read;
  key.read = [read](const toml::node& node, ScanConfig& config, const Context& context) {
    read(node, config, context);
    // Comparing neighbours is enough because the wrapped reader has just sorted the levels.
    // Starting at 1 also covers a list with a single level.
    for (std::size_t k = 1; k < config.levels.size(); ++k)
      if (LevelName(config.levels[k]) == LevelName(config.levels[k - 1]))
        Fatal("ERROR: " + context.origin + ": methods.levels " + LevelText(config.levels[k - 1]) + " and " +
              LevelText(config.levels[k]) + " are both named " + LevelName(config.levels[k]) +
              "% in the outputs; give levels that differ in their first 6 digits");
  };
  return key;
}

// The position of a name is the value stored in Axis::parameter by grid.x and grid.y.
const std::vector<std::string> kParameterChoices(std::begin(kParameterNames), std::end(kParameterNames));

// An entry here makes a key readable from file and "--set", writable in the canonical text and a
// candidate for spelling hints. Defaults are not listed: they come from ScanConfig or are filled
// in by Resolve. Integer seeds stop at the signed 64-bit maximum because TOML integers are signed.
std::vector<Key> MakeKeys() {
  std::vector<Key> keys = {
      IntegerKey<std::uint64_t>("seed", [](ScanConfig& c) -> std::uint64_t& { return c.seed; }, 0,
                                std::numeric_limits<std::int64_t>::max()),
      PathKey("output", [](ScanConfig& c) -> std::string& { return c.output; }, false),
      PathKey("inputs.folder", [](ScanConfig& c) -> std::string& { return c.folder; }, true),
      PathKey("inputs.cv_file", [](ScanConfig& c) -> std::string& { return c.cv_file; }, false),
      PathKey("inputs.dirt_file", [](ScanConfig& c) -> std::string& { return c.dirt_file; }, false),
      PathKey("inputs.mcstat_file", [](ScanConfig& c) -> std::string& { return c.mcstat_file; }, false),
      PathKey("inputs.fluxxs_dir", [](ScanConfig& c) -> std::string& { return c.fluxxs_dir; }, true),
      PathKey("inputs.detector_dir", [](ScanConfig& c) -> std::string& { return c.detector_dir; }, true),
      RealKey("exposure.bnb", [](ScanConfig& c) -> double& { return c.exposure_bnb; }, 1e-3, 1e3),
      RealKey("exposure.numi", [](ScanConfig& c) -> double& { return c.exposure_numi; }, 1e-3, 1e3),
      ChoiceKey<int>("grid.x", [](ScanConfig& c) -> int& { return c.x.parameter; }, kParameterChoices),
      ChoiceKey<int>("grid.y", [](ScanConfig& c) -> int& { return c.y.parameter; }, kParameterChoices),
      IntegerKey<int>("grid.points", [](ScanConfig& c) -> int& { return c.x.points; }, 2, 1000),
      RealKey("grid.x_min", [](ScanConfig& c) -> double& { return c.x.low; }, 0, kMaxDm2),
      RealKey("grid.x_max", [](ScanConfig& c) -> double& { return c.x.high; }, 0, kMaxDm2),
      RealKey("grid.y_min", [](ScanConfig& c) -> double& { return c.y.low; }, 0, kMaxDm2),
      RealKey("grid.y_max", [](ScanConfig& c) -> double& { return c.y.high; }, 0, kMaxDm2),
      BoolKey("grid.x_log", [](ScanConfig& c) -> bool& { return c.x.log; }),
      BoolKey("grid.y_log", [](ScanConfig& c) -> bool& { return c.y.log; }),
      BoolKey("grid.third_profiled", [](ScanConfig& c) -> bool& { return c.third_profiled; }),
      RealKey("grid.third_value", [](ScanConfig& c) -> double& { return c.third_value; }, 0, kMaxDm2),
      ChoiceKey<DataKind>("data.kind", [](ScanConfig& c) -> DataKind& { return c.data; }, DataKindNames()),
      RealKey("data.dm2_41", [](ScanConfig& c) -> double& { return c.data_point[0]; }, 0, kMaxDm2),
      RealKey("data.sin2_2theta_14", [](ScanConfig& c) -> double& { return c.data_point[1]; }, 0, 1),
      RealKey("data.sin2_theta_24", [](ScanConfig& c) -> double& { return c.data_point[2]; }, 0, 1),
      IntegerKey<std::uint64_t>("data.seed", [](ScanConfig& c) -> std::uint64_t& { return c.data_seed; }, 0,
                                std::numeric_limits<std::int64_t>::max()),
      BoolKey("methods.surface", [](ScanConfig& c) -> bool& { return c.surface; }),
      BoolKey("methods.gaussian_cls", [](ScanConfig& c) -> bool& { return c.gaussian_cls; }),
      BoolKey("methods.toy_cls", [](ScanConfig& c) -> bool& { return c.toy_cls; }),
      BoolKey("methods.feldman_cousins", [](ScanConfig& c) -> bool& { return c.feldman_cousins; }),
      Presentation(LevelsKey(
          RealListKey("methods.levels", [](ScanConfig& c) -> std::vector<double>& { return c.levels; }, 0, 1, true, true))),
      WrittenWhen(FixedToys, ToyCount(IntegerKey<int>("toys.per_point", [](ScanConfig& c) -> int& { return c.toys; },
                                                      0, kMaxToys))),
      WrittenWhen(AdaptiveToys, ToyCount(IntegerKey<int>("toys.max", [](ScanConfig& c) -> int& { return c.toys; },
                                                         0, kMaxToys))),
      WrittenWhen(AdaptiveToys,
                  IntegerKey<int>("toys.min", [](ScanConfig& c) -> int& { return c.toys_min; }, 1, kMaxToys)),
      WrittenWhen(AdaptiveToys, RealKey("toys.significance",
                                        [](ScanConfig& c) -> double& { return c.toys_significance; }, 0.5, 10)),
      WrittenWhen(AdaptiveToys,
                  BoolKey("toys.expected_bands", [](ScanConfig& c) -> bool& { return c.toys_expected_bands; })),
      ToyCount(IntegerKey<int>("toys.per_cycle", [](ScanConfig& c) -> int& { return c.toys_per_cycle; }, 1,
                               kMaxToys)),
      BoolKey("toys.fixed_covariance", [](ScanConfig& c) -> bool& { return c.fixed_covariance; }),
      ParameterSetKey("feldman_cousins.free",
                      [](ScanConfig& c) -> std::array<bool, kNumParameters>& { return c.fc_free; }),
      RealKey("fit.screen_dm2_min", [](ScanConfig& c) -> double& { return c.screen.dm2_low; }, 1e-6, kMaxDm2),
      RealKey("fit.screen_dm2_max", [](ScanConfig& c) -> double& { return c.screen.dm2_high; }, 1e-6, kMaxDm2),
      IntegerKey<int>("fit.screen_dm2_points", [](ScanConfig& c) -> int& { return c.screen.dm2_points; }, 2, 10000),
      IntegerKey<int>("fit.screen_mixing_points", [](ScanConfig& c) -> int& { return c.screen.mixing_points; }, 3,
                      1001),
      IntegerKey<int>("fit.polish", [](ScanConfig& c) -> int& { return c.screen.polish; }, 1, 100),
      Presentation(GridIndexKey("plots.point", [](ScanConfig& c) -> std::array<int, 2>& { return c.plot_point; })),
      Presentation(ChoiceKey<int>("plots.mixing_axis", [](ScanConfig& c) -> int& { return c.plot_mixing; },
                                  {"grid", "sin2_2theta_ee", "sin2_2theta_mumu", "sin2_2theta_mue"})),
      ChoiceKey<ScanKind>("scan.kind", [](ScanConfig& c) -> ScanKind& { return c.kind; }, ScanKindNames()),
      PointListKey("scan.points", [](ScanConfig& c) -> std::vector<Point>& { return c.points; }, true),
      IntegerKey<int>("line.points", [](ScanConfig& c) -> int& { return c.line.points; }, 2, 1000),
      RealKey("line.dm2_min", [](ScanConfig& c) -> double& { return c.line.low; }, 0, kMaxDm2),
      RealKey("line.dm2_max", [](ScanConfig& c) -> double& { return c.line.high; }, 0, kMaxDm2),
      BoolKey("line.dm2_log", [](ScanConfig& c) -> bool& { return c.line.log; }),
      RealKey("line.sin2_2theta_14", [](ScanConfig& c) -> double& { return c.line_mixing[1]; }, 0, 1),
      RealKey("line.sin2_theta_24", [](ScanConfig& c) -> double& { return c.line_mixing[2]; }, 0, 1),
      ParameterSetKey("line.profiled",
                      [](ScanConfig& c) -> std::array<bool, kNumParameters>& { return c.line_profiled; }, true),
  };
  // These keys depend on a name known at run time, which a captureless accessor cannot carry. They
  // are therefore built by hand with lambdas that own a copy of the name, instead of through
  // BoolKey.
  for (const SystematicSwitch& sw : kSystematicSwitches) {
    const std::string name = sw.name;
    keys.push_back({"systematics." + name,
                    [name](const toml::node& node, ScanConfig& config, const Context& context) {
                      if (!node.is_boolean()) KeyError(context, "systematics." + name, "true or false", node);
                      config.systematics[name] = node.as_boolean()->get();
                    },
                    [name](const ScanConfig& config) { return std::string(config.systematics.at(name) ? "true" : "false"); }});
  }
  // Same scheme as the systematics, with the sample's stem as the name in both the key and the
  // map.
  for (const SampleSwitch& sw : kSampleSwitches) {
    const std::string stem = sw.stem;
    keys.push_back({"samples." + stem,
                    [stem](const toml::node& node, ScanConfig& config, const Context& context) {
                      if (!node.is_boolean()) KeyError(context, "samples." + stem, "true or false", node);
                      config.samples[stem] = node.as_boolean()->get();
                    },
                    [stem](const ScanConfig& config) { return std::string(config.samples.at(stem) ? "true" : "false"); }});
  }
  // Sorted by name, so moving an entry in the table or a switch in its list does not alter the
  // canonical text.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.name < b.name; });
  return keys;
}

// Built on the first call and kept for the rest of the run, so the pointers that FindKey hands out
// stay valid.
const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = MakeKeys();
  return keys;
}

// Takes the full dotted name, such as "grid.points". A section name alone gives nullptr, which
// ReadTable relies on to tell sections from keys.
const Key* FindKey(const std::string& name) {
  for (const Key& key : Keys())
    if (key.name == name) return &key;
  return nullptr;
}

// The added dot makes the match end at a whole part of the name: "grid" is a section because of
// "grid.x", while "gri" is not.
bool IsSection(const std::string& prefix) {
  for (const Key& key : Keys())
    if (key.name.rfind(prefix + ".", 0) == 0) return true;
  return false;
}

// The edit distance of two names, a swap of neighbours counting as one edit.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
  // row and column stand for an empty prefix, which costs one edit per character.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of dropping a character of a, adding one of b, or replacing one by the other,
      // which is free when they already agree.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // Two crossed neighbours continue from the prefixes before both of them at a cost of 1. Thus
      // "pionts" is 1 away from "points"; by replacement alone it would be 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// "unknown key "grid.pionts" (did you mean "grid.points"?)": the nearest key
// or section, when it is near enough to be a misspelling.
std::string UnknownKey(const std::string& name) {
  // A set, because many keys share a section. It also fixes the order of the candidates, so on
  // equal distance the alphabetically first one is suggested.
  std::set<std::string> candidates;
  for (const Key& key : Keys()) {
    candidates.insert(key.name);
    // Adds the part before each dot, so that a misspelled section is matched as well:
    // "grid.points" contributes "grid".
    for (std::size_t dot = key.name.find('.'); dot != std::string::npos; dot = key.name.find('.', dot + 1))
      candidates.insert(key.name.substr(0, dot));
  }
  std::string nearest;
  // One more than the largest distance accepted, since the loop asks for less. "grid.pionts" has
  // 11 characters, 11 / 4 is 2, and so up to 2 edits count as a misspelling; a name of 20
  // characters may be 5 away.
  std::size_t best = std::max<std::size_t>(2, name.size() / 4) + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = EditDistance(name, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  return "unknown key " + Quoted(name) + (nearest.empty() ? "" : " (did you mean " + Quoted(nearest) + "?)");
}

// Reads every leaf of `table` through its key; a name that is neither a key
// nor a section of keys is unknown.
void ReadTable(const toml::table& table, const std::string& prefix, ScanConfig& config, const Context& context,
               std::set<std::string>& given) {
  for (const auto& [name, node] : table) {
    // Nested tables and dotted keys both arrive as nested tables, and joining the names with dots
    // gives the form used in the key table.
    const std::string full = prefix.empty() ? std::string(name.str()) : prefix + "." + std::string(name.str());
    if (const Key* key = FindKey(full)) {
      key->read(node, config, context);
      // Records that the key was set, even to its default value. Resolve needs this to tell a
      // chosen value from one that it may replace.
      given.insert(full);
    } else if (node.is_table() && IsSection(full)) {
      // Recursion ends at the keys. A plain value under a section's name, such as grid = 3, fails
      // the table test and is reported as unknown.
      ReadTable(*node.as_table(), full, config, context, given);
    } else {
      Fatal("ERROR: " + context.origin + ": " + UnknownKey(full));
    }
  }
}

// Turns the library's parse exception into the program's own one-line error with the place in the
// text, so callers get either a table or no return.
toml::table ParseToml(const std::string& text, const std::string& origin) {
  try {
    return toml::parse(text, origin);
  } catch (const toml::parse_error& error) {
    Fatal("ERROR: " + origin + ":" + std::to_string(error.source().begin.line) + ": " +
          std::string(error.description()));
  }
}

// A command-line text as it can be shown on one line: control characters
// escaped as in a TOML string.
std::string OneLine(const std::string& text) {
  std::string shown;
  // Iterating as unsigned char keeps UTF-8 bytes above the control range. Unlike Quoted, quotes
  // and backslashes stay as typed, because the text is shown as a command-line argument and not as
  // a TOML string.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      shown += escape;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// "--set key=value" after the config's file: the value is read as a TOML
// value, or else taken as a string.  Its errors name the setting, not the
// file.
void ReadOverride(const std::string& setting, ScanConfig& config, const std::string& base_dir,
                  std::set<std::string>& given) {
  const Context context{"--set " + OneLine(setting), base_dir};
  // The split is at the first "=", so a value may itself contain one, as in a path. A setting that
  // starts with "=" has no key and is refused.
  const std::size_t equals = setting.find('=');
  if (equals == std::string::npos || equals == 0) Fatal("ERROR: " + context.origin + ": not KEY=VALUE");
  const std::string name = setting.substr(0, equals);
  const std::string value = setting.substr(equals + 1);
  const Key* key = FindKey(name);
  // A section is not accepted here, so an override sets one key at a time.
  if (!key) Fatal("ERROR: " + context.origin + ": " + UnknownKey(name));
  toml::table holder;
  try {
    // Wrapping the value in a one-key document lets the TOML parser decide its type: 5 becomes an
    // integer and [0.9, 0.95] an array. A bare word such as toy does not parse and is kept as a
    // string, which spares quoting in the shell.
    holder = toml::parse("v = " + value);
  } catch (const toml::parse_error&) {
    holder.insert_or_assign("v", value);
  }
  // "3\nseed = 5" is not one value.
  if (holder.size() != 1) holder = toml::table{{"v", value}};
  // The same reader as for the file, so types and ranges are checked alike and the value replaces
  // what the file gave.
  key->read(*holder.get("v"), config, context);
  given.insert(name);
}

// Ends of a grid axis when the config gives none, in the parameter's own units.
struct AxisDefaults {
  double low;
  double high;
};
// Indexed by parameter and not by axis, so swapping grid.x and grid.y takes the default ranges
// along.
constexpr AxisDefaults kAxisDefaults[kNumParameters] = {{0.1, 100}, {1e-3, 1}, {1e-3, 1}};

[[noreturn]] void ConfigError(const ScanConfig& config, const std::string& problem) {
  Fatal("ERROR: " + config.origin + ": " + problem);
}

// Needs axis.parameter to be settled, since both the default ends and the allowed range depend on
// it. An end that was given is kept, and the other may still come from the defaults.
void ResolveAxis(ScanConfig& config, Axis& axis, const std::string& name, const std::set<std::string>& given) {
  if (!given.count("grid." + name + "_min")) axis.low = kAxisDefaults[axis.parameter].low;
  if (!given.count("grid." + name + "_max")) axis.high = kAxisDefaults[axis.parameter].high;
  const std::string parameter = kParameterNames[axis.parameter];
  // The readers of the grid ends allow values up to kMaxDm2 because they do not know the axis's
  // parameter. An end of 5 on a mixing axis gets through there and is stopped here.
  for (const auto& [end, value] : {std::pair{"_min", axis.low}, std::pair{"_max", axis.high}}) {
    if (!InParameterRange(axis.parameter, value))
      ConfigError(config, "grid." + name + end + " is outside the range of " + parameter + " (" + ShortNumber(value) +
                              ")");
  }
  if (!(axis.high > axis.low))
    ConfigError(config, "grid." + name + "_max must be above grid." + name + "_min (" + ShortNumber(axis.high) +
                            " is not above " + ShortNumber(axis.low) + ")");
  // Axis::Values divides by low on a log axis, and ratios from 0 cannot be spaced.
  if (axis.log && axis.low <= 0) ConfigError(config, "grid." + name + "_min must be above 0 on a log axis");
}

void RequirePath(const ScanConfig& config, const std::string& key, const std::string& path, bool directory) {
  // The error_code overloads report failure without throwing, so an unreadable path ends in a
  // config error that names its key.
  std::error_code error;
  const bool ok = directory ? fs::is_directory(path, error) : fs::is_regular_file(path, error);
  // A path that does not exist may also set the error code. It is let through here so that it gets
  // the plainer "missing" message below.
  if (error && error != std::errc::no_such_file_or_directory)
    ConfigError(config, key + " names " + Quoted(path) + ", which cannot be read (" + error.message() + ")");
  if (!ok)
    ConfigError(config, key + " names a missing " + (directory ? "folder " : "file ") + Quoted(path));
}

// The fixed count toys.per_point is toys.min = toys.max; an adaptive range
// starts with one cycle unless toys.min says otherwise.
void ResolveToys(ScanConfig& config, const std::set<std::string>& given) {
  // The two forms are told apart by which keys were given, not by their values, since the members
  // hold defaults in either case.
  const bool fixed = given.count("toys.per_point") > 0;
  const bool adaptive = given.count("toys.min") || given.count("toys.max");
  if (fixed && adaptive)
    ConfigError(config, "toys.per_point is the fixed count toys.min = toys.max: give either it or toys.min and "
                        "toys.max");
  const std::string count = adaptive ? "toys.max" : "toys.per_point";
  // With toys.min alone, the maximum is set equal to it, which makes the count fixed.
  if (adaptive && !given.count("toys.max")) config.toys = config.toys_min;
  // Zero toys is a valid setting as long as neither toy method is on. The message names whichever
  // key the user is expected to change.
  if ((config.toy_cls || config.feldman_cousins) && config.toys < 1)
    ConfigError(config, count + " must be at least 1 when methods.toy_cls or methods.feldman_cousins is on");
  // With toys.max = 1000 and 100 toys per cycle the minimum becomes 100; with toys.max = 50 it is
  // held at 50. In the fixed form it equals the count, which is what FixedToys tests.
  if (!given.count("toys.min")) config.toys_min = adaptive ? std::min(config.toys, config.toys_per_cycle) : config.toys;
  if (config.toys_min > config.toys)
    ConfigError(config, "toys.min must not be above toys.max (" + std::to_string(config.toys_min) + " is above " +
                            std::to_string(config.toys) + ")");
}

// A list of points only with scan.kind "points", the keys of the line only
// with scan.kind "line": a scan of another kind would leave them unread.
void ResolveScanKind(ScanConfig& config) {
  const std::string kind = Quoted(ScanKindNames().at(static_cast<int>(config.kind)));
  if (config.kind == ScanKind::kPoints && config.points.empty())
    ConfigError(config, "scan.points must hold at least one point [dm2_41, sin2_2theta_14, sin2_theta_24] when "
                        "scan.kind is \"points\"");
  if (config.kind != ScanKind::kPoints && !config.points.empty())
    ConfigError(config, "scan.points holds points, but scan.kind is " + kind + ": set scan.kind = \"points\"");
  if (config.kind != ScanKind::kLine) {
    // A default config serves as the reference: a line key counts as set when its written form
    // differs from the default's. Giving such a key its default value is therefore accepted for
    // other scan kinds.
    static const ScanConfig defaults;
    for (const Key& key : Keys())
      if (key.name.rfind("line.", 0) == 0 && key.write(config) != key.write(defaults))
        ConfigError(config, key.name + " is set, but scan.kind is " + kind + ": set scan.kind = \"line\"");
    return;
  }
  // Reached for a line scan alone, after the return above, so unused line settings are not checked
  // against each other.
  if (!(config.line.high > config.line.low))
    ConfigError(config, "line.dm2_max must be above line.dm2_min (" + ShortNumber(config.line.high) +
                            " is not above " + ShortNumber(config.line.low) + ")");
  if (config.line.log && config.line.low <= 0) ConfigError(config, "line.dm2_min must be above 0 on a log axis");
  // Index 0 is dm2_41, which the line already steps through and so cannot profile.
  if (config.line_profiled[0])
    ConfigError(config, "line.profiled may name only mixings: dm2_41 is the axis of the line");
}

// The toy-distribution plot's point on the grid, its middle by default.
void ResolvePlotPoint(ScanConfig& config) {
  std::array<int, 2>& indices = config.plot_point;
  for (int& index : indices)
    if (index == -1) index = config.x.points / 2;
  const int last = config.x.points - 1;
  // Both axes have the same number of points, so the larger index decides. Other scan kinds have
  // no grid to index, and the check is skipped for them.
  if (config.kind == ScanKind::kGrid && std::max(indices[0], indices[1]) > last)
    ConfigError(config, "plots.point [" + std::to_string(indices[0]) + ", " + std::to_string(indices[1]) +
                            "] lies outside the grid of grid.points = " + std::to_string(config.x.points) +
                            " (indices 0 to " + std::to_string(last) + "); leave plots.point out for the grid's middle");
}

bool IsInside(const std::string& path, const std::string& folder) {
  // Ending both strings with "/" makes the prefix match whole folder names: "/data/in" contains
  // "/data/in/out" and itself, but not "/data/input". The comparison is by text alone and counts
  // on the normalised paths from PathKey.
  std::string prefix = folder;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return (path + "/").rfind(prefix, 0) == 0;
}

// Defaults that depend on other keys, and the rules that tie keys together.
void Resolve(ScanConfig& config, const std::set<std::string>& given) {
  // The order of the steps below matters: the input folder comes before the paths built from it,
  // the axis parameters before their ranges and the third parameter, and the grid size before the
  // plot point.
  if (!given.count("inputs.folder")) ConfigError(config, "inputs.folder is missing (the folder of the event samples)");
  // One row per input path: its key, the member that holds it, its place under inputs.folder and
  // whether it is a folder. A new input with a default place needs just a row here and an entry in
  // MakeKeys.
  const struct {
    const char* key;
    std::string ScanConfig::*member;
    const char* in_folder;
    bool directory;
  } paths[] = {{"inputs.cv_file", &ScanConfig::cv_file, "cv/central_value.root", false},
               {"inputs.dirt_file", &ScanConfig::dirt_file, "cv/dirt_cov.root", false},
               {"inputs.mcstat_file", &ScanConfig::mcstat_file, "cv/mc_stat.txt", false},
               {"inputs.fluxxs_dir", &ScanConfig::fluxxs_dir, "cov_flux_xs/", true},
               {"inputs.detector_dir", &ScanConfig::detector_dir, "cov_detector/", true}};
  RequirePath(config, "inputs.folder", config.folder + kEventSampleDir, true);
  for (const auto& path : paths) {
    // Plain concatenation works because PathKey has left a "/" at the end of the folder. The check
    // that follows covers given and default paths alike.
    if (!given.count(path.key)) config.*path.member = config.folder + path.in_folder;
    RequirePath(config, path.key, config.*path.member, path.directory);
  }
  if (!given.count("output")) ConfigError(config, "output is missing (the folder of the results)");
  // Every file of these folders is an input: outputs inside them would be read as inputs next time.
  for (const auto& [key, folder] : {std::pair<std::string, std::string>{"inputs.folder", config.folder + kEventSampleDir},
                                    {"inputs.fluxxs_dir", config.fluxxs_dir},
                                    {"inputs.detector_dir", config.detector_dir}})
    if (IsInside(config.output, folder))
      ConfigError(config, "output " + Quoted(config.output) + " lies inside the input folder " + Quoted(folder) +
                              " of " + key + "; choose an output folder outside it");

  // The defaults are set one by one, so grid.x = "sin2_2theta_14" without grid.y meets the default
  // of parameter 1 for y and stops at the check below.
  if (!given.count("grid.x")) config.x.parameter = 0;
  if (!given.count("grid.y")) config.y.parameter = 1;
  if (config.x.parameter == config.y.parameter)
    ConfigError(config, "grid.x and grid.y must name two different parameters (both " +
                            Quoted(kParameterNames[config.x.parameter]) + ")");
  // The index left over by the two axes: 3 - 0 - 1 = 2. The check for equal axes must come first,
  // or the result would not be a third parameter.
  config.third = kNumParameters - config.x.parameter - config.y.parameter;
  if (!given.count("grid.points")) config.x.points = 10;
  // There is no key for the y axis's count: the grid has the same number of points along both
  // axes.
  config.y.points = config.x.points;
  ResolveAxis(config, config.x, "x", given);
  ResolveAxis(config, config.y, "y", given);
  // The reader could not know which parameter this value belongs to, so its own range is applied
  // now that third is set.
  if (!InParameterRange(config.third, config.third_value))
    ConfigError(config, "grid.third_value is outside the range of " + std::string(kParameterNames[config.third]) +
                            " (" + ShortNumber(config.third_value) + ")");

  ResolveScanKind(config);
  if (config.data == DataKind::kSensitivity && config.data_point != Point{0, 0, 0})
    ConfigError(config, "data.kind \"sensitivity\" fits the Asimov spectrum of no oscillation: leave data.dm2_41, "
                        "data.sin2_2theta_14 and data.sin2_theta_24 at 0, or use data.kind \"asimov\"");

  // The default is derived from the config, so it is taken after the axes and the scan kind have
  // been settled.
  if (!given.count("feldman_cousins.free")) config.fc_free = FittedParameters(config);
  const std::array<bool, kNumParameters> profiled = ProfiledParameters(config);
  // A given feldman_cousins.free must include each profiled parameter; it may name more. The first
  // one lacking is reported.
  for (int p = 0; p < kNumParameters; ++p)
    if (profiled[p] && !config.fc_free[p])
      ConfigError(config, "feldman_cousins.free must hold the profiled " + std::string(kParameterNames[p]));
  if (!(config.screen.dm2_high > config.screen.dm2_low))
    ConfigError(config, "fit.screen_dm2_max must be above fit.screen_dm2_min (" + ShortNumber(config.screen.dm2_high) +
                            " is not above " + ShortNumber(config.screen.dm2_low) + ")");
  ResolveToys(config, given);
  // The exact comparison with 1 is intended for a factor left at or set to 1, which involves no
  // rounding.
  if (config.data == DataKind::kMeasurement && (config.exposure_bnb != 1 || config.exposure_numi != 1))
    ConfigError(config, "exposure factors other than 1 scale the prediction, not a measurement: use data.kind "
                        "\"asimov\", \"toy\" or \"sensitivity\"");
  ResolvePlotPoint(config);
}

}  // namespace

ScanConfig ParseConfig(const std::string& text, const std::string& origin, const std::string& base_dir,
                       const std::vector<std::string>& overrides) {
  // A syntax error in the text ends here, before any override is looked at.
  const toml::table root = ParseToml(text, origin);
  ScanConfig config;
  // The rules that tie keys together name the settings too: one of them may
  // have broken the rule.
  config.origin = origin;
  for (const std::string& setting : overrides) config.origin += " --set " + OneLine(setting);
  // The switches start on, so a config names just those it turns off. This also puts an entry for
  // each switch in the maps, which their writers need.
  for (const SystematicSwitch& sw : kSystematicSwitches) config.systematics[sw.name] = true;
  for (const SampleSwitch& sw : kSampleSwitches) config.samples[sw.stem] = true;
  std::set<std::string> given;
  ReadTable(root, "", config, {origin, base_dir}, given);
  // Overrides come after the file and in the order given, so a setting replaces the file's value
  // and the last of two for the same key wins.
  for (const std::string& setting : overrides) ReadOverride(setting, config, base_dir, given);
  // Runs once, after the last override, so rules are judged on the final values: an override may
  // mend a combination that the file alone would break.
  Resolve(config, given);
  return config;
}

// Writes one "key = value" line per key in sorted order, for example "grid.points = 10". Configs
// that differ in spacing, comments or key order give the same text.
std::string CanonicalText(const ScanConfig& config, bool with_toy_counts) {
  std::string text;
  for (const Key& key : Keys()) {
    // Without toy counts, presentation keys are dropped as well, so raising toys.per_point or
    // changing the levels leaves that text as it was. With the flag on, both groups are written.
    if ((key.toy_count || key.presentation) && !with_toy_counts) continue;
    const std::string value = key.write(config);
    // WrittenWhen returns an empty string for the toy form that is not in use. A string value is
    // never mistaken for that, since its text at least holds the quotes.
    if (!value.empty()) text += key.name + " = " + value + "\n";
  }
  return text;
}

}  // namespace sterfit::scan
