// The game panel as a player meets it: the client binary logged into the game on the local
// server as built, with accounts whose totals are known and grow at chosen rates. The full
// screen runs on a pseudo-terminal through a terminal emulator, and the checks are on the
// rows a person sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "pty_screen.h"
#include "server/accounts.h"

namespace {

using namespace std::chrono_literals;
using e2e::kWait;

const std::string kBorder = "\xe2\x94\x82";
const std::string kDash = "\xe2\x80\x93";

// One accounts-file line: cheap to check, with its start and its growth a minute.
std::string account(const std::string& name, const std::string& start, const std::string& growth) {
  return accountLine(name, name, kCheapestCost) + ":" + start + ":" + growth + "\n";
}

// What the pane right of the output window holds on row r ("" when there is no pane),
// without blanks at its end: text the screen wiped may have been overwritten by spaces.
std::string paneRow(const VtermScreen& s, int r) {
  const std::string row = s.row(r);
  const std::size_t border = row.rfind(kBorder);
  if (border == std::string::npos) return "";
  std::string pane = row.substr(border + kBorder.size());
  pane.erase(pane.find_last_not_of(' ') + 1);
  return pane;
}

// The status bar (second row from the bottom), without the blanks that fill it.
std::string statusOf(const VtermScreen& s) {
  std::string row = s.row(s.rows() - 2);
  row.erase(row.find_last_not_of(' ') + 1);
  return row;
}

// The first row whose text matches, or -1.
int rowMatching(const VtermScreen& s, const std::regex& pattern) {
  for (int r = 0; r < s.rows(); ++r) {
    if (std::regex_search(s.row(r), pattern)) return r;
  }
  return -1;
}

class GamePanelOnTheLocalServer : public e2e::IsolatedTest {
 protected:
  void startServer(const std::string& accounts) {
    const std::filesystem::path file = scratch.path() / "accounts.txt";
    std::ofstream(file) << accounts;
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    server = std::make_unique<e2e::ServerProcess>(files, scratch.path() / "server.log",
                                                  std::vector<std::string>{"--accounts", file});
  }

  // The full screen, named alice, connected and logged into the game as demo, with the
  // lines `first` typed before the login.
  void startLoggedIn(int rows, int columns, const std::vector<std::string>& first = {}) {
    client = e2e::startClient(scratch.sub("alice"),
                              {"--tui", "--name", "alice", "--connect", "127.0.0.1"},
                              {"TERM=xterm-256color", "NO_COLOR="});
    screen = std::make_unique<PtyScreen>(*client);
    screen->resize(rows, columns);
    ASSERT_TRUE(screen->waitFor(
        [](const VtermScreen& s) { return rowMatching(s, std::regex(" Connected!")) >= 0; },
        "the server's welcome"));
    for (const std::string& line : first) e2e::type(*client, line);
    e2e::type(*client, "@kq7:login");
    ASSERT_TRUE(screen->typedLineIs("username: ", 10));
    e2e::type(*client, "demo");
    ASSERT_TRUE(screen->typedLineIs("password: ", 10));
    e2e::type(*client, "demo");
  }

  ::testing::AssertionResult paneShows(int row, const std::string& text) {
    return screen->waitFor([&](const VtermScreen& s) { return paneRow(s, row) == text; },
                           "\"" + text + "\" in the pane's row " + std::to_string(row));
  }

  ScratchDir scratch{"kq7e2e"};
  std::filesystem::path files = scratch.sub("files");
  std::unique_ptr<e2e::ServerProcess> server;
  std::unique_ptr<PtySession> client;
  std::unique_ptr<PtyScreen> screen;
};

// demo: every total still but power, which grows 10 a second; erin is ahead and still.
const std::string kDemoAccounts = account("demo", "1200:5000:3000:2000:400:150", "0:0:0:0:0:600") +
                                  account("erin", "5200:15000:11000:8000:4000:5180", "0:0:0:0:0:0");

TEST_F(GamePanelOnTheLocalServer, AtTwoHundredColumnsThePanelSitsAboveTheUsersAndCountsDown) {
  ASSERT_NO_FATAL_FAILURE(startServer(kDemoAccounts));
  // Food is below the line at the login: the alert fires and marks the panel.
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(30, 200, {"@alert Food < 6000"}));

