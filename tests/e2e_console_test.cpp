// The client binary on a pseudo-terminal: what it shows, how it takes keys, and that it
// leaves the terminal as it found it however it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pty_session.h"
#include "scratch_dir.h"

#ifndef KQ7COM_BINARY
#error "KQ7COM_BINARY must name the client binary"
#endif

#if defined(__SANITIZE_THREAD__)
#define KQ7_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KQ7_THREAD_SANITIZER 1
#endif
#endif

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// The client in a working directory of its own, so nothing it writes lands in the build
// tree.
std::unique_ptr<PtySession> startClient(const ScratchDir& dir) {
  return PtySession::start(KQ7COM_BINARY, {}, dir.path().string());
}

// Raw mode is entered at start-up; the settings are read until they show it.
bool becameRaw(const PtySession& s) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!(s.settings().c_lflag & ICANON)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ConsoleClient, GreetsTakesANameAndQuits) {
  ScratchDir dir{"kq7e2e"};
  auto s = startClient(dir);
  ASSERT_TRUE(s->expect("Enter Your Screen Name:\r\n", kWait)) << s->output();
  // Every "\n" reaches the terminal as "\r\n", also those already after a "\r", as the
  // terminal's own processing (which the client turns off) would have made them.
  EXPECT_EQ(s->output(), "Welcome to KQ7Com\r\r\n\r\r\nEnter Your Screen Name:\r\n");

  // Ctrl+C is a key like any other (and taken back at once); Enter arrives as 13.
  s->send(
      "\x03\x7f"
      "alice");
  ASSERT_TRUE(s->expect("alice", kWait)) << s->output();
  const termios raw = s->settings();
  EXPECT_FALSE(raw.c_lflag & ICANON);
  EXPECT_FALSE(raw.c_lflag & ECHO);
  EXPECT_FALSE(raw.c_lflag & ISIG);
  EXPECT_FALSE(raw.c_iflag & IXON);
  EXPECT_FALSE(raw.c_iflag & ICRNL);
  // Output processing off: a block of many lines passes the kernel whole.
  EXPECT_FALSE(raw.c_oflag & OPOST);
  EXPECT_EQ(s->output().find("alicealice"), std::string::npos) << "keys echoed twice";

  s->send("\r");
  EXPECT_TRUE(s->expect("\r\nWelcome, alice\r\n", kWait)) << s->output();
  EXPECT_TRUE(s->expect("[General Commands] @connect, @info, @quit\r\n", kWait)) << s->output();
  EXPECT_TRUE(s->expect("[KQ7 Commands] @kq7:top5, @kq7:login\r", kWait)) << s->output();
  EXPECT_TRUE(s->expect("\r\nHint: try @connect\r\n", kWait)) << s->output();

  s->send("@quit\r");
  EXPECT_TRUE(s->expect("Connection Closed\r\n", kWait)) << s->output();
  auto end = s->waitExit(kWait);
  ASSERT_TRUE(end.has_value()) << "still running after @quit; output: " << s->output();
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  EXPECT_TRUE(sameSettings(s->settings(), s->initialSettings()));
  EXPECT_TRUE(s->settings().c_lflag & ICANON);
  EXPECT_TRUE(s->settings().c_lflag & ECHO);
}

// Keys typed while the client is still starting (while ./run.sh builds, say) went through
// the terminal's line editing, which turned each Enter into a line feed.
TEST(ConsoleClient, KeysTypedBeforeItStartsKeepTheirLineEnds) {
  ScratchDir dir{"kq7e2e"};
  // The client starts only once the keys are waiting.
  auto s = PtySession::start(
      "/bin/sh", {"-c", "while [ ! -e typed ]; do sleep 0.01; done; exec \"$0\"", KQ7COM_BINARY},
      dir.path().string());
  s->send("alice\r@quit\r");
  std::ofstream(dir.path() / "typed").put('\n');
  ASSERT_TRUE(s->expect("Welcome, alice\r\n", kWait)) << s->output();
  EXPECT_TRUE(s->expect("Connection Closed\r\n", kWait)) << s->output();
  const auto end = s->waitExit(kWait);
  ASSERT_TRUE(end.has_value()) << s->output();
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
}

class SignalWhileWaiting : public ::testing::TestWithParam<int> {};

