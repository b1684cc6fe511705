// The one process-wide client state and the table of front-end callbacks.
//
// Threads: the main thread fills the state before the workers start; then the input
// worker and the network worker share it. Flags are atomics; texts and lists that one
// worker replaces while the other reads are held in Shared<>, so a reader sees the old
// value or the new one, never a mix. Fields marked "input worker only" or "network worker
// only" are touched by that thread alone once the workers run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/requested_files.h"
#include "core/user_list_requests.h"
#include "wire/message.h"
#include "wire/message_stream.h"

class ServerLink;

// A value replaced whole by one thread while another reads it.
template <typename T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Where the connection to the server stands, for a front end that shows it.
enum class LinkPhase {
  notConnected,  // before the first connect, after a failed one, after "@quit"
  connecting,    // a connect was started and "Connected!" has not been shown yet
  connected,     // "Connected!" was shown
  lost,          // "Connection lost" was shown
};

// The front end's callbacks. Filled once before the workers start, never changed after;
// callers do not test whether a hook is set. A hook may raise; its caller says what then.
struct FrontEndHooks {
  // Shows text as one line. Any thread. The client's own word: states, prompts, help,
  // lists, traces. The three hooks after it show their text the same way; a front end
  // that draws kinds of lines apart learns from them what a line is, not from its words.
  std::function<void(std::string_view text)> showMessage;
  // A failure: "Error: ...", "Connection lost", a refused file, data that made no sense.
  // Any thread.
  std::function<void(std::string_view text)> showError;
  // A text the server wrote for people (an info message's text). Network worker.
  std::function<void(std::string_view text)> showServerText;
  // A chat message as shown: `line` is "[" + sender + "] " and the message, where
  // `sender` is the screen-safe name the message came from (which may be the user's own).
  // Network worker.
  std::function<void(std::string_view sender, std::string_view line)> showChat;
  // Shows what the user might type next. Input worker.
  std::function<void(std::string_view text)> showHint;
  // Keeps the newest user list. Network worker.
  std::function<void(std::vector<std::string> names)> setUserList;
  // After every file message that was asked for, written or not (a refused one is not
  // received). Network worker.
  std::function<void()> fileReceived;
  // Once per connection, right after "Connected!". Network worker.
  std::function<void()> connected;
  // Each change of where the connection stands. `server` is "host:port" ("[v6]:port")
  // with connecting and empty otherwise (the server of the last connecting is meant).
  // Input worker (connecting, notConnected) and network worker (connected, lost, and
  // notConnected when it closes the connection after a refused logon).
  std::function<void(LinkPhase phase, std::string_view server)> connectionChanged;
  // A value large enough to be kept on disk while it arrives (a file's data): after each
  // read, its announced length (`total`) and how much of it came so far; `name` is the
  // message's file name when that came before the data, else empty. Called once more
  // with total 0 when the message has ended (complete or dropped) or the connection
  // did. Network worker.
  std::function<void(std::string_view name, std::int64_t received, std::int64_t total)>
      downloadProgress;
  // The six resource totals in the order influence, food, minerals, energy, research
  // points, power. Network worker.
  std::function<void(const std::string& influence, const std::string& food,
                     const std::string& minerals, const std::string& energy,
                     const std::string& researchPoints, const std::string& power)>
      showResources;
  // Everything shown between the two calls may be held back and shown together at the
  // end, in order and each unit whole. Network worker, around the messages of one read;
  // calls do not nest. The default does nothing: every unit is shown at once.
  std::function<void()> beginBatch = [] {};
  std::function<void()> endBatch = [] {};
  // Shows what the open batch holds so far, before something that may take long (writing
  // a received file); the batch stays open. Network worker.
  std::function<void()> flushBatch = [] {};
  // The pending prompt belonged to a connection that has just ended and is cancelled (the
  // line saying so is shown): what is typed at it is no answer any more, and a front end
  // that labels or masks the typed line stops doing so. Network worker.
  std::function<void()> promptCancelled = [] {};
};

