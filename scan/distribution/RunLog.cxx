// The log of a run: a forked copier between this process's standard output
// and error and the terminal, which also appends every finished line to the
// log file.  The copier uses only calls that are safe in a forked child
// (read, write, poll, close), on buffers made before the fork.

#include "SterfitScan/RunLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "DistributionDetail.h"
#include "SterfitVersion.h"

namespace sterfit::scan {

namespace {

// One stream through the copier: where it comes from, where it goes on to,
// and the log line it is building.
struct Stream {
  int from = -1;
  int to = -1;
  bool open = false;
  char line[16384];
  std::size_t length = 0;
  bool in_escape = false;  // inside a terminal control sequence (ESC [ ... final byte)
};

struct Copier {
  Stream streams[2];
  int log = -1;
  char buffer[65536];
  pid_t pid = -1;        // of the copier, in the process that started it
  pid_t owner = -1;      // the process that started it
  ino_t pipe_inodes[2] = {0, 0};
};

Copier& TheCopier() {
  static Copier* copier = new Copier;
  return *copier;
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void FlushLine(Copier& copier, Stream& stream) {
  stream.line[stream.length++] = '\n';
  WriteAll(copier.log, stream.line, stream.length);
  stream.length = 0;
}

// The log keeps what a terminal would end up showing of each line: text
// before a carriage return is overwritten, control sequences (the live
// line's "erase to the end") are dropped.
void AddToLog(Copier& copier, Stream& stream, const char* data, std::size_t size) {
  for (std::size_t k = 0; k < size; ++k) {
    const char c = data[k];
    if (stream.in_escape) {
      stream.in_escape = !(c >= '@' && c <= '~' && c != '[');
      continue;
    }
    if (c == '\033') {
      stream.in_escape = true;
    } else if (c == '\r') {
      stream.length = 0;
    } else if (c == '\n') {
      FlushLine(copier, stream);
    } else {
      stream.line[stream.length++] = c;
      if (stream.length + 1 >= sizeof stream.line) FlushLine(copier, stream);
    }
  }
}

[[noreturn]] void CopyUntilAllWritersAreGone(Copier& copier) {
  // The run's Ctrl-C or SIGTERM ends the run, not its log: its last lines are still to come.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    pollfd watch[2];
    int open = 0;
    for (int s = 0; s < 2; ++s) {
      watch[s] = {copier.streams[s].open ? copier.streams[s].from : -1, POLLIN, 0};
      open += copier.streams[s].open;
    }
    if (open == 0) break;
    if (poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Standard output first: what was written to it before an error line was written earlier.
    for (int s = 0; s < 2; ++s) {
      Stream& stream = copier.streams[s];
      if (!stream.open || watch[s].revents == 0) continue;
      const ssize_t n = read(stream.from, copier.buffer, sizeof copier.buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {  // end of the stream; a pseudo-terminal without writers reads EIO
        stream.open = false;
        continue;
      }
      WriteAll(stream.to, copier.buffer, static_cast<std::size_t>(n));
      AddToLog(copier, stream, copier.buffer, static_cast<std::size_t>(n));
    }
  }
  for (Stream& stream : copier.streams)
    if (stream.length > 0) FlushLine(copier, stream);
  _exit(0);
}

// In the copier: every descriptor it inherited but its own, so that it
// holds nothing of the run's (the write ends of its own pipes, a caller's
// pipe) once the run has ended.
void CloseAllBut(const Copier& copier) {
  const int keep[] = {copier.streams[0].from, copier.streams[1].from, copier.streams[0].to, copier.streams[1].to,
                      copier.log};
  rlimit limit;
  const int top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur)
                                                                                   : 65536;
  for (int fd = 0; fd < top; ++fd)
    if (std::find(std::begin(keep), std::end(keep), fd) == std::end(keep)) close(fd);
}

// A pseudo-terminal that passes bytes through unchanged, sized as the
// terminal it stands in for.  Returns false when none can be had.
bool OpenRawTerminal(int terminal, int& master, int& slave) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  const char* name = nullptr;
  if (grantpt(master) == 0 && unlockpt(master) == 0) name = ptsname(master);
  slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  termios mode;
  if (slave < 0 || tcgetattr(slave, &mode) != 0) {
    if (slave >= 0) close(slave);
    close(master);
    return false;
  }
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
  winsize size;
  if (ioctl(terminal, TIOCGWINSZ, &size) == 0) ioctl(slave, TIOCSWINSZ, &size);
  return true;
}

ino_t InodeOf(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// Every descriptor of this process on the copier's pipes (the library keeps
// copies of standard error while it holds ROOT's messages).
void CloseCopiesOfThePipes(const Copier& copier) {
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return;
  const int own = dirfd(listing);
  std::vector<int> copies;
  while (const dirent* entry = readdir(listing)) {
    const int fd = std::atoi(entry->d_name);
    if (fd == own || entry->d_name[0] == '.') continue;
    const ino_t inode = InodeOf(fd);
    if (inode != 0 && (inode == copier.pipe_inodes[0] || inode == copier.pipe_inodes[1])) copies.push_back(fd);
  }
  closedir(listing);
  for (int fd : copies) close(fd);
}

// At this process's exit: the streams go back to the terminal, the pipes
// close, and the copier gets a moment to write the last lines (workers that
// still hold the pipes keep it going after that).
void FinishRunLog() {
  Copier& copier = TheCopier();
  std::fflush(stdout);
  std::fflush(stderr);
  if (getpid() != copier.owner) return;
  dup2(copier.streams[0].to, STDOUT_FILENO);
  dup2(copier.streams[1].to, STDERR_FILENO);
  CloseCopiesOfThePipes(copier);
  for (int waited = 0; waited < 200; ++waited) {
    if (waitpid(copier.pid, nullptr, WNOHANG) != 0) return;
    usleep(10000);
  }
}

// Bytes written to the pipe behind `fd` and not yet read by the copier; 0
// for a terminal, whose queue the copier's reads do not show.
int UnreadBytes(int fd) {
  termios terminal;
  int unread = 0;
  if (tcgetattr(fd, &terminal) == 0 || ioctl(fd, FIONREAD, &unread) != 0) return 0;
  return unread;
}

void SleepMilliseconds(long milliseconds) {
  timespec pause{0, milliseconds * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

std::string ShellWord(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "_-+=/.,:@%") == std::string::npos)
    return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string RunLogPath(const std::string& output_dir, Shard shard) {
  if (shard.count == 1) return output_dir + "/sterfit_scan.log";
  return output_dir + "/sterfit_scan-shard-" + std::to_string(shard.index) + "-of-" + std::to_string(shard.count) +
         ".log";
}

std::string RunHeaderLine(const std::vector<std::string>& command_line) {
  char when[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc;
  if (gmtime_r(&now, &utc)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
  char host[256] = "";
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  std::string words;
  for (const std::string& word : command_line) words += (words.empty() ? "" : " ") + ShellWord(word);
  return "==== sterfit_scan " + std::string(LibraryVersion()) + " (" + LibraryBuild() + "), " + when + ", host " +
         host + ", pid " + std::to_string(getpid()) + ": " + PrintableText(words);
}

void StartRunLog(const std::string& path, const std::string& header) {
  Copier& copier = TheCopier();
  if (copier.owner == getpid()) return;
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeFolder(path.substr(0, slash));
  copier.log = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (copier.log < 0) Fatal("ERROR: cannot write the log " + path + ": " + std::strerror(errno));
  WriteAll(copier.log, (header + "\n").c_str(), header.size() + 1);

  std::fflush(stdout);
  std::fflush(stderr);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  const bool terminal = isatty(STDOUT_FILENO);
  if (!(terminal && OpenRawTerminal(STDOUT_FILENO, out[0], out[1])) && pipe2(out, O_CLOEXEC) != 0)
    Fatal(std::string("ERROR: cannot start the log ") + path + ": " + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) Fatal("ERROR: cannot start the log " + path + ": " + std::strerror(errno));
  copier.streams[0].from = out[0];
  copier.streams[1].from = err[0];
  copier.streams[0].to = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  copier.streams[1].to = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  copier.streams[0].open = copier.streams[1].open = true;
  copier.pipe_inodes[0] = InodeOf(out[1]);
  copier.pipe_inodes[1] = InodeOf(err[1]);

  const pid_t pid = fork();
  if (pid < 0) Fatal("ERROR: cannot start the log " + path + ": " + std::strerror(errno));
  if (pid == 0) {
    prctl(PR_SET_NAME, "sterfit_scan-log");  // not taken for the scan by ps or pgrep
    CloseAllBut(copier);
    CopyUntilAllWritersAreGone(copier);
  }
  copier.pid = pid;
  copier.owner = getpid();
  close(out[0]);
  close(err[0]);
  close(copier.log);
  dup2(out[1], STDOUT_FILENO);
  dup2(err[1], STDERR_FILENO);
  close(out[1]);
  close(err[1]);
  std::atexit(FinishRunLog);
}

void HandBackRunLogStreams() {
  Copier& copier = TheCopier();
  if (getpid() != copier.owner) return;
  for (int waited = 0; waited < 200; ++waited) {
    if (UnreadBytes(STDOUT_FILENO) == 0 && UnreadBytes(STDERR_FILENO) == 0) break;
    SleepMilliseconds(10);
  }
  dup2(copier.streams[0].to, STDOUT_FILENO);
  dup2(copier.streams[1].to, STDERR_FILENO);
  // Forked workers may still hold the pipes, and then the copier ends after
  // this process: the wait is short.
  for (int waited = 0; waited < 30; ++waited) {
    if (waitpid(copier.pid, nullptr, WNOHANG) != 0) return;
    SleepMilliseconds(10);
  }
}

int LaunchRank() {
  if (!LaunchedByMpi()) return 0;
  for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    char* end = nullptr;
    const long rank = std::strtol(value, &end, 10);
    if (*end == '\0' && rank >= 0) return static_cast<int>(rank);
  }
  return -1;
}

}  // namespace sterfit::scan
