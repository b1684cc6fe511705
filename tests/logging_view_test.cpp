/*
 * Tests a view that sits between the session and a front end, writing the shown text of each event
 * to a per-server log file for the day before passing the batch on. Recorder keeps each batch
 * along with a snapshot of the log taken while showing it, which proves the log was written first.
 * The fixture fixes the clock so the day's file name is known. It also sends log failures back
 * through the view's report. Typed input history and server folder names are tested here too.
 */
#include "app/logging_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/input_history.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// 2026-12-13 10:04:05 UTC.
constexpr std::int64_t kNoon = 1797156245000;

// A front end that keeps what it was shown, and what the log held at that moment.
class Recorder final : public SessionView {
 public:
  explicit Recorder(std::function<std::vector<std::string>()> logNow) : logNow_(logNow) {}
  void show(std::span<const SessionEvent> events) override {
    calls.emplace_back(events.begin(), events.end());
    logAtShow.push_back(logNow_());
  }
  std::vector<std::vector<SessionEvent>> calls;
  std::vector<std::vector<std::string>> logAtShow;

 private:
  std::function<std::vector<std::string>()> logNow_;
};

// The lines of a server's log of today, without their stamps.
std::vector<std::string> logged(const fs::path& logs, const std::string& server) {
  std::vector<std::string> lines;
  std::ifstream in(logs / server / (localDate(kNoon) + ".log"));
  // Drops the first 20 characters of each line, the stamp, leaving the shown text.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
  return lines;
}

struct Fixture {
  ScratchDir dir;
  fs::path logs = dir.path() / "logs";
  // Optional, because the view needs front and log, which are declared after it; it is built in
  // the constructor once both exist.
  std::optional<LoggingView> view;
  // Log failures are handed to the view, which shows them to the front end as an error.
  ChatLog log{logs.string(), [this](const std::string& text) { view->report(text); }};
  Recorder front{[this] { return logged(logs, "localhost_9002"); }};
  Fixture() {
    view.emplace(front, log, [] { return kNoon; });
  }
  void show(std::vector<SessionEvent> events) { view->show(events); }
};

TEST(LoggingView, LogsEveryShownLineAsShownBeforeTheFrontEndShowsIt) {
  Fixture f;
  f.show({event::Connection{LinkPhase::connecting, "localhost:9002"},
          event::Note{"Attempting Connection to localhost"}});
  f.show({event::Connection{LinkPhase::connected, {}}, event::Chat{"bob", "[bob] hi", false, true},
          event::ServerText{"Welcome to the server"}, event::UserList{{"bob"}},
          event::Prompt{PromptKind::fileName}, event::Status{},
          event::Resources{{"1", "2", "3", "4", "5", "6"}},
          event::Resources{{"1", "2", "3", "4", "5", "6"}}, event::Error{"Error: no such file"},
          event::Hint{"@connect"}, event::DownloadProgress{"a", 1, 2}});
  // Connection, user list, prompt, status and progress events write nothing. The repeated
  // resources line is written once, and a hint gains "Hint: try ".
  const std::vector<std::string> expected = {
      "Attempting Connection to localhost",
      "[bob] hi",
      "Welcome to the server",
      "[Influence: 1] [Food: 2] [Minerals: 3] [Energy: 4] [RPs: 5] [Power: 6]",
      "Error: no such file",
      "Hint: try @connect",
  };
  EXPECT_THAT(logged(f.logs, "localhost_9002"), ElementsAreArray(expected));
  // The front end got every event, untouched, each batch after it was in the log.
  ASSERT_EQ(f.front.calls.size(), 2u);
  EXPECT_EQ(f.front.calls[1].size(), 11u);
  EXPECT_EQ(f.front.logAtShow[1], expected);
}

TEST(LoggingView, LinesGoToTheServerTheyWereShownWith) {
  Fixture f;
  f.show({event::Note{"Welcome, alice"}});
  f.show({event::Note{"before"}, event::Connection{LinkPhase::connecting, "[::1]:9003"},
          event::Note{"to v6"}});
  f.show({event::Connection{LinkPhase::lost, {}}, event::Error{"Connection lost"}});
  f.show({event::Connection{LinkPhase::connecting, "localhost:9002"}, event::Note{"to local"}});
  // Lines shown before any connection go to "local", including "before" in the same batch as the
  // connect. The lost-connection error stays with the server being left.
  EXPECT_THAT(logged(f.logs, "local"), ElementsAre("Welcome, alice", "before"));
  EXPECT_THAT(logged(f.logs, "::1_9003"), ElementsAre("to v6", "Connection lost"));
  EXPECT_THAT(logged(f.logs, "localhost_9002"), ElementsAre("to local"));
}

TEST(LoggingView, AFailureIsShownOnceAndTheEventsStillArrive) {
  Fixture f;
  fs::create_directories(f.dir.path());
  // A plain file where the logs folder should be makes every log write fail.
  std::ofstream(f.logs) << "a file in the way";
  f.show({event::Note{"one"}});
  f.show({event::Connection{LinkPhase::connecting, "localhost:9002"}, event::Note{"two"}});
  f.show({event::Note{"three"}});
  std::vector<std::string> shown;
  for (const auto& call : f.front.calls) {
    for (const SessionEvent& e : call) {
      if (const auto* note = std::get_if<event::Note>(&e)) shown.push_back(note->text);
      if (const auto* error = std::get_if<event::Error>(&e)) shown.push_back("E " + error->text);
    }
  }
  // Four notes and errors, not six: the failure is shown once although every later batch meets it
  // too.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0], "one");
  EXPECT_THAT(shown[1], ::testing::StartsWith("E Logging stopped: "));
  EXPECT_EQ(shown[2], "two");
  EXPECT_EQ(shown[3], "three");
}

TEST(TypedHistory, KeepsEarlierLinesAddsNewOnesAndWritesWhenDue) {
  ScratchDir dir;
  const std::string path = (dir.path() / "kq7com" / "history").string();
  // Both saves here are expected to return false, as a successful one does; the loads that follow
  // show the file was written.
  ASSERT_FALSE(saveHistory(path, {"old one", "old two"}));
  std::int64_t now = 0;
  TypedHistory history(path, [&] { return now; });
  EXPECT_THAT(history.earlier(), ElementsAre("old one", "old two"));
  history.add("new");
  // The repeated "new" is kept once.
  history.add("new");
  // Not yet due: the file is as it was.
  EXPECT_THAT(loadHistory(path), ElementsAre("old one", "old two"));
  // Once kSaveEveryMillis has passed, the next add writes the file.
  now = TypedHistory::kSaveEveryMillis;
  history.add("later");
  EXPECT_THAT(loadHistory(path), ElementsAre("old one", "old two", "new", "later"));
  history.add("last");
  // An explicit save writes "last" even though no save is due yet.
  EXPECT_FALSE(history.save());
  EXPECT_THAT(loadHistory(path), ElementsAre("old one", "old two", "new", "later", "last"));
}

TEST(LogFolderOfServer, NamesTheFolderOfAConnectionsServer) {
  EXPECT_EQ(logFolderOfServer("localhost:9002"), "localhost_9002");
  EXPECT_EQ(logFolderOfServer("[::1]:7"), "::1_7");
  // The brackets of an IPv6 address are dropped and the port's colon becomes an underscore; an
  // out-of-range port gives an empty name.
  EXPECT_EQ(logFolderOfServer("host:99999"), "");
}

}  // namespace
