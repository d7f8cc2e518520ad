#ifndef STERFIT_SCAN_WORK_H
#define STERFIT_SCAN_WORK_H

// The unit of work of a scan over the oscillation plane and its result: what
// the inference layer (Analysis.h) computes and the distribution layer
// (Distribution.h) plans, schedules, stores and merges.  Work items are
// numbered 0 .. NumItems() - 1; what an item means (a grid point, the global
// best fit) is the inference layer's business.

#include <map>
#include <string>
#include <vector>

namespace sterfit::scan {

// Toys [begin, end) of an item.  A top-up computes only the new range.
// `settled`: the methods (bits of the analysis's own) whose decisions the
// item's toys before `begin` settled, so that these toys may leave their
// work out (Analysis::SettledMethods).
struct ToyRange {
  int begin = 0;
  int end = 0;
  unsigned settled = 0;
};

// The result of one item over one toy range.  `values` are the item's
// scalar results (the same whatever toy range was computed); `toys` holds,
// per name, one value per toy of [toys_begin, toys_end) in toy order.
struct ItemResult {
  int item = -1;
  std::map<std::string, double> values;
  std::map<std::string, std::vector<double>> toys;
  int toys_begin = 0;
  int toys_end = 0;
};

}  // namespace sterfit::scan

#endif