  // After the login's refresh: values, the change since the login, and no rate yet.
  ASSERT_TRUE(paneShows(0, "Game demo" + std::string(30, ' ') + "ALERT"));
  ASSERT_TRUE(paneShows(1, "              value   last  login     /h"));
  ASSERT_TRUE(paneShows(2, "Influence     1,200            +0      " + kDash));
  EXPECT_TRUE(paneShows(3, "Food          5,000            +0      " + kDash));
  EXPECT_TRUE(paneShows(4, "Minerals      3,000            +0      " + kDash));
  EXPECT_TRUE(paneShows(5, "Energy        2,000            +0      " + kDash));
  EXPECT_TRUE(paneShows(6, "Research        400            +0      " + kDash));
  const std::regex countdownRow(
      R"(^at [0-2][0-9]:[0-5][0-9]:[0-5][0-9], next in ([12]:[0-5][0-9])$)");
  std::string firstCountdown;
  ASSERT_TRUE(screen->waitFor(
      [&](const VtermScreen& s) {
        std::smatch found;
        const std::string row = paneRow(s, 8);
        if (!std::regex_match(row, found, countdownRow)) return false;
        firstCountdown = found[1];
        return true;
      },
      "the last refresh's time and the countdown to the next"));
  EXPECT_TRUE(std::regex_match(paneRow(screen->emulator(), 7),
                               std::regex(R"(^Power +[0-9,]+ +\+[0-9,]+ +)" + kDash + "$")))
      << paneRow(screen->emulator(), 7);
  // The users follow the panel.
  EXPECT_TRUE(paneShows(9, "Users (1)"));
  EXPECT_TRUE(paneShows(10, "alice"));

  // With nothing else happening, the countdown moves on its own.
  EXPECT_TRUE(screen->waitFor(
      [&](const VtermScreen& s) {
        std::smatch found;
        const std::string row = paneRow(s, 8);
        return std::regex_match(row, found, countdownRow) && found[1] != firstCountdown;
      },
      "the countdown past " + firstCountdown));

  // Refreshes typed by hand until power has grown between two of them: then every total
  // has its change and a rate, and the rise is green.
  const std::regex powerRose(R"(^Power +([0-9,]+) +\+([1-9][0-9,]*) +\+([0-9,]+) +\+([0-9,]+)$)");
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 100) << screen->emulator().text();
    e2e::type(*client, "@kq7:RefreshResources");
    const std::string marker = "marker " + std::to_string(tries);
    e2e::type(*client, marker);
    ASSERT_TRUE(screen->waitFor(
        [&](const VtermScreen& s) {
          return rowMatching(s, std::regex("\\] " + marker + " +" + kBorder)) >= 0;
        },
        "the chat line after the refresh"));
    if (std::regex_match(paneRow(screen->emulator(), 7), powerRose)) break;
    // The server's totals move by the second: a pause before the next try.
    client->pump(200ms);
  }
  const VtermScreen& s = screen->emulator();
  // A refresh that crossed no line took the mark away.
  EXPECT_EQ(paneRow(s, 0), "Game demo");
  EXPECT_EQ(paneRow(s, 2), "Influence     1,200     +0     +0     +0");
  EXPECT_EQ(paneRow(s, 3), "Food          5,000     +0     +0     +0");
  // The value's last cell: the pane is 44 cells wide, its value column ends at its 19th.
  const int powerValueEnd = s.columns() - 44 + 18;
  EXPECT_EQ(s.look(7, powerValueEnd).foreground, 2) << s.row(7);  // green
  EXPECT_EQ(s.look(3, powerValueEnd).foreground, -1);

  // The top five, with the player's own account marked.
  e2e::type(*client, "@kq7:top5");
  EXPECT_TRUE(paneShows(9, "Top five"));
  EXPECT_TRUE(paneShows(10, "1. erin" + std::string(30, ' ') + "5,180"));
  EXPECT_TRUE(screen->waitFor(
      [](const VtermScreen& v) {
        return std::regex_match(paneRow(v, 11), std::regex(R"(^2\. demo +[0-9,]+ \*$)"));
      },
      "demo second and marked"));
  EXPECT_TRUE(paneShows(12, "Users (1)"));
}

