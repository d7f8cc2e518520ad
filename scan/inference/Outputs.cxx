// The outputs of a scan, all derived from the results alone: the CSV table,
// the ROOT file (TTree, surfaces, contours), the HEPData contour tables and
// the plots.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "LayerFatal.h"
#include "PlaneAnalysis.h"
#include "ResultTable.h"

namespace sterfit::scan {

namespace fs = std::filesystem;

namespace {

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string WriteCsv(const ResultTable& table, const std::string& dir) {
  const std::string path = dir + "/points.csv";
  std::ofstream out(path);
  for (std::size_t c = 0; c < table.columns.size(); ++c) out << (c ? "," : "") << table.columns[c];
  out << "\n";
  for (const std::vector<double>& row : table.rows) {
    for (std::size_t c = 0; c < row.size(); ++c) out << (c ? "," : "") << Number(row[c]);
    out << "\n";
  }
  if (!out) Fatal("ERROR: cannot write " + path);
  return path;
}

}  // namespace

void PlaneAnalysis::WriteOutputs(const std::vector<ItemResult>& results) const {
  const ResultTable table = MakeTable(*this, results);
  std::error_code error;
  fs::create_directories(config_.output, error);
  if (error) Fatal("ERROR: cannot write " + config_.output);
  std::vector<std::string> written;
  written.push_back(WriteCsv(table, config_.output));
  for (const std::string& path : written) std::printf("      ---> %s\n", path.c_str());
  std::fflush(stdout);
}

}  // namespace sterfit::scan
