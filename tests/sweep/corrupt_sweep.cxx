// Damages a small generated input set in every way a file can be damaged on
// disk or by hand (also with values no file should hold: non-finite numbers,
// broken axes, a FIFO or a device in place of a text file), runs the
// load-check driver on each damaged copy as a child process, and checks that
// every run either succeeds or ends with exit status 1 and one error line that
// names the damaged input, with no signal, no hang and no sanitizer report.
// The driver's scenarios of careless calls run on undamaged copies under the
// same rule; their error line names the call instead of an input.
// With sterfit_scan given, the sweep also damages copies of a finished scan's
// store (and fills the disk under a resumed scan): each resume either ends
// with the outputs of the undamaged store (recomputing what it set aside,
// with warnings only) or with one error line naming the damaged file, and a
// failed write leaves the store as it was.
//
// Usage: corrupt_sweep <load_check binary> [workers] [sterfit_scan binary]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InputGenerator.h"
#include "TFile.h"
#include "TH1.h"
#include "TH1F.h"
#include "TKey.h"
#include "TMatrixD.h"
#include "TROOT.h"
#include "TTree.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTimeoutSeconds = 120;

// Inputs of the generated set that the sweep damages, relative to the folder.
struct Target {
  const char* path;
  const char* kind;  // "cv", "matrix", "mcstat", "pot", "events"
};

const Target kTargets[] = {
    {"cv/central_value.root", "cv"},
    {"cv/dirt_cov.root", "matrix"},
    {"cv/mc_stat.txt", "mcstat"},
    {"cov_flux_xs/cov_1.root", "matrix"},
    {"cov_flux_xs/cov_15.root", "matrix"},
    {"cov_flux_xs/cov_17.root", "matrix"},
    {"cov_detector/cov_SCE.root", "matrix"},
    {"data_inputs/ktmb_BNBplusNuMI_OSC/checkout_prodgenie_bnb_nu_overlay_run2.root", "pot"},
    {"data_inputs/ktmb_BNBplusNuMI_OSC/run1_data_numi.root", "pot"},
    {"data_inputs/ktmb_BNBplusNuMI_OSC/roofile_obj_BNB_run1_intrinsic.root", "events"},
    {"data_inputs/ktmb_BNBplusNuMI_OSC/roofile_obj_NuMI_run1_FHC_appnue.root", "events"},
};

using Damage = std::function<void(const fs::path& file)>;

struct Case {
  std::string name;
  const Target* target;
  Damage damage;
  std::string scenario;  // argument of the driver, empty for a plain load
  long file_size_limit = -1;  // bytes a file may grow to (a full disk), -1 for none
};

// The target of the driver's scenarios: no file is damaged.
const Target kCallTarget{"", "call"};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Damage TruncateAt(double fraction) {
  return [fraction](const fs::path& file) {
    const auto size = fs::file_size(file);
    fs::resize_file(file, static_cast<std::uintmax_t>(size * fraction));
  };
}

Damage TruncateTo(std::uintmax_t bytes) {
  return [bytes](const fs::path& file) { fs::resize_file(file, std::min(bytes, fs::file_size(file))); };
}

Damage TruncateBy(std::uintmax_t bytes) {
  return [bytes](const fs::path& file) {
    const auto size = fs::file_size(file);
    fs::resize_file(file, size > bytes ? size - bytes : 0);
  };
}

Damage FlipBytes(double fraction, int count) {
  return [fraction, count](const fs::path& file) {
    std::string bytes = ReadAll(file);
    const std::size_t start = static_cast<std::size_t>(bytes.size() * fraction);
    for (int i = 0; i < count && start + i < bytes.size(); ++i) bytes[start + i] = static_cast<char>(~bytes[start + i]);
    WriteAll(file, bytes);
  };
}

Damage FlipByteAt(std::size_t offset) {
  return [offset](const fs::path& file) {
    std::string bytes = ReadAll(file);
    if (offset < bytes.size()) bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
    WriteAll(file, bytes);
  };
}