TEST_P(SignalWhileWaiting, EndsByTheSignalAndRestoresTheTerminal) {
  const int sig = GetParam();
  ScratchDir dir{"kq7e2e"};
  auto s = startClient(dir);
  ASSERT_TRUE(s->expect("Enter Your Screen Name:", kWait)) << s->output();
  ASSERT_TRUE(becameRaw(*s));
  s->send("bo");
  ASSERT_TRUE(s->expect("bo", kWait)) << s->output();

  s->signal(sig);
  auto end = s->waitExit(kWait);
  ASSERT_TRUE(end.has_value()) << "still running after signal " << sig;
  EXPECT_FALSE(end->exited) << "exit code " << end->code;
  EXPECT_EQ(end->signal, sig);
  EXPECT_TRUE(sameSettings(s->settings(), s->initialSettings()));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileWaiting, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto& testCase) {
                           return std::string(sigabbrev_np(testCase.param));
                         });

// A crash signal, here sent from outside: the terminal is put back before the process
// goes down.
class CrashWhileWaiting : public ::testing::TestWithParam<int> {};

TEST_P(CrashWhileWaiting, RestoresTheTerminal) {
#if defined(KQ7_THREAD_SANITIZER)
  // ThreadSanitizer's runtime delivers every signal itself and trips over its own checks
  // on an asynchronous crash signal; the normal and address-sanitizer builds cover this.
  GTEST_SKIP() << "crash signals sent from outside upset the thread sanitizer runtime";
#endif
  // In a sanitizer build the runtime would take these signals for its own report (and
  // may hang in it); the client's own handler is what is under test here.
  const std::string noSanitizerHandlers =
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  ScratchDir dir{"kq7e2e"};
  auto s = PtySession::start(
      KQ7COM_BINARY, {}, dir.path().string(),
      {"ASAN_OPTIONS=" + noSanitizerHandlers, "TSAN_OPTIONS=" + noSanitizerHandlers});
  ASSERT_TRUE(s->expect("Enter Your Screen Name:", kWait)) << s->output();
  ASSERT_TRUE(becameRaw(*s));
  s->signal(GetParam());
  const auto end = s->waitExit(kWait);
  ASSERT_TRUE(end.has_value()) << "still running after signal " << GetParam()
                               << "; output: " << s->output();
  EXPECT_EQ(end->signal, GetParam()) << s->output();
  EXPECT_TRUE(sameSettings(s->settings(), s->initialSettings())) << s->output();
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashWhileWaiting,
                         ::testing::Values(SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT),
                         [](const auto& testCase) {
                           return std::string(sigabbrev_np(testCase.param));
                         });

TEST(ConsoleClient, WithoutATerminalReportsAndEnds) {
  DetachedRun run = runWithoutTerminal(KQ7COM_BINARY, {}, kWait);
  ASSERT_TRUE(run.end.has_value()) << "kept running without a terminal";
  EXPECT_TRUE(run.end->exited);
  EXPECT_EQ(run.end->code, 1);
  EXPECT_EQ(run.output.rfind("Error: No terminal to read keys from: ", 0), 0u) << run.output;
}

// Options that end the client at once: the text on the stream it belongs to, and the
// status. The shell sends the other stream away, so what shows is one stream alone; the
// terminal never leaves its settings.
TEST(CommandLineOptions, EndAtOnceWithTheirTextOnTheirStreamAndStatus) {
  const std::string usage =
      "Usage: kq7com [--name NAME] [--connect HOST[:PORT]] [--plain | --tui | --json] "
      "[--config FILE | --no-config] [--no-log] [--print-config] [--help] [--version]\r\n";
  const std::string toStdout = "2>/dev/null", toStderr = ">/dev/null";
  struct Case {
    std::vector<std::string> args;
    std::string redirect;
    int status;
    std::string shown;  // the whole output, or for --help its start
  };
  const Case kCases[] = {
      {{"--version"}, toStdout, 0, "kq7com 0.70\r\n"},
      {{"--version"}, toStderr, 0, ""},
      {{"--help"}, toStdout, 0, usage + "\r\nA terminal chat client"},
      {{"--help"}, toStderr, 0, ""},
      {{"--bogus"}, toStderr, 2, "kq7com: unknown option '--bogus'\r\n" + usage},
      {{"--bogus"}, toStdout, 2, ""},
      {{"--name", "alice", "extra"},
       toStderr,
       2,
       "kq7com: unexpected argument 'extra'\r\n" + usage},
      {{"--name"}, toStderr, 2, "kq7com: missing value after --name\r\n" + usage},
      {{"--name", "a|b"}, toStderr, 2, "kq7com: A screen name cannot contain '|'\r\n" + usage},
      {{"--name", "a|b"}, toStdout, 2, ""},
      {{"--connect", "localhost:99999"},
       toStderr,
       2,
       "kq7com: Invalid port '99999': a port is a number from 1 to 65535\r\n" + usage},
  };
  for (const Case& c : kCases) {
    const std::string what = c.args.front() + " " + c.redirect;
    ScratchDir dir{"kq7e2e"};
    std::vector<std::string> shellArgs{"-c", "exec \"$0\" \"$@\" " + c.redirect, KQ7COM_BINARY};
    shellArgs.insert(shellArgs.end(), c.args.begin(), c.args.end());
    auto s = PtySession::start("/bin/sh", shellArgs, dir.path().string());
    const auto end = s->waitExit(kWait);
    ASSERT_TRUE(end.has_value()) << what << " still running: " << s->output();
    EXPECT_TRUE(end->exited) << what;
    EXPECT_EQ(end->code, c.status) << what;
    if (c.args.front() == "--help" && !c.shown.empty()) {
      EXPECT_TRUE(s->output().starts_with(c.shown)) << s->output();
      EXPECT_TRUE(s->output().ends_with("\"@quit\" ends it.\r\n")) << s->output();
    } else {
      EXPECT_EQ(s->output(), c.shown) << what;
    }
    EXPECT_TRUE(sameSettings(s->settings(), s->initialSettings())) << what;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << what;
  }
}

