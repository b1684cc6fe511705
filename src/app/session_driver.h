// Runs a Session for real: the keyboard side feeds it typed lines, the network worker owns
// the socket and feeds it what the server sends, the time, and the outcome of connects.
//
// Threads and locks: the session lives under the driver's one lock; every call below
// takes it for as long as the session needs and shows the events of that call to the
// view before it lets go, so the view sees the events in the session's order. The
// network worker (run()) is the only thread that touches the socket: connect, read,
// send and close all happen there; what another thread's feed wants sent or connected
// goes to it through a queue under the lock and a wake-up. The view is called under the
// lock and must not call the driver back.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/download.h"
#include "core/prompt.h"
#include "core/session.h"
#include "core/session_event.h"
#include "platform/socket.h"
#include "platform/wakeup.h"

class SessionDriver {
 public:
  // The time each feed brings: the system's clocks, or a test's.
  using Clock = std::function<Now()>;
  static Now systemClock();

  // view must outlive the driver. Raises std::system_error when the wake-up descriptor
  // cannot be made.
  SessionDriver(SessionView& view, std::string guiName, std::vector<std::string> keyHelp,
                Clock clock = systemClock);
  ~SessionDriver();
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  // Before start(): automatic reconnect on or off (Session::setReconnect), and the game
  // user to log in as after each connect (Session::setGameUser).
  void setReconnect(bool on);
  // Before start(): Session::setLagWatch.
  void setLagWatch(bool on);
  void setGameUser(std::string user);
  // Before start(): Session::setMentionWords.
  void setMentionWords(std::vector<std::string> words);
  // Greets the user and asks for the screen name. Before the workers start.
  void start();
  // Thresholds on the game's totals set from the start (the settings file's). Before the
  // workers start.
  void presetAlerts(const std::vector<game::Alert>& alerts);

  // The keyboard side (any thread but the network worker's). A line typed, nullopt for a
  // cancel (Esc, Ctrl+C); `edited`: the front end edits lines (see Session::editedLine).
  void typedLine(const std::optional<std::string>& line, bool edited);
  // The program interface's requests (any thread but the network worker's), each in one
  // step under the lock, so that no question can come or go between the check and the feed.
  // Lines are fed as the plain console feeds typed ones. command: only while no question
  // is pending; answer: only while one is. Returns false, feeding nothing, otherwise.
  enum class LineRole { command, answer };
  bool typedLines(LineRole role, const std::vector<std::string>& lines);
  // A chat message (Session::sayLine), only while no question is pending. onSent runs on
  // the network worker after the message was handed to the socket (true), or found no
  // connection there (false); it must not call the driver.
  enum class SayResult { queued, notSent, questionPending };
  SayResult say(const std::string& text, std::function<void(bool sent)> onSent);
  // Ends the client as "@quit" does, whatever question is pending.
  void quit();
  // The question the next line answers, for a label and masking.
  PromptKind prompt() const;
  // The newest user list, for completion.
  std::vector<std::string> userNames() const;
  std::string gameUserName() const;
  bool quitting() const;
  int exitStatus() const;
  // Nothing can be typed any more: shows "Error: " + the failure and ends the client with
  // status 1.
  void keyboardFailed(const std::exception& failure);

  // The network worker: one loop over the socket, the wake-up and the session's timer,
  // until the client quits. Failures of a pass are shown and the loop goes on.
  void run();

  // Runs run() on a thread of its own and input() on the calling thread, and returns once
  // both have ended. input() must return once quitting() says so. Raises "Thread error:
  // failed to start" when the thread cannot be made (input() is then not called).
  void runWith(const std::function<void()>& input);

 private:
  struct Op {
    enum class Kind { send, disconnect, connect, quit, notify } kind;
    std::string bytes;
    ConnectRequest to;
    std::function<void(bool)> notify;
    bool secret = false;  // bytes holds a password: wiped once sent, or once dropped
  };

  // Overwrites the bytes of the sends that hold a secret.
  static void wipeSecrets(std::deque<Op>& ops);
  // With the lock held: shows the events, queues the socket's work, keeps the deadline.
  void apply(Effects effects);
  // Network worker: what a feed asked of the socket.
  bool perform(Op& op);
  void connect(const ConnectRequest& to);
  void closeSocket();
  void readOnce(bool& bufferFilled);

  // The working directory, which shows what a read brought before a file is written.
  class Store final : public WorkingDirectoryStore {
   public:
    explicit Store(SessionView& view) : view_(view) {}
    bool showBeforeWriting(std::span<const SessionEvent> events) override;

   private:
    SessionView& view_;
  };

  SessionView& view_;
  Clock clock_;
  Store store_;
  Wakeup wakeup_;
  mutable std::mutex mutex_;
  // Under mutex_.
  Session session_;
  std::deque<Op> ops_;
  std::optional<std::int64_t> deadline_;
  // Network worker only.
  std::optional<TcpSocket> socket_;
  std::unique_ptr<char[]> buffer_;
};
