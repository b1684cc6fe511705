// A session fed by hand, as its driver would feed it, with what it asks for recorded: the
// bytes it sends (one entry per message), the connects and ends of connections, the
// events it shows, and the files it writes (in memory).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/download.h"
#include "core/session.h"
#include "wire/message.h"
#include "wire_reader.h"

// Files in memory. A name in `failing` cannot be written ("Cannot open or create file").
class MemoryStore final : public SessionStore {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> failing;
  int spills = 0;        // values parked so far
  bool noSpill = false;  // spill() gives nothing: large values stay in memory

  void save(std::string_view name, std::string_view data) override;
  std::shared_ptr<SpilledValue> spill() override;
};

// What the driver did with the socket on the session's word.
struct FakeLink {
  bool isConnected = true;  // a connection stands
  bool isAlive = true;      // false after "@quit" closed the link
  // What the next connect fails with (empty: it succeeds).
  std::string connectFailure;
  // A connect is left unanswered until the test feeds its outcome.
  bool holdConnects = false;
  std::vector<std::string> connectedTo;  // the hosts, in order
  std::vector<std::uint16_t> connectedPorts;
  std::vector<std::string> sent;
  int disconnects = 0;

  // The sent messages parsed back.
  std::vector<message> sentMessages() const;
};

// What the session showed, event by event; `lines` holds shown texts, hints as "hint:" +
// text.
struct Recorded {
  std::vector<std::string> lines;
  // For each of `lines`, its event: "message", "error", "server", "chat:" + the sender, or
  // "hint".
  std::vector<std::string> kinds;
  std::vector<std::vector<std::string>> userLists;
  std::vector<std::vector<std::string>> resources;
  std::vector<std::string> filesReceived;  // names, "!" before one not written
  int promptsCancelled = 0;                // by the end of a connection
  // Each connection event: "connecting host:port", "connected", "lost", "notConnected".
  std::vector<std::string> phases;
  // Each download progress as "name received/total".
  std::vector<std::string> progress;
  std::vector<PromptKind> prompts;  // each question asked
  std::vector<event::Chat> chats;
  std::vector<event::ServerText> serverTexts;
  std::vector<std::int64_t> lags;        // the lag of each status event, in seconds
  std::optional<int> quit;               // the exit status, once the session quit
  std::vector<event::GamePanel> panels;  // alert crossings go to `lines` as kind "alert"
};

// A session whose user is "Bob", connected to "localhost", with nothing recorded yet. Its
// files go to `store`, or to `files` when none is given (which must outlive the fixture).
struct ClientFixture {
  // recording false: the events go unrecorded, for a fuzz target that reads only what was
  // sent.
  explicit ClientFixture(SessionStore* files = nullptr, bool recording = true);

  // The feeds, each applied as the driver would.
  void type(const std::string& line);
  void edit(const std::optional<std::string>& line);
  void dispatch(const message& m);
  void tick(std::int64_t steadyMs);
  void end(LinkEnd how);
  // Hands each read to the session in turn.
  void receive(const std::vector<std::string>& reads);
  // The connection ends under the session, leaving no trace in the records.
  void dropConnection();
  // The question opened by its command ("@download" ...), leaving no trace; by its wire
  // name. "UserName" starts the session again: nothing connected, no screen name.
  void ask(std::string_view wireName);
  // The wire name of the question pending, empty for none.
  std::string pending() const { return std::string(promptInfo(session->prompt()).wireName); }
  void setDebug(bool on);
  // Asks for a file as the user does ("@download", then the name), leaving no trace in
  // `seen`; true when the request went out.
  bool requestFile(const std::string& name);
  void apply(Effects effects);
  void forget();

  MemoryStore store;
  SessionStore& files;
  std::unique_ptr<Session> session;
  Now now{1'700'000'000'000, 1'000'000};
  FakeLink fakeLink;
  FakeLink* link = &fakeLink;
  std::unique_ptr<Recorded> seen = std::make_unique<Recorded>();
  bool recording;
  wirecheck::WireMessage cutting;  // where apply() reads each sent message to cut it off
  std::optional<std::int64_t> deadline;
};
