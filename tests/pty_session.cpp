/*
 * Runs a test's child program on a fresh pseudo-terminal, or with its output on a pipe, and drives
 * it with time limits. start builds the exec arguments and environment before fork and has the
 * child report a failed exec through a close-on-exec pipe. It leaves the session owning the master
 * and slave descriptors, the child's pid and an optional state folder, which the destructor
 * releases after killing an unreaped child. send, expect and waitExit read the master while they
 * wait, so output keeps flowing from a child that writes a lot.
 */
#include "pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The message ends with the text of the current errno, so a caller with an error from elsewhere
// sets errno first, as start does with the child's report.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// argv and envp for execve, built before fork so the child only makes system calls.
struct ExecArgs {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ExecArgs(const std::string& path, const std::vector<std::string>& args,
           const std::vector<std::string>& extraEnv) {
    storage.push_back(path);
    storage.insert(storage.end(), args.begin(), args.end());
    const std::size_t argCount = storage.size();
    // An extra entry replaces an inherited one of the same name.
    const auto overridden = [&](std::string_view entry) {
      // The name keeps its '=', so an extra "TERM=..." replaces only TERM and not, say, TERMINFO.
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      for (const std::string& extra : extraEnv) {
        if (std::string_view(extra).substr(0, extra.find('=') + 1) == name) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) storage.emplace_back(*e);
    }
    storage.insert(storage.end(), extraEnv.begin(), extraEnv.end());
    // argv and envp point into storage, which is not grown after this loop, so the pointers stay
    // valid through fork and execve.
    for (std::size_t i = 0; i < storage.size(); ++i)
      (i < argCount ? argv : envp).push_back(storage[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
  }
};

// In the child, between fork and exec: signals as a freshly started program has them,
// and no core file from a child that a test makes crash.
void prepareChild() {
  // A zero core limit, so a test that makes the child crash leaves no core file.
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Signals set to be ignored stay ignored across execve, so any that the test runner ignores are
  // reset to their defaults here.
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
}

ChildEnd endOf(int status) {
  ChildEnd end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

// Polls for the child's end until deadline, calling `between` while it runs.
template <typename Between>
std::optional<ChildEnd> reapBy(pid_t pid, Clock::time_point deadline, Between between) {
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return endOf(status);
    // A waitpid error other than EINTR ends the wait with an empty ChildEnd, which has neither an
    // exit code nor a signal.
    if (done < 0 && errno != EINTR) return ChildEnd{};
    if (Clock::now() >= deadline) return std::nullopt;
    between();
  }
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

milliseconds leftUntil(Clock::time_point deadline) {
  // Rounded up, so 0.3 ms left gives a 1 ms poll rather than a zero-length wait that would spin.
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return std::max(left, milliseconds(0));
}

}  // namespace

std::unique_ptr<PtySession> PtySession::start(const std::string& path,
                                              const std::vector<std::string>& args,
                                              const std::string& workingDir,
                                              const std::vector<std::string>& extraEnv) {
  std::unique_ptr<PtySession> session(new PtySession());
  PtySession& s = *session;
  // O_NOCTTY keeps the test process from taking the pty as its own controlling terminal.
  s.master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s.master_ < 0) fail("posix_openpt");
  if (::grantpt(s.master_) != 0) fail("grantpt");
  if (::unlockpt(s.master_) != 0) fail("unlockpt");
  char slaveName[128];
  if (::ptsname_r(s.master_, slaveName, sizeof slaveName) != 0) fail("ptsname_r");
  s.slave_ = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s.slave_ < 0) fail(std::string("open ") + slaveName);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ::ioctl(s.slave_, TIOCSWINSZ, &size);
  // Read before the child runs, so initialSettings shows the settings it started with.
  if (::tcgetattr(s.slave_, &s.initial_) != 0) fail("tcgetattr");
  // A non-blocking master lets readAvailable drain until EAGAIN, and lets send keep checking its
  // deadline instead of blocking.
  if (::fcntl(s.master_, F_SETFL, ::fcntl(s.master_, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");

  std::vector<std::string> env = extraEnv;
  if (std::none_of(env.begin(), env.end(),
                   [](const std::string& e) { return e.starts_with("TERM="); }))
    env.push_back("TERM=dumb");
  // The user's own settings file must not change what a test sees.
  if (std::none_of(env.begin(), env.end(),
                   [](const std::string& e) { return e.starts_with("XDG_CONFIG_HOME="); }))
    env.push_back("XDG_CONFIG_HOME=/nonexistent/kq7com-tests");
  // Nor may a test's logs and history land in the user's home: a test that looks at them
  // gives a folder of its own.
  if (std::none_of(env.begin(), env.end(),
                   [](const std::string& e) { return e.starts_with("XDG_STATE_HOME="); })) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kq7com-tests-state-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place. stateDir_ is set at once so the destructor removes the
    // folder even if start throws later.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    s.stateDir_ = pattern;
    env.push_back("XDG_STATE_HOME=" + pattern);
  }
  ExecArgs exec(path, args, env);
  // The child reports a failed exec through this pipe; a successful one closes it.
  int report[2];
  // With O_CLOEXEC, a successful execve closes the child's write end and the parent reads 0 bytes.
  // A failed one writes errno into the pipe first.
  if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe2");

  s.pid_ = ::fork();
  if (s.pid_ < 0) {
    ::close(report[0]);
    ::close(report[1]);
    fail("fork");
  }
  if (s.pid_ == 0) {
    ::close(report[0]);
    prepareChild();
    int err = 0;
    // setsid gives the child a new session without a controlling terminal, so TIOCSCTTY can make
    // the slave its terminal before it becomes descriptors 0 to 2. The original slave descriptor
    // is close-on-exec and does not outlive execve.
    if (::setsid() < 0 || ::ioctl(s.slave_, TIOCSCTTY, 0) != 0 || ::dup2(s.slave_, 0) < 0 ||
        ::dup2(s.slave_, 1) < 0 || ::dup2(s.slave_, 2) < 0 ||
        (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0)) {
      err = errno;
    } else {
      ::execve(path.c_str(), exec.argv.data(), exec.envp.data());
      err = errno;
    }
    // The child exits with 127 after reporting; the write result is deliberately unused.
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent's write end is already closed, so read ends with 0 bytes once the child execs. It
  // receives a whole int only when the child reported an error.
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    errno = childErr;
    fail("starting " + path);  // the destructor reaps the child
  }
  return session;
}

PtySession::~PtySession() {
  // end_ being set means waitExit has already reaped the pid, so it must not be signalled again.
  if (pid_ > 0 && !end_) killAndReap(pid_);
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  if (!stateDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(stateDir_, ignored);
  }
}

void PtySession::send(std::string_view bytes) {
  // The child gets 2 seconds in all to take the bytes; a write that returns 0 also waits out this
  // deadline.
  const auto deadline = Clock::now() + milliseconds(2000);
  while (!bytes.empty()) {
    ssize_t done = ::write(master_, bytes.data(), bytes.size());
    if (done > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(done));
    } else if (done < 0 && errno != EINTR && errno != EAGAIN) {
      fail("writing to the pty");
    } else if (Clock::now() >= deadline) {
      throw std::runtime_error("writing to the pty: the child reads nothing");
    } else {
      // The input queue is full: let the child read, and keep its output flowing.
      readAvailable(milliseconds(10));
    }
  }
}

void PtySession::resize(int rows, int columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  if (::ioctl(master_, TIOCSWINSZ, &size) != 0) fail("TIOCSWINSZ");
}

void PtySession::readAvailable(milliseconds wait) {
  pollfd p{master_, POLLIN, 0};
  // poll waits only for the first bytes. The loop then reads without waiting until a read returns
  // no data, which the non-blocking master does once it is drained.
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready <= 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got > 0) {
      output_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;  // EAGAIN: all read for now
  }
}

