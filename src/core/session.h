// The client's session with the server, without any I/O: it is told what happened (bytes
// read from the server, a typed line, the time passing, a connect that succeeded or
// failed, the connection's end) and answers with what to do (Effects): bytes to send,
// events for the front end, a connect or disconnect to make, the end of the client, and
// when it wants to be told the time next.
//
// It never touches a socket, the terminal or the clock: the time comes with each call.
// Files are the one exception in kind, and go through the SessionStore its driver hands
// in: a received file is written, and a large value parked on disk while it arrives,
// within the feed that receives it, so that "File Received" and a write failure keep
// their place among the lines of that read; a test hands in a store in memory.
//
// Threads: none of its own, and no lock inside. Its driver calls it under one lock.
// Failures inside a feed are reported as events; a feed raises only std::bad_alloc.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/download.h"
#include "core/game_state.h"
#include "core/link_watch.h"
#include "core/prompt.h"
#include "core/secret_text.h"
#include "core/session_event.h"
#include "core/user_list_requests.h"
#include "wire/message.h"
#include "wire/message_stream.h"

inline constexpr std::string_view kConsoleGuiName = "Generic Windows (Console)";
inline constexpr std::string_view kWelcomeText = "Welcome to KQ7Com\r\n\r\nEnter Your Screen Name:";

// The moment a feed happens: the wall clock stamps sent messages, the steady clock times
// the refresh and the user-list requests. Milliseconds.
struct Now {
  std::int64_t wallMs = 0;
  std::int64_t steadyMs = 0;
};

struct ConnectRequest {
  std::string host;  // a name, a dotted IPv4 address or an IPv6 address without brackets
  std::uint16_t port = 0;
};

// What the driver does after a feed, in this order: show the events, end the connection
// (disconnect), send the bytes on the connection that stands, start the connect, and end
// the client (quit: close the connection, stop both workers).
struct Effects {
  std::vector<SessionEvent> events;
  bool disconnect = false;
  std::string send;  // whole messages, in order
  std::optional<ConnectRequest> connect;
  bool quit = false;
  // The steady time at which tick() is wanted next; none: wait without limit.
  std::optional<std::int64_t> deadline;
  // `send` holds a secret (a game password): the driver wipes its copies once sent.
  bool sendHoldsSecret = false;
};

// How a connection ended without the user asking.
enum class LinkEnd {
  closed,      // the server ended it in order
  lost,        // it broke (reset, keepalive timeout)
  sendFailed,  // a send broke or stalled; part of a message may have left
};