// Where the pending prompt stands towards the connection, for cancelling it from the
// network worker when the connection ends.
enum class PromptTie {
  none,       // no prompt, or one that no connection owns (screen name, server address)
  download,   // the file name, asked on the connection that stands
  gameLogin,  // the game user name or password, asked on the connection that stands
  cancelled,  // its connection ended; the input worker has not seen it yet
};

// Opens a batch on the front end for its lifetime. Raises what beginBatch raises; a
// failure to end it is not reported (endBatch of the console raises nothing).
class OutputBatch {
 public:
  explicit OutputBatch(const FrontEndHooks& hooks) : hooks_(hooks) { hooks_.beginBatch(); }
  ~OutputBatch() {
    try {
      hooks_.endBatch();
    } catch (...) {
    }
  }
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

 private:
  const FrontEndHooks& hooks_;
};

struct ClientState {
  ClientState();
  ~ClientState();
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  // The refresh predicate of the program entry. Set before the workers start; called on
  // the network worker.
  std::function<bool()> refreshDue;
  std::atomic<bool> debugMode{false};
  // Set when the game login is confirmed; cleared when its connection ends or another
  // one starts, which also stops the refresh.
  std::atomic<bool> gameLoggedIn{false};
  // Set by "@exit"/"@quit" (or a fatal input failure); never cleared.
  std::atomic<bool> quitRequested{false};
  // The process's exit status once the workers have ended: 1 after the keyboard failed.
  std::atomic<int> exitStatus{0};
  // The screen name in effect: written by the input worker, and by the network worker
  // when a taken name is tried again with "_" added; every message built on either worker
  // carries it.
  Shared<std::string> screenName;
  // Logons sent on the current connection: 1 once connectAndLogon has sent one, one more
  // for each try under another name (network worker).
  std::atomic<int> logonTries{0};
  // Set when the server refused the logon for good (a refused name, or a taken one on the
  // last try) and the client closed the connection after saying why: such an end is not to
  // be followed by a connect of the client's own accord. Cleared by connectAndLogon.
  std::atomic<bool> logonRefused{false};
  // Input worker only.
  std::string gameUserName;
  // The prompt the next typed line answers, or empty. Input worker only: the network
  // worker's refresh line never reads or writes it.
  std::string pendingInput;
  // Whether the connection owns pendingInput. The input worker sets it with the prompt;
  // the network worker moves download or gameLogin to cancelled when the connection ends.
  std::atomic<PromptTie> promptTie{PromptTie::none};
  // The front end's keys for "@help", one line each. Set once before the workers start.
  std::vector<std::string> keyHelp;
  // Set once before the workers start.
  std::string guiName;
  // Written by the network worker, read by the input worker.
  Shared<std::vector<std::string>> userList;
  // The file names asked for on the current connection: added by the input worker as
  // "@download" requests go out, taken by the network worker as files arrive.
  RequestedFiles requestedFiles;
  FrontEndHooks hooks;

  // The link to the server; made before the front end starts, never replaced.
  std::unique_ptr<ServerLink> tcpSocket;

  // Network worker only: the record every received message is parsed into, the stream
  // that carries a message cut by a read over to the next, the result of the last read,
  // and whether "Connected!" was shown for the current connection.
  message inbound;
  MessageStream partialData;
  // kReceiveBufferSize bytes, made by the first receive step and left uninitialised: a
  // read fills what is used.
  std::unique_ptr<char[]> receiveBuffer;
  std::int64_t bytesRead = 0;
  bool connectedShown = false;
  // The last receive step filled the whole buffer, so more is most likely waiting: the
  // next step reads at once instead of asking the system first.
  bool readFilledBuffer = false;
  // The announced length of the large value the message in progress holds, 0 for none;
  // set when the stream starts keeping it on disk.
  std::int64_t largeValueLength = 0;
  // Network worker only: the values of `inbound` that were read back from disk only as far
  // as the screen shows them (kShownReadBytes), by key, with each one's whole length.
  std::map<std::string, std::size_t, std::less<>> inboundCut;
  // Network worker only: keeps the requests for the user list to one unanswered at a time.
  UserListRequests userListRequests;
};
