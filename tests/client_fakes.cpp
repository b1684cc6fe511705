/*
 * FakeLink stands in for the server connection: receive() hands out queued outcomes from `results`
 * first, then copies scripted `reads` into the caller's buffer, and sentMessages() parses the
 * recorded sends back into messages. ClientFixture moves a FakeLink into a ClientState, keeping a
 * raw pointer to it, and points every display hook at a shared Recorded. Its receive() feeds reads
 * one at a time and calls pollNetwork until each is used up or the link stops. Its requestFile()
 * drives processInput with the two typed lines, then trims what they showed.
 */
#include "client_fakes.h"

#include <algorithm>
#include <cstring>

#include "core/comtcp.h"

// Queued outcomes always win over data. A closed or lost outcome also clears isConnected, so later
// calls return nothing. An ended outcome leaves the flag as it is, because disconnect() has
// already cleared it.
ReadResult FakeLink::receive(std::span<char> buffer) {
  if (!results.empty()) {
    const ReadResult result = results.front();
    results.pop_front();
    if (result.kind == ReadResult::Kind::closed || result.kind == ReadResult::Kind::lost) {
      isConnected = false;
    }
    return result;
  }
  // With no data, or once disconnected, a value-initialized ReadResult comes back and nothing is
  // copied.
  if (reads.empty() || !isConnected) return {};
  std::string& next = reads.front();
  // A read larger than the buffer is split across calls: 10 bytes into a 4-byte buffer gives 4,
  // erases them, then 4, then the last 2, and only then pops the entry.
  const std::size_t count = std::min(next.size(), buffer.size());
  std::memcpy(buffer.data(), next.data(), count);
  if (count == next.size()) {
    reads.pop_front();
  } else {
    next.erase(0, count);
  }
  return {ReadResult::Kind::data, count};
}

std::vector<message> FakeLink::sentMessages() const {
  std::vector<message> parsed;
  // Each entry is parsed on its own, which works because send() records one entry per call.
  for (const std::string& bytes : sent) {
    message m;
    m.parse(bytes);
    parsed.push_back(m);
  }
  return parsed;
}

ClientFixture::ClientFixture() {
  auto fake = std::make_unique<FakeLink>();
  link = fake.get();
  // Ownership passes to the state. `link` stays valid only as long as `state` holds the socket.
  state.tcpSocket = std::move(fake);
  state.screenName.set("Bob");
  state.guiName = "Generic Windows (Console)";
  // A hook that captures no more than a pointer is kept inside its std::function, with
  // no allocation: the fuzz targets build a fixture for every input. The hooks live in
  // `state`, so they never outlive `seen`.
  Recorded* const record = seen.get();
  // Every text hook but showHint goes through this helper, so `lines` and `kinds` always grow
  // together and stay index-aligned, which requestFile relies on when it truncates both.
  const auto shown = [record](std::string_view kind, std::string_view text) {
    record->lines.emplace_back(text);
    record->kinds.emplace_back(kind);
  };
  state.hooks.showMessage = [shown](std::string_view text) { shown("message", text); };
  state.hooks.showError = [shown](std::string_view text) { shown("error", text); };
  state.hooks.showServerText = [shown](std::string_view text) { shown("server", text); };
  state.hooks.showChat = [shown](std::string_view sender, std::string_view line) {
    shown("chat:" + std::string(sender), line);
  };
  state.hooks.showHint = [record](std::string_view text) {
    record->lines.push_back("hint:" + std::string(text));
    record->kinds.emplace_back("hint");
  };
  state.hooks.setUserList = [record](std::vector<std::string> names) {
    record->userLists.push_back(std::move(names));
  };
  state.hooks.fileReceived = [record] { ++record->filesReceived; };
  state.hooks.connected = [record] { ++record->connectedCalls; };
  state.hooks.promptCancelled = [record] { ++record->promptsCancelled; };
  state.hooks.downloadProgress = [record](std::string_view name, std::int64_t received,
                                          std::int64_t total) {
    record->progress.push_back(std::string(name) + " " + std::to_string(received) + "/" +
                               std::to_string(total));
  };
  state.hooks.connectionChanged = [record](LinkPhase phase, std::string_view server) {
    static constexpr const char* kNames[] = {"notConnected", "connecting", "connected", "lost"};
    // The enum's underlying value indexes this table, so its order must match LinkPhase.
    std::string entry = kNames[static_cast<int>(phase)];
    if (!server.empty()) entry += " " + std::string(server);
    record->phases.push_back(std::move(entry));
  };
  state.hooks.showResources = [record](const std::string& a, const std::string& b,
                                       const std::string& c, const std::string& d,
                                       const std::string& e, const std::string& f) {
    record->resources.push_back({a, b, c, d, e, f});
  };
}

void ClientFixture::receive(const std::vector<std::string>& reads) {
  for (const std::string& read : reads) {
    link->reads.push_back(read);
    // A closed or ended link reads nothing more, once it has said how it ended.
    while (!link->reads.empty() && link->isAlive &&
           (link->isConnected || !link->results.empty())) {
      pollNetwork(state);
    }
  }
}

bool ClientFixture::requestFile(const std::string& name) {
  // Taking the sizes first lets the two prompts' output be cut off afterwards. The request counts
  // as sent only if exactly one new message was recorded.
  const std::size_t shown = seen->lines.size();
  const std::size_t sent = link->sent.size();
  processInput(state, "@download", true);
  processInput(state, name, true);
  seen->lines.resize(shown);
  seen->kinds.resize(shown);
  return link->sent.size() == sent + 1;
}