// The settings file is read before the terminal is touched: a mistake in it is one line on
// standard error with the file and line, status 2; --print-config writes what is in effect.
TEST(CommandLineOptions, TheSettingsFileBeforeTheTerminal) {
  ScratchDir dir{"kq7e2e"};
  std::filesystem::create_directories(dir.path() / "kq7com");
  const std::string xdg = "XDG_CONFIG_HOME=" + dir.path().string();
  {
    std::ofstream(dir.path() / "kq7com" / "config") << "[chat]\nname = alice\nfront_end = tv\n";
    auto s = PtySession::start(KQ7COM_BINARY, {}, dir.path().string(), {xdg});
    const auto end = s->waitExit(kWait);
    ASSERT_TRUE(end.has_value()) << s->output();
    EXPECT_EQ(end->code, 2);
    EXPECT_EQ(s->output(), "kq7com: " + (dir.path() / "kq7com" / "config").string() +
                               ":3: front_end is plain, interactive or full-screen, not 'tv'\r\n");
    EXPECT_TRUE(sameSettings(s->settings(), s->initialSettings()));
  }
  std::ofstream(dir.path() / "kq7com" / "config") << "[chat]\nname = alice\n";
  {
    auto s = PtySession::start(KQ7COM_BINARY, {"--print-config", "--connect", "h:7"},
                               dir.path().string(), {xdg});
    const auto end = s->waitExit(kWait);
    ASSERT_TRUE(end.has_value()) << s->output();
    EXPECT_EQ(end->code, 0);
    EXPECT_NE(s->output().find("\r\nname = alice\r\n"), std::string::npos) << s->output();
    EXPECT_NE(s->output().find("\r\nserver = h:7\r\n"), std::string::npos) << s->output();
  }
  {
    // The file's name answers the screen-name prompt as --name would.
    auto s = PtySession::start(KQ7COM_BINARY, {}, dir.path().string(), {xdg});
    ASSERT_TRUE(s->expect("Enter Your Screen Name:\r\nalice\r\r\nWelcome, alice\r\n", kWait))
        << s->output();
    s->send("@quit\r");
    EXPECT_TRUE(s->waitExit(kWait).has_value()) << s->output();
  }
}

TEST(CommandLineOptions, NameAnswersTheScreenNamePrompt) {
  ScratchDir dir{"kq7e2e"};
  auto s = PtySession::start(KQ7COM_BINARY, {"--name", "alice"}, dir.path().string());
  // Shown as if typed: the name echoed on the prompt's line, then the welcome.
  ASSERT_TRUE(s->expect("Enter Your Screen Name:\r\nalice\r\r\nWelcome, alice\r\n", kWait))
      << s->output();
  EXPECT_TRUE(s->expect("\r\nHint: try @connect\r\n", kWait)) << s->output();
  s->send("@quit\r");
  EXPECT_TRUE(s->expect("@quit", kWait)) << s->output();
  EXPECT_TRUE(s->expect("Connection Closed\r\n", kWait)) << s->output();
  const auto end = s->waitExit(kWait);
  ASSERT_TRUE(end.has_value()) << s->output();
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  EXPECT_TRUE(sameSettings(s->settings(), s->initialSettings()));
}

}  // namespace
