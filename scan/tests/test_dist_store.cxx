// The distribution layer with a stand-in analysis: the exact text form of
// results, shards, the durable store with resume and top-up, the provenance
// checks, the merge, the forked workers and the progress line.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <toml++/toml.h>
#include <tuple>

#include "SterfitScan/Distribution.h"
#include "TestSupport.h"
#include "test_dist_fake_analysis.h"

namespace {

using fakescan::FakeAnalysis;
using fakescan::FakeConfig;
using namespace sterfit::scan;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error, so only an explicit
// check for non-empty text proves that an output was written.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Compares the bytes, not the values: -0.0 and 0.0 compare equal with == but differ here, and a
// NaN equals a NaN of the same bits. The claim that results come back exactly rests on this.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The sizes are compared first, so finding every name of a in b is enough to prove that the two
// sets of names are equal. A failed ASSERT leaves only this helper; the calling test goes on.
void ExpectSameBits(const ItemResult& a, const ItemResult& b) {
  EXPECT_EQ(a.item, b.item);
  EXPECT_EQ(a.toys_begin, b.toys_begin);
  EXPECT_EQ(a.toys_end, b.toys_end);
  ASSERT_EQ(a.values.size(), b.values.size());
  for (const auto& [name, value] : a.values) EXPECT_TRUE(SameBits(value, b.values.at(name))) << name;
  ASSERT_EQ(a.toys.size(), b.toys.size());
  for (const auto& [name, values] : a.toys) {
    ASSERT_EQ(values.size(), b.toys.at(name).size()) << name;
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(SameBits(values[i], b.toys.at(name)[i])) << name << i;
  }
}

TEST(DistResultText, EveryDoubleAndNameComesBackBitForBit) {
  FakeAnalysis analysis(FakeConfig{});
  // The toy range starts at 2, so a range that does not begin at the first toy has to survive the
  // text form as well.
  for (int item = 0; item < 12; ++item) {
    ItemResult result = analysis.Compute(item, {2, 40});
    // Fields in the text are separated by blanks, so a name holding blanks, a percent sign and a
    // tab must be written in a form that cannot be split. The value -0.0 shows whether the sign of
    // a zero is kept.
    result.values["a name with blanks, 100% and\ta tab"] = -0.0;
    ItemResult back;
    ASSERT_TRUE(ParseResult(SerializeResult(result), back));
    ExpectSameBits(result, back);
  }
}

TEST(DistResultText, ACutOrDamagedTextIsRefused) {
  FakeAnalysis analysis(FakeConfig{});
  const std::string text = SerializeResult(analysis.Compute(3, {0, 4}));
  ItemResult back;
  // Each proper prefix is tried, from the empty text to the one that lacks only its last
  // character, so no cut may look like a complete result.
  for (std::size_t length = 0; length < text.size(); ++length)
    EXPECT_FALSE(ParseResult(text.substr(0, length), back)) << length;
  // In turn: characters after a number, an unknown keyword, two toys announced for a range of one,
  // and text after the end line.
  for (const std::string& damaged : {"item 1\ntoys 0 0\nvalue x 0x1.0p+0junk\nend\n", "item 1\ntoys 0 0\nwhat 1\nend\n",
                                     "item 1\ntoys 0 1\ntoy x 2 0x1p+0\nend\n", "item 1\ntoys 0 0\nend\nitem 2\n"})
    EXPECT_FALSE(ParseResult(damaged, back)) << damaged;
}

TEST(DistShard, ParsesOnlyAValidPart) {
  struct Case {
    const char* text;
    bool valid;
    int index, count;
  };
  // A valid part is I/N with 0 <= I < N and nothing around it, so 2/3 is the last part of three
  // and 3/3 is refused. The refused cases leave index and count at zero, which is never read
  // because both are compared only for valid texts.
  for (const Case& c : {Case{"0/1", true, 0, 1}, Case{"2/3", true, 2, 3}, Case{"3/3", false}, Case{"-1/3", false},
                        Case{"1/0", false}, Case{"a/b", false}, Case{"1", false}, Case{"1/3x", false},
                        Case{"/3", false}, Case{"0/", false}}) {
    Shard shard;
    EXPECT_EQ(ParseShard(c.text, shard), c.valid) << c.text;
    if (c.valid) EXPECT_EQ(shard.index, c.index) << c.text;
    if (c.valid) EXPECT_EQ(shard.count, c.count) << c.text;
  }
}

TEST(DistShard, ShardsSplitTheItemsIntoBalancedDisjointParts) {
  for (int count : {1, 2, 3, 7, 40}) {
    // owners counts how many shards hold each item. Exactly one each means that the parts are
    // disjoint and that none of the 101 items is left out.
    std::vector<int> owners(101, 0), sizes(count, 0);
    for (int index = 0; index < count; ++index)
      for (int item = 0; item < 101; ++item)
        if (Shard{index, count}.Holds(item)) ++owners[item], ++sizes[index];
    for (int item = 0; item < 101; ++item) EXPECT_EQ(owners[item], 1) << count << " " << item;
    // 101 is not a multiple of any count here except 1, so the parts cannot all be equal. With 40
    // shards, for instance, 21 hold three items and 19 hold two.
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()) - *std::min_element(sizes.begin(), sizes.end()), 1);
  }
}

