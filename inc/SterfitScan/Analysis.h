#ifndef STERFIT_SCAN_ANALYSIS_H
#define STERFIT_SCAN_ANALYSIS_H

// Results over the oscillation plane, described by a validated TOML config:
// the inputs, switches, grid, data, methods and their settings.  Built on the
// public Sterfit interface only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SterfitScan/Work.h"

namespace sterfit::scan {

class Analysis {
 public:
  // Reads and validates a config file; `overrides` are "key=value" settings
  // of the command line (--set).  An unknown key, a wrong type, an
  // out-of-range value or a missing file stops with one line naming the key
  // and the file.
  static std::unique_ptr<Analysis> FromConfigFile(const std::string& path,
                                                  const std::vector<std::string>& overrides = {});
  // The same from the text of a config (as kept in a store); `origin` names
  // it in error lines.  Relative paths are taken relative to `base_dir`.
  static std::unique_ptr<Analysis> FromConfigText(const std::string& text, const std::string& origin,
                                                  const std::string& base_dir);
  virtual ~Analysis();

  // The config with every override applied, in a canonical form (sorted
  // keys, absolute paths): two configs that describe the same analysis have
  // the same text.  `with_toy_counts` false leaves out what changes no
  // stored result: the toy counts (a top-up extends the stored toys) and the
  // presentation (levels, plots), so that these keep the same provenance.
  virtual std::string CanonicalText(bool with_toy_counts) const = 0;
  // Every file the analysis reads (inputs, event and POT files), absolute.
  virtual std::vector<std::string> InputFiles() const = 0;
  virtual std::uint64_t Seed() const = 0;
  virtual std::string OutputDir() const = 0;

  virtual int NumItems() const = 0;
  // Toys the config asks for at most at an item (0 for an item without toys).
  virtual int ToysOfItem(int item) const = 0;
  // How many more toys an item needs before it can decide again, given its
  // stored toys [0, stored.toys_end) as one result in toy order: 0 once it
  // is done.  A pure function of those toys, so that every process plans the
  // same.  By default every toy up to ToysOfItem.
  virtual int ToysStillNeeded(const ItemResult& stored) const;
  // The methods (bits of the analysis's own) whose decisions the stored toys
  // [0, stored.toys_end) settled for good: none of their toys beyond is
  // used, so that the units handed out after them carry these bits in
  // ToyRange::settled.  A pure function of those toys; by default none.
  virtual unsigned SettledMethods(const ItemResult& stored) const;
  // The most toys of one item handed out, stored and lost to a kill as one
  // unit (a cycle).
  virtual int ToysPerCycle() const;
  // The values that name an item (a grid point's indices and coordinates),
  // as its results hold them: a stored result is taken for an item only when
  // they match.
  virtual std::map<std::string, double> ItemCoordinates(int) const { return {}; }

  // Loads the inputs into this process (once; Compute loads on first use).
  // Threads of the evaluation: `threads`; a process that forks workers keeps
  // one thread until after the fork.
  virtual void Load(int threads = 1) = 0;
  // Computes an item over a toy range.  The result depends only on the
  // config, the inputs, the item and the range: every toy's random stream is
  // derived from (seed, item, toy index).
  virtual ItemResult Compute(int item, ToyRange toys) = 0;

  // From one complete result per item (all toys), writes the ROOT file, the
  // CSV table, the HEPData contour tables and the plots into OutputDir(),
  // and prints where they went.
  virtual void WriteOutputs(const std::vector<ItemResult>& results) const = 0;

  // Library progress lines off for scans (errors and warnings stay).
  virtual void SetQuiet(bool quiet) = 0;
};

}  // namespace sterfit::scan

#endif
