#include "platform/unfinished_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

class UnfinishedFiles : public ::testing::Test {
 protected:
  std::string touch(const std::string& name) { return scratch.write(name, "part").string(); }

  ScratchDir scratch{"kq7-unfinished"};
  const fs::path& dir = scratch.path();
};

TEST_F(UnfinishedFiles, OnlyNamesStillRegisteredAreRemovedAtTheEnd) {
  RemovedIfKilled held(touch("held"));
  RemovedIfKilled moved;
  {
    RemovedIfKilled first(touch("moved"));
    moved = std::move(first);  // the registration travels with the object
  }
  { RemovedIfKilled released(touch("renamed-in-time")); }
  touch("never-registered");
  ASSERT_TRUE(held.registered());
  ASSERT_TRUE(moved.registered());

  removeUnfinishedFiles();

  EXPECT_FALSE(fs::exists(dir / "held"));
  EXPECT_FALSE(fs::exists(dir / "moved"));
  EXPECT_TRUE(fs::exists(dir / "renamed-in-time"));
  EXPECT_TRUE(fs::exists(dir / "never-registered"));
}

TEST_F(UnfinishedFiles, TooLongAPathIsNotRegistered) {
  EXPECT_FALSE(RemovedIfKilled(std::string(8192, 'x')).registered());
}

// A fatal signal handled on one thread while another makes a registered name: had the
// removal looked before the name was on disk, the name would outlive the process. Exits
// with 0, or with the number of the check that failed.
[[noreturn]] void leave(const fs::path& dir, int status) {
  fs::remove_all(dir);
  ::_exit(status);
}

[[noreturn]] void endWhileANameIsMade(const fs::path& dir) {
  const std::string path = (dir / ".file.part1-0").string();
  const auto end = [&](int status) { leave(dir, status); };
  RemovedIfKilled guard(path);
  std::optional<NameMaking> making;
  making.emplace();
  if (!making->allowed()) end(10);
  std::atomic<bool> removed{false};
  std::thread ending([&] {
    removeUnfinishedFiles();
    removed = true;
  });
  // The end must still be waiting, however long the making takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (removed) end(11);
  std::ofstream(path) << "part";
  making.reset();
  ending.join();
  if (fs::exists(path)) end(12);
  if (NameMaking().allowed()) end(13);
  leave(dir, 0);
}

TEST_F(UnfinishedFiles, TheEndWaitsForANameBeingMadeAndAllowsNoMore) {
  // In a process of its own (this binary run again for this test alone): the end is for
  // good in the process that reaches it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(endWhileANameIsMade(dir), ::testing::ExitedWithCode(0), "")
      << "10: not allowed at first, 11: the end did not wait, 12: the name was left, "
         "13: a making was allowed after the end";
}

}  // namespace