// The CPUs of a process follow its affinity mask (taskset), not the machine.
TEST(DistCpus, TheAvailableCpusFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // Only an upper bound, because the result may also be lowered by a quota that the mask does not
  // show.
  EXPECT_LE(AvailableCpus(), CPU_COUNT(&all));
  // Up to two CPUs are taken from the mask the test was started with, as CPU 0 need not be among
  // them. With a single allowed CPU only the first round below is run.
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  for (std::size_t count = 1; count <= allowed.size(); ++count) {
    // The mask is narrowed in the child that EXPECT_EXIT starts, so this process keeps its own.
    // The child hands its count back as its exit status, which is at most 2 here and so fits.
    EXPECT_EXIT(
        {
          cpu_set_t some;
          CPU_ZERO(&some);
          for (std::size_t k = 0; k < count; ++k) CPU_SET(allowed[k], &some);
          sched_setaffinity(0, sizeof some, &some);
          std::exit(AvailableCpus());
        },
        testing::ExitedWithCode(std::min(static_cast<int>(count), AvailableCpus())), "");  // a cgroup quota may be lower
  }
}

class DistScan : public ::testing::Test {
  // Public, so that the tables of cases can reach the folder.
 public:
  // Also called by the table tests between cases to put back inputs that a case has changed. Both
  // texts are five bytes long, and the sizes and digests in the expected error lines depend on
  // them.
  void SetUp() override {
    testsupport::WriteText(temp_.Path("a.root"), "alpha");
    testsupport::WriteText(temp_.Path("b.txt"), "bravo");
  }

  // Two configs made with different names differ only in their output folder. The same name gives
  // the same folder again, which is how a test resumes a run.
  FakeConfig Config(const std::string& out = "out") const {
    FakeConfig config;
    config.out_dir = temp_.Path(out);
    config.inputs = {temp_.Path("a.root"), temp_.Path("b.txt")};
    return config;
  }

  // Runs the scan in this process; returns its standard output.
  std::string Run(const FakeConfig& config, ScanOptions options = {}) {
    // A new analysis for each run, so that computed and loads tell about the latest run alone and
    // not about the sum of several.
    last_ = std::make_unique<FakeAnalysis>(config);
    testing::internal::CaptureStdout();
    RunScan(*last_, options);
    return testing::internal::GetCapturedStdout();
  }

  // Empty when the run wrote no results.txt.
  std::string Outputs(const FakeConfig& config) const { return ReadFile(config.out_dir + "/results.txt"); }
  // The path follows from the output folder and the shard, and each shard of a run has its own
  // store. Without a shard it is the folder named store in the output folder.
  std::string StoreOf(const FakeConfig& config, Shard shard = {}) const {
    return Store::DirOf(FakeAnalysis(config), shard);
  }
  // The items in the order they were computed by the last Run in this process. Work done in forked
  // workers is not recorded here.
  std::vector<int> ComputedItems() const {
    std::vector<int> items;
    for (const WorkUnit& work : last_->computed) items.push_back(work.item);
    return items;
  }

  // Builds the stand-in from a stored config, as the merge does.
  AnalysisFactory Factory(const FakeConfig& like) const {
    // The config is captured by value, so the factory stays valid after the caller's object is
    // gone. Only label, output and toys are taken from the stored text; the rest, such as the seed
    // and the inputs, comes from `like`, which must therefore be a config of the run being merged.
    return [like](const std::string& text, const std::string&, const std::string&) {
      const toml::table config = toml::parse(text);
      FakeConfig rebuilt = like;
      rebuilt.label = config["label"].value_or(std::string());
      rebuilt.out_dir = config["output"].value_or(std::string());
      rebuilt.toys = config["toys"].value_or(0);
      return std::unique_ptr<Analysis>(std::make_unique<FakeAnalysis>(rebuilt));
    };
  }

  testsupport::TempDir temp_;
  // Null until the first Run, so a test must have run a scan in this process before it reads
  // computed or loads.
  std::unique_ptr<FakeAnalysis> last_;
};

TEST_F(DistScan, StoredResultsAreTheComputedOnesBitForBit) {
  const FakeConfig config = Config();
  const std::string log = Run(config);
  // Nine of the twelve items have 5 toys and three have none, which gives the 45 toys.
  EXPECT_NE(log.find("12 items, 0 reused, 12 to compute (0 topped up), 45 toys to compute"), std::string::npos) << log;
  const std::vector<ItemResult> pieces = Store::OpenExisting(StoreOf(config)).Pieces();
  ASSERT_EQ(pieces.size(), 12u);
  FakeAnalysis fresh(config);
  // Each piece names its item, so it is checked against a new computation of that item whatever
  // the order of the pieces.
  for (const ItemResult& piece : pieces) ExpectSameBits(piece, fresh.Compute(piece.item, {0, fresh.ToysOfItem(piece.item)}));
  EXPECT_FALSE(Outputs(config).empty());
}

