#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The two ways a file is written: whole from memory, and from a temporary that the bytes
// went to as they arrived.
struct Writer {
  const char* name;
  std::function<void(const ScratchDir&, const std::string& path, const std::string& data)> write;
};

const Writer kWriters[] = {
    {"from memory", [](const ScratchDir&, const std::string& path,
                       const std::string& data) { writeFileReplacing(path, data); }},
    {"from a temporary",
     [](const ScratchDir& dir, const std::string& path, const std::string& data) {
       const std::shared_ptr<SpilledValue> spill = makeSpillFile(dir.path().string());
       ASSERT_NE(spill, nullptr);
       spill->append(data);
       spill->commitAs(path);
     }},
};

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

TEST(WriteFileReplacing, AReplacedFileKeepsItsPermissionBits) {
  ScopedUmask mask(022);
  struct Case {
    mode_t old;   // 0: no file there before
    mode_t kept;  // the mode afterwards
  };
  const Case kCases[] = {
      {0600, 0600},
      {0640, 0640},
      {0751, 0751},
      {0604, 0604},
      // Set-id and sticky bits are not carried over to bytes from elsewhere.
      {04755, 0755},
      {07700, 0700},
      // A new file: what a plain create would give.
      {0, 0644},
  };
  for (const Writer& writer : kWriters) {
    for (const Case& c : kCases) {
      ScratchDir dir("kq7-modes");
      const fs::path path = dir.path() / "file.txt";
      if (c.old != 0) {
        dir.write("file.txt", "old");
        ASSERT_EQ(::chmod(path.c_str(), c.old), 0);
      }
      writer.write(dir, path.string(), "new bytes");
      EXPECT_EQ(readFile(path), "new bytes") << writer.name;
      EXPECT_EQ(modeOf(path), c.kept) << writer.name << std::oct << ", was 0" << c.old;
    }
  }
}

TEST(WriteFileReplacing, ASymlinkIsReplacedByAFileOfTheUsualMode) {
  ScopedUmask mask(077);
  for (const Writer& writer : kWriters) {
    ScratchDir dir("kq7-modes");
    const fs::path target = dir.write("target", "theirs");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    fs::create_symlink(target, dir.path() / "link");
    writer.write(dir, (dir.path() / "link").string(), "new");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "link")) << writer.name;
    EXPECT_EQ(modeOf(dir.path() / "link"), 0600u) << writer.name;
    EXPECT_EQ(readFile(target), "theirs") << writer.name;
    EXPECT_EQ(modeOf(target), 0644u) << writer.name;
  }
}

}  // namespace
