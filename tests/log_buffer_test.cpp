/*
 * Tests a bounded log buffer that writes to a nonblocking pipe held to about one page, so a reader
 * that stops makes the buffer fill. Chatter lines may be dropped but security lines must all
 * arrive. Each drop is later reported in a line starting "log: " that carries the count. drain
 * reads the pipe and calls writeOut as room appears, until the buffer is empty. droppedIn sums the
 * counts from the report lines.
 */
#include "server/log_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace {

// A pipe that takes a page and then nothing, until the test reads it.
class LogBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    reader.reset(fds[0]);
    writer.reset(fds[1]);
    ASSERT_GT(::fcntl(writer.get(), F_SETPIPE_SZ, 4096), 0);
    // The kernel may round the asked size up, so the size actually set is read back.
    pipeBytes = static_cast<std::size_t>(::fcntl(writer.get(), F_GETPIPE_SZ));
  }

  // Reads the pipe dry, letting the buffer write the rest as room comes; the lines in order.
  std::vector<std::string> drain(LogBuffer& log) {
    std::string text;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
      if (n > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
        log.writeOut();
        continue;
      }
      // An empty read with text still held is not the end: writeOut is tried again until the
      // buffer reports empty.
      if (log.empty()) break;
      log.writeOut();
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  static std::size_t droppedIn(const std::vector<std::string>& lines) {
    std::size_t dropped = 0;
    for (const std::string& line : lines) {
      // For "log: 3 lines dropped", stoul reads "3 lines dropped" and stops at the space, giving
      // 3.
      if (line.starts_with("log: ")) dropped += std::stoul(line.substr(5));
    }
    return dropped;
  }

  UniqueFd reader;
  UniqueFd writer;
  std::size_t pipeBytes = 0;
};

std::string numbered(const std::string& what, int i) {
  std::string line = what + " " + std::to_string(i) + " ";
  // Pads with dots to exactly 60 bytes, so "chatter 7 " becomes a fixed-size line and sizes in the
  // tests stay predictable.
  line.resize(60, '.');
  return line;
}

TEST_F(LogBufferTest, AReaderThatStopsCostsChatterLinesButNeverSecurityLines) {
  constexpr std::size_t kCapacity = 2048;
  LogBuffer log(writer.get(), kCapacity);
  std::vector<std::string> security;
  std::size_t most = 0;
  constexpr int kLines = 2000;
  // 2000 lines of 60 bytes is far more than the 4096-byte pipe plus the 2048-byte buffer, so drops
  // are certain. Every hundredth line, 20 in all, is a security line.
  for (int i = 0; i < kLines; ++i) {
    if (i % 100 == 0) {
      security.push_back(numbered("security", i));
      log.add(LogKind::security, security.back());
    } else {
      log.add(LogKind::chatter, numbered("chatter", i));
    }
    most = std::max(most, log.held());
  }
  EXPECT_LE(most, kCapacity);
  EXPECT_GT(log.dropped(), 0u);

  const std::vector<std::string> lines = drain(log);
  for (const std::string& line : security) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  // Every line is either written or counted as dropped, once.
  std::size_t written = 0;
  for (const std::string& line : lines) written += line.starts_with("log: ") ? 0 : 1;
  EXPECT_EQ(written + droppedIn(lines), static_cast<std::size_t>(kLines));
  EXPECT_TRUE(lines.back().starts_with("log: ")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" lines dropped")) << lines.back();
  // Once the count has been written out, the buffer's own dropped count is back to zero.
  EXPECT_EQ(log.dropped(), 0u);
}

TEST_F(LogBufferTest, WhenOnlySecurityLinesWaitAFurtherOneIsCountedNotHeld) {
  constexpr std::size_t kCapacity = 300;
  LogBuffer log(writer.get(), kCapacity);
  // Fill the pipe, then the buffer, with security lines alone.
  int i = 0;
  // Stops at the first drop. With only security lines held, the buffer cannot make room by
  // dropping chatter.
  while (log.dropped() == 0) {
    log.add(LogKind::security, numbered("security", i++));
    ASSERT_LE(log.held(), kCapacity);
  }
  const std::vector<std::string> lines = drain(log);
  // The line that did not fit is counted. i lines were added, so i minus one written plus the
  // count line makes i.
  EXPECT_EQ(droppedIn(lines), 1u);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(i));  // all but one, and the count
}

TEST_F(LogBufferTest, TheCountComesOnceThereIsRoomAndBeforeLaterLines) {
  LogBuffer log(writer.get(), 256);
  // Chatter until some of it is dropped.
  int i = 0;
  while (log.dropped() < 3) log.add(LogKind::chatter, numbered("chatter", i++));
  std::vector<std::string> lines = drain(log);
  EXPECT_EQ(lines.back(), "log: 3 lines dropped");
  log.add(LogKind::chatter, "after");
  lines = drain(log);
  EXPECT_EQ(lines, std::vector<std::string>{"after"});
}

}  // namespace
