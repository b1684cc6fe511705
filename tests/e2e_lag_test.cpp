// A server that stops answering, as a person meets it: the local server frozen with
// SIGSTOP (its sockets stay open, so nothing tells the client), and the client built to
// notice lag after 1 s and give a silent server up after 5 s (kq7com-short-lag). The
// checks are on the rows of a terminal emulator fed with what the client writes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "pty_screen.h"

namespace {

using e2e::type;

constexpr int kStatusRow = 22;

// The status bar's text, without the spaces that fill its row.
std::string statusOf(const VtermScreen& s) {
  std::string row = s.row(kStatusRow);
  row.erase(row.find_last_not_of(' ') + 1);
  return row;
}

// Every row the emulator has shown, scrolled off or still on the screen.
std::vector<std::string> allRows(const VtermScreen& s) {
  std::vector<std::string> rows = s.scrolledOff();
  for (int r = 0; r < s.rows(); ++r) rows.push_back(s.row(r));
  return rows;
}

// Rows that end with text (the full screen puts the time in front of each line).
int rowsEndingWith(const VtermScreen& s, const std::string& text) {
  int count = 0;
  for (const std::string& row : allRows(s)) {
    if (row.ends_with(text)) ++count;
  }
  return count;
}

int rowsStartingWith(const VtermScreen& s, const std::string& text) {
  int count = 0;
  for (const std::string& row : allRows(s)) {
    if (row.starts_with(text)) ++count;
  }
  return count;
}

class SilentServer : public e2e::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    if (IsSkipped()) return;
    server = std::make_unique<e2e::ServerProcess>(files, scratch.path() / "server.log");
    std::ofstream(settings) << "[chat]\nreconnect = on\n";
  }
  void TearDown() override {
    // A frozen server could not be told to end.
    if (server) server->signal(SIGCONT);
  }

  void start(const std::vector<std::string>& frontEnd) {
    std::vector<std::string> args = {"--config", settings.string(), "--name",
                                     "alice",    "--connect",       "127.0.0.1"};
    args.insert(args.end(), frontEnd.begin(), frontEnd.end());
    client = e2e::startShortLagClient(work, args, {"TERM=xterm-256color", "NO_COLOR="});
    screen = std::make_unique<PtyScreen>(*client);
  }

  ::testing::AssertionResult showsRow(const std::string& ending, int times = 1) {
    return screen->waitFor([&](const VtermScreen& s) { return rowsEndingWith(s, ending) >= times; },
                           "\"" + ending + "\" " + std::to_string(times) + " time(s)");
  }

  ScratchDir scratch{"kq7e2e"};
  std::filesystem::path files = scratch.sub("files");
  std::filesystem::path work = scratch.sub("work");
  std::filesystem::path settings = scratch.path() / "settings";
  std::unique_ptr<e2e::ServerProcess> server;
  std::unique_ptr<PtySession> client;
  std::unique_ptr<PtyScreen> screen;
};

TEST_F(SilentServer, TheStatusBarCountsTheLagThenTheConnectionIsLostAndTriedAgain) {
  start({"--tui"});
  const std::string connected = " alice | 127.0.0.1:9002 connected";
  ASSERT_TRUE(screen->waitFor([&](const VtermScreen& s) { return statusOf(s) == connected; },
                              "the status bar \"" + connected + "\""));
  type(*client, "before");
  ASSERT_TRUE(showsRow("[alice] before"));

  server->signal(SIGSTOP);
  type(*client, "anyone there?");
  // Every count the bar shows while the line waits, until the silence is taken as a loss.
  const std::regex lagging(" alice \\| 127\\.0\\.0\\.1:9002 connected, lag ([0-9]+) s");
  std::vector<int> counts;
  ASSERT_TRUE(screen->waitFor(
      [&](const VtermScreen& s) {
        std::smatch lag;
        const std::string status = statusOf(s);
        if (std::regex_match(status, lag, lagging)) {
          const int seconds = std::stoi(lag[1]);
          if (counts.empty() || counts.back() != seconds) counts.push_back(seconds);
        }
        return status.find("reconnecting in") != std::string::npos;
      },
      "a reconnect planned in the status bar"));
  ASSERT_GE(counts.size(), 2u) << "the lag did not count";
  EXPECT_GE(counts.front(), 1);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << ::testing::PrintToString(counts);
  // Given up 5 s after the last byte, so never counted that far.
  EXPECT_LT(counts.back(), 5);
  EXPECT_EQ(rowsEndingWith(screen->emulator(), "Connection lost"), 1);
  EXPECT_TRUE(showsRow("(try 1)"));

  // Once the server goes on, the planned try brings the client back.
  server->signal(SIGCONT);
  ASSERT_TRUE(screen->waitFor([&](const VtermScreen& s) { return statusOf(s) == connected; },
                              "the status bar \"" + connected + "\" again"));
  type(*client, "back");
  EXPECT_TRUE(showsRow("[alice] back"));
}

TEST_F(SilentServer, TheInteractiveConsoleSaysOnceWhenLagBeginsAndOnceWhenItEnds) {
  start({});
  ASSERT_TRUE(showsRow("Connected!"));

  // Lag that ends with the echo.
  server->signal(SIGSTOP);
  type(*client, "one");
  ASSERT_TRUE(screen->waitFor(
      [](const VtermScreen& s) {
        return rowsStartingWith(s, "Lag: the server has not echoed your line for ") == 1;
      },
      "the lag line"));
  server->signal(SIGCONT);
  ASSERT_TRUE(showsRow("[alice] one"));
  ASSERT_TRUE(showsRow("Lag over: the server answers again"));

  // Lag that ends with the connection.
  server->signal(SIGSTOP);
  type(*client, "two");
  ASSERT_TRUE(showsRow("Connection lost"));
  ASSERT_TRUE(showsRow("Lag over: the connection ended"));
  server->signal(SIGCONT);
  ASSERT_TRUE(showsRow("Connected!", 2));

  // One line at each start and end, however many seconds the lag counted.
  EXPECT_EQ(rowsStartingWith(screen->emulator(), "Lag: "), 2);
  EXPECT_EQ(rowsStartingWith(screen->emulator(), "Lag over: "), 2);
}

}  // namespace