bool PtySession::expect(std::string_view text, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Searching from matchedUpTo_ makes each occurrence count once: a prompt shown twice satisfies
    // two expect calls, and an old one never satisfies a later call.
    std::size_t at = output_.find(text, matchedUpTo_);
    if (at != std::string::npos) {
      matchedUpTo_ = at + text.size();
      return true;
    }
    if (Clock::now() >= deadline) return false;
    // Waits at most 50 ms per read, so the deadline is checked between reads.
    readAvailable(std::min(leftUntil(deadline), milliseconds(50)));
  }
}

termios PtySession::settings() const {
  termios now{};
  if (::tcgetattr(slave_, &now) != 0) fail("tcgetattr");
  return now;
}

void PtySession::signal(int sig) {
  if (pid_ > 0 && !end_) ::kill(pid_, sig);
}

std::optional<ChildEnd> PtySession::waitExit(milliseconds timeout) {
  if (end_) return end_;
  // While the child runs, each poll of waitpid is followed by up to 10 ms of reading the pty.
  end_ = reapBy(pid_, Clock::now() + timeout, [this] { readAvailable(milliseconds(10)); });
  // Whatever the child wrote before it ended is still in the pty.
  if (end_) readAvailable(milliseconds(0));
  return end_;
}

DetachedRun runWithoutTerminal(const std::string& path, const std::vector<std::string>& args,
                               milliseconds timeout) {
  // No extra environment is given here, so the child inherits the test's environment unchanged: no
  // TERM or XDG defaults are added.
  ExecArgs exec(path, args, {});
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    prepareChild();
    int devNull = ::open("/dev/null", O_RDONLY);
    // Standard input comes from /dev/null, and standard output and error share the pipe. If any
    // step fails, the child exits with 127 without a report.
    if (::setsid() >= 0 && devNull >= 0 && ::dup2(devNull, 0) >= 0 && ::dup2(out[1], 1) >= 0 &&
        ::dup2(out[1], 2) >= 0)
      ::execve(path.c_str(), exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ::close(out[1]);

  DetachedRun run;
  const auto deadline = Clock::now() + timeout;
  // open becomes false at end of file or on a read error. After that, readSome only sleeps, so
  // reapBy neither spins nor polls a finished pipe.
  bool open = true;
  auto readSome = [&](milliseconds wait) {
    if (!open) {
      std::this_thread::sleep_for(std::min(wait, milliseconds(10)));
      return;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    // One read per call; reapBy and the loop below call readSome again.
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got > 0) {
      run.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      open = false;
    }
  };
  run.end =
      reapBy(pid, deadline, [&] { readSome(std::min(leftUntil(deadline), milliseconds(20))); });
  if (!run.end) {
    // On timeout the child is killed and run.end stays nullopt, with the output gathered so far
    // kept.
    killAndReap(pid);
  } else {
    // The pipe holds the rest; its end comes once the child (and anything it left) is gone.
    while (open && Clock::now() < deadline) readSome(milliseconds(20));
  }
  ::close(out[0]);
  return run;
}

std::optional<ChildEnd> reapOrKill(pid_t pid, Clock::time_point deadline) {
  // Nothing is read here; the caller's pid is polled every 10 ms until the deadline.
  std::optional<ChildEnd> end =
      reapBy(pid, deadline, [] { std::this_thread::sleep_for(milliseconds(10)); });
  if (!end) killAndReap(pid);
  return end;
}

bool sameSettings(const termios& a, const termios& b) {
  // Only the four mode words and c_cc are compared; no other termios member counts.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}
