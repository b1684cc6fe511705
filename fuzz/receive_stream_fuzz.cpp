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
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client_fakes.h"
#include "core/comtcp.h"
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

// The file names of the stream's file messages, in order, as a user would have asked for
// them before they came.
std::vector<std::string> fileNames(std::string_view stream) {
  std::vector<std::string> names;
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

Outcome receive(const std::vector<std::string>& reads, const std::vector<std::string>& asked) {
  // Both runs of every input share one receive buffer: making a fresh 64 KiB each time,
  // under the sanitizer, cost more than the run itself. A read fills what it reports.
  static std::unique_ptr<char[]> buffer =
      std::make_unique_for_overwrite<char[]>(kReceiveBufferSize);
  ClientFixture f;
  f.state.receiveBuffer = std::move(buffer);
  for (const std::string& name : asked) f.state.requestedFiles.add(name);
  f.receive(reads);
  buffer = std::move(f.state.receiveBuffer);
  Outcome out;
  for (const std::string& line : f.seen->lines) {
    if (line != "Connected!") out.shown.push_back(line);
  }
  // The send time differs between the runs; the request does not.
  for (const message& m : f.link->sentMessages()) out.sent.push_back(m.getMsg());
  out.userLists = f.seen->userLists;
  out.resources = f.seen->resources;
  return out;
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
  const auto dir = base / ("kq7-fuzz-receive-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  static const std::filesystem::path made = dir;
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
  const std::string stream(reinterpret_cast<const char*>(data) + 4, size - 4);

  std::vector<std::string> whole, cut;
  for (std::size_t at = 0; at < stream.size(); at += kReceiveBufferSize) {
    whole.push_back(stream.substr(at, kReceiveBufferSize));
  }
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = 1 + (seed >> 16) % 40;
    cut.push_back(stream.substr(at, length));
    at += length;
  }
  const std::vector<std::string> asked =
      (data[0] & 1) != 0 ? fileNames(stream) : std::vector<std::string>{};
  const Outcome a = receive(whole, asked);
  const Outcome b = receive(cut, asked);
  for (const std::string& line : a.shown) {
    if (!utf8check::firstControl(line).empty()) std::abort();
  }
  for (const auto& texts : {a.userLists, a.resources}) {
    for (const std::vector<std::string>& list : texts) {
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
