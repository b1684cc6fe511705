// The chat logs and the typed lines' history of the real client: against a server the test
// plays (ScriptedPeer) in its own network namespace, with XDG_STATE_HOME in a scratch
// folder, and the files read back as a person would find them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "pty_screen.h"
#include "scripted_peer.h"

namespace {

using namespace std::chrono_literals;
using e2e::connectTo;
using e2e::kWait;
using e2e::shows;
using e2e::type;

namespace fs = std::filesystem;

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file under the folder, with its text.
std::vector<std::pair<fs::path, std::string>> filesUnder(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::string>> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.emplace_back(entry.path(), readWhole(entry.path()));
  }
  return files;
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The log lines without their "YYYY-MM-DD HH:MM:SS " stamps; a line without a well-formed
// stamp is kept whole, so that a comparison shows it.
std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const bool stamped = line.size() >= 20 && line[4] == '-' && line[7] == '-' && line[10] == ' ' &&
                         line[13] == ':' && line[16] == ':' && line[19] == ' ';
    lines.push_back(stamped ? line.substr(20) : "unstamped: " + line);
  }
  return lines;
}

class LoggedClient : public e2e::IsolatedTest {
 protected:
  // Starts the client with these settings (by default logging asked for: the plain console
  // keeps no log otherwise), logs on and connects to the peer.
  void start(const std::vector<std::string>& args = {},
             const std::vector<std::string>& env = {"TERM=dumb"},
             const std::string& settings = "[log]\nenabled = on\n") {
    std::ofstream(config) << settings;
    std::vector<std::string> allArgs = {"--config", config.string()};
    allArgs.insert(allArgs.end(), args.begin(), args.end());
    std::vector<std::string> allEnv = env;
    allEnv.push_back("XDG_STATE_HOME=" + state.string());
    client = e2e::startClient(work, allArgs, allEnv);
    peer = std::make_unique<ScriptedPeer>(9002, [this] { client->pump(0ms); });
    ASSERT_TRUE(e2e::logOn(*client, "alice"));
    ASSERT_TRUE(connectTo(*client));
    peer->acceptLogon(kWait);
    peer->send(ScriptedPeer::chat("bob", "hello"));
    ASSERT_TRUE(shows(*client, "Connected!"));
  }

  fs::path serverLog() const {
    const fs::path folder = state / "kq7com" / "logs" / "127.0.0.1_9002";
    if (!fs::exists(folder)) return {};
    for (const auto& entry : fs::directory_iterator(folder)) return entry.path();
    return {};
  }

  ScratchDir scratch{"kq7e2e"};
  fs::path work = scratch.sub("work");
  fs::path state = scratch.path() / "state";
  fs::path config = scratch.path() / "config";
  std::unique_ptr<PtySession> client;
  std::unique_ptr<ScriptedPeer> peer;
};

TEST_F(LoggedClient, AFloodIsLoggedWholeInOrderAndSurvivesAKill) {
  start();
  if (IsSkipped()) return;
  constexpr int kLines = 100'000;
  std::string flood;
  for (int i = 0; i < kLines; ++i) flood += ScriptedPeer::chat("bob", "line " + std::to_string(i));
  peer->send(flood);
  ASSERT_TRUE(shows(*client, "[bob] line 99999\r\n", 120s));
  // No chance to write anything more: what was shown must be in the file already.
  client->signal(SIGKILL);
  client->waitExit(kWait);

  const fs::path log = serverLog();
  ASSERT_FALSE(log.empty()) << "no log in the server's folder";
  EXPECT_EQ(log.filename().string().size(), std::string("YYYY-MM-DD.log").size());
  EXPECT_EQ(log.extension(), ".log");
  EXPECT_EQ(modeOf(log), 0600u);
  EXPECT_EQ(modeOf(log.parent_path()), 0700u);
  EXPECT_EQ(modeOf(state / "kq7com" / "logs"), 0700u);

  const std::vector<std::string> lines = logLines(readWhole(log));
  std::vector<std::string> chat;
  for (const std::string& line : lines) {
    if (line.starts_with("[bob] line ")) chat.push_back(line);
  }
  ASSERT_EQ(chat.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(chat[static_cast<std::size_t>(i)], "[bob] line " + std::to_string(i));
  }
  // What was shown before the connection stands in the log of that server.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[bob] hello"), lines.end());
  // What came before any connection went to "local".
  const auto local = filesUnder(state / "kq7com" / "logs" / "local");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_NE(local[0].second.find("Welcome, alice"), std::string::npos) << local[0].second;
}

TEST_F(LoggedClient, NoPasswordNorPromptAnswerInAnyFileItWrites) {
  // The interactive console keeps a log and a history of its own accord.
  start({}, {"TERM=xterm-256color"}, "");
  if (IsSkipped()) return;
  type(*client, "@kq7:login");
  ASSERT_TRUE(shows(*client, "username: "));
  type(*client, "heroname");
  ASSERT_TRUE(shows(*client, "password:"));
  type(*client, "s3cr3t!");
  EXPECT_EQ(peer->receive(kWait).getValue("password"), "s3cr3t!");
  type(*client, "after the login");
  EXPECT_EQ(peer->receive(kWait).getMsg(), "after the login");
  peer->send(ScriptedPeer::chat("bob", "shown after"));
  ASSERT_TRUE(shows(*client, "shown after"));
  ASSERT_TRUE(e2e::quitsCleanly(*client));

  const auto files = filesUnder(state);
  ASSERT_FALSE(files.empty());
  bool sawHistory = false;
  for (const auto& [path, text] : files) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << path;
    EXPECT_EQ(modeOf(path), 0600u) << path;
    if (path.filename() == "history") {
      sawHistory = true;
      // Lines typed at no prompt, oldest first; no answer to any question.
      EXPECT_EQ(text, "@connect\n@kq7:login\nafter the login\n@quit\n");
    }
  }
  EXPECT_TRUE(sawHistory);
  EXPECT_NE(readWhole(serverLog()).find("[bob] shown after"), std::string::npos);
}