class Session {
 public:
  // guiName goes into the logon text; keyHelp are the front end's lines for "@help".
  // startSteadyMs: the refresh timer counts from it.
  Session(SessionStore& store, std::string guiName, std::vector<std::string> keyHelp,
          std::int64_t startSteadyMs);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The welcome and the screen-name question.
  Effects start();
  // A line from the plain console: the answer to the pending question, a local command,
  // or something for the server. Lines typed while a connect is under way wait for its
  // outcome (at most kHeldLines; more are refused with an error).
  Effects typedLine(const std::string& line, Now now);
  // A line from a front end that edits lines, which asks more of a line than the plain
  // console does:
  // - nullopt (Esc or Ctrl+C at a question) and an empty answer withdraw a question that
  //   can be withdrawn ("Download cancelled", ...); the screen-name question takes an
  //   empty answer as "Guest" as ever;
  // - with no question pending, "/" and a word that names a local command ("/quit") is not
  //   chat: it shows "Commands start with @ here: @quit"; "//" sends the line without its
  //   first "/".
  Effects editedLine(const std::optional<std::string>& line, Now now);
  // Bytes read from the connection that stands. Ignored while no connection stands as far
  // as the session knows (bytes of one it already left).
  Effects received(std::string_view bytes, Now now);
  // One message already parsed, acted on as a complete message of a read is (without the
  // "Connected!" a read brings): the way in for tests and fuzz targets.
  Effects receivedMessage(message& m, Now now);
  // The connection ended without the user's "@disconnect".
  Effects linkEnded(LinkEnd how, Now now);
  Effects connectSucceeded(Now now);
  // text: the reason ("Unable to resolve host 'x'", "Unable to connect socket").
  Effects connectFailed(std::string_view text, Now now);
  // A line that goes out as a chat message whatever it starts with ("@quit" is only text),
  // answering no question; the program interface's way to speak. Nothing goes out for an
  // empty line; "Not connected: message not sent" without a connection.
  Effects sayLine(const std::string& text, Now now);
  // Ends the client as "@quit" does, whatever question is pending.
  Effects quitByUser(Now now);
  // The time passed deadline(): the resource refresh, when due.
  Effects tick(Now now);
  // Automatic reconnect after a lost connection (off until turned on). random: the spread
  // of each delay, a number in [0, 1) per try; empty keeps the session's own source.
  void setReconnect(bool on, ReconnectPlan::Random random = nullptr);
  // The game user to log in as after each connect the user makes: the password is asked
  // for. Empty: none.
  void setGameUser(std::string user) { configuredGameUser_ = std::move(user); }
  // Words besides the screen name that make another user's chat line a mention (as whole
  // words, ASCII letters without case; empty words are left out).
  void setMentionWords(std::vector<std::string> words);
  // Whether unanswered lines count as lag and a silent server as gone (on by default). A
  // test seam for clocks that jump far at every reading, where any wait looks like silence.
  void setLagWatch(bool on) { lagWatch_ = on; }
  // The keyboard can no longer be read: nothing could ever end the client, so it ends
  // now with status 1, text shown as an error.
  Effects keyboardFailed(std::string_view text);

  PromptKind prompt() const { return prompt_; }
  const std::vector<std::string>& userNames() const { return userList_; }
  const std::string& screenName() const { return screenName_; }
  const std::string& gameUserName() const { return gameUserName_; }
  bool quitting() const { return quitting_; }
  int exitStatus() const { return exitStatus_; }
  bool connected() const { return connected_; }
  bool gameLoggedIn() const { return gameLoggedIn_; }
  bool debugMode() const { return debugMode_; }
  // The server refused the logon for good on the last connection.
  bool logonRefused() const { return logonRefused_; }
  std::optional<std::int64_t> deadline() const;
  // The game account's totals, alerts and top five (kept across connections).
  const game::GameState& game() const { return game_; }
  // Alerts set before start (from the settings file), as "@alert" would set them but
  // without a word; past kMaxAlerts the rest are left out.
  void presetAlerts(const std::vector<game::Alert>& alerts);

  static constexpr std::size_t kHeldLines = 256;

 private:
  struct HeldLine {
    std::optional<std::string> line;
    bool edited;
  };

  // Each feed collects into out_ and returns it with the deadline filled in.
  Effects finish();
  void note(std::string_view text);
  void error(std::string_view text);
  void emit(SessionEvent event);
  // out_.events, with room made for a few at the first.
  std::vector<SessionEvent>& events();
  void ask(PromptKind kind);

  // Typed lines (commands.cpp).
  void acceptLine(const std::optional<std::string>& line, bool edited);
  void processLine(const std::string& line, bool typedByUser);
  void processEdited(const std::optional<std::string>& line);
  bool runCommand(const std::string& line, PromptKind& next);
  void answerPrompt(PromptKind prompt, const std::string& line, PromptKind& next);
  void sendToServer(const std::string& line);
  void startConnect(const std::string& where);
  void disconnectByUser();
  void quit();
  void showHelp();
  void listUsers();
  void showServerPrompt(PromptKind& next);
  void releaseHeldLines();
  // Reconnect (session.cpp).
  void lostConnection(bool explained);
  void showPlannedTry();
  void reconnectNow();
  bool cancelReconnect();
  void sendGameLogin();

