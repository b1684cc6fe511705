// What the session tells a front end, as data: one event per thing shown or changed, with
// the fields a front end that does not draw text (a structured output) needs besides the
// line a terminal shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/game_state.h"
#include "core/prompt.h"

// Where the connection to the server stands.
enum class LinkPhase {
  notConnected,  // before the first connect, after a failed one, after "@quit"
  connecting,    // a connect was started and "Connected!" has not been shown yet
  connected,     // "Connected!" was shown
  lost,          // "Connection lost" was shown
  reconnecting,  // the connection was lost and a new try is planned (see Connection)
};

namespace event {

// A chat message. `line` is "[" + sender + "] " and the text, made safe for a terminal;
// `sender` is the screen-safe name (which may be the user's own: `own`). `mention`: another
// user's line that names the user as a word.
// `from` and `text` are the sender and the text as sent, for an output that escapes
// control characters itself: invalid UTF-8 replaced and cut as the screen's are, nothing
// else changed. `receivedMs`: the wall-clock time of the read that brought it.
struct Chat {
  std::string sender;
  std::string line;
  bool own = false;
  bool mention = false;
  std::string from{};
  std::string text{};
  std::int64_t receivedMs = 0;
};
// The client's own word: states, prompts, help, lists, traces. One line as shown.
struct Note {
  std::string text;
};
// A failure: "Error: ...", "Connection lost", a refused file, data that made no sense.
struct Error {
  std::string text;
};
// A text the server wrote for people (an info message's text). `raw`: the text as sent,
// repaired and cut as Chat's `text`; `clue`: the reply's machine-readable part, if any.
struct ServerText {
  std::string text;
  std::string raw{};
  std::string clue{};
};
// What the user might type next ("@connect").
struct Hint {
  std::string text;
};
// The newest user list, names made screen-safe.
struct UserList {
  std::vector<std::string> names;
};
// The six resource totals in the order influence, food, minerals, energy, research
// points, power.
struct Resources {
  std::array<std::string, 6> values;
};
// A change of where the connection stands. `server` is "host:port" ("[v6]:port") with
// connecting and reconnecting, empty otherwise. With reconnecting: the steady time
// (milliseconds, the clock of the session's Now) the try is due at, from which a view
// counts down, which try it is (1 for the first after the loss), and the whole seconds
// from the event to the try, rounded as the line that announces it rounds them.
struct Connection {
  LinkPhase phase = LinkPhase::notConnected;
  std::string server;
  std::int64_t dueSteadyMs = 0;
  int attempt = 0;
  std::int64_t secondsToTry = 0;
};
// A question is now pending (asked) or was withdrawn (asked false). `byConnectionEnd`: its
// connection ended, and the line saying so came before this event.
struct Prompt {
  PromptKind kind = PromptKind::none;
  bool asked = true;
  bool byConnectionEnd = false;
};
// While a large value (a file's data) arrives: its announced length and how much came.
// `name` is the file's name when known (screen-safe), else empty. One with total 0 says
// the value has ended (complete, dropped, or its connection ended).
struct DownloadProgress {
  std::string name;
  std::int64_t received = 0;
  std::int64_t total = 0;
};
// A file that was asked for arrived; `saved` is false when it could not be written.
// `name` is the name it was written under (also the path, in the working directory).
struct FileReceived {
  std::string name;
  bool saved = true;
};
// What the session stands on now, sent after the events of a feed that changed any of it:
// the screen name in effect, whether the game login stands and under which user, and
// whether debug tracing is on, and the lag: whole seconds the oldest of the user's chat
// lines has waited for the server's echo once that passes 10 s, 0 otherwise (it changes
// each second while it counts).
struct Status {
  std::string screenName;
  bool gameLoggedIn = false;
  std::string gameUser;
  bool debugMode = false;
  std::int64_t lagSeconds = 0;
  bool operator==(const Status&) const = default;
};
// The client ends; the process's exit status.
struct Quit {
  int exitStatus = 0;
};
// The game account as a panel draws it, sent after each change to it: a login, a refresh,
// a top-five answer of the numbered shape, an alert set that fired at once. `refreshed`:
// sent for a refresh (after its Resources event); `changes` is the compact line of the
// totals with their changes ("Food 5,002 (+24) · ..."). Times: `lastRefreshWallMs` on the
// wall clock, `nextRefreshSteadyMs` on the steady clock (none while no game login stands).
// `account` is the game account's name as the user typed it; `topFive` the latest answer.
struct GamePanel {
  // kTotalCount of them, on the heap: held inline they would make every event, chat lines
  // included, as large as this one.
  std::vector<game::TotalView> totals = std::vector<game::TotalView>(game::kTotalCount);
  std::string changes;
  bool refreshed = false;
  std::optional<std::int64_t> lastRefreshWallMs;
  std::optional<std::int64_t> nextRefreshSteadyMs;
  std::string account;
  std::vector<game::Ranked> topFive;
  bool alerting = false;
};
// A total crossed a threshold the user set: one line ("Food fell below 2000 (1,984)"),
// shown with the bell.
struct GameAlert {
  std::string text;
};

}  // namespace event

using SessionEvent = std::variant<event::Chat, event::Note, event::Error, event::ServerText,
                                  event::Hint, event::UserList, event::Resources, event::Connection,
                                  event::Prompt, event::DownloadProgress, event::FileReceived,
                                  event::Status, event::Quit, event::GamePanel, event::GameAlert>;

// A front end. The events of one feed of the session (one read from the server, one typed
// line) arrive in one call, in order (a read that brings a file comes in two: what came
// before the file is shown before it is written): a front end that writes to a terminal writes them
// together. Called by either worker, never by two at once (under the session's lock); an
// implementation must not call back into the session driver from show().
class SessionView {
 public:
  virtual ~SessionView() = default;
  virtual void show(std::span<const SessionEvent> events) = 0;
  // Returns once what show() was given is on the screen, for a front end that writes in
  // the background: what came before a file is seen before the file is written.
  virtual void settle() {}
};
