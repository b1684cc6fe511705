// A measurement for the start-up benchmark: starts a program on an 80x24 pseudo-terminal
// of its own and times it from just before the fork until the texts given have come off
// that terminal, in the order given. The launcher is a small C++ program so that what it
// costs to start a process is what any program pays (fork and exec of a small parent), not
// what a large interpreter pays to fork itself.
//
//   startup_timer TEXT [TEXT...] -- PROGRAM [ARG...]
//
// Prints the seconds taken on standard output, then stops the program (SIGTERM, then
// SIGKILL). The program gets TERM=xterm and PATH=/usr/bin:/bin, and nothing else of the
// environment. Ends with status 1 when the texts have not all come within 10 s.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void stop(pid_t child) {
  ::kill(child, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(child, nullptr, WNOHANG) == child) return;
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> texts;
  int at = 1;
  for (; at < argc && std::string_view(argv[at]) != "--"; ++at) texts.emplace_back(argv[at]);
  if (texts.empty() || at + 1 >= argc) {
    std::fprintf(stderr, "usage: startup_timer TEXT [TEXT...] -- PROGRAM [ARG...]\n");
    return 2;
  }
  char** program = argv + at + 1;

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) fail("pty");
  const char* slaveName = ::ptsname(master);
  if (slaveName == nullptr) fail("ptsname");
  // The slave is opened before the fork, so that the size is set once and the child has
  // nothing to do but take it as its terminal.
  const int slave = ::open(slaveName, O_RDWR | O_NOCTTY);
  if (slave < 0) fail("open slave");
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::ioctl(slave, TIOCSWINSZ, &size) != 0) fail("TIOCSWINSZ");
  char term[] = "TERM=xterm";
  char path[] = "PATH=/usr/bin:/bin";
  char* environment[] = {term, path, nullptr};

  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    ::execve(program[0], program, environment);
    std::_Exit(127);
  }
  ::close(slave);

  std::string output;
  std::size_t searchFrom = 0;
  std::size_t next = 0;
  const auto deadline = start + std::chrono::seconds(10);
  char buffer[65536];
  while (next < texts.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the program ended
    output.append(buffer, static_cast<std::size_t>(got));
    while (next < texts.size()) {
      const std::size_t found = output.find(texts[next], searchFrom);
      if (found == std::string::npos) break;
      searchFrom = found + texts[next].size();
      ++next;
    }
  }
  const auto end = std::chrono::steady_clock::now();
  stop(child);
  if (next < texts.size()) {
    std::fprintf(stderr, "startup_timer: \"%.*s\" did not come; output was: %s\n",
                 static_cast<int>(texts[next].size()), texts[next].data(), output.c_str());
    return 1;
  }
  std::printf("%.6f\n", std::chrono::duration<double>(end - start).count());
  return 0;
}
