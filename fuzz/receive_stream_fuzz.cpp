// Feeds a byte stream to the receive step twice: in reads as large as the buffer allows,
// and cut into reads at places the input chooses. Both must show and send exactly the same
// things in the same order, one "Invalid Data Chunk" per run of bad bytes included; only
// where "Connected!" falls may differ. Everything shown must be fit for a terminal: valid
// UTF-8 with no control function but tab and the line breaks.
//
// A file is written only when the user asked for its name. For inputs whose first byte is
// odd, both runs first ask for every name a file message in the stream carries, so that
// files are written (and a second file of one name is refused); for the others, every file
// is refused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/comshared.h"
#include "core/comtcp.h"
#include "core/comtcp_link.h"
#include "core/comvars.h"
#include "utf8_check.h"
#include "wire/message_stream.h"

namespace {

struct Outcome {
  std::vector<std::string> shown;
  std::vector<std::string> sent;
  std::vector<std::vector<std::string>> userLists;
  std::vector<std::vector<std::string>> resources;
};

// A standing connection whose reads are views into the input, handed out in order (one
// larger than the buffer takes as many reads as it needs), and whose sends are kept.
// The target runs two clients for every input, so it stays clear of per-read copies.
class ReadsLink : public ServerLink {
 public:
  explicit ReadsLink(std::span<const std::string_view> reads) : reads_(reads) {}

  bool done() const { return reads_.empty() && !endPending_; }
  const std::vector<std::string>& sent() const { return sent_; }

  bool alive() const override { return true; }
  bool connected() const override { return connected_; }
  void connect(const std::string&, std::uint16_t) override {
    throw std::runtime_error("Unable to connect socket");
  }
  SendResult send(std::string_view bytes) override {
    if (!connected_) return SendResult::notConnected;
    sent_.emplace_back(bytes);
    return SendResult::sent;
  }
  ReadResult receive(std::span<char> buffer) override {
    if (endPending_) {
      endPending_ = false;
      return {ReadResult::Kind::ended, 0};
    }
    // An ended connection reads nothing more: the rest of the input is moot.
    if (!connected_) reads_ = {};
    if (reads_.empty()) return {};
    const std::string_view rest = reads_.front().substr(offset_);
    const std::size_t count = rest.copy(buffer.data(), buffer.size());
    offset_ += count;
    if (count == rest.size()) {
      reads_ = reads_.subspan(1);
      offset_ = 0;
    }
    return {ReadResult::Kind::data, count};
  }
  void waitReadable(std::chrono::milliseconds) override {}
  void wake() override {}
  // A refused screen name ends the connection as the real link does: once, said by the
  // next read.
  bool disconnect() override {
    if (!connected_) return false;
    connected_ = false;
    endPending_ = true;
    return true;
  }
  void close() override {}

