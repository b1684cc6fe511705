/*
 * Exercises the chat log and the input history against real files in a scratch folder. ChatLog
 * puts each appended line, prefixed by its local date and time, into a file named for the local
 * day inside the folder given by setServer, or "local" before any server is set. Folders are
 * created 0700 and files 0600. A refused file or folder is reported once through the constructor's
 * callback. The history functions save and load a bounded list of single-line entries. stateFolder
 * picks the folder they live in.
 */
#include "app/chat_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/input_history.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// 2026-12-13 10:04:05 UTC.
constexpr std::int64_t kNoon = 1797156245000;

// A path that cannot be opened leaves the stream empty, so the result is an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports a link's own mode, not its target's; the mask keeps only permission and special
// bits, so a regular file's 0100600 yields 0600.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Per these cases, separators, spaces and control bytes become underscores, "." and ".." never
// survive as a whole name, and an empty host gives "local" whatever the port.
TEST(ChatLog, FolderNamesStayInsideTheLogs) {
  const struct {
    std::string host;
    std::uint16_t port;
    const char* name;
  } cases[] = {
      {"localhost", 9002, "localhost_9002"},
      {"::1", 9002, "::1_9002"},
      {"chat.example.org", 1, "chat.example.org_1"},
      {"..", 9002, "_._9002"},
      {".", 9002, "__9002"},
      {"../../etc", 9002, ".._.._etc_9002"},
      {"a/b\\c d\x1b", 7, "a_b_c_d__7"},
      {"", 9002, "local"},
  };
  for (const auto& c : cases) EXPECT_EQ(logFolderName(c.host, c.port), c.name) << c.host;
}