  // Received messages (dispatch.cpp).
  void dispatch(message& m);
  void readUserList(const message& m);
  void receiveFile(const message& m);
  void answerLogonRefusal(const message& m, bool taken);
  std::string shown(const message& m, std::string_view key) const;
  std::string shownName(const message& m, std::string_view key) const;
  std::size_t wholeLength(std::string_view key) const;

  // The game account (session_game.cpp).
  void alertCommand(std::string_view arguments);
  void gameLoggedInNow();
  void gameRefreshed(const std::array<std::string, game::kTotalCount>& values);
  void serverTextForGame(const std::string& text);
  void emitGamePanel(bool refreshed);

  // The connection (session.cpp).
  void stepStream(std::string_view bytes);
  void actOn(message& m);
  void loadSpilledValues(message& m);
  void showConnected();
  void connectionEnded(bool byUser);
  void dumpExtendedMessage();

  // Outgoing messages.
  message& newRecord(msgType type, std::string_view msg);
  bool sendMessage(message& m);
  bool sendNew(msgType type, std::string_view msg);
  bool sendNew(msgType type, std::string_view msg, std::string_view key, std::string_view value);
  bool sendNew(msgType type, std::string_view msg, std::string_view key1, std::string_view value1,
               std::string_view key2, std::string_view value2);
  bool sendLogon();

  SessionStore& store_;
  std::string guiName_;
  std::vector<std::string> keyHelp_;
  Effects out_;
  Now now_;

  std::string screenName_;
  std::string gameUserName_;
  PromptKind prompt_ = PromptKind::none;
  // The pending question belongs to the connection that stands (see PromptInfo).
  bool promptOnConnection_ = false;
  bool debugMode_ = false;
  bool quitting_ = false;
  int exitStatus_ = 0;
  std::vector<std::string> userList_;

  // The connection as far as the session knows: a connect asked for and not yet
  // answered, one that stands, and the link closed for good by "@quit".
  bool connecting_ = false;
  bool connectReplacing_ = false;
  bool connected_ = false;
  bool closed_ = false;
  bool connectedShown_ = false;
  std::deque<HeldLine> heldLines_;
  // Logons sent on the current connection: 1 once the first went out, one more for each
  // try under another name. logonRefused_: the server refused the logon for good.
  int logonTries_ = 0;
  bool logonRefused_ = false;
  // Set when the game login is confirmed; cleared when its connection ends or another one
  // starts, which also stops the refresh.
  bool gameLoggedIn_ = false;
  std::int64_t lastRefresh_ = 0;

  Download download_;
  // The record every received message is parsed into, and the stream that carries a
  // message cut by a read over to the next.
  message inbound_;
  MessageStream stream_;
  // The values of inbound_ read back from disk only as far as the screen shows them, by
  // key, with each one's whole length.
  std::map<std::string, std::size_t, std::less<>> inboundCut_;
  UserListRequests userListRequests_;
  message outgoing_;
  std::string wire_;
  event::Status shownStatus_;

  game::GameState game_;
  std::optional<std::int64_t> lastRefreshWallMs_;
  // "@kq7:top5" requests on this connection whose answer has not come yet: the next server
  // texts are their answers.
  int topFiveAsked_ = 0;

  // Reconnect: the address of the last connect the user made (shown as in the connecting
  // event), the name the user chose (a reconnect logs on with it again, not with the one
  // a taken name led to), and whether the connect under way is the session's own try
  // (autoConnect_) and was cancelled by "@disconnect" before its outcome came.
  bool reconnect_ = false;
  ReconnectPlan plan_;
  std::optional<ConnectRequest> server_;
  std::string serverShown_;
  std::string chosenName_;
  bool autoConnect_ = false;
  bool autoCancelled_ = false;
  // The server explained a close to come (too many failed game logins, a flood): a close
  // in order that follows is not reconnected.
  bool closeExplained_ = false;
  // The game login stood: a reconnect logs in again with the kept password.
  bool restoreGame_ = false;
  SecretText gamePassword_;
  std::string configuredGameUser_;
  std::vector<std::string> mentionWords_;
  LagWatch lag_;
  bool lagWatch_ = true;
};
