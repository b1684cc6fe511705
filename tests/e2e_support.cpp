/*
 * Implements the end-to-end helpers. It starts the server with posix_spawn, sending its stderr and
 * stdout to one log file, and polls that log until the listening line appears. It starts the
 * client on a pseudo-terminal, with a default no-reconnect settings file unless the caller passes
 * "--config". It also gives assertion helpers that drive the client by typed lines and then check
 * how it ended and the terminal settings it left. ServerProcess owns the child's pid: stop and the
 * destructor reap the child and set pid_ to -1, so later calls do nothing.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "scratch_dir.h"

#ifndef KQ7COM_BINARY
#error "KQ7COM_BINARY must name the client binary"
#endif
#ifndef KQ7COM_HELD_BINARY
#error "KQ7COM_HELD_BINARY must name the client binary that holds before a rename"
#endif
#ifndef KQ7COM_SHORT_LAG_BINARY
#error "KQ7COM_SHORT_LAG_BINARY must name the client binary with short lag times"
#endif
#ifndef KQ7_SERVER_BINARY
#error "KQ7_SERVER_BINARY must name the server binary"
#endif

// Passed to posix_spawn, so the server inherits the test process's environment unchanged.
extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

std::string& privateNetworkProblem() {
  // A function-local static is built on first use, so the test entry can fill it before any test
  // reads it, whatever the order of static initialisation.
  static std::string problem;
  return problem;
}

ServerProcess::ServerProcess(const std::filesystem::path& filesDir,
                             const std::filesystem::path& logFile,
                             const std::vector<std::string>& options)
    : logFile_(logFile) {
  std::vector<std::string> args = {KQ7_SERVER_BINARY, "--files", filesDir.string()};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // argv holds pointers into the strings of args, so args must not change until posix_spawn has
  // returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The open on descriptor 2 must come before the dup2 below, which copies that same file onto
  // stdout; the log is truncated on each start.
  posix_spawn_file_actions_addopen(&actions, 2, logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // posix_spawn otherwise passes the parent's blocked signals on to the child; an empty mask lets
  // stop and signal reach the server.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // posix_spawn returns an error number rather than setting errno, so any nonzero value is a
  // failure.
  const int failed =
      ::posix_spawn(&pid_, KQ7_SERVER_BINARY, &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + std::string(KQ7_SERVER_BINARY));

  // The first log line says the socket is listening.
  const auto deadline = Clock::now() + kWait;
  // Polls every 10 ms for up to kWait (20 s). Between polls it reaps a child that has already
  // ended, so an early exit is reported with its log instead of waiting out the full time.
  while (log().find("listening on 127.0.0.1:9002") == std::string::npos) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the server ended at start: " + log());
    }
    if (Clock::now() >= deadline) throw std::runtime_error("the server did not start: " + log());
    std::this_thread::sleep_for(10ms);
  }
}

ServerProcess::~ServerProcess() {
  // SIGKILL only when a stop has not already reaped the child.
  if (pid_ > 0) stop(SIGKILL);
}

// The result is nullopt when the server was already stopped, could not be reaped, or ended by a
// signal. For example, SIGTERM answered by exit(0) gives 0.
std::optional<int> ServerProcess::stop(int sig) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, sig);
  const std::optional<ChildEnd> end = reapOrKill(pid_, Clock::now() + kWait);
  pid_ = -1;
  if (!end || !end->exited) return std::nullopt;
  return end->code;
}

void ServerProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string ServerProcess::log() const {
  // An unreadable or missing log reads as empty, so the startup poll simply keeps waiting.
  return readFile(logFile_).value_or("");
}

namespace {

std::unique_ptr<PtySession> startClientBinary(const char* binary, const std::filesystem::path& dir,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& extraEnv) {
  // Unless a test names its own settings, a lost connection stays lost, so that what
  // follows a loss is the test's doing.
  std::vector<std::string> withSettings = args;
  // Only an exact "--config" argument counts as the caller's own; otherwise the default is put in
  // front of the caller's arguments.
  if (std::find(args.begin(), args.end(), "--config") == args.end()) {
    // Outside the test's folders, whose files some tests list: one file for the process.
    static const ScratchDir folder{"kq7settings"};
    const std::filesystem::path settings = folder.path() / "no-reconnect";
    if (!std::filesystem::exists(settings)) std::ofstream(settings) << "[chat]\nreconnect = off\n";
    withSettings.insert(withSettings.begin(), {"--config", settings.string()});
  }
  return PtySession::start(binary, withSettings, dir.string(), extraEnv);
}

}  // namespace

std::unique_ptr<PtySession> startClient(const std::filesystem::path& dir,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& extraEnv) {
  return startClientBinary(KQ7COM_BINARY, dir, args, extraEnv);
}

std::unique_ptr<PtySession> startShortLagClient(const std::filesystem::path& dir,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& extraEnv) {
  return startClientBinary(KQ7COM_SHORT_LAG_BINARY, dir, args, extraEnv);
}

std::unique_ptr<PtySession> startHeldClient(const std::filesystem::path& dir) {
  // Unlike the other two starters, this one adds no default settings file.
  return PtySession::start(KQ7COM_HELD_BINARY, {}, dir.string());
}

::testing::AssertionResult shows(PtySession& s, std::string_view text,
                                 std::chrono::milliseconds timeout) {
  // expect searches only the output after the previous match, so the same text must appear again
  // to match twice.
  if (s.expect(text, timeout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "never showed \"" << text << "\"; the end of the output:\n"
         << tail(s.output());
}

::testing::AssertionResult logOn(PtySession& s, const std::string& name) {
  // Raw mode is on before the greeting is written, so keys typed after it arrive whole.
  if (auto greeted = shows(s, "Enter Your Screen Name:"); !greeted) return greeted;
  type(s, name);
  return shows(s, "Hint: try @connect");
}

::testing::AssertionResult connectTo(PtySession& s, const std::string& host) {
  type(s, "@connect");
  if (auto asked = shows(s, "Type the IP address of the server: "); !asked) return asked;
  type(s, host);
  return shows(s, "Attempting Connection to " + host);
}

void type(PtySession& s, std::string_view line) {
  s.send(line);
  // Enter is sent as a carriage return, the byte a terminal's Enter key sends.
  s.send("\r");
}

::testing::AssertionResult quitsCleanly(PtySession& s) {
  type(s, "@quit");
  // The checks run in order: the goodbye text, then the exit within kWait, then status 0, then
  // terminal settings equal to those at start.
  if (auto closed = shows(s, "Connection Closed"); !closed) return closed;
  const std::optional<ChildEnd> end = s.waitExit(kWait);
  if (!end) return ::testing::AssertionFailure() << "still running after @quit";
  if (!end->exited || end->code != 0) {
    return ::testing::AssertionFailure() << "ended with " << (end->exited ? "status " : "signal ")
                                         << (end->exited ? end->code : end->signal) << "; output:\n"
                                         << tail(s.output());
  }
  if (!sameSettings(s.settings(), s.initialSettings())) {
    return ::testing::AssertionFailure() << "the terminal settings were not restored";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult endedBySignalAndRestored(PtySession& s, int sig) {
  const std::optional<ChildEnd> end = s.waitExit(kWait);
  if (!end) return ::testing::AssertionFailure() << "still running after signal " << sig;
  // A normal exit, even with status 0, fails here: only an end by signal sig passes.
  if (end->exited) {
    return ::testing::AssertionFailure()
           << "exited with status " << end->code << " instead of ending by signal " << sig;
  }
  if (end->signal != sig) {
    return ::testing::AssertionFailure() << "ended by signal " << end->signal << ", not " << sig;
  }
  if (!sameSettings(s.settings(), s.initialSettings())) {
    return ::testing::AssertionFailure() << "the terminal settings were not restored";
  }
  return ::testing::AssertionSuccess();
}

std::size_t countOf(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  // Matches do not overlap, because each search resumes after the whole previous match; "aaaa"
  // holds "aa" twice.
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string tail(std::string_view output, std::size_t bytes) {
  if (output.size() <= bytes) return std::string(output);
  // With the default of 1500 bytes, a 2000-byte output gives "..." followed by its last 1500
  // bytes.
  return "..." + std::string(output.substr(output.size() - bytes));
}

std::vector<std::string> listTree(const std::filesystem::path& dir) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    entries.push_back(entry.path().lexically_relative(dir).string());
  }
  // Sorted, so comparisons do not depend on the order in which the directory is read.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::size_t descriptorsInto(pid_t pid, const std::filesystem::path& dir) {
  // canonical resolves links the way the kernel reports descriptor targets. The trailing slash
  // excludes dir itself and any sibling whose name merely begins with dir's name.
  const std::string prefix = std::filesystem::canonical(dir).string() + "/";
  std::size_t count = 0;
  std::error_code failed;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", failed)) {
    std::error_code gone;  // a descriptor closed meanwhile
    if (std::filesystem::read_symlink(entry.path(), gone).string().starts_with(prefix)) ++count;
  }
  return count;
}

std::optional<long> memoryKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Requires ':' right after the name, so a longer field that begins with the same letters is
    // not taken. stol skips the spaces and stops before " kB": "VmRSS:   1234 kB" gives 1234.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace e2e