// Flips bytes in the middle of the compressed payload of the file's largest
// compressed record (the header of the record is left alone).
void FlipCompressedPayload(const fs::path& file) {
  Long64_t offset = -1;
  {
    TFile input(file.c_str(), "read");
    Int_t largest = 0;
    for (TObject* entry : *input.GetListOfKeys()) {
      auto* key = static_cast<TKey*>(entry);
      const Int_t payload = key->GetNbytes() - key->GetKeylen();
      const bool compressed = payload < key->GetObjlen();
      if (compressed && payload > largest) {
        largest = payload;
        offset = key->GetSeekKey() + key->GetKeylen() + payload / 2;
      }
    }
  }
  if (offset < 0) return;
  std::string bytes = ReadAll(file);
  for (Long64_t i = offset; i < offset + 8 && i < static_cast<Long64_t>(bytes.size()); ++i) {
    bytes[i] = static_cast<char>(~bytes[i]);
  }
  WriteAll(file, bytes);
}

void MakeEmpty(const fs::path& file) { WriteAll(file, ""); }

void MakeText(const fs::path& file) { WriteAll(file, "this is a text file, not a ROOT file\n1 2 3\n"); }

void MakeDirectory(const fs::path& file) {
  fs::remove(file);
  fs::create_directory(file);
}

void RemoveFile(const fs::path& file) { fs::remove(file); }

// Rewrites a ROOT file with every key name it had, each holding a histogram
// (or, where the file held histograms, a matrix): the right names, objects of
// the wrong class.
void ReplaceObjectsByWrongClass(const fs::path& file) {
  std::vector<std::pair<std::string, bool>> keys;
  {
    TFile input(file.c_str(), "read");
    for (TObject* entry : *input.GetListOfKeys()) {
      auto* key = static_cast<TKey*>(entry);
      keys.emplace_back(key->GetName(), TString(key->GetClassName()).BeginsWith("TH1"));
    }
  }
  TFile output(file.c_str(), "recreate");
  for (const auto& [name, was_histogram] : keys) {
    if (was_histogram) {
      TMatrixD matrix(2, 2);
      matrix.Write(name.c_str());
    } else {
      TH1F histogram(name.c_str(), name.c_str(), 3, 0, 3);
      histogram.Write();
    }
  }
  output.Close();
}

void WriteZeroPot(const fs::path& file) {
  TFile output(file.c_str(), "recreate");
  TTree tree("T", "T");
  Double_t pot = 0;
  tree.Branch("pot", &pot, "pot/D");
  tree.Fill();
  tree.Write();
  output.Close();
}

void DropMcstatLine(const fs::path& file) {
  std::istringstream in(ReadAll(file));
  std::string line, kept;
  for (int number = 0; std::getline(in, line); ++number) {
    if (number != 3) kept += line + "\n";
  }
  WriteAll(file, kept);
}

void PutWordInMcstat(const fs::path& file) {
  std::istringstream in(ReadAll(file));
  std::string line, changed;
  for (int number = 0; std::getline(in, line); ++number) {
    if (number == 2) {
      std::istringstream fields(line);
      std::string a, b, c;
      fields >> a >> b >> c;
      line = a + " " + b + " " + c + " variance 1";
    }
    changed += line + "\n";
  }
  WriteAll(file, changed);
}

// Rewrites channel histogram `name` of a central-value file with the same
// number of bins and contents on the axis that `make` builds.
Damage ReplaceChannelAxis(const std::string& name, const std::function<TH1*(const char*, int)>& make) {
  return [name, make](const fs::path& file) {
    TFile output(file.c_str(), "update");
    std::unique_ptr<TH1> stored(output.Get<TH1>(name.c_str()));
    if (!stored) return;
    stored->SetDirectory(nullptr);
    const int bins = stored->GetNbinsX();
    std::unique_ptr<TH1> broken(make(name.c_str(), bins));
    broken->SetDirectory(nullptr);
    for (int bin = 0; bin <= bins + 1; ++bin) broken->SetBinContent(bin, stored->GetBinContent(bin));
    broken->Write(name.c_str(), TObject::kOverwrite);
    output.Close();
  };
}

