/*
 * Tests how the session turns raw reads into shown messages: messages split at any read boundary,
 * bad or oversized input reported while the stream goes on, connections that end, debug traces
 * with their "incoming.txt" copy, and large values parked outside memory. Parked values are either
 * streamed into a downloaded file in a scratch working directory, or, through a store that fails
 * on whole reads, read back only as far as the screen shows. The helpers feed reads through
 * ClientFixture and compare the recorded lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/client_constants.h"
#include "core/screen_text.h"
#include "platform/files.h"
#include "scratch_dir.h"
#include "session_fixture.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Serialized bytes of a chat message, as the server would send them.
std::string chat(const std::string& text, const std::string& from = "amy") {
  return message(-1, from, text, msgChat).serialize();
}

// Feeds the reads and returns everything shown so far.
Lines receive(ClientFixture& f, const Lines& reads) {
  f.receive(reads);
  // This is every line since the last forget(), not only the lines from these reads.
  return f.seen->lines;
}

int connectedEvents(const ClientFixture& f) {
  return static_cast<int>(std::count(f.seen->phases.begin(), f.seen->phases.end(), "connected"));
}

// The messages shown, with "Connected!" (which follows the first read) left out.
Lines messagesShown(const Lines& lines) {
  Lines out;
  for (const std::string& line : lines) {
    if (line != "Connected!") out.push_back(line);
  }
  // This fails when "Connected!" appears zero times or more than once. The other lines are still
  // returned for comparison.
  EXPECT_EQ(lines.size() - out.size(), 1u) << "\"Connected!\" once";
  return out;
}

TEST(Received, MessagesAreShownInOrderWhereverReadsEnd) {
  const std::string stream = chat("one") + chat("two") + chat(std::string(70000, 'x'));
  const Lines expected = {"[amy] one", "[amy] two", "[amy] " + std::string(70000, 'x')};
  // Every cut of the first two messages into two reads.
  for (std::size_t cut = 1; cut < 2 * chat("one").size(); ++cut) {
    // A fresh fixture for each cut, from 1 to 2 × size − 1, so every split point inside the first
    // two messages is tried and "Connected!" is expected once each time.
    ClientFixture f;
    // Compared without printing: the long line would flood the report.
    EXPECT_TRUE(messagesShown(receive(f, {stream.substr(0, cut), stream.substr(cut)})) == expected)
        << cut;
  }
  // One byte per read.
  ClientFixture f;
  Lines reads;
  for (char c : stream) reads.emplace_back(1, c);
  EXPECT_TRUE(messagesShown(receive(f, reads)) == expected);
  // Thousands of one-byte reads still give one connected phase.
  EXPECT_EQ(connectedEvents(f), 1);
}

TEST(Received, BadInputIsReportedAndTheStreamGoesOn) {
  struct Case {
    Lines reads;
    Lines shown;
  };
  // Each case puts a bad start ahead of a good chat. In the last case the declared length of
  // 2,000,000,000 exceeds 256 MiB (268,435,456), so that message is dropped and the "xx" opening
  // the next read is skipped up to the chat.
  const std::vector<Case> kCases = {
      {{"garbage" + chat("a")}, {"Invalid Data Chunk", "[amy] a", "Connected!"}},
      {{chat("a") + "junk"}, {"[amy] a", "Invalid Data Chunk", "Connected!"}},
      {{"junk", "junk" + chat("a")}, {"Invalid Data Chunk", "Connected!", "[amy] a"}},
      {{"{xxKQ7COMxx}-1|amy|two|0|" + chat("a")},
       {"Error: conversion two", "[amy] a", "Connected!"}},
      {{"{xxKQ7COMxx}-1|amy|2|1|msg|-4|" + chat("a")},
       {"Error: conversion -4", "[amy] a", "Connected!"}},
      {{"{xxKQ7COMxx}-1|a\x1b|\x1b|0|" + chat("a")},
       {"Error: conversion ^[", "[amy] a", "Connected!"}},
      {{"{xxKQ7COMxx}-1|amy|2|1|msg|2000000000|", "xx" + chat("a")},
       {"Error: Message too large: dropped (the limit is 256 MiB)", "Connected!", "[amy] a"}},
  };
  for (const Case& c : kCases) {
    ClientFixture f;
    EXPECT_EQ(receive(f, c.reads), c.shown) << c.reads.front();
  }
}

TEST(Received, BytesOfAConnectionThatEndedShowNothing) {
  ClientFixture f;
  f.setDebug(true);
  // An empty read is fed while debug tracing is on, before the drop.
  f.receive({""});
  f.dropConnection();
  f.receive({chat("never shown")});
  f.type("@quit");
  // The check below covers only the read after "@quit", because forget() clears whatever the
  // earlier steps showed.
  f.forget();
  f.receive({chat("never shown")});
  EXPECT_TRUE(f.seen->lines.empty());
}

TEST(Received, AnEndedConnectionIsReportedOnceAndANewOneStartsClean) {
  ClientFixture f;
  const std::string a = chat("a");
  // Only the first 20 bytes of a message arrive, and the end drops them, so the next connection
  // starts at a message boundary.
  f.receive({a.substr(0, 20)});
  f.end(LinkEnd::lost);
  f.end(LinkEnd::lost);  // nothing more once it has ended
  // The next connection starts at a message boundary and says "Connected!" again.
  f.type("@connect");
  f.type("localhost");
  f.receive({chat("b")});
  f.end(LinkEnd::closed);
  EXPECT_EQ(f.seen->lines, (Lines{"Connected!", "Connection lost",
                                  "Type the IP address of the server: ", "hint:localhost",
                                  "Attempting Connection to localhost", "[amy] b", "Connected!",
                                  "Connection lost"}));
  EXPECT_EQ(connectedEvents(f), 2);
  EXPECT_EQ(f.seen->phases,
            (Lines{"connected", "lost", "connecting localhost:9002", "connected", "lost"}));
}

TEST(Received, AServerThatClosesAtOnceStillCountsAsConnected) {
  ClientFixture f;
  // A close with no read before it still shows "Connected!" and then "Connection lost".
  f.end(LinkEnd::closed);
  EXPECT_EQ(f.seen->lines, (Lines{"Connected!", "Connection lost"}));
  EXPECT_EQ(f.seen->kinds, (Lines{"message", "error"}));
  EXPECT_EQ(connectedEvents(f), 1);
}

TEST(Received, ASendThatFailedSaysSoAndEndsTheConnection) {
  ClientFixture f;
  f.receive({chat("a")});
  f.forget();
  // A failed send is reported first, then the connection is lost.
  f.end(LinkEnd::sendFailed);
  EXPECT_EQ(f.seen->lines, (Lines{"Not connected: message not sent", "Connection lost"}));
  EXPECT_EQ(f.seen->phases, Lines{"lost"});
}

// The working directory's store, where values of 1000 bytes or more are parked.
class SmallSpillStore final : public WorkingDirectoryStore {
 public:
  // With the threshold at 1000, the 3000- and 5000-byte values in these tests are parked.
  std::size_t spillThreshold() const override { return 1000; }
};

// The debug copy and received files land in a fresh working directory.
class DebugTrace : public ::testing::Test {
 protected:
  void SetUp() override { f.setDebug(true); }
  // Members are built in order: the directory, then the change of current path, then the store and
  // fixture, so the session's files land in the scratch directory. They are destroyed in reverse,
  // so the fixture goes before the path is restored.
  ScratchDir dir_{"kq7-debug"};
  ScopedCurrentPath inDir_{dir_.path()};
  SmallSpillStore disk_;
  ClientFixture f{&disk_};
};

TEST_F(DebugTrace, OneReadTracesItsPassesAndWritesNoCopy) {
  const std::string a = chat("a");
  // Two messages in one read give two passes over it. `x` is the offset where each pass starts (0,
  // then a.size()), and tcpRead is the length of the read.
  EXPECT_EQ(
      receive(f, {a + a}),
      (Lines{" x=0 tcpRead=" + std::to_string(2 * a.size()), "Partial Data Length: 0", "[amy] a",
             " x=" + std::to_string(a.size()) + " tcpRead=" + std::to_string(2 * a.size()),
             "Partial Data Length: 0", "[amy] a", "Connected!"}));
  // No copy is written because each message was complete within one read.
  EXPECT_FALSE(fs::exists("incoming.txt"));
}

TEST_F(DebugTrace, SkippingThatEndsWhereAReadStartsIsNoPassOfItsOwn) {
  const std::string a = chat("a");
  const std::string read2 = " tcpRead=" + std::to_string(a.size());
  // The 4-byte junk read is a pass of its own. The next read's pass starts at x=0, because the
  // skipped bytes ended exactly at the read boundary.
  EXPECT_EQ(receive(f, {"junk", a}),
            (Lines{" x=0 tcpRead=4", "Partial Data Length: 0", "Invalid Data Chunk", "Connected!",
                   " x=0" + read2, "Partial Data Length: 0", "[amy] a"}));
}

TEST_F(DebugTrace, AMessageOverSeveralReadsIsCopiedToIncomingOnceComplete) {
  message m(-1, "amy", "hi", msgChat);
  m.setValue("long", std::string(40, 'L'));
  const std::string bytes = m.serialize();
  // The last read holds what is left after the first two 30-byte reads.
  const std::string last = " tcpRead=" + std::to_string(bytes.size() - 60);
  EXPECT_EQ(receive(f, {bytes.substr(0, 30), bytes.substr(30, 30)}),
            (Lines{" x=0 tcpRead=30", "Partial Data Length: 0", "Connected!", " x=0 tcpRead=30",
                   "Partial Data Length: 30"}));
  // Not written while the message is still arriving: a message trickled in small pieces
  // would cost the square of its size.
  EXPECT_FALSE(fs::exists("incoming.txt"));
  f.seen->lines.clear();
  EXPECT_EQ(receive(f, {bytes.substr(60)}),
            (Lines{" x=0" + last, "Partial Data Length: 60", "Dumping Extended Message Into File",
                   "[amy] hi"}));
  EXPECT_EQ(readFile("incoming.txt"), bytes);
}

class SpilledDownload : public DebugTrace {
 protected:
  void SetUp() override {
    DebugTrace::SetUp();
    // The base SetUp turns debug on. Turning it off here keeps trace lines out of these
    // expectations.
    f.setDebug(false);
  }
  static std::string fileMessage(const std::string& name, const std::string& data,
                                 const std::string& kind = "RECEIVE_FILE") {
    message m(-1, "srv", kind, msgData);
    m.setValue("file_name", name);
    m.setValue("file_data", data);
    return m.serialize();
  }
  // Descriptors of this process open on something in the working directory: a temporary
  // file without a name shows up only here.
  static std::size_t descriptorsHere() {
    // The trailing slash keeps a sibling path with the same prefix from counting.
    const std::string here = fs::current_path().string() + "/";
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      // On failure the error_code overload gives an empty path, which does not start with `here`
      // and so is not counted.
      std::error_code gone;  // the descriptor of the listing itself is closed by now
      if (fs::read_symlink(entry.path(), gone).string().starts_with(here)) ++count;
    }
    return count;
  }
  static std::vector<std::string> filesHere() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SpilledDownload, ALargeFileGoesFromTheReadsToItsPlace) {
  std::string data(300000, '\0');
  // 7 is odd, so i × 7 + 3 runs through all 256 byte values in every 256 consecutive positions,
  // zero included.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const std::string bytes = fileMessage("big.bin", data);
  Lines reads;
  // The message is a little over 300,000 bytes, so it arrives as 8 reads of at most 40,000 bytes.
  for (std::size_t at = 0; at < bytes.size(); at += 40000) reads.push_back(bytes.substr(at, 40000));
  // Without the request, the file would be refused instead of saved.
  ASSERT_TRUE(f.requestFile("big.bin"));
  // The file is not there, not even in part, until the message is complete.
  receive(f, Lines(reads.begin(), reads.end() - 1));
  EXPECT_FALSE(fs::exists("big.bin"));
  receive(f, {reads.back()});
  EXPECT_EQ(f.seen->lines, (Lines{"Connected!", "File Received: big.bin"}));
  EXPECT_EQ(f.seen->filesReceived, Lines{"big.bin"});
  EXPECT_TRUE(readFile("big.bin") == data);
  EXPECT_EQ(filesHere(), Lines{"big.bin"}) << "no temporary file is left";
}

TEST_F(SpilledDownload, AnUnrequestedLargeFileIsRefusedAndItsTemporaryRemoved) {
  const std::string old = "the user's own";
  dir_.write(".bashrc", old);
  // The name was never requested, and the user's existing ".bashrc" must keep its contents.
  const std::string bytes = fileMessage(".bashrc", std::string(300000, 'e'));
  ASSERT_TRUE(f.requestFile("other.txt"));
  receive(f, {bytes.substr(0, 200000)});
  // Partway through, the value is open in exactly one unnamed temporary file here.
  ASSERT_EQ(descriptorsHere(), 1u) << "the value does not stream to a temporary file";
  receive(f, {bytes.substr(200000)});
  // Once the message is complete, the refused value's descriptor is closed.
  EXPECT_EQ(descriptorsHere(), 0u) << "the temporary file is still open";
  receive(f, {chat("next")});
  EXPECT_EQ(f.seen->lines,
            (Lines{"Connected!", "File refused (not requested): .bashrc", "[amy] next"}));
  EXPECT_TRUE(f.seen->filesReceived.empty());
  EXPECT_EQ(filesHere(), Lines{".bashrc"});
  EXPECT_EQ(readFile(".bashrc"), old);
}

TEST_F(SpilledDownload, ARefusedNameLeavesNoFileBehind) {
  // For a name that cannot be written, "File Received" is shown and then followed by the error.
  ASSERT_TRUE(f.requestFile("../escape"));
  receive(f, {fileMessage("../escape", std::string(5000, 'e'))});
  EXPECT_EQ(f.seen->lines,
            (Lines{"File Received: ../escape", "Unable to receive file data", "Connected!"}));
  EXPECT_EQ(filesHere(), Lines{});
  // A directory with the requested name makes the write fail, and the directory is left as it was.
  fs::create_directory("taken");
  ASSERT_TRUE(f.requestFile("taken"));
  receive(f, {fileMessage("taken", std::string(5000, 't'))});
  EXPECT_EQ(f.seen->lines.back(), "Unable to receive file data");
  EXPECT_EQ(filesHere(), Lines{"taken"});
}

TEST_F(SpilledDownload, ALargeValueOfAnyOtherMessageIsReadAsUsual) {
  const std::string text(5000, 'c');
  // Neither a chat nor an unknown data message leaves a file, even with values over the threshold.
  receive(f, {chat(text), fileMessage("x.bin", std::string(5000, 'd'), "SOMETHING_ELSE")});
  EXPECT_EQ(f.seen->lines,
            (Lines{"[amy] " + text, "Connected!", "Unknown Data Stream: SOMETHING_ELSE"}));
  EXPECT_EQ(filesHere(), Lines{});
}

TEST_F(SpilledDownload, TheDebugCopyHoldsASpilledValue) {
  // Even when the file value is parked, the debug copy holds the message's full bytes.
  f.setDebug(true);
  const std::string data(3000, 'q');
  const std::string bytes = fileMessage("q.bin", data);
  ASSERT_TRUE(f.requestFile("q.bin"));
  receive(f, {bytes.substr(0, 100), bytes.substr(100)});
  EXPECT_TRUE(readFile("q.bin") == data);
  EXPECT_TRUE(readFile("incoming.txt") == bytes);
}

// A value kept aside that must never be read back whole: only its start, as much as the
// screen can show.
class StartOnlySpill : public SpilledValue {
 public:
  // largestRead_ refers to the store's counter, shared by every spill the store makes.
  explicit StartOnlySpill(std::size_t& largestRead) : largestRead_(largestRead) {}
  void append(std::string_view bytes) override { bytes_ += bytes; }
  std::size_t size() const override { return bytes_.size(); }
  std::string load() const override {
    ADD_FAILURE() << "a value of " << bytes_.size() << " bytes read back whole";
    return bytes_;
  }
  std::string loadStart(std::size_t atMost) const override {
    // Keeps the largest amount ever asked for, which the test compares with kShownReadBytes.
    largestRead_ = std::max(largestRead_, atMost);
    return bytes_.substr(0, atMost);
  }
  void commitAs(std::string_view) override { ADD_FAILURE() << "a value written to a file"; }

 private:
  std::string bytes_;
  std::size_t& largestRead_;
};

// Parks every large value in a StartOnlySpill.
class StartOnlyStore final : public SessionStore {
 public:
  void save(std::string_view, std::string_view) override { ADD_FAILURE() << "a file written"; }
  std::shared_ptr<SpilledValue> spill() override {
    return std::make_shared<StartOnlySpill>(largestRead);
  }
  std::size_t largestRead = 0;
};

TEST(Received, AHugeValueIsReadBackOnlyAsFarAsItIsShownAndEndsWithWhatIsLeft) {
  StartOnlyStore store;
  ClientFixture f(&store);
  std::size_t& largestRead = store.largestRead;
  message resources(-1, "srv", "RESOURCE_DATA", msgData);
  // 2 << 20 is 2,097,152 bytes of 'f'.
  resources.setValue("Food", std::string(2 << 20, 'f'));
  // Four messages in a row: a 3 MiB chat of 0xff bytes, a 3 MiB info text, resources with a 2 MiB
  // Food value, and 2 MiB of unknown data.
  const std::string stream = chat(std::string(3 << 20, '\xff')) +
                             message(-1, "srv", std::string(3 << 20, 'i'), msgInfo).serialize() +
                             resources.serialize() +
                             message(-1, "srv", std::string(2 << 20, 'k'), msgData).serialize();
  Lines reads;
  for (std::size_t at = 0; at < stream.size(); at += kReceiveBufferSize) {
    reads.push_back(stream.substr(at, kReceiveBufferSize));
  }
  const Lines shown = messagesShown(receive(f, reads));

  std::string fffd;
  // Each shown 0xff byte becomes the three bytes of U+FFFD, so 349,525 bytes are shown and
  // 3,145,728 − 349,525 = 2,796,203 are left, as the first expected line says.
  for (int i = 0; i < 349525; ++i) fffd += "\xef\xbf\xbd";  // 1,048,575 bytes
  const Lines expected = {
      "[amy] " + fffd + "... (2796203 bytes more)",
      std::string(1 << 20, 'i') + "... (2097152 bytes more)",
      "Unknown Data Stream: " + std::string(1 << 20, 'k') + "... (1048576 bytes more)",
  };
  // Compared without printing: the long lines would flood the report.
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(shown[i] == expected[i]) << i;
  ASSERT_EQ(f.seen->resources.size(), 1u);
  EXPECT_TRUE(f.seen->resources[0][1] == std::string(1 << 20, 'f') + "... (1048576 bytes more)");
  // Influence, the first total, was never set, so it reads "No Data".
  EXPECT_EQ(f.seen->resources[0][0], "No Data");
  EXPECT_EQ(largestRead, kShownReadBytes);
}

}  // namespace
