// The per-point columns of the adaptive toys' decisions.

#include "DecisionOutputs.h"

#include <algorithm>

#include "PlaneAnalysis.h"

namespace sterfit::scan {

namespace {

// The column of a method's p-value error: the toy CLs values have their own
// columns already (tcls_obs, tcls_median ...); the FC p-value has not.
std::vector<std::string> ValueColumns(const MethodDecision& method) {
  if (method.name == "fc") return {"fc_pvalue", "fc_pvalue_err"};
  return {method.name + "_err"};
}

}  // namespace

void AddDecisionColumns(const PlaneAnalysis& analysis, const std::vector<ItemResult>& decided, ResultTable& table) {
  const DecisionRule rule = analysis.Rule();
  if (!rule.feldman_cousins && !rule.toy_cls) return;
  std::vector<ItemResult> points = decided;
  std::sort(points.begin(), points.end(), [](const ItemResult& a, const ItemResult& b) { return a.item < b.item; });
  points.erase(std::remove_if(points.begin(), points.end(), [](const ItemResult& r) { return r.item == 0; }),
               points.end());
  for (std::size_t row = 0; row < points.size(); ++row) {
    const PointDecision decision = DecidePoint(points[row], rule);
    std::vector<std::pair<std::string, double>> cells = {
        {"toys_stop", decision.reason == StopReason::kMaximum ? 1.0 : 0.0}};
    for (const MethodDecision& method : decision.methods) {
      const std::vector<std::string> names = ValueColumns(method);
      if (names.size() == 2) cells.emplace_back(names[0], method.p_value);
      cells.emplace_back(names.back(), method.error);
      for (std::size_t l = 0; l < rule.levels.size(); ++l)
        cells.emplace_back(method.name + "_settled_" + LevelName(rule.levels[l]), method.settled[l] ? 1.0 : 0.0);
    }
    if (row == 0)
      for (const auto& cell : cells) table.columns.push_back(cell.first);
    for (const auto& cell : cells) table.rows.at(row).push_back(cell.second);
  }
}

}  // namespace sterfit::scan