// ROOT refuses such axes when a histogram is made, so the limits and edges
// are changed afterwards, as a hand-edited file could hold them.
std::function<TH1*(const char*, int)> AxisLimits(double xmin, double xmax) {
  return [xmin, xmax](const char* name, int bins) -> TH1* {
    TH1* histogram = new TH1F(name, name, bins, 0, 1);
    histogram->GetXaxis()->SetLimits(xmin, xmax);
    return histogram;
  };
}

// Variable edges 0, 1, 2, ... with edge `broken_edge` set to `value`.
std::function<TH1*(const char*, int)> VariableEdges(int broken_edge, double value) {
  return [broken_edge, value](const char* name, int bins) -> TH1* {
    std::vector<double> edges(bins + 1);
    for (int i = 0; i <= bins; ++i) edges[i] = i;
    TH1* histogram = new TH1F(name, name, bins, edges.data());
    const_cast<TArrayD*>(histogram->GetXaxis()->GetXbins())->fArray[broken_edge] = value;
    return histogram;
  };
}

Damage SetChannelContent(const std::string& name, int bin, double value) {
  return [name, bin, value](const fs::path& file) {
    TFile output(file.c_str(), "update");
    std::unique_ptr<TH1> stored(output.Get<TH1>(name.c_str()));
    if (!stored) return;
    stored->SetDirectory(nullptr);
    stored->SetBinContent(bin, value);
    stored->Write(name.c_str(), TObject::kOverwrite);
    output.Close();
  };
}

// Sets element (i, j) of the file's first matrix (of `name` when given).
Damage SetMatrixElement(int i, int j, double value, const std::string& name = "") {
  return [i, j, value, name](const fs::path& file) {
    TFile output(file.c_str(), "update");
    std::string key_name = name;
    if (key_name.empty()) {
      for (TObject* entry : *output.GetListOfKeys()) {
        if (TString(static_cast<TKey*>(entry)->GetClassName()).BeginsWith("TMatrixT")) {
          key_name = entry->GetName();
          break;
        }
      }
    }
    std::unique_ptr<TMatrixD> stored(output.Get<TMatrixD>(key_name.c_str()));
    if (!stored) return;
    (*stored)(i, j) = value;
    stored->Write(key_name.c_str(), TObject::kOverwrite);
    output.Close();
  };
}

Damage WritePot(double pot) {
  return [pot](const fs::path& file) {
    TFile output(file.c_str(), "recreate");
    TTree tree("T", "T");
    Double_t value = pot;
    tree.Branch("pot", &value, "pot/D");
    tree.Fill();
    tree.Write();
    output.Close();
  };
}

// The five event branches of one entry.
struct EventEntry {
  Int_t pdg;
  Double_t etrue, ereco, weight, baseline;
};

// Rewrites the file's first event tree with `field` of its first entry set
// to `value`.
Damage SetEventField(Double_t EventEntry::*field, double value) {
  return [field, value](const fs::path& file) {
    TFile output(file.c_str(), "update");
    std::string tree_name;
    for (TObject* entry : *output.GetListOfKeys()) {
      if (std::string(static_cast<TKey*>(entry)->GetClassName()) == "TTree") {
        tree_name = entry->GetName();
        break;
      }
    }
    std::unique_ptr<TTree> stored(output.Get<TTree>(tree_name.c_str()));
    if (!stored || stored->GetEntries() == 0) return;
    EventEntry event{};
    stored->SetBranchAddress("e2e_pdg", &event.pdg);
    stored->SetBranchAddress("e2e_Etrue", &event.etrue);
    stored->SetBranchAddress("e2e_Ereco", &event.ereco);
    stored->SetBranchAddress("e2e_weight_xs", &event.weight);
    stored->SetBranchAddress("e2e_baseline", &event.baseline);
    std::vector<EventEntry> entries;
    for (Long64_t i = 0; i < stored->GetEntries(); ++i) {
      stored->GetEntry(i);
      entries.push_back(event);
    }
    stored.reset();
    entries[0].*field = value;
    TTree rewritten(tree_name.c_str(), tree_name.c_str());
    rewritten.Branch("e2e_pdg", &event.pdg, "e2e_pdg/I");
    rewritten.Branch("e2e_Etrue", &event.etrue, "e2e_Etrue/D");
    rewritten.Branch("e2e_Ereco", &event.ereco, "e2e_Ereco/D");
    rewritten.Branch("e2e_weight_xs", &event.weight, "e2e_weight_xs/D");
    rewritten.Branch("e2e_baseline", &event.baseline, "e2e_baseline/D");
    for (const EventEntry& entry : entries) {
      event = entry;
      rewritten.Fill();
    }
    rewritten.Write(tree_name.c_str(), TObject::kOverwrite);
    output.Close();
  };
}