TEST_F(LoggedClient, TheHistoryOfTheLastRunIsThereAfterARestart) {
  fs::create_directories(state / "kq7com");
  std::ofstream(state / "kq7com" / "history") << "first earlier line\nsecond earlier line\n";
  start({}, {"TERM=xterm-256color"}, "");
  if (IsSkipped()) return;
  // Up walks back over this run's lines ("127.0.0.1", "@connect", "alice") into the last
  // run's.
  for (int i = 0; i < 4; ++i) client->send("\x1b[A");
  client->send("\r");
  EXPECT_EQ(peer->receive(kWait).getMsg(), "second earlier line");
}

TEST_F(LoggedClient, NoLogWritesNothing) {
  start({"--no-log"}, {"TERM=xterm-256color"}, "");
  if (IsSkipped()) return;
  peer->send(ScriptedPeer::chat("bob", "not for the log"));
  ASSERT_TRUE(shows(*client, "not for the log"));
  client->signal(SIGKILL);
  client->waitExit(kWait);
  EXPECT_FALSE(fs::exists(state / "kq7com" / "logs"));
}

TEST_F(LoggedClient, AFolderThatCannotBeMadeIsReportedOnceAndTheClientGoesOn) {
  // A file stands where the logs' folder would be.
  fs::create_directories(state / "kq7com");
  std::ofstream(state / "kq7com" / "logs") << "in the way\n";
  start();
  if (IsSkipped()) return;
  peer->send(ScriptedPeer::chat("bob", "still here"));
  ASSERT_TRUE(shows(*client, "[bob] still here"));
  peer->reset();
  ASSERT_TRUE(shows(*client, "Connection lost"));
  ASSERT_TRUE(connectTo(*client));
  peer->acceptLogon(kWait);
  peer->send(ScriptedPeer::chat("bob", "and after a new connection"));
  ASSERT_TRUE(shows(*client, "[bob] and after a new connection"));
  ASSERT_TRUE(e2e::quitsCleanly(*client));
  EXPECT_EQ(e2e::countOf(client->output(), "Logging stopped: "), 1u) << client->output();
}

TEST_F(LoggedClient, TheFullScreenOpensWithTheLastLinesOfTheServersLogUnderAMark) {
  if (IsSkipped()) return;
  const fs::path folder = state / "kq7com" / "logs" / "127.0.0.1_9002";
  fs::create_directories(folder);
  {
    std::ofstream old(folder / "2000-01-01.log");
    for (int i = 1; i <= 25; ++i) old << "2000-01-01 10:00:00 old line " << i << "\n";
  }
  std::unique_ptr<PtyScreen> screen;
  peer = std::make_unique<ScriptedPeer>(9002, [&] {
    if (screen) screen->update();
  });
  client = e2e::startClient(work, {"--tui", "--name", "alice", "--connect", "127.0.0.1"},
                            {"TERM=xterm-256color", "XDG_STATE_HOME=" + state.string()});
  screen = std::make_unique<PtyScreen>(*client);
  // Tall enough for the mark, the old lines and what this run shows.
  screen->resize(60, 80);
  peer->acceptLogon(kWait);
  peer->send(ScriptedPeer::chat("bob", "new line"));
  // The mark, then the last 20 old lines under it, oldest first, and the new line after.
  ASSERT_TRUE(screen->waitFor(
      [](const VtermScreen& s) {
        for (int r = 0; r + 20 < s.rows(); ++r) {
          if (s.row(r).find("--- earlier ---") == std::string::npos) continue;
          bool newLineAfter = false;
          for (int below = r + 21; below < s.rows(); ++below) {
            newLineAfter = newLineAfter || s.row(below).find("[bob] new line") != std::string::npos;
          }
          return s.row(r + 1).ends_with("2000-01-01 10:00:00 old line 6") &&
                 s.row(r + 2).ends_with("2000-01-01 10:00:00 old line 7") &&
                 s.row(r + 20).ends_with("2000-01-01 10:00:00 old line 25") && newLineAfter;
        }
        return false;
      },
      "the last 20 old lines under \"--- earlier ---\", then the new line"));
  ASSERT_TRUE(screen->waitFor(
      [](const VtermScreen& s) { return s.text().find("[bob] new line") != std::string::npos; },
      "the new line"));
  e2e::type(*client, "@quit");
  client->waitExit(kWait);
  // They are not logged again: today's log has the new line and none of the old.
  bool sawNew = false;
  for (const auto& [path, text] : filesUnder(folder)) {
    if (path.filename() == "2000-01-01.log") continue;
    EXPECT_EQ(text.find("old line"), std::string::npos) << path;
    sawNew = sawNew || text.find("[bob] new line") != std::string::npos;
  }
  EXPECT_TRUE(sawNew);
}

}  // namespace
