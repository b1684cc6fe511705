// Types arbitrary lines into the command interpreter from every prompt state, with and
// without a server to connect to. Whatever is typed, only messages of the kinds the client
// may send go out, each one whole and stamped, and an answer to the password prompt never
// leaves as anything but the game login.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session_fixture.h"
#include "wire_reader.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

const char* const kStartingPrompts[] = {"",         "UserName",     "ServerIP",
                                        "FileName", "KQ7_username", "KQ7_password"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ClientFixture f(nullptr, false);
  // The first byte picks the prompt the input starts at and whether a connection can be
  // made (refused as when nothing listens, or made: then the logon goes out too).
  f.ask(kStartingPrompts[data[0] % 6]);
  if (data[0] / 6 % 2 == 0) {
    f.dropConnection();
    f.link->connectFailure = "Unable to connect socket";
  }
  // Lines are separated by carriage returns, as the Enter key ends them.
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\r');
    const std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    const std::string pending = f.pending();
    const std::string name = f.session->screenName();
    const std::size_t before = f.link->sent.size();
    f.type(line);
    require(f.link->sent.size() <= before + 1);
    if (f.link->sent.size() == before) continue;

    // Read back by the targets' own reader, which allocates nothing once warm.
    static wirecheck::WireMessage m;
    require(wirecheck::read(f.link->sent.back(), m));
    require(m.time == -1 && m.from == name && m.valueOf("_msgVersion") == "0.70");
    require(m.valueOf("_msgTime").size() == 29);
    require(m.type == msgCommand || m.type == msgChat || m.type == msgInfo);
    if (m.type == msgInfo) require(m.valueOf("msg") == "INFO_LOGON");
    if (pending == "KQ7_password") {
      require(m.valueOf("msg") == "KQ7_LOGIN" && m.valueOf("password") == line);
    }
    if (m.type == msgChat) require(pending.empty() && m.valueOf("msg") == line && !line.empty());
  }
  return 0;
}