void MakeFifo(const fs::path& file) {
  fs::remove(file);
  mkfifo(file.c_str(), 0644);
}

void LinkToDevZero(const fs::path& file) {
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
}

// Replaces data line `number` (1 = the first after the header) by `line`.
Damage ReplaceMcstatLine(int number, const std::string& line) {
  return [number, line](const fs::path& file) {
    std::istringstream in(ReadAll(file));
    std::string current, changed;
    for (int k = 0; std::getline(in, current); ++k) changed += (k == number ? line : current) + "\n";
    WriteAll(file, changed);
  };
}

// The rows of values no input should hold, per kind of target.
void AddHostileValueCases(const std::string& kind, const std::function<void(const std::string&, Damage)>& add) {
  if (kind == "cv") {
    add("channel axis to +inf", ReplaceChannelAxis("histo_3", AxisLimits(0, kInf)));
    add("channel axis of NaN", ReplaceChannelAxis("hdata_obsch_2", AxisLimits(kNaN, kNaN)));
    add("variable edges not increasing", ReplaceChannelAxis("histo_5", VariableEdges(2, 0.5)));
    add("variable edge NaN", ReplaceChannelAxis("hdata_obsch_4", VariableEdges(3, kNaN)));
    add("NaN measured content", SetChannelContent("hdata_obsch_2", 3, kNaN));
    add("infinite predicted overflow", SetChannelContent("histo_7", 11, kInf));
    add("NaN in the collapse matrix", SetMatrixElement(4, 2, kNaN, "mat_collapse"));
  } else if (kind == "matrix") {
    add("NaN covariance element", SetMatrixElement(3, 5, kNaN));
    add("infinite covariance element", SetMatrixElement(7, 7, -kInf));
  } else if (kind == "mcstat") {
    add("FIFO in place of the file", MakeFifo);
    add("/dev/zero in place of the file", LinkToDevZero);
    add("infinite variance", ReplaceMcstatLine(2, "1 2 10.5 inf 0.5"));
    add("NaN variance", ReplaceMcstatLine(5, "1 5 10.5 nan 0.5"));
    add("a line of 10000 bytes", ReplaceMcstatLine(3, std::string(10000, '7')));
  } else if (kind == "pot") {
    add("NaN POT", WritePot(kNaN));
    add("infinite POT", WritePot(kInf));
    add("POT of 1e-300", WritePot(1e-300));
  } else if (kind == "events") {
    add("NaN true energy", SetEventField(&EventEntry::etrue, kNaN));
    add("zero true energy", SetEventField(&EventEntry::etrue, 0));
    add("negative true energy", SetEventField(&EventEntry::etrue, -3));
    add("infinite baseline", SetEventField(&EventEntry::baseline, kInf));
    add("NaN weight", SetEventField(&EventEntry::weight, kNaN));
    add("NaN reconstructed energy", SetEventField(&EventEntry::ereco, kNaN));
  }
}

// The names of the driver's scenarios, from its --scenarios list.
std::vector<std::string> DriverScenarios(const std::string& driver) {
  std::vector<std::string> names;
  FILE* list = popen(("'" + driver + "' --scenarios").c_str(), "r");
  if (!list) return names;
  char line[256];
  while (std::fgets(line, sizeof line, list)) {
    std::string name = line;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty()) names.push_back(name);
  }
  pclose(list);
  return names;
}