TEST_F(DistScan, AResumeComputesOnlyTheMissingItemsAndEndsWithTheSameOutputs) {
  const FakeConfig config = Config();
  Run(config);
  const std::string complete = Outputs(config);
  // Item files are named ITEM.BEGIN-END.txt after the toy range they hold. Item 4 has no toys, so
  // removing these three files costs three items but only 5 + 0 + 5 = 10 toys.
  for (const char* piece : {"2.0-5.txt", "4.0-0.txt", "11.0-5.txt"}) fs::remove(StoreOf(config) + "/items/" + piece);
  // A half-written temporary file as left by a run that was killed. The complete file of item 7 is
  // still there, so the leftover must be ignored and item 7 must not be among the computed items.
  testsupport::WriteText(StoreOf(config) + "/items/7.0-5.txt.tmp999", "item 7\ntoys 0");
  // Without this the comparison below could pass on the file of the first run.
  fs::remove(config.out_dir + "/results.txt");
  const std::string log = Run(config);
  EXPECT_EQ(ComputedItems(), (std::vector<int>{2, 4, 11}));
  EXPECT_NE(log.find("12 items, 9 reused, 3 to compute (0 topped up), 10 toys to compute"), std::string::npos) << log;
  EXPECT_EQ(Outputs(config), complete);
  Run(config);
  EXPECT_TRUE(last_->computed.empty());
  // With a complete store the outputs are made from the stored results alone, without loading the
  // inputs.
  EXPECT_EQ(last_->loads, 0);
}

TEST_F(DistScan, ATopUpComputesOnlyTheNewToysAndEqualsAFreshRun) {
  FakeConfig config = Config(), fresh = Config("fresh");
  Run(config);
  // Going from 5 to 11 toys adds the range [5, 11) to nine items, so 9 * 6 = 54 toys are new. The
  // three items without toys are complete as they stand and count as reused.
  config.toys = fresh.toys = 11;
  const std::string log = Run(config);
  EXPECT_NE(log.find("12 items, 3 reused, 9 to compute (9 topped up), 54 toys to compute"), std::string::npos) << log;
  for (const WorkUnit& work : last_->computed) EXPECT_EQ(work.toys.begin, 5) << work.item;
  Run(fresh);
  EXPECT_EQ(Outputs(config), Outputs(fresh));
  // Fewer toys than stored: the first toys of the stored streams, nothing computed.
  config.toys = fresh.toys = 3;
  Run(config);
  EXPECT_TRUE(last_->computed.empty());
  // The fresh folder holds 11 toys per item by now. It is deleted so that the next run really
  // computes three toys and does not just cut down its own store.
  fs::remove_all(fresh.out_dir);
  Run(fresh);
  EXPECT_EQ(Outputs(config), Outputs(fresh));
}

TEST_F(DistScan, ATopUpWhoseValuesDisagreeWithTheStoredOnesIsRefused) {
  FakeConfig config = Config();
  Run(config);
  // The top-up leaves item 5 in two pieces, [0, 5) and [5, 7), which the next run has to join.
  config.toys = 7;
  Run(config);
  ItemResult piece = FakeAnalysis(config).Compute(5, {5, 7});
  // The values of an item do not depend on its toys, so all its pieces must carry the same ones. A
  // difference means that the pieces do not belong together, and the scan stops instead of
  // choosing one.
  piece.values["status"] += 1;
  // Add stores under the item and toy range, so this replaces the good piece [5, 7). The store is
  // a temporary that ends with the statement, before the child scans the same folder.
  Store::OpenFor(FakeAnalysis(config), StoreOf(config)).Add(piece);
  EXPECT_EXIT(Run(config), testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: " + StoreOf(config) +
                                     ": item 5: the values stored with toys [5, 7) differ from those stored "
                                     "with toys [0, 5)"));
  // Starts again from the correct piece, so the values agree and only the absent kind of toys is
  // left to be noticed.
  piece = FakeAnalysis(config).Compute(5, {5, 7});
  piece.toys.erase("dchi2");
  Store::OpenFor(FakeAnalysis(config), StoreOf(config)).Add(piece);
  EXPECT_EXIT(Run(config), testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: " + StoreOf(config) +
                                     ": item 5: the toys stored with toys [5, 7) are not of the same kinds as those "
                                     "of its other toy ranges"));
}

