// The HEPData submission of a scan: submission.yaml and one YAML table per
// contour line, per CLs exclusion limit with its expected band, and the
// delta chi-square surface over the plane; every dependent variable carries
// the method, the level and the third parameter as qualifiers.

#include <cmath>

#include "OutputFiles.h"
#include "OutputParts.h"
#include "ResultTable.h"
#include "SterfitScan/Config.h"
#include "yaml-cpp/yaml.h"

namespace sterfit::scan {

namespace {

// A label printed with a dependent variable; EmitVariable writes the labels in the order they were
// added.
struct Qualifier {
  std::string name;
  std::string value;
};

// One column of a table, still in the scan's own naming. The printed name and unit are looked up
// from `column` only on output, so the string has to be one that DescribeColumn knows. The
// independent variables are built with an empty qualifier list.
struct Variable {
  std::string column;  // names the header through the column schema
  std::vector<double> values;
  std::vector<Qualifier> qualifiers;
};

// One data file together with its entry in submission.yaml: TableText prints the variables,
// SubmissionText the rest. Entry i of every variable belongs to the same point, so all the value
// lists must have equal length and order.
struct Table {
  std::string file;
  std::string name;
  std::string description;
  std::vector<std::string> phrases;
  std::vector<Variable> independent;
  std::vector<Variable> dependent;
};

// Appends one variable as a map to a sequence the caller has already opened. Every map and
// sequence opened here is closed again, so TableText can call it repeatedly on the same emitter.
void EmitVariable(YAML::Emitter& out, const Variable& variable) {
  const ColumnInfo info = DescribeColumn(variable.column);
  out << YAML::BeginMap << YAML::Key << "header" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << info.latex;
  // A column without a unit gets no units key. Only eV^2 is rewritten as TeX math; other units
  // pass through as they are.
  if (!info.unit.empty()) out << YAML::Key << "units" << YAML::Value << (info.unit == "eV^2" ? "eV$^2$" : info.unit);
  out << YAML::EndMap;
  if (!variable.qualifiers.empty()) {
    out << YAML::Key << "qualifiers" << YAML::Value << YAML::BeginSeq;
    // Flow holds for the next map only, so it is set again for each pair; without it a pair would
    // be spread over several lines.
    for (const Qualifier& q : variable.qualifiers)
      out << YAML::Flow << YAML::BeginMap << YAML::Key << "name" << YAML::Value << q.name << YAML::Key << "value"
          << YAML::Value << q.value << YAML::EndMap;
    out << YAML::EndSeq;
  }
  out << YAML::Key << "values" << YAML::Value << YAML::BeginSeq;
  for (double v : variable.values) {
    // Each number becomes a one-line map of its own, such as {value: 0.25}. NaN and both
    // infinities fail the test below but still produce an entry, which keeps the rows aligned with
    // the other variables.
    out << YAML::Flow << YAML::BeginMap << YAML::Key << "value" << YAML::Value;
    // HEPData marks a value that does not exist with "-".
    if (std::isfinite(v)) {
      out << v;
    } else {
      out << "-";
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
}

std::string TableText(const Table& table) {
  YAML::Emitter out;
  // Seventeen significant digits are enough to read any double back unchanged.
  out.SetDoublePrecision(17);
  out << YAML::BeginMap;
  // The pairs hold pointers, so the variables are not copied into the list. Both keys are written
  // even if one list is empty.
  for (const auto& [key, variables] : {std::pair{"independent_variables", &table.independent},
                                       std::pair{"dependent_variables", &table.dependent}}) {
    out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
    for (const Variable& variable : *variables) EmitVariable(out, variable);
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

// Produces a stream of YAML documents: the first holds the general comment, and one more follows
// per table in the order of `tables`. The file names are given without the folder, because the
// tables lie beside submission.yaml.
std::string SubmissionText(const ScanConfig& config, const std::vector<Table>& tables) {
  YAML::Emitter out;
  out << YAML::BeginDoc << YAML::BeginMap << YAML::Key << "comment" << YAML::Value
      << "Results of a 3+1 sterile-neutrino scan over the plane of " + std::string(kOutputNames[config.x.parameter]) +
             " and " + kOutputNames[config.y.parameter] +
             ". The mixing sin^2(theta_14) is the effective one, |Ue4|^2; sin^2(2 theta_ee) = 4|Ue4|^2(1-|Ue4|^2), "
             "sin^2(2 theta_mumu) = 4|Umu4|^2(1-|Umu4|^2) and sin^2(2 theta_mue) = 4|Ue4|^2|Umu4|^2 with "
             "|Umu4|^2 = (1-|Ue4|^2) sin^2(theta_24)."
      << YAML::EndMap;
  for (const Table& table : tables) {
    out << YAML::BeginDoc << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value << table.name;
    out << YAML::Key << "description" << YAML::Value << table.description;
    out << YAML::Key << "keywords" << YAML::Value << YAML::BeginSeq;
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "observables" << YAML::Key << "values" << YAML::Value
        << YAML::Flow << std::vector<std::string>{"CHI2", "CLS"} << YAML::EndMap;
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "phrases" << YAML::Key << "values" << YAML::Value
        << YAML::Flow << table.phrases << YAML::EndMap;
    out << YAML::EndSeq;
    out << YAML::Key << "data_file" << YAML::Value << table.file;
    out << YAML::EndMap;
  }
  return std::string(out.c_str()) + "\n";
}

// A level of 0 leaves out the CL entry; SurfaceTable passes it because a surface belongs to no
// single level. The third parameter is named in either case, since a profiled result and one at a
// fixed value are different statements.
std::vector<Qualifier> Qualifiers(const ScanConfig& config, const std::string& method, double level) {
  std::vector<Qualifier> qualifiers = {{"method", method}};
  if (level > 0) qualifiers.push_back({"CL", LevelName(level) + "%"});
  const std::string third = DescribeColumn(kOutputNames[config.third]).latex;
  qualifiers.push_back({third, config.third_profiled ? "profiled" : "fixed at " + Number(config.third_value)});
  return qualifiers;
}

// The variables of a line of points: the x axis' parameter, then the y
// axis' and the derived mixings (and the third parameter when profiled).
void AddPoints(const ScanConfig& config, const Line& points, const std::vector<Qualifier>& qualifiers, Table& table) {
  // Evaluates one quantity at every point in line order, so that all columns built from it stay
  // parallel.
  const auto values = [&](const std::function<double(const Point&)>& of) {
    std::vector<double> out;
    for (const Point& point : points) out.push_back(of(point));
    return out;
  };
  table.independent.push_back(
      {kOutputNames[config.x.parameter], values([&](const Point& p) { return p[config.x.parameter]; }), {}});
  table.dependent.push_back(
      {kOutputNames[config.y.parameter], values([&](const Point& p) { return p[config.y.parameter]; }), qualifiers});
  // A fixed third parameter is the same at every point and already stands in the qualifiers; a
  // profiled one varies along the line and needs a column.
  if (config.third_profiled)
    table.dependent.push_back(
        {kOutputNames[config.third], values([&](const Point& p) { return p[config.third]; }), qualifiers});
  for (int d = 0; d < kNumDerived; ++d)
    table.dependent.push_back({kDerivedNames[d], values([d](const Point& p) { return DerivedMixing(d, p); }), qualifiers});
}

// The submission has a folder of its own: HEPData takes a folder that holds
// nothing else.
const std::string kHepDataDir = "hepdata/";

// Shared by the contour and exclusion tables; the surface sets its own list because it is no
// limit.
const std::vector<std::string> kPhrases = {"Neutrino Oscillation", "Sterile Neutrino", "Exclusion Limits"};

// The wording of the third parameter for descriptions. It uses ShortNumber for reading, while the
// qualifiers give the value through Number.
std::string ThirdText(const ScanConfig& config) {
  return std::string(kOutputNames[config.third]) +
         (config.third_profiled ? " profiled" : " fixed at " + ShortNumber(config.third_value));
}

// Makes one table per line, since a contour may consist of several separate pieces. A contour
// without lines adds no table.
std::vector<Table> ContourTables(const ScanConfig& config, const std::vector<Contour>& contours) {
  std::vector<Table> tables;
  for (const Contour& contour : contours) {
    for (std::size_t k = 0; k < contour.lines.size(); ++k) {
      Table table;
      table.file = "contour_" + contour.name + "_" + std::to_string(k) + ".yaml";
      table.name = contour.method + " contour at " + LevelName(contour.level) + "% CL, line " + std::to_string(k + 1) +
                   " of " + std::to_string(contour.lines.size());
      table.description = "The " + contour.method + " contour at " + LevelName(contour.level) + "% CL (where " +
                          contour.column + " crosses " + ShortNumber(contour.value) + "), " + ThirdText(config) +
                          "; the points of the line with the derived mixings at each.";
      table.phrases = kPhrases;
      AddPoints(config, contour.lines[k], Qualifiers(config, contour.method, contour.level), table);
      tables.push_back(table);
    }
  }
  return tables;
}

// Per grid value of the axis across the limits, the observed limit and the
// expected median and bands; "-" where a band does not cross the level.
std::vector<Table> ExclusionTables(const ScanConfig& config, const std::vector<ExclusionLimits>& all) {
  std::vector<Table> tables;
  for (const ExclusionLimits& limits : all) {
    // `along` is 1 when the limit is a value of the y parameter, given at each grid value of x;
    // otherwise the roles are swapped. `across` is thus the independent variable and the local
    // `along` the index of the parameter that is limited.
    const Axis& across = limits.along == 1 ? config.x : config.y;
    const int along = limits.along == 1 ? config.y.parameter : config.x.parameter;
    Table table;
    const std::string level = LevelName(limits.level);
    table.file = "exclusion_" + limits.prefix + "_" + level + ".yaml";
    table.name = limits.method + " exclusion at " + level + "% CL, observed and expected";
    // The CLs cut is the complement of the level: a level of 0.95 gives "CLs below 0.05".
    table.description = "The " + limits.method + " exclusion limit at " + level + "% CL (CLs below " +
                        ShortNumber(1 - limits.level) + " above the limit) in " + kOutputNames[along] + " at every " +
                        kOutputNames[across.parameter] +
                        " of the grid: observed, and expected under no oscillation (median, -2, -1, +1, +2 sigma), " +
                        ThirdText(config) + "; '-' where no point is excluded.";
    table.phrases = kPhrases;
    table.independent.push_back({kOutputNames[across.parameter], across.Values(), {}});
    for (std::size_t b = 0; b < limits.bands.size(); ++b) {
      std::vector<double> values;
      // Index j runs over the grid values of `across`, in step with the independent variable. A
      // place without a limit must still add an entry, or later limits would shift to the wrong
      // grid value; NAN is turned into the dash by EmitVariable.
      for (std::size_t j = 0; j < limits.found[b].size(); ++j)
        values.push_back(limits.found[b][j] ? limits.limits[b][j][along] : NAN);
      std::vector<Qualifier> qualifiers = Qualifiers(config, limits.method, limits.level);
      // All bands share the same header, the limited parameter, so this qualifier is what tells
      // observed, median and sigma bands apart.
      qualifiers.push_back({"limit", DescribeColumn(limits.prefix + "_" + limits.bands[b]).latex});
      table.dependent.push_back({kOutputNames[along], values, qualifiers});
    }
    tables.push_back(table);
  }
  return tables;
}

// Flattens the grid into three parallel columns, two of them independent variables, so each row
// carries its full position in the plane.
Table SurfaceTable(const PlaneView& view) {
  const ScanConfig& config = view.config();
  const ResultTable& rows = view.table();
  Table table;
  table.file = "surface_dchi2.yaml";
  table.name = "Delta chi2 surface";
  table.description = "chi2 - chi2_min at every grid point, against the lowest chi-square of the scan (" +
                      ShortNumber(rows.best_fit.chi2) + "), " + ThirdText(config) + ".";
  table.phrases = {"Neutrino Oscillation", "Sterile Neutrino", "Chi-square"};
  Variable x{kOutputNames[config.x.parameter], {}, {}};
  Variable y{kOutputNames[config.y.parameter], {}, {}};
  Variable dchi2{"dchi2", {}, Qualifiers(config, "surface", 0)};
  // The y index runs fastest: with 2 x values and 3 y values the rows are (0,0), (0,1), (0,2),
  // (1,0), (1,1), (1,2). RowAt maps a grid cell to its table row, so the order here does not
  // depend on how the table is stored.
  for (int ix = 0; ix < config.x.points; ++ix) {
    for (int iy = 0; iy < config.y.points; ++iy) {
      const int row = view.RowAt(ix, iy);
      // The coordinates come from the same row as the delta chi-square, so the three values cannot
      // belong to different points.
      x.values.push_back(rows.At(row, kOutputNames[config.x.parameter]));
      y.values.push_back(rows.At(row, kOutputNames[config.y.parameter]));
      dchi2.values.push_back(rows.At(row, "dchi2"));
    }
  }
  table.independent = {x, y};
  table.dependent = {dchi2};
  return table;
}

}  // namespace

// Collects all tables first, because submission.yaml has to name each of them. Files are only
// handed to `files` here; committing them is left to the caller.
void WriteHepData(OutputFiles& files, const PlaneView& view, const std::vector<Contour>& contours,
                  const std::vector<ExclusionLimits>& limits) {
  const ScanConfig& config = view.config();
  std::vector<Table> tables = ContourTables(config, contours);
  // The returned vector is a temporary that lives until the loop ends, so its tables can be moved
  // out instead of copied.
  for (Table& table : ExclusionTables(config, limits)) tables.push_back(std::move(table));
  if (config.surface) tables.push_back(SurfaceTable(view));
  // The same `file` string names the data file here and the data_file entry in the submission,
  // which keeps the two in agreement.
  for (const Table& table : tables) files.WriteText(kHepDataDir + table.file, TableText(table));
  files.WriteText(kHepDataDir + "submission.yaml", SubmissionText(config, tables));
}

}  // namespace sterfit::scan