std::vector<Case> AllCases(const std::string& driver) {
  std::vector<Case> cases;
  for (const Target& target : kTargets) {
    const std::string kind = target.kind;
    auto add = [&](const std::string& name, Damage damage) { cases.push_back({name, &target, std::move(damage)}); };
    AddHostileValueCases(kind, add);
    add("empty", MakeEmpty);
    add("directory", MakeDirectory);
    add("missing", RemoveFile);
    if (kind == "mcstat") {
      add("text with a missing line", DropMcstatLine);
      add("text with a word for a number", PutWordInMcstat);
      add("truncated at half", TruncateAt(0.5));
      continue;
    }
    add("text in place of ROOT", MakeText);
    add("truncated after 100 bytes", TruncateTo(100));
    add("truncated at half", TruncateAt(0.5));
    add("truncated by 300 bytes", TruncateBy(300));
    add("header magic flipped", FlipByteAt(1));
    add("header record pointer flipped", FlipByteAt(13));
    add("compressed record flipped", FlipCompressedPayload);
    add("bytes at 40 % flipped", FlipBytes(0.4, 16));
    add("bytes at 90 % flipped", FlipBytes(0.9, 16));
    add("right names, wrong classes", ReplaceObjectsByWrongClass);
    if (kind == "pot") add("zero POT", WriteZeroPot);
  }
  for (const std::string& scenario : DriverScenarios(driver)) {
    cases.push_back({scenario, &kCallTarget, [](const fs::path&) {}, scenario});
  }
  return cases;
}

// Targets in a scan's output folder: its store.
const Target kStoreTargets[] = {
    {"store/items/3.0-3.txt", "item"},
    {"store/provenance.txt", "provenance"},
    {"store/config.toml", "store config"},
    {"store/lock", "lock"},
    {"points.csv", "outputs"},
};

// Replaces the first `from` of the file by `to`.
Damage Edit(const std::string& from, const std::string& to) {
  return [from, to](const fs::path& file) {
    std::string text = ReadAll(file);
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    WriteAll(file, text);
  };
}

// Removes the first line that starts with `start`.
Damage DropLine(const std::string& start) {
  return [start](const fs::path& file) {
    std::string text = ReadAll(file);
    const std::size_t line = text.find("\n" + start);
    if (line == std::string::npos) return;
    text.erase(line + 1, text.find('\n', line + 1) - line);
    WriteAll(file, text);
  };
}

// Sets the word after `kind name` of the first such line (the hex float of a
// value, the count of a toy line) to `to`.
Damage SetField(const std::string& kind, const std::string& name, const std::string& to) {
  return [kind, name, to](const fs::path& file) {
    std::string text = ReadAll(file);
    const std::size_t line = text.find("\n" + kind + " " + name + " ");
    if (line == std::string::npos) return;
    const std::size_t at = line + kind.size() + name.size() + 3;
    text.replace(at, text.find_first_of(" \n", at) - at, to);
    WriteAll(file, text);
  };
}

Damage CopyFrom(const fs::path& source) {
  return [source](const fs::path& file) { fs::copy_file(source, file, fs::copy_options::overwrite_existing); };
}