TEST(ChatLog, LinesInOrderInPrivateFilesPerServerAndDay) {
  ScratchDir dir;
  const fs::path logs = dir.path() / "state" / "logs";
  std::vector<std::string> reports;
  ChatLog log(logs.string(), [&](const std::string& text) { reports.push_back(text); });

  const std::vector<std::string> early = {"Welcome, alice"};
  // No server is set yet, so this line lands in the "local" folder.
  log.append(early, kNoon);
  log.setServer("localhost_9002");
  std::vector<std::string> burst;
  for (int i = 0; i < 100'000; ++i) burst.push_back("[bob] line " + std::to_string(i));
  log.append(burst, kNoon + 1000);
  // Line breaks inside an entry become spaces, so one entry stays one line: "two\nlines\r" is
  // written as "two lines ".
  const std::vector<std::string> broken = {"two\nlines\r"};
  log.append(broken, kNoon + 2000);

  const std::string day = localDate(kNoon);
  const fs::path local = logs / "local" / (day + ".log");
  const fs::path server = logs / "localhost_9002" / (day + ".log");
  EXPECT_EQ(readAll(local), localDateTime(kNoon) + " Welcome, alice\n");
  const std::string text = readAll(server);
  std::size_t at = 0;
  for (int i = 0; i < 100'000; ++i) {
    const std::string line =
        localDateTime(kNoon + 1000) + " [bob] line " + std::to_string(i) + "\n";
    ASSERT_EQ(text.compare(at, line.size(), line), 0) << "line " << i;
    at += line.size();
  }
  EXPECT_EQ(text.substr(at), localDateTime(kNoon + 2000) + " two lines \n");
  EXPECT_EQ(modeOf(logs), 0700u);
  EXPECT_EQ(modeOf(logs / "localhost_9002"), 0700u);
  EXPECT_EQ(modeOf(server), 0600u);
  EXPECT_TRUE(reports.empty());

  // A new day, a new file.
  const std::vector<std::string> tomorrow = {"next day"};
  // A full day of milliseconds later, the local date changes and a new file is opened.
  log.append(tomorrow, kNoon + 24 * 3600 * 1000);
  EXPECT_TRUE(fs::exists(logs / "localhost_9002" / (localDate(kNoon + 24 * 3600 * 1000) + ".log")));

  // The newest log's last lines, for the full screen's "earlier" lines.
  EXPECT_THAT(log.lastLines("localhost_9002", 2),
              ElementsAre(localDateTime(kNoon + 24 * 3600 * 1000) + " next day"));
  // The newest file holds one line, so asking for two gives one; a folder without logs gives none.
  EXPECT_THAT(log.lastLines("nowhere", 20), ElementsAre());
}

// Another local user who can write where the logs go must not make the client write into
// a file of their choosing.
TEST(ChatLog, APlantedLinkIsRefusedAndReportedOnce) {
  ScratchDir dir;
  const fs::path logs = dir.path() / "logs";
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "precious\n";
  fs::create_directories(logs / "local");
  fs::create_symlink(victim, logs / "local" / (localDate(kNoon) + ".log"));
  std::vector<std::string> reports;
  ChatLog log(logs.string(), [&](const std::string& text) { reports.push_back(text); });
  const std::vector<std::string> lines = {"secret"};
  log.append(lines, kNoon);
  // The second refused append adds no report, so a failure is reported once.
  log.append(lines, kNoon + 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ::testing::HasSubstr("Logging stopped: Cannot open file"));
  EXPECT_THAT(reports[0], ::testing::HasSubstr("a symbolic link"));
  EXPECT_EQ(readAll(victim), "precious\n");

  // A link in the folder's place is refused too; another server's folder works again.
  fs::create_symlink(dir.path(), logs / "evil_1");
  // A link in the folder's place is refused and raises the second report.
  log.setServer("evil_1");
  log.append(lines, kNoon);
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_FALSE(fs::exists(dir.path() / (localDate(kNoon) + ".log")));
  // Switching to a plain folder logs again without a further report.
  log.setServer("good_1");
  log.append(lines, kNoon);
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_TRUE(fs::exists(logs / "good_1" / (localDate(kNoon) + ".log")));
}

TEST(InputHistory, KeptPrivateBoundedAndClean) {
  ScratchDir dir;
  const std::string path = (dir.path() / "state" / "kq7com" / "history").string();
  std::vector<std::string> lines;
  // The newest kMaxHistoryLines entries are saved, the broken one among them, and loading drops
  // it, so 501 through 1499 remain.
  for (int i = 0; i < 1500; ++i) lines.push_back("line " + std::to_string(i));
  lines.push_back("two\nlines");
  EXPECT_EQ(saveHistory(path, lines), std::nullopt);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.path() / "state" / "kq7com"), 0700u);
  const std::vector<std::string> loaded = loadHistory(path);
  ASSERT_EQ(loaded.size(), kMaxHistoryLines - 1);  // the line with a break is left out
  EXPECT_EQ(loaded.front(), "line 501");
  EXPECT_EQ(loaded.back(), "line 1499");

  // A damaged or planted file: control characters and an unfinished last line are dropped.
  std::ofstream(path, std::ios::trunc) << "ok\n\x1b]52;c;x\x07\n\nfine\nunfinished";
  // The control sequence, the empty line and the text without a final newline are all dropped.
  EXPECT_THAT(loadHistory(path), ElementsAre("ok", "fine"));
  EXPECT_THAT(loadHistory((dir.path() / "none").string()), ElementsAre());

  // A folder that cannot be made: the reason, and no crash.
  std::ofstream(dir.path() / "file") << "x";
  // The parent is a regular file, so the folder cannot be made and an error text comes back.
  EXPECT_NE(saveHistory((dir.path() / "file" / "history").string(), lines), std::nullopt);

  // A set first argument wins; if it is empty, the home path is used; a relative first argument
  // with no home gives an empty path.
  EXPECT_EQ(stateFolder("/s", "/h"), "/s/kq7com");
  EXPECT_EQ(stateFolder("", "/h"), "/h/.local/state/kq7com");
  EXPECT_EQ(stateFolder("rel", std::nullopt), "");
}

}  // namespace