 private:
  bool connected_ = true;
  bool endPending_ = false;
  std::span<const std::string_view> reads_;
  std::size_t offset_ = 0;
  std::vector<std::string> sent_;
};

// The file names of the stream's file messages, in order, as a user would have asked for
// them before they came.
std::vector<std::string> fileNames(std::string_view stream) {
  std::vector<std::string> names;
  // A stream that does not hold the word holds no file message: no need to cut it up.
  if (stream.find("RECEIVE_FILE") == std::string_view::npos) return names;
  MessageStream cutter;
  message m;
  while (!stream.empty()) {
    const MessageStream::Step step = cutter.next(stream, m);
    if (step.outcome == MessageStream::Outcome::complete && m.type == msgData) {
      const std::string* kind = m.findValue("msg");
      const std::string* name = m.findValue("file_name");
      if (kind != nullptr && *kind == "RECEIVE_FILE" && name != nullptr) names.push_back(*name);
    }
    stream.remove_prefix(step.used);
  }
  return names;
}

// A fresh client, as the program's network worker runs it, given the reads in turn. Its
// hooks write into `out`; each captures only a pointer, so none of them allocates.
void receive(std::span<const std::string_view> reads, const std::vector<std::string>& asked,
             Outcome& out) {
  // Both runs of every input share one receive buffer: making a fresh 64 KiB each time,
  // under the sanitizer, cost more than the run itself. A read fills what it reports.
  static std::unique_ptr<char[]> buffer =
      std::make_unique_for_overwrite<char[]>(kReceiveBufferSize);
  ClientState state;
  auto link = std::make_unique<ReadsLink>(reads);
  ReadsLink& fake = *link;
  state.tcpSocket = std::move(link);
  state.screenName.set("Bob");
  state.receiveBuffer = std::move(buffer);
  Outcome* const to = &out;
  FrontEndHooks& hooks = state.hooks;
  // Where "Connected!" falls depends on how the stream was cut; everything else may not.
  hooks.showMessage = [to](std::string_view text) {
    if (text != "Connected!") to->shown.emplace_back(text);
  };
  hooks.showError = hooks.showMessage;
  hooks.showServerText = [to](std::string_view text) { to->shown.emplace_back(text); };
  // A chat line starts with its sender in brackets; the sender is what the front ends
  // colour, so it must be exactly that part of the line.
  hooks.showChat = [to](std::string_view sender, std::string_view line) {
    if (line.size() < sender.size() + 3 || line[0] != '[' ||
        line.substr(1, sender.size()) != sender || line.substr(1 + sender.size(), 2) != "] ") {
      std::abort();
    }
    to->shown.emplace_back(line);
  };
  hooks.showHint = [to](std::string_view text) {
    to->shown.push_back("hint:" + std::string(text));
  };
  hooks.setUserList = [to](std::vector<std::string> names) {
    to->userLists.push_back(std::move(names));
  };
  hooks.fileReceived = [] {};
  hooks.connected = [] {};
  hooks.connectionChanged = [](LinkPhase, std::string_view) {};
  hooks.downloadProgress = [](std::string_view, std::int64_t, std::int64_t) {};
  hooks.showResources = [to](const std::string& a, const std::string& b, const std::string& c,
                             const std::string& d, const std::string& e, const std::string& f) {
    to->resources.push_back({a, b, c, d, e, f});
  };
  for (const std::string& name : asked) state.requestedFiles.add(name);
  while (!fake.done()) pollNetwork(state);
  buffer = std::move(state.receiveBuffer);
  // The send time differs between the runs; the request does not.
  for (const std::string& bytes : fake.sent()) {
    message m;
    m.parse(bytes);
    out.sent.push_back(m.getMsg());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Received files land in the working directory: keep them out of the way, in memory
  // where there is a tmpfs, since replacing a file on a disk file system can wait for the
  // disk on every input.
  const std::filesystem::path shm = "/dev/shm";
  std::error_code unused;
  const auto base =
      std::filesystem::is_directory(shm, unused) ? shm : std::filesystem::temp_directory_path();
  // A new folder of its own: one named after the process could be left over from a run
  // that crashed, by a process of the same number, holding its files.
  std::string name = (base / "kq7-fuzz-receive-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  static const std::filesystem::path made = name;
  std::filesystem::current_path(made);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t seed = static_cast<std::uint32_t>(data[0]) | (std::uint32_t{data[1]} << 8) |
                       (std::uint32_t{data[2]} << 16) | (std::uint32_t{data[3]} << 24);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 4, size - 4);

  // The whole stream as one read (taken in reads as large as the buffer), and cut into
  // reads of 1 to 40 bytes.
  std::vector<std::string_view> whole, cut;
  if (!stream.empty()) whole.push_back(stream);
  cut.reserve(stream.size());
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = 1 + (seed >> 16) % 40;
    cut.push_back(stream.substr(at, length));
    at += length;
  }
  const std::vector<std::string> asked =
      (data[0] & 1) != 0 ? fileNames(stream) : std::vector<std::string>{};
  // Nothing outlives the input: memory kept from one input to the next would look like a
  // leak to the fuzzer, which then runs the input again to look for one.
  Outcome a, b;
  receive(whole, asked, a);
  receive(cut, asked, b);
  for (const std::string& line : a.shown) {
    if (!utf8check::firstControl(line).empty()) std::abort();
  }
  for (const auto* texts : {&a.userLists, &a.resources}) {
    for (const std::vector<std::string>& list : *texts) {
      for (const std::string& text : list) {
        if (!utf8check::firstControl(text).empty()) std::abort();
      }
    }
  }
  if (a.shown != b.shown || a.sent != b.sent || a.userLists != b.userLists ||
      a.resources != b.resources) {
    std::abort();
  }
  return 0;
}