// `other_grid`: the output folder of a scan of another grid; `reference`:
// the output folder of the scan whose store is damaged.
std::vector<Case> StoreCases(const fs::path& other_grid, const fs::path& reference) {
  std::vector<Case> cases;
  for (const Target& target : kStoreTargets) {
    const std::string kind = target.kind;
    auto add = [&](const std::string& name, Damage damage) { cases.push_back({name, &target, std::move(damage)}); };
    add("empty", MakeEmpty);
    add("directory", MakeDirectory);
    add("FIFO in place of the file", MakeFifo);
    add("/dev/zero in place of the file", LinkToDevZero);
    if (kind == "outputs") continue;
    if (kind == "lock") continue;
    add("missing", RemoveFile);
    add("truncated at half", TruncateAt(0.5));
    add("bytes at 40 % flipped", FlipBytes(0.4, 16));
    if (kind == "item") {
      add("an edited hex float", SetField("value", "chi2", "0x1.8p+3"));
      add("NaN bits for a value", SetField("value", "chi2", "nan:7ff8000000000001"));
      add("a removed value line", DropLine("value chi2 "));
      add("a toy count of 99999999999", SetField("toy", "toy_total", "99999999999"));
      add("a toy count of -1", SetField("toy", "toy_total", "-1"));
      add("a removed toy line", DropLine("toy toy_total "));
      add("ix of 100", SetField("value", "ix", "100"));
      add("iy of NaN", SetField("value", "iy", "nan:7ff8000000000001"));
      add("the item of another grid", CopyFrom(other_grid / "store/items/3.0-3.txt"));
      add("another item's file", CopyFrom(reference / "store/items/2.0-3.txt"));
    } else if (kind == "provenance") {
      add("an edited seed", Edit("\nseed ", "\nseed 9"));
      add("an edited toy count", Edit("\nitem 3 3", "\nitem 3 2"));
      add("an edited config hash", Edit("config_sha256 ", "config_sha256 0"));
      add("a store of the old format", Edit("sterfit-store 2", "sterfit-store 1"));
    } else if (kind == "store config") {
      add("text in place of TOML", MakeText);
    }
  }
  // A full disk under a resume of the store moved here (its config is
  // written again first) and of one that was not moved (an item is).
  const auto put_in_place = [reference](const fs::path& out) {
    Edit(reference.string() + "\"", out.string() + "\"")(out / "store/config.toml");
  };
  const Damage in_place = [put_in_place](const fs::path& item) {
    put_in_place(item.parent_path().parent_path().parent_path());
    fs::remove(item);
  };
  // An item and the store's config are longer than 256 bytes, an error line shorter.
  cases.push_back({"a full disk, store moved", &kStoreTargets[0], RemoveFile, "", 256});
  cases.push_back({"a full disk, store in place", &kStoreTargets[0], in_place, "", 256});
  const Damage outputs_only = [put_in_place](const fs::path& table) { put_in_place(table.parent_path()); };
  // The scan's warnings go into the same limited stderr.txt; the ROOT file
  // is longer than 8 kB.
  cases.push_back({"a full disk under the outputs, store complete", &kStoreTargets[4], outputs_only, "", 8192});
  return cases;
}

enum class Outcome { kSucceeded, kCleanError, kBadError, kSignal, kHang };

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSucceeded: return "succeeded";
    case Outcome::kCleanError: return "clean error";
    case Outcome::kBadError: return "BAD ERROR OUTPUT";
    case Outcome::kSignal: return "SIGNAL";
    case Outcome::kHang: return "HANG";
  }
  return "?";
}

struct Result {
  Outcome outcome;
  std::string detail;
};

