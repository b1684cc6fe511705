// Feeds a byte stream to the session twice: in reads as large as the buffer allows,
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
#include <variant>
#include <vector>

#include "core/client_constants.h"
#include "core/download.h"
#include "core/session.h"
#include "utf8_check.h"
#include "wire/message_stream.h"
#include "wire_reader.h"

// The target's own code is in namespace receivefuzz, which fuzz/coverage_ignore.txt leaves
// out of coverage: its branches follow what the session did, not the input.
namespace receivefuzz {

struct Outcome {
  std::vector<std::string> shown;
  std::vector<std::string> sent;
  std::vector<std::vector<std::string>> userLists;
  std::vector<std::vector<std::string>> resources;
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

// Where "Connected!" falls depends on how the stream was cut; everything else may not.
void record(std::span<const SessionEvent> events, Outcome& out) {
  for (const SessionEvent& shown : events) {
    if (const auto* note = std::get_if<event::Note>(&shown)) {
      if (note->text != "Connected!") out.shown.push_back(note->text);
    } else if (const auto* failure = std::get_if<event::Error>(&shown)) {
      out.shown.push_back(failure->text);
    } else if (const auto* server = std::get_if<event::ServerText>(&shown)) {
      out.shown.push_back(server->text);
    } else if (const auto* chat = std::get_if<event::Chat>(&shown)) {
      // A chat line starts with its sender in brackets; the sender is what the front ends
      // colour, so it must be exactly that part of the line.
      const std::string_view line = chat->line;
      const std::string_view sender = chat->sender;
      if (line.size() < sender.size() + 3 || line[0] != '[' ||
          line.substr(1, sender.size()) != sender || line.substr(1 + sender.size(), 2) != "] ") {
        std::abort();
      }
      out.shown.push_back(chat->line);
    } else if (const auto* hint = std::get_if<event::Hint>(&shown)) {
      out.shown.push_back("hint:" + hint->text);
    } else if (const auto* list = std::get_if<event::UserList>(&shown)) {
      out.userLists.push_back(list->names);
    } else if (const auto* resources = std::get_if<event::Resources>(&shown)) {
      out.resources.emplace_back(resources->values.begin(), resources->values.end());
    }
  }
}

void recordSent(std::string_view bytes, Outcome& out) {
  static wirecheck::WireMessage m;
  while (!bytes.empty()) {
    const std::size_t length = wirecheck::readFirst(bytes, m);
    if (length == 0) std::abort();
    // The send time differs between the runs; the request does not.
    out.sent.emplace_back(m.valueOf("msg"));
    bytes.remove_prefix(length);
  }
}

// A fresh session connected as "Bob", as the program's network worker feeds it, given the
// reads in turn (each no larger than the worker's buffer). Received files go to the
// working directory.
void receive(std::span<const std::string_view> reads, const std::vector<std::string>& asked,
             Outcome& out) {
  static WorkingDirectoryStore files;
  const Now now{1'700'000'000'000, 0};
  Session session(files, "fuzz", {}, 0);
  session.start();
  session.typedLine("Bob", now);
  session.typedLine("@connect", now);
  session.typedLine("localhost", now);
  session.connectSucceeded(now);
  for (const std::string& name : asked) {
    session.typedLine("@download", now);
    session.typedLine(name, now);
  }
  for (std::string_view read : reads) {
    while (!read.empty()) {
      const std::string_view part = read.substr(0, kReceiveBufferSize);
      read.remove_prefix(part.size());
      const Effects effects = session.received(part, now);
      record(effects.events, out);
      recordSent(effects.send, out);
    }
  }
}

}  // namespace receivefuzz

using namespace receivefuzz;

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
