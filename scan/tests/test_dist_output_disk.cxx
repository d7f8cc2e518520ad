// The real program writing its outputs onto a full disk: a finished store
// copied onto a small tmpfs that leaves no room for the outputs.  Resuming
// there reuses every item and then ends with exit status 1 and one error
// line naming the output it could not write; the store holds the same files
// and results as before, no temporary file is left and no output appears.  Mounting needs
// root rights; without them the test is skipped with a message.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <set>

#include "test_dist_real_scan.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a program without a shell, its standard output and error into files.
int RunProgram(const std::vector<std::string>& arguments, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = realscan::ReadFile(entry.path());
  return files;
}

std::uintmax_t Bytes(const std::map<std::string, std::string>& files) {
  std::uintmax_t bytes = 0;
  for (const auto& [name, text] : files) bytes += text.size() + 4096;  // a page per file at most beside its bytes
  return bytes;
}

class OutputDisk : public realscan::RealScan {};

TEST_F(OutputDisk, AFullDiskEndsWithOneLineAndLeavesTheStoreIntact) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root rights";
  const std::string finished = OneProcessOutput();
  const std::map<std::string, std::string> store = Contents(finished + "/store");
  const std::string disk = Path("disk");
  testsupport::MakeDirs(disk);
  const std::uintmax_t size = Bytes(store) + 64 * 1024;
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, ("size=" + std::to_string(size)).c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::unique_ptr<const std::string, void (*)(const std::string*)> unmount(
      &disk, [](const std::string* dir) { ::umount(dir->c_str()); });
  const std::string out = disk + "/out";
  testsupport::MakeDirs(out);
  fs::copy(finished + "/store", out + "/store", fs::copy_options::recursive);
  {
    // What the store leaves free, less 24 KB for the run's own small writes.
    std::ofstream filler(disk + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    std::error_code error;
    while (fs::space(disk, error).available > 24 * 1024 && filler << block && filler.flush()) {
    }
  }

  const int status = RunProgram({Scan(), Config(), "--set", "output=" + out}, Path("disk.out"), Path("disk.err"));
  const std::string log = realscan::ReadFile(Path("disk.out")) + realscan::ReadFile(Path("disk.err"));
  EXPECT_EQ(status, 1) << log;
  // Warnings (too few toys for the levels) aside, one error line.
  std::vector<std::string> errors;
  std::istringstream err(realscan::ReadFile(Path("disk.err")));
  for (std::string line; std::getline(err, line);)
    if (line.rfind("WARNING: ", 0) != 0) errors.push_back(line);
  ASSERT_EQ(errors.size(), 1u) << log;
  EXPECT_TRUE(std::regex_match(errors[0], std::regex("ERROR: cannot write " + out +
                                                     "/[a-z_./0-9-]+: the write failed \\(No space left on device\\)")))
      << errors[0];
  EXPECT_NE(realscan::ReadFile(Path("disk.out")).find(" 0 to compute"), std::string::npos) << log;

  std::map<std::string, std::string> left = Contents(out);
  left.erase("sterfit_scan.log");  // the run's log, which records the failure, is no output
  std::map<std::string, std::string> left_store;
  for (const auto& [name, text] : left)
    if (name.rfind("store/", 0) == 0) left_store[name.substr(6)] = text;
  EXPECT_EQ(left_store.size(), left.size()) << "outputs or temporary files were left: " << left.size() - left_store.size();
  // The same files and the same results (the store keeps the config it now
  // runs for, whose output folder moved with it).
  std::set<std::string> names, left_names;
  for (const auto& entry : store) names.insert(entry.first);
  for (const auto& entry : left_store) left_names.insert(entry.first);
  EXPECT_EQ(left_names, names);
  EXPECT_EQ(realscan::StoredResults(out), realscan::StoredResults(finished));
}

}  // namespace