// Fixed error lines that name a sample's tree or the simulation-statistics
// file by its role instead of by path; they identify the damaged input all
// the same.
bool NamesTheInput(const std::string& line, const Target& target) {
  const std::string file_name = fs::path(target.path).filename().string();
  if (line.find(file_name) != std::string::npos) return true;
  if (std::string(target.path).rfind("store/", 0) == 0) return line.find("/store") != std::string::npos;
  if (target.kind == std::string("outputs")) return line.find("/out/") != std::string::npos;
  const std::string kind = target.kind;
  if (kind == "events") return line.rfind(" ERROR: Set_oscillation_base_subfunc, no treename: ", 0) == 0;
  if (kind == "mcstat") return line == " Error: No file_mcstat_aa" || line == " Error: mcstat != default_newworld_rows";
  if (kind == "call") {
    for (const char* prefix : {"ERROR: ", " ERROR: ", " ---> ERROR: ", " Error: "}) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

// Warning lines that a careless call may earn on a run that succeeds (a
// message of ROOT's may go on over lines that start with a blank or "[").
bool OnlyWarnings(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    const bool continued = !line.empty() && (line[0] == ' ' || line[0] == '[');
    if (!continued && line.find("arning") == std::string::npos) return false;
  }
  return true;
}

Result RunChild(const std::string& driver, const fs::path& folder, const Target& target,
                const std::string& scenario = "", const std::vector<std::string>& arguments = {},
                long file_size_limit = -1) {
  const fs::path stderr_file = folder / "stderr.txt";
  std::vector<std::string> words = {driver};
  if (!scenario.empty()) words.push_back(scenario);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(127);
    const int null_fd = open("/dev/null", O_WRONLY);
    const int err_fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    if (file_size_limit >= 0) {
      // stderr.txt is held to the limit too: limits stay above an error line.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(driver.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return {Outcome::kHang, "killed after " + std::to_string(kTimeoutSeconds) + " s"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string err = ReadAll(stderr_file);
  if (WIFSIGNALED(status)) return {Outcome::kSignal, "signal " + std::to_string(WTERMSIG(status))};
  const int code = WEXITSTATUS(status);
  if (code == 0 && err.empty()) return {Outcome::kSucceeded, ""};
  if (code == 0 && target.kind == std::string("call") && OnlyWarnings(err)) {
    return {Outcome::kSucceeded, err.substr(0, err.find('\n'))};
  }
  const bool one_line = !err.empty() && err.back() == '\n' && err.find('\n') == err.size() - 1;
  const std::string line = one_line ? err.substr(0, err.size() - 1) : err;
  if (code == 1 && one_line && NamesTheInput(line, target)) return {Outcome::kCleanError, line};
  return {Outcome::kBadError, "exit " + std::to_string(code) + ", stderr: " + err.substr(0, 2000)};
}

// A scan of the generated set: 1 + points^2 items, toys at every point.
std::string ScanConfig(const fs::path& inputs, int points) {
  return "seed = 5\noutput = \"out\"\n[inputs]\nfolder = \"" + inputs.string() + "\"\n[grid]\npoints = " +
         std::to_string(points) + "\n[methods]\nsurface = true\ntoy_cls = true\n[toys]\nper_point = 3\n";
}

// The CSV tables of an output folder, by name.
std::map<std::string, std::string> Tables(const fs::path& dir) {
  std::map<std::string, std::string> tables;
  std::error_code error;
  for (fs::directory_iterator entry(dir, error), end; !error && entry != end; entry.increment(error))
    if (entry->path().extension() == ".csv") tables[entry->path().filename().string()] = ReadAll(entry->path());
  return tables;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// The lines of a resume's standard error that are not the undamaged scan's
// own warnings, which it repeats.
std::string NewLines(const std::string& err, const std::set<std::string>& known) {
  std::string kept;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (!known.count(line)) kept += line + "\n";
  return kept;
}

// Lines of a store that set damaged files aside.
bool OnlyStoreWarnings(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("WARNING: ", 0) != 0 || line.find("/store/") == std::string::npos) return false;
  return true;
}

// The names of the store's files.
std::set<std::string> StoreFiles(const fs::path& store) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(store, error), end; !error && entry != end; entry.increment(error))
    names.insert(fs::relative(entry->path(), store).string());
  return names;
}