TEST_F(GamePanelOnTheLocalServer, AtEightyColumnsTheBarHoldsTheTotalsAndF3LaysThePanelOver) {
  ASSERT_NO_FATAL_FAILURE(startServer(kDemoAccounts));
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(24, 80));
  const std::regex totals(R"( \| I:1200 F:5000 M:3000 E:2000 RP:400 P:[0-9]+$)");
  ASSERT_TRUE(
      screen->waitFor([&](const VtermScreen& s) { return std::regex_search(statusOf(s), totals); },
                      "the totals in the status bar"));
  const std::regex foodRow("\\xe2\\x94\\x82Food          5,000            \\+0      " + kDash +
                           " *$");
  EXPECT_EQ(rowMatching(screen->emulator(), foodRow), -1);

  client->send("\x1bOR");  // F3
  const std::regex next(R"(next in ([0-9]:[0-5][0-9]) *$)");
  // Down to the countdown's row: the screen may arrive in more than one piece.
  ASSERT_TRUE(screen->waitFor(
      [&](const VtermScreen& s) {
        return rowMatching(s, foodRow) == 3 && std::regex_search(s.row(8), next);
      },
      "the panel over the output window"));
  const VtermScreen& s = screen->emulator();
  EXPECT_TRUE(std::regex_search(s.row(0), std::regex(kBorder + "Game demo *$"))) << s.row(0);
  // The countdown moves while the panel is open.
  std::smatch first;
  const std::string when = s.row(8);
  ASSERT_TRUE(std::regex_search(when, first, next)) << s.text();
  const std::string shown = first[1];
  EXPECT_TRUE(screen->waitFor(
      [&](const VtermScreen& v) {
        std::smatch now;
        const std::string row = v.row(8);
        return std::regex_search(row, now, next) && now[1] != shown;
      },
      "the countdown past " + shown));

  client->send("\x1bOR");  // F3 again
  EXPECT_TRUE(screen->waitFor([&](const VtermScreen& v) { return rowMatching(v, foodRow) < 0; },
                              "the output window without the panel"));
  EXPECT_TRUE(std::regex_search(statusOf(s), totals)) << statusOf(s);
}

// carol's power grows fast from nothing and passes the others one after another, at 1, 2,
// 4, 8 and 16 seconds after the server's start: whenever the first answer comes, a later
// one finds her moved up.
TEST_F(GamePanelOnTheLocalServer, TheTopFiveMovesAndTheClientSaysHow) {
  const std::string still = "0:0:0:0:0:0";
  ASSERT_NO_FATAL_FAILURE(startServer(
      account("carol", "0:0:0:0:0:0", "0:0:0:0:0:60000") +
      account("erin", "0:0:0:0:0:16000", still) + account("alice", "0:0:0:0:0:8000", still) +
      account("bob", "0:0:0:0:0:4000", still) + account("dave", "0:0:0:0:0:2000", still) +
      account("zed", "0:0:0:0:0:1000", still)));
  auto alice = e2e::startClient(scratch.sub("alice"));
  ASSERT_TRUE(e2e::logOn(*alice, "alice"));
  ASSERT_TRUE(e2e::connectTo(*alice));
  ASSERT_TRUE(e2e::shows(*alice, "Connected!"));
  const std::regex movedUp(R"(\n  carol up 1 to (1st|2nd|3rd|4th), power \+[0-9,]+\r)");
  const std::regex movedDown(R"(\n  (erin|alice|bob|dave) down 1 to (2nd|3rd|4th|5th)\r)");
  int asked = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!std::regex_search(alice->output(), movedUp)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << e2e::tail(alice->output());
    e2e::type(*alice, "@kq7:top5");
    ++asked;
    // Each answer in turn; between two, a pause for carol to grow.
    ASSERT_TRUE(e2e::shows(*alice, "Retrieving Top 5 KQ7 Players:"));
    ASSERT_TRUE(e2e::shows(*alice, "5. "));
    alice->pump(200ms);
  }
  EXPECT_GE(asked, 2);
  EXPECT_TRUE(std::regex_search(alice->output(), movedDown)) << e2e::tail(alice->output());
  EXPECT_TRUE(e2e::quitsCleanly(*alice));
}

}  // namespace