// Every case runs once, changes one thing and runs again in the same folder. The second run must
// stop with a line naming that one difference instead of mixing results of two analyses.
TEST_F(DistScan, AResumeOfAnotherAnalysisIsRefusedWithTheFirstDifference) {
  struct Case {
    const char* name;
    std::function<void(FakeConfig&, DistScan&)> change;
    // Called after the change, with the store path that the message has to name.
    std::function<std::string(const std::string& store, DistScan&)> line;
  };
  const std::vector<Case> cases = {
      {"config", [](FakeConfig& c, DistScan&) { c.label = "other"; },
       [](const std::string& store, DistScan& t) {
         FakeConfig before = t.Config("config"), after = before;
         after.label = "other";
         return "ERROR: " + store + ": was made with another config (label = 'fake', now 'other')";
       }},
      {"seed", [](FakeConfig& c, DistScan&) { c.seed = 8; },
       [](const std::string& store, DistScan&) { return "ERROR: " + store + ": was made with another seed (7, now 8)"; }},
      {"size", [](FakeConfig&, DistScan& t) { testsupport::WriteText(t.temp_.Path("b.txt"), "bravo!"); },
       [](const std::string& store, DistScan& t) {
         return "ERROR: " + store + ": input file " + t.temp_.Path("b.txt") + " changed (size 5, now 6)";
       }},
      {"content", [](FakeConfig&, DistScan& t) { testsupport::WriteText(t.temp_.Path("a.root"), "alphA"); },
       [](const std::string& store, DistScan& t) {
         // alphA has the same length as alpha, so the size check passes and only the digest tells
         // them apart. The digests are those of the two literal texts, the first written in SetUp;
         // changing either text means changing them here.
         return "ERROR: " + store + ": input file " + t.temp_.Path("a.root") +
                " changed (sha256 8ed3f6ad685b..., now 8d643ce4e296...)";
       }},
      {"input list", [](FakeConfig& c, DistScan&) { c.inputs.pop_back(); },
       [](const std::string& store, DistScan& t) {
         return "ERROR: " + store + ": was made with input file " + t.temp_.Path("b.txt") + ", which is not read now";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so no case meets the store of another.
    FakeConfig config = Config(c.name);
    Run(config);
    c.change(config, *this);
    const std::string line = c.line(StoreOf(config), *this) + "; write into a new output folder, or delete " +
                             StoreOf(config) + " to compute again";
    EXPECT_EXIT(Run(config), testing::ExitedWithCode(1), testsupport::ExactLine(line));
    // Puts the input files back, so the sizes and digests expected by the other cases hold in any
    // order.
    SetUp();
  }
}

// Replaces the first occurrence only. If `from` is not found the text stays whole, and the
// caller's test then fails because the expected complaint does not come.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A store file edited by hand with its checksum made to match: the fields
// themselves must hold up.
std::string Resealed(const std::string& sealed, const std::string& from, const std::string& to,
                     const testsupport::TempDir& temp) {
  // Cuts at the last "sha256 " because the same letters occur earlier in an item file, in its
  // config_sha256 field. The checksum covers all that stands before its own line.
  const std::string body = Replaced(sealed.substr(0, sealed.rfind("sha256 ")), from, to);
  testsupport::WriteText(temp.Path("body.txt"), body);
  // The tool prints the digest before the file name, so reading one word of at most 64 characters
  // yields just the digest, and hex has room for the closing zero.
  FILE* sum = popen(("sha256sum " + temp.Path("body.txt")).c_str(), "r");
  char hex[65] = "";
  if (!sum || std::fscanf(sum, "%64s", hex) != 1) ADD_FAILURE() << "no sha256sum";
  if (sum) pclose(sum);
  return body + "sha256 " + hex + "\n";
}

// A damaged item costs only its own computation: the file is renamed, one warning goes to stderr,
// the item is computed again and the outputs are as before.
TEST_F(DistScan, ADamagedItemIsSetAsideComputedAgainAndTheOutputsAreThoseOfTheInputs) {
  struct Case {
    const char* name;
    const char* file;  // of item 5 (toys [0, 5)) unless another is named
    std::function<void(const std::string& path, DistScan&)> damage;
    const char* problem;
  };
  // Turns a change of text into a damage action that rewrites the file and leaves the stored
  // checksum line as it was.
  const auto edit = [](std::function<std::string(const std::string&)> change) {
    return [change](const std::string& path, DistScan&) { testsupport::WriteText(path, change(ReadFile(path))); };
  };
  // The edited number is still well formed (2 becomes 4), so only the checksum can show it. The
  // last two cases need the file type checked before any reading: opening a FIFO without a writer
  // would wait forever, and /dev/zero never ends.
  const std::vector<Case> cases = {
      {"an edited number", "5.0-5.txt", edit([](const std::string& t) { return Replaced(t, "value status 0x1p+1", "value status 0x1p+2"); }),
       "field sha256 does not match the content (edited or damaged)"},
      {"a removed value line", "5.0-5.txt", edit([](const std::string& t) {
         // Drops one whole line including its newline, so what remains still reads as a proper
         // file.
         const std::size_t at = t.find("value status");
         return t.substr(0, at) + t.substr(t.find('\n', at) + 1);
       }),
       "field sha256 does not match the content (edited or damaged)"},
      {"cut short", "5.0-5.txt", edit([](const std::string& t) { return t.substr(0, t.size() / 2); }),
       "field sha256 is missing (cut short)"},
      {"of another grid", "5.0-5.txt",
       [](const std::string& path, DistScan& t) {
         // The copied file is intact and has the right name and a matching checksum; only the
         // digest of the config it was made with gives it away.
         FakeConfig other = t.Config("other-grid");
         other.label = "another grid";
         t.Run(other);
         fs::copy_file(other.out_dir + "/store/items/5.0-5.txt", path, fs::copy_options::overwrite_existing);
       },
       "field config_sha256 is not the store's (an item of another config)"},
      {"another item's file", "7.0-5.txt",
       [](const std::string& path, DistScan&) {
         // Intact and from this very store, but the content says item 6 while the name says item
         // 7. Accepting it would give item 6 twice and item 7 never.
         fs::copy_file(fs::path(path).parent_path() / "6.0-5.txt", path, fs::copy_options::overwrite_existing);
       },
       "fields item and toys (6.0-5.txt) do not match the file name"},
      {"a FIFO", "5.0-5.txt", [](const std::string& path, DistScan&) { fs::remove(path), mkfifo(path.c_str(), 0644); },
       "not a regular file"},
      {"a link to /dev/zero", "5.0-5.txt",
       [](const std::string& path, DistScan&) { fs::remove(path), fs::create_symlink("/dev/zero", path); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case names contain blanks and one contains slashes, so the scan also has to cope with
    // such paths and create nested output folders.
    const FakeConfig config = Config(std::string("damaged ") + c.name);
    Run(config);
    const std::string complete = Outputs(config);
    const std::string path = StoreOf(config) + "/items/" + c.file;
    c.damage(path, *this);
    testing::internal::CaptureStderr();
    Run(config);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: " + path + ": " + c.problem + "; set aside as " + c.file + ".damaged, its item is computed again\n");
    // stoi stops at the first dot, so "7.0-5.txt" gives item 7.
    EXPECT_EQ(ComputedItems(), (std::vector<int>{std::stoi(c.file)}));
    EXPECT_EQ(Outputs(config), complete);
    // is_symlink looks at the link itself, while exists follows it to its target.
    EXPECT_TRUE(fs::is_symlink(path + ".damaged") || fs::exists(path + ".damaged"));
    // The item computed again is now stored, and the .damaged file beside it must not be taken for
    // an item.
    Run(config);
    EXPECT_TRUE(last_->computed.empty());
  }
}

TEST_F(DistScan, ADamagedStoreIsRefusedWithOneLineNamingTheFileAndTheField) {
  const FakeConfig config = Config();
  Run(config);
  const std::string store = StoreOf(config), item = store + "/items/6.0-5.txt";
  const std::string sealed = ReadFile(item);
  // The checksum is left as it was, so the edit is noticed there, before the huge toy count is
  // considered.
  testsupport::WriteText(item, Replaced(sealed, "toy dchi2 5", "toy dchi2 99999999999"));
  EXPECT_EXIT(MergeStores({store}), testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: " + item +
                                     ": field sha256 does not match the content (edited or damaged); resume the "
                                     "scan of this store to compute the item again"));
  // Fields edited with a matching checksum are each caught by their check.
  struct FieldCase {
    const char* from;
    const char* to;
    const char* problem;
  };
  // Here the checksum matches, so each field must be refused on its own. Counts such as -1 or
  // 99999999999 must not be used to size anything. The range 1 to 6 still covers five toys, so it
  // agrees with the toy line and only the file name, 6.0-5.txt, contradicts it.
  for (const FieldCase& c : {FieldCase{"toy dchi2 5", "toy dchi2 99999999999",
                                       "field toy dchi2 does not count one value per toy of the range"},
                             FieldCase{"toy dchi2 5", "toy dchi2 -1",
                                       "field toy dchi2 does not count one value per toy of the range"},
                             FieldCase{"coordinates\n", "coordinates ix 0x1.9p+6\n",
                                       "field coordinates is not those of item 6"},
                             FieldCase{"toys 0 5", "toys 1 6", "fields item and toys (6.1-6.txt) do not match the file name"},
                             FieldCase{"item 6", "item 99", "fields item and toys (99.0-5.txt) do not match the file name"}}) {
    SCOPED_TRACE(c.to);
    // Every edit starts from the intact text, so the edits do not add up.
    testsupport::WriteText(item, Resealed(sealed, c.from, c.to, temp_));
    EXPECT_EXIT(MergeStores({store}), testing::ExitedWithCode(1),
                testsupport::ExactLine("ERROR: " + item + ": " + c.problem +
                                       "; resume the scan of this store to compute the item again"));
  }
  // The item is made whole again, so that in the cases below the provenance is the only thing
  // wrong.
  testsupport::WriteText(item, sealed);
  const std::string provenance = store + "/provenance.txt", text = ReadFile(provenance);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string line;
  };
  // Unlike a damaged item, a damaged provenance ends the run: without it nothing shows which
  // analysis the stored items belong to. The last case removes it while the items remain, and that
  // must not be taken for a new, empty store.
  const std::vector<Case> cases = {
      {"a FIFO", [&] { fs::remove(provenance), mkfifo(provenance.c_str(), 0644); },
       "ERROR: " + provenance + ": not a regular file; delete its store folder to compute it again"},
      {"a link to /dev/zero", [&] { fs::remove(provenance), fs::create_symlink("/dev/zero", provenance); },
       "ERROR: " + provenance + ": not a regular file; delete its store folder to compute it again"},
      {"cut short", [&] { testsupport::WriteText(provenance, text.substr(0, text.size() / 2)); },
       "ERROR: " + provenance + ": field sha256 is missing (cut short); delete its store folder to compute it again"},
      {"a toy count of -1", [&] { testsupport::WriteText(provenance, Resealed(text, "item 3 5", "item 3 -1", temp_)); },
       "ERROR: " + provenance + ": field item 3 is not the next item with a toy count from 0 to 1000000 and its "
       "coordinates; delete its store folder to compute it again"},
      {"a seed of words", [&] { testsupport::WriteText(provenance, Resealed(text, "seed 7", "seed seven", temp_)); },
       "ERROR: " + provenance + ": field seed is not valid; delete its store folder to compute it again"},
      {"an older format",
       [&] { testsupport::WriteText(provenance, Resealed(text, "sterfit-store 2", "sterfit-store 1", temp_)); },
       "ERROR: " + provenance + ": first line is not \"sterfit-store 2\" (a store of another format); delete its "
       "store folder to compute it again"},
      {"removed", [&] { fs::remove(provenance); },
       "ERROR: " + store + ": holds items but no provenance.txt; delete " + store +
           " to compute again, or restore its provenance.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EXIT(Run(config), testing::ExitedWithCode(1), testsupport::ExactLine(c.line));
    // Removed before it is written again, because writing to the path would otherwise follow the
    // link to /dev/zero or wait for a reader of the FIFO.
    fs::remove(provenance);
    testsupport::WriteText(provenance, text);
  }
}

TEST(DistResultText, EveryFieldIsCheckedBeforeItIsUsed) {
  struct Case {
    const char* text;
    // Null marks a text that must be accepted.
    const char* problem;
  };
  // A toy line must announce as many values as the range has toys and then hold exactly that many,
  // so both one and three numbers for two toys are refused. An empty range without any values is a
  // valid result.
  const Case cases[] = {
      {"item 1\ntoys 0 2\ntoy x 99999999999 0x1p+0\nend\n", "field toy x does not count one value per toy of the range"},
      {"item 1\ntoys 0 2\ntoy x -1\nend\n", "field toy x does not count one value per toy of the range"},
      {"item 1\ntoys 0 2\ntoy x 2 0x1p+0\nend\n", "field toy x does not hold 2 exact numbers"},
      {"item 1\ntoys 0 2\ntoy x 2 0x1p+0 1 2\nend\n", "field toy x does not hold 2 exact numbers"},
      {"item -4\ntoys 0 0\nend\n", "field item is not one whole number from 0"},
      {"item 1\ntoys 5 2\nend\n", "field toys is not a range B E with 0 <= B <= E <= 1000000"},
      {"item 1\ntoys 0 99999999999\nend\n", "field toys is not a range B E with 0 <= B <= E <= 1000000"},
      {"item 1\ntoys 0 0\nvalue ix nan\nend\n", "field value ix is not an exact number"},
      {"item 1\ntoys 0 0\nvalue ix 1\nvalue ix 2\nend\n", "field value ix is given twice"},
      {"item 1\ntoys 0 0\nend\n", nullptr},
      {"toys 0 0\nend\n", "field item is missing"},
  };
  for (const Case& c : cases) {
    ItemResult result;
    std::string problem;
    EXPECT_EQ(ParseResult(c.text, result, &problem), c.problem == nullptr) << c.text;
    if (c.problem) EXPECT_EQ(problem, c.problem) << c.text;
  }
}

TEST_F(DistScan, AMergeIntoAFolderHoldingAnotherRunsStoreIsRefused) {
  FakeConfig parts = Config("parts"), other = Config("other");
  // The seed is the only difference between the two runs apart from their folders.
  other.seed = 8;
  Run(parts);
  Run(other);
  // The merge prints its summary to stdout; it is captured here only to keep it out of the test's
  // output.
  testing::internal::CaptureStdout();
  const MergedStores merged = MergeStores({parts.out_dir});
  testing::internal::GetCapturedStdout();
  EXPECT_EXIT(WriteMerged(merged, other.out_dir, true, Factory(parts)), testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: merge --out " + other.out_dir + ": holds the store of another run (" +
                                     StoreOf(other) + " was made with another seed (8, " + StoreOf(parts) +
                                     " has 7)); merge into a new folder"));
  // Merging into a folder that already holds a store is allowed when that store is of the same
  // run.
  WriteMerged(merged, parts.out_dir, true, Factory(parts));
  WriteMerged(merged, temp_.Path("new"), true, Factory(parts));
  EXPECT_EQ(ReadFile(temp_.Path("new") + "/results.txt"), Outputs(parts));
}

// A file size limit stands for a full disk: every longer write fails (an
// item file is longer than 256 bytes, the error line shorter).
void FillTheDiskAt(rlim_t bytes) {
  // Going over the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets the
  // write fail with an error that the store can report. Both settings last for the life of the
  // process, so this is called only in the child of a death test.
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_F(DistScan, AFailedStoreWriteEndsWithOneLineAndLeavesTheStoreIntact) {
  const FakeConfig config = Config();
  Run(config);
  const std::string items = StoreOf(config) + "/items";
  // With every item stored the run would have nothing to write; removing one makes it write
  // exactly one item file.
  fs::remove(items + "/9.0-5.txt");
  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(items)) names.insert(entry.path().filename().string());
    return names;
  };
  // Taken after the removal, so the comparison below also shows that the failed write left neither
  // a partial item nor a temporary file.
  const std::set<std::string> before = listing();
  EXPECT_EXIT((FillTheDiskAt(256), Run(config)), testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: cannot write " + items + "/9.0-5.txt: File too large"));
  EXPECT_EQ(listing(), before);
  // This process has no size limit, so the run can finish, and it needs only the one item that was
  // never stored.
  Run(config);
  EXPECT_EQ(ComputedItems(), (std::vector<int>{9}));
}

TEST_F(DistScan, AnOutputFolderMovedElsewhereIsResumedAndMerged) {
  const FakeConfig config = Config("here"), moved = Config("there");
  Run(config);
  // The output folder is part of the stored config text, yet a different one must not count as
  // another config.
  fs::rename(config.out_dir, moved.out_dir);
  const std::string log = Run(moved);
  EXPECT_TRUE(last_->computed.empty()) << log;
  EXPECT_NE(log.find("12 items, 12 reused, 0 to compute"), std::string::npos) << log;
  // Each shard gets its own output folder here, as when the parts are computed in different
  // places, so the merged stores disagree about their output and must still be accepted.
  ScanOptions options;
  options.shard = {0, 2};
  Run(Config("part0"), options);
  options.shard = {1, 2};
  Run(Config("part1"), options);
  testing::internal::CaptureStdout();
  const MergedStores merged = MergeStores({temp_.Path("part0"), temp_.Path("part1")});
  testing::internal::GetCapturedStdout();
  WriteMerged(merged, temp_.Path("merged"), true, Factory(config));
  EXPECT_EQ(ReadFile(temp_.Path("merged") + "/results.txt"), Outputs(moved));
}

TEST_F(DistScan, AStoreInUseByAnotherRunIsRefused) {
  const FakeConfig config = Config();
  // No run has been made yet, so the store folder has to be created before its lock file can be
  // held.
  testsupport::MakeDirs(StoreOf(config));
  const int other_run = open((StoreOf(config) + "/lock").c_str(), O_RDWR | O_CREAT, 0644);
  // The lock belongs to this opening of the file, so a scan that opens the file for itself is kept
  // out even though it runs in a child of this process.
  ASSERT_EQ(flock(other_run, LOCK_EX | LOCK_NB), 0);
  EXPECT_EXIT(Run(config), testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: " + StoreOf(config) + ": in use by another sterfit_scan"));
  // Closing releases the lock while the file stays, so a lock file left behind does not block the
  // next run.
  close(other_run);
  Run(config);
  EXPECT_EQ(last_->computed.size(), 12u);
}

TEST_F(DistScan, ShardsMergedGiveTheOnePieceOutputs) {
  const FakeConfig whole = Config("whole"), parts = Config("parts");
  Run(whole);
  // All three shards write below one output folder. Each computes 12 / 3 = 4 items and must not
  // write results.txt, as it holds only a part of them.
  for (int index = 0; index < 3; ++index) {
    ScanOptions options;
    options.shard = {index, 3};
    const std::string log = Run(parts, options);
    EXPECT_EQ(ComputedItems().size(), 4u);
    EXPECT_FALSE(fs::exists(parts.out_dir + "/results.txt"));
    EXPECT_NE(log.find("shard " + std::to_string(index) + "/3 complete"), std::string::npos) << log;
  }
  testing::internal::CaptureStdout();
  const MergedStores merged = MergeStores({parts.out_dir});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "sterfit_scan merge: 3 stores, 12 items\n");
  WriteMerged(merged, temp_.Path("merged"), true, Factory(parts));
  EXPECT_EQ(ReadFile(temp_.Path("merged") + "/results.txt"), Outputs(whole));
}

TEST_F(DistScan, TheMergeReportsMissingAndDuplicatedItems) {
  const FakeConfig parts = Config("parts");
  for (int index : {0, 2}) {
    ScanOptions options;
    options.shard = {index, 3};
    Run(parts, options);
  }
  const std::string shard0 = StoreOf(parts, {0, 3}), shard2 = StoreOf(parts, {2, 3});
  // Items go to shards by remainder, so without shard 1 of 3 the items 1, 4, 7 and 10 are missing.
  EXPECT_EXIT(MergeStores({shard0, shard2}), testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: merge: 4 of 12 items missing: 1, 4, 7, 10"));

  // The copy lies outside the output folder and is passed by its own path: the merge takes both
  // output folders, with all their stores, and single store folders.
  const std::string copy = temp_.Path("copy-of-shard-0");
  fs::copy(shard0, copy, fs::copy_options::recursive);
  ScanOptions options;
  options.shard = {1, 3};
  Run(parts, options);
  testing::internal::CaptureStdout();
  // Three shards and the copy make four stores. The items of shard 0 occur twice with the same
  // bits, so they are kept once and reported, not refused.
  const MergedStores merged = MergeStores({parts.out_dir, copy});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "sterfit_scan merge: 4 stores, 12 items\n"
            "sterfit_scan merge: items stored more than once, kept once: 0, 3, 6, 9\n");
  EXPECT_EQ(merged.results.size(), 12u);

  ItemResult piece = FakeAnalysis(parts).Compute(3, {0, 5});
  // The smallest possible step of one toy value. Two copies of a piece must agree to the last bit,
  // so even this is refused.
  piece.toys["dchi2"][2] = std::nextafter(piece.toys["dchi2"][2], 1e300);
  Store::OpenFor(FakeAnalysis(parts), copy).Add(piece);
  EXPECT_EXIT(MergeStores({parts.out_dir, copy}), testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: " + copy + ": item 3 toys [0, 5) differs from the same piece in " +
                                     shard0));
}

TEST_F(DistScan, TheMergeRefusesPiecesOfAnotherAnalysis) {
  struct Case {
    const char* name;
    std::function<void(FakeConfig&, DistScan&)> change;
    std::string difference;
  };
  // {first} and {b} stand for paths that are known only once the temporary folder exists; they are
  // filled in below.
  const std::vector<Case> cases = {
      {"mixed seeds", [](FakeConfig& c, DistScan&) { c.seed = 9; }, "was made with another seed (9, {first} has 7)"},
      {"changed input", [](FakeConfig&, DistScan& t) { testsupport::WriteText(t.temp_.Path("b.txt"), "bravo!!"); },
       "input file {b} changed (size 7, {first} has 5)"},
      {"toy counts", [](FakeConfig& c, DistScan&) { c.toys = 6; },
       "was made with other toy counts (item 1: 6, {first} has 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConfig config = Config(c.name);
    ScanOptions options;
    options.shard = {0, 2};
    Run(config, options);
    // The change comes between the two shards. Each shard has its own store, so the second run is
    // accepted, and only the merge, which sees both, can notice the difference.
    c.change(config, *this);
    options.shard = {1, 2};
    Run(config, options);
    std::string difference = c.difference;
    const std::string first = StoreOf(config, {0, 2});
    // 7 and 3 are the lengths of the placeholders {first} and {b}.
    difference.replace(difference.find("{first}"), 7, first);
    if (difference.find("{b}") != std::string::npos) difference.replace(difference.find("{b}"), 3, temp_.Path("b.txt"));
    EXPECT_EXIT(MergeStores({config.out_dir}), testing::ExitedWithCode(1),
                testsupport::ExactLine("ERROR: " + StoreOf(config, {1, 2}) + ": " + difference +
                                       "; merge only stores of the same run, or compute this one again with the "
                                       "config of " + first));
    SetUp();
  }
}

TEST_F(DistScan, ForkedWorkersGiveTheSameOutputsAsOneProcess) {
  const FakeConfig one = Config("one");
  Run(one);
  // Includes one worker per item (12) and more workers than items (20), where some have nothing to
  // do.
  for (int workers : {2, 3, 12, 20}) {
    SCOPED_TRACE(workers);
    const FakeConfig many = Config("workers" + std::to_string(workers));
    ScanOptions options;
    options.workers = workers;
    Run(many, options);
    // The parent loads the inputs once, although it computes no item itself.
    EXPECT_EQ(last_->loads, 1);
    EXPECT_TRUE(last_->computed.empty());  // the workers computed, not this process
    EXPECT_EQ(Outputs(many), Outputs(one));
  }
}

TEST_F(DistScan, AWorkerThatDiesEndsTheRunWithOneLine) {
  FakeConfig killed = Config("killed");
  killed.kill_at_item = 5;
  ScanOptions options;
  options.workers = 3;
  EXPECT_EXIT(Run(killed, options), testing::ExitedWithCode(1),
              testsupport::ExactLine("ERROR: a worker process was killed by signal 9 (Killed) while computing item 5"));
  // An error raised by the analysis inside a worker must reach the user as that one line, with no
  // further line about the worker's exit.
  FakeConfig failed = Config("failed");
  failed.fail_at_item = 6;
  EXPECT_EXIT(Run(failed, options), testing::ExitedWithCode(1), testsupport::ExactLine("ERROR: fake item 6 failed"));
}

TEST_F(DistScan, CtrlCAndSigtermSayHowManyItemsAreKeptAndThatTheSameCommandResumes) {
  // The exit status is 128 plus the signal number: 128 + 2 = 130 for SIGINT and 128 + 15 = 143 for
  // SIGTERM.
  for (const auto& [signal, status, line] :
       {std::tuple<int, int, std::string>{SIGINT, 130, "interrupted (SIGINT)"}, {SIGTERM, 143, "terminated (SIGTERM)"}}) {
    SCOPED_TRACE(line);
    FakeConfig config = Config(line);
    config.signal_at_item = 7;
    config.signal = signal;
    // The order matters. The single process stops at item 7 with seven items kept on disk; the run
    // with three workers then resumes in the same folder, so item 7 is still to be computed and a
    // worker raises the signal again.
    for (int workers : {1, 3}) {
      ScanOptions options;
      options.workers = workers;
      if (workers == 1) {
        EXPECT_EXIT(Run(config, options), testing::ExitedWithCode(status),
                    testsupport::ExactLine("sterfit_scan: " + line + ": 7 of 12 items kept in " + StoreOf(config) +
                                           "; the same command resumes"));
      } else {
        // A worker signals itself; workers ignore the signal as the parent
        // handles it for the process group, so the run goes on.
        Run(config, options);
        EXPECT_FALSE(Outputs(config).empty());
      }
    }
    // The store is still accepted after this change, so the signal setting is not part of what
    // makes a config another one. Nothing is left to compute.
    config.signal_at_item = -1;
    Run(config);
    EXPECT_TRUE(last_->computed.empty());
    EXPECT_EQ(Outputs(config), Outputs(Config(line)));
  }
  FakeConfig fresh = Config("fresh");
  Run(fresh);
  // The folder that was interrupted and then resumed must hold the same results as a run that was
  // never stopped.
  EXPECT_EQ(Outputs(fresh), Outputs(Config("interrupted (SIGINT)")));
}

TEST_F(DistScan, TheProgressLineComesAtEveryTenthWhenNotATerminal) {
  FakeConfig config = Config();
  // With 40 items a tenth is exactly 4, so the lines run from 4/40 to 40/40 in ten steps.
  config.items = 40;
  config.toys = 0;
  const std::string log = Run(config);
  std::vector<std::string> lines;
  std::istringstream text(log);
  for (std::string line; std::getline(text, line);)
    if (line.rfind("scan: ", 0) == 0) lines.push_back(line);
  ASSERT_EQ(lines.size(), 10u) << log;
  EXPECT_EQ(lines.front().rfind("scan: 4/40 items, ", 0), 0u) << lines.front();
  EXPECT_EQ(lines.back().rfind("scan: 40/40 items, ", 0), 0u) << lines.back();
  // No remaining time is given once all items are done.
  EXPECT_EQ(lines.back().find("left"), std::string::npos) << lines.back();
}

}  // namespace