// Resumes the scan on a copy of the reference folder with the case's damage:
// a success must give the reference's tables, and a failed write must leave
// the store's files as they were.
Result RunStoreCase(const std::string& scan, const fs::path& reference, const fs::path& folder, const Case& c,
                    const std::map<std::string, std::string>& reference_tables,
                    const std::set<std::string>& reference_warnings) {
  fs::copy(reference, folder, fs::copy_options::recursive);
  c.damage(folder / "out" / c.target->path);
  const std::set<std::string> before = StoreFiles(folder / "out/store");
  Result result = RunChild(scan, folder, *c.target, "", {"scan.toml", "--quiet"}, c.file_size_limit);
  // Judged again without the warnings that the undamaged scan gives too.
  const std::string err = NewLines(ReadAll(folder / "stderr.txt"), reference_warnings);
  const bool one_line = !err.empty() && err.find('\n') == err.size() - 1;
  if (result.outcome == Outcome::kBadError && result.detail.rfind("exit 0, ", 0) == 0 && OnlyStoreWarnings(err))
    result = {Outcome::kSucceeded, err.substr(0, err.find('\n'))};
  if (result.outcome == Outcome::kBadError && result.detail.rfind("exit 1, ", 0) == 0 && one_line &&
      NamesTheInput(err.substr(0, err.size() - 1), *c.target))
    result = {Outcome::kCleanError, err.substr(0, err.size() - 1)};
  if (result.outcome == Outcome::kSucceeded && Tables(folder / "out") != reference_tables)
    return {Outcome::kBadError, "exit 0 with tables that differ from those of the undamaged store"};
  if (c.file_size_limit >= 0 && result.outcome != Outcome::kSucceeded && StoreFiles(folder / "out/store") != before)
    return {Outcome::kBadError, "the failed write changed the store's files: " + result.detail};
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: corrupt_sweep <load_check binary> [workers] [sterfit_scan binary]\n");
    return 2;
  }
  const std::string driver = fs::absolute(argv[1]).string();
  ROOT::EnableThreadSafety();  // the workers damage ROOT files at the same time
  const int workers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;

  const fs::path work = fs::temp_directory_path() / ("sterfit-sweep-" + std::to_string(getpid()));
  const fs::path pristine = work / "pristine";
  sterfit::GeneratorOptions options;
  options.folder = pristine.string();
  options.seed = 7;
  options.scale = 0.02;
  sterfit::GenerateInputs(options);

  const Target pristine_target{"", "cv"};
  const Result baseline = RunChild(driver, pristine, pristine_target);
  if (baseline.outcome != Outcome::kSucceeded) {
    std::printf("the undamaged input set does not load: %s %s\n", OutcomeName(baseline.outcome), baseline.detail.c_str());
    return 1;
  }

  std::vector<Case> cases = AllCases(driver);
  const std::size_t input_cases = cases.size();
  const std::string scan = argc > 3 ? fs::absolute(argv[3]).string() : "";
  std::map<std::string, std::string> reference_tables;
  std::set<std::string> reference_warnings;
  if (!scan.empty()) {
    // A small finished scan and one of another grid, from the same inputs.
    for (const auto& [name, points] : {std::pair<std::string, int>{"reference", 3}, {"other-grid", 4}}) {
      fs::create_directories(work / name);
      WriteAll(work / name / "scan.toml", ScanConfig(pristine, points));
      const Result made = RunChild(scan, work / name, pristine_target, "", {"scan.toml", "--quiet"});
      const std::set<std::string> warnings = Lines(ReadAll(work / name / "stderr.txt"));
      const bool warned_only = std::all_of(warnings.begin(), warnings.end(),
                                           [](const std::string& line) { return line.rfind("WARNING: ", 0) == 0; });
      if (made.outcome != Outcome::kSucceeded && !(made.detail.rfind("exit 0, ", 0) == 0 && warned_only)) {
        std::printf("the undamaged scan does not run: %s %s\n", OutcomeName(made.outcome), made.detail.c_str());
        return 1;
      }
      fs::remove(work / name / "stderr.txt");
      if (name == "reference") reference_warnings = warnings;
    }
    reference_tables = Tables(work / "reference/out");
    for (Case& store_case : StoreCases(work / "other-grid/out", work / "reference/out"))
      cases.push_back(std::move(store_case));
  }
  std::vector<Result> results(cases.size());
  std::vector<std::thread> pool;
  std::atomic<std::size_t> next{0};
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < cases.size(); i = next++) {
        const fs::path folder = work / ("case-" + std::to_string(i));
        if (i < input_cases) {
          fs::copy(pristine, folder, fs::copy_options::recursive);
          cases[i].damage(folder / cases[i].target->path);
          results[i] = RunChild(driver, folder, *cases[i].target, cases[i].scenario);
        } else {
          results[i] = RunStoreCase(scan, work / "reference", folder, cases[i], reference_tables, reference_warnings);
        }
        fs::remove_all(folder);
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  fs::remove_all(work);

  std::map<Outcome, int> counts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ++counts[results[i].outcome];
    std::printf("%-18s %-72s %-46s %s\n", OutcomeName(results[i].outcome), cases[i].target->path,
                cases[i].name.c_str(), results[i].detail.c_str());
  }
  std::printf("\ncorrupted-input sweep: %zu cases tried (%zu of them on a scan's store): %d succeeded, %d ended "
              "with a clean error line, %d with bad error output, %d by a signal, %d hung\n",
              cases.size(), cases.size() - input_cases, counts[Outcome::kSucceeded], counts[Outcome::kCleanError],
              counts[Outcome::kBadError], counts[Outcome::kSignal], counts[Outcome::kHang]);
  std::printf("a damaged copy that loads had its damage where nothing is read again (a key header copy, a "
              "record that the key list no longer names) or in values that ROOT files carry no checksum for\n");
  const bool clean = counts[Outcome::kBadError] + counts[Outcome::kSignal] + counts[Outcome::kHang] == 0;
  return clean ? 0 : 1;
}
