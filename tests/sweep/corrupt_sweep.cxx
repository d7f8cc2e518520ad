// Damages a small generated input set in every way a file can be damaged on
// disk or by hand (also with values no file should hold: non-finite numbers,
// broken axes, a FIFO or a device in place of a text file), runs the
// load-check driver on each damaged copy as a child process, and checks that
// every run either succeeds or ends with exit status 1 and one error line that
// names the damaged input, with no signal, no hang and no sanitizer report.
// The driver's scenarios of careless calls run on undamaged copies under the
// same rule; their error line names the call instead of an input.
//
// Usage: corrupt_sweep <load_check binary> [workers]

#include <fcntl.h>
#include <signal.h>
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
                const std::string& scenario = "") {
  const fs::path stderr_file = folder / "stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(127);
    const int null_fd = open("/dev/null", O_WRONLY);
    const int err_fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    if (scenario.empty()) {
      execl(driver.c_str(), driver.c_str(), static_cast<char*>(nullptr));
    } else {
      execl(driver.c_str(), driver.c_str(), scenario.c_str(), static_cast<char*>(nullptr));
    }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: corrupt_sweep <load_check binary> [workers]\n");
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

  const std::vector<Case> cases = AllCases(driver);
  std::vector<Result> results(cases.size());
  std::vector<std::thread> pool;
  std::atomic<std::size_t> next{0};
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < cases.size(); i = next++) {
        const fs::path folder = work / ("case-" + std::to_string(i));
        fs::copy(pristine, folder, fs::copy_options::recursive);
        cases[i].damage(folder / cases[i].target->path);
        results[i] = RunChild(driver, folder, *cases[i].target, cases[i].scenario);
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
  std::printf("\ncorrupted-input sweep: %zu cases tried: %d succeeded, %d ended with a clean error line, "
              "%d with bad error output, %d by a signal, %d hung\n",
              cases.size(), counts[Outcome::kSucceeded], counts[Outcome::kCleanError], counts[Outcome::kBadError],
              counts[Outcome::kSignal], counts[Outcome::kHang]);
  std::printf("a damaged copy that loads had its damage where nothing is read again (a key header copy, a "
              "record that the key list no longer names) or in values that ROOT files carry no checksum for\n");
  const bool clean = counts[Outcome::kBadError] + counts[Outcome::kSignal] + counts[Outcome::kHang] == 0;
  return clean ? 0 : 1;
}
