/*
 * Drives a Session by hand for tests. Each feed (typing, edits, messages, ticks, link ends, reads)
 * calls the matching Session method and hands the returned Effects to apply(). apply() records the
 * events into `seen`, cuts the sent bytes into messages on `fakeLink`, and answers connect
 * requests by calling back into the session, so apply() can recurse. MemoryStore keeps saved files
 * in a map and parks large values in MemorySpill objects, which save under a name when committed.
 * The constructor takes the session through start, a user name and a connect to localhost, then
 * clears the records.
 */
#include "session_fixture.h"

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace {

// Collects appended bytes in memory. commitAs hands all of them to the owning store's save, so a
// name in `failing` throws from there. The store must outlive the spill.
class MemorySpill final : public SpilledValue {
 public:
  explicit MemorySpill(MemoryStore& store) : store_(store) {}
  void append(std::string_view bytes) override { bytes_.append(bytes); }
  std::size_t size() const override { return bytes_.size(); }
  std::string load() const override { return bytes_; }
  void commitAs(std::string_view name) override { store_.save(name, bytes_); }

 private:
  MemoryStore& store_;
  std::string bytes_;
};

}  // namespace

void MemoryStore::save(std::string_view name, std::string_view data) {
  // A failing name throws before the map is touched, so an earlier file under that name keeps its
  // contents.
  if (failing.contains(std::string(name))) {
    throw std::runtime_error("Cannot open or create file '" + std::string(name) + "'");
  }
  files[std::string(name)] = data;
}

std::shared_ptr<SpilledValue> MemoryStore::spill() {
  // With noSpill set, nullptr is returned and `spills` is not counted.
  if (noSpill) return nullptr;
  ++spills;
  return std::make_shared<MemorySpill>(*this);
}

std::vector<message> FakeLink::sentMessages() const {
  std::vector<message> parsed;
  for (const std::string& bytes : sent) {
    message m;
    // apply() cut each entry to exactly one message, so each parse sees one whole message.
    m.parse(bytes);
    parsed.push_back(m);
  }
  return parsed;
}

// `files` binds to the given store, or else to the fixture's own `store`, which is declared before
// it and so already built.
ClientFixture::ClientFixture(SessionStore* custom, bool recordEvents)
    : files(custom ? *custom : store), recording(recordEvents) {
  // isConnected defaults to true, and apply() only succeeds a connect while the link is down, so
  // without this line the "@connect" below would fail.
  fakeLink.isConnected = false;
  session = std::make_unique<Session>(files, "Generic Windows (Console)",
                                      std::vector<std::string>{}, now.steadyMs);
  apply(session->start());
  type("Bob");
  type("@connect");
  type("localhost");
  // The setup's events, sends and connects are wiped, so tests start with empty records.
  forget();
}

// Only the logs are reset: isConnected, isAlive, connectFailure, holdConnects and `deadline` keep
// their values.
void ClientFixture::forget() {
  *seen = Recorded{};
  fakeLink.sent.clear();
  fakeLink.connectedTo.clear();
  fakeLink.connectedPorts.clear();
  fakeLink.disconnects = 0;
}

void ClientFixture::apply(Effects effects) {
  Recorded& r = *seen;
  const auto line = [&r](std::string_view kind, std::string_view text) {
    r.lines.emplace_back(text);
    r.kinds.emplace_back(kind);
  };
  // With recording off, only the events are dropped; the deadline, disconnect, sends, connects and
  // quit are still handled.
  if (!recording) effects.events.clear();
  for (const SessionEvent& shown : effects.events) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, event::Note>) {
            line("message", e.text);
          } else if constexpr (std::is_same_v<E, event::Error>) {
            line("error", e.text);
          } else if constexpr (std::is_same_v<E, event::ServerText>) {
            line("server", e.text);
            r.serverTexts.push_back(e);
          } else if constexpr (std::is_same_v<E, event::Chat>) {
            line("chat:" + e.sender, e.line);
            r.chats.push_back(e);
          } else if constexpr (std::is_same_v<E, event::Hint>) {
            line("hint", "hint:" + e.text);
          } else if constexpr (std::is_same_v<E, event::UserList>) {
            r.userLists.push_back(e.names);
          } else if constexpr (std::is_same_v<E, event::Resources>) {
            r.resources.emplace_back(e.values.begin(), e.values.end());
          } else if constexpr (std::is_same_v<E, event::Connection>) {
            static constexpr const char* kNames[] = {"notConnected", "connecting", "connected",
                                                     "lost", "reconnecting"};
            // The phase's integer value indexes the five names, and a server is appended when one
            // is given, e.g. "connecting localhost:9002".
            std::string entry = kNames[static_cast<int>(e.phase)];
            if (!e.server.empty()) entry += " " + e.server;
            r.phases.push_back(std::move(entry));
          } else if constexpr (std::is_same_v<E, event::Prompt>) {
            if (e.asked) r.prompts.push_back(e.kind);
            // A prompt withdrawn for any other reason is neither recorded nor counted.
            if (!e.asked && e.byConnectionEnd) ++r.promptsCancelled;
          } else if constexpr (std::is_same_v<E, event::DownloadProgress>) {
            r.progress.push_back(e.name + " " + std::to_string(e.received) + "/" +
                                 std::to_string(e.total));
          } else if constexpr (std::is_same_v<E, event::FileReceived>) {
            // A file that was not saved gets a leading "!", e.g. "!x.bin".
            r.filesReceived.push_back((e.saved ? "" : "!") + e.name);
          } else if constexpr (std::is_same_v<E, event::Status>) {
            r.lags.push_back(e.lagSeconds);
          } else if constexpr (std::is_same_v<E, event::Quit>) {
            r.quit = e.exitStatus;
          } else if constexpr (std::is_same_v<E, event::GamePanel>) {
            r.panels.push_back(e);
          } else if constexpr (std::is_same_v<E, event::GameAlert>) {
            line("alert", e.text);
          }
        },
        shown);
  }
  // This is set before the connect handling, so the deadline from a nested apply() after
  // connectSucceeded or connectFailed is the one that stays.
  deadline = effects.deadline;
  if (effects.disconnect) {
    ++fakeLink.disconnects;
    fakeLink.isConnected = false;
  }
  // One entry per message, as they went out, cut by a reader apart from the session's own.
  for (std::string_view bytes = effects.send; !bytes.empty();) {
    // readFirst gives the length of the first message in `bytes`. Zero means the bytes do not
    // start with a whole message, so the loop stops with a logic_error.
    const std::size_t length = wirecheck::readFirst(bytes, cutting);
    if (length == 0) throw std::logic_error("the session sent bytes that are no message");
    fakeLink.sent.emplace_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  if (effects.connect) {
    fakeLink.connectedTo.push_back(effects.connect->host);
    fakeLink.connectedPorts.push_back(effects.connect->port);
    if (fakeLink.holdConnects) {
      // The test answers.
    } else if (fakeLink.connectFailure.empty() && !fakeLink.isConnected) {
      fakeLink.isConnected = true;
      // The session's reply to the successful connect goes through apply() again, inside this
      // call.
      apply(session->connectSucceeded(now));
    } else {
      // A link that is already connected also fails a new connect, with the default text.
      apply(session->connectFailed(
          fakeLink.connectFailure.empty() ? "Unable to connect socket" : fakeLink.connectFailure,
          now));
    }
  }
  if (effects.quit) {
    fakeLink.isAlive = false;
    fakeLink.isConnected = false;
  }
}

// Each feed passes the fixture's current `now`. Only tick() moves it, and tests may also set it
// directly.
void ClientFixture::type(const std::string& line) {
  apply(session->typedLine(line, now));
}

void ClientFixture::edit(const std::optional<std::string>& line) {
  apply(session->editedLine(line, now));
}

void ClientFixture::dispatch(const message& m) {
  message copy = m;
  apply(session->receivedMessage(copy, now));
}

void ClientFixture::tick(std::int64_t steadyMs) {
  // The new time stays in `now` for every later feed.
  now.steadyMs = steadyMs;
  apply(session->tick(now));
}

void ClientFixture::end(LinkEnd how) {
  // The link is marked down before the session hears of the end.
  fakeLink.isConnected = false;
  apply(session->linkEnded(how, now));
}

void ClientFixture::receive(const std::vector<std::string>& reads) {
  for (const std::string& read : reads) apply(session->received(read, now));
}

void ClientFixture::dropConnection() {
  // The end's events are recorded and then forgotten at once.
  end(LinkEnd::lost);
  forget();
}

void ClientFixture::ask(std::string_view wireName) {
  // "UserName" replaces the whole session with a fresh one, so the connect and the name from the
  // constructor are gone. "KQ7_password" needs the login command and then an account name before
  // the password question opens.
  if (wireName == "UserName") {
    session = std::make_unique<Session>(files, "Generic Windows (Console)",
                                        std::vector<std::string>{}, now.steadyMs);
    fakeLink.isConnected = false;
    apply(session->start());
  } else if (wireName == "FileName") {
    type("@download");
  } else if (wireName == "KQ7_username") {
    type("@kq7:login");
  } else if (wireName == "KQ7_password") {
    type("@kq7:login");
    type("hero");
  } else if (wireName == "ServerIP") {
    type("@connect");
  }
  forget();
}

void ClientFixture::setDebug(bool on) {
  // "@debug_mode" toggles, so it is typed only when the mode differs from `on`.
  if (session->debugMode() != on) type("@debug_mode");
  forget();
}

bool ClientFixture::requestFile(const std::string& name) {
  // `seen` is restored afterwards, but the sent message stays in link->sent. `went` is true only
  // if exactly one message went out across both lines.
  const Recorded before = *seen;
  const std::size_t sent = link->sent.size();
  type("@download");
  type(name);
  const bool went = link->sent.size() == sent + 1;
  *seen = before;
  return went;
}
