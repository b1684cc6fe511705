#include "core/session.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "core/client_constants.h"
#include "core/refresh.h"
#include "core/screen_text.h"
#include "wire/protocol.h"
#include "wire/utc_time.h"

namespace {

// Each client spreads its tries differently, so that many do not return at once. Seeded at
// the first draw: most sessions never reconnect, and asking the system for a seed (and
// filling the engine's 2.5 KB) is most of what making one costs.
ReconnectPlan::Random ownRandom() {
  auto engine = std::make_shared<std::optional<std::mt19937_64>>();
  return [engine] {
    if (!*engine) engine->emplace(std::random_device{}());
    return std::uniform_real_distribution<double>(0.0, 1.0)(**engine);
  };
}

}  // namespace

Session::Session(SessionStore& store, std::string guiName, std::vector<std::string> keyHelp,
                 std::int64_t startSteadyMs)
    : store_(store),
      guiName_(std::move(guiName)),
      keyHelp_(std::move(keyHelp)),
      lastRefresh_(startSteadyMs),
      userListRequests_([this] { return now_.steadyMs; }),
      plan_(ownRandom()) {
  stream_.spillLargeValues(download_.spillPolicy(store_));
}

Effects Session::finish() {
  const std::int64_t lag = connected_ && lagWatch_ ? lag_.lagSeconds(now_.steadyMs).value_or(0) : 0;
  event::Status status{screenName_, gameLoggedIn_, gameUserName_, debugMode_, lag};
  if (status != shownStatus_) {
    shownStatus_ = status;
    emit(std::move(status));
  }
  out_.deadline = deadline();
  return std::exchange(out_, Effects{});
}

std::optional<std::int64_t> Session::deadline() const {
  std::optional<std::int64_t> next;
  const auto take = [&next](std::optional<std::int64_t> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  // Due once more than the interval has passed.
  if (gameLoggedIn_) take(lastRefresh_ + kRefreshIntervalMs + 1);
  if (!connecting_) take(plan_.due());
  // With no line of the user's waiting for its echo this is none: a quiet room needs no
  // timer.
  if (connected_ && lagWatch_) take(lag_.nextLook(now_.steadyMs));
  return next;
}

void Session::note(std::string_view text) {
  events().emplace_back(event::Note{std::string(text)});
}

void Session::error(std::string_view text) {
  events().emplace_back(event::Error{std::string(text)});
}

void Session::emit(SessionEvent event) {
  events().push_back(std::move(event));
}

std::vector<SessionEvent>& Session::events() {
  // A feed that shows anything mostly shows a few things (a line, the prompt, the status):
  // room for them at once rather than growing one by one.
  if (out_.events.capacity() == 0) out_.events.reserve(4);
  return out_.events;
}

void Session::ask(PromptKind kind) {
  prompt_ = kind;
  promptOnConnection_ = promptInfo(kind).ownedByConnection && connected_;
  if (kind != PromptKind::none) emit(event::Prompt{kind, true, false});
}

Effects Session::start() {
  note(kWelcomeText);
  ask(PromptKind::screenName);
  return finish();
}

Effects Session::typedLine(const std::string& line, Now now) {
  now_ = now;
  // The line may be a password, now or once a held line meets its question: the copy made
  // for the way through goes wiped.
  std::optional<std::string> copy(line);
  acceptLine(copy, false);
  wipeString(*copy);
  return finish();
}

Effects Session::editedLine(const std::optional<std::string>& line, Now now) {
  now_ = now;
  acceptLine(line, true);
  return finish();
}

void Session::setReconnect(bool on, ReconnectPlan::Random random) {
  reconnect_ = on;
  if (random) plan_ = ReconnectPlan(std::move(random));
}

void Session::setMentionWords(std::vector<std::string> words) {
  std::erase_if(words, [](const std::string& word) { return word.empty(); });
  mentionWords_ = std::move(words);
}

Effects Session::keyboardFailed(std::string_view text) {
  error(text);
  exitStatus_ = 1;
  quitting_ = true;
  closed_ = true;
  connected_ = false;
  out_.quit = true;
  emit(event::Quit{exitStatus_});
  return finish();
}

Effects Session::tick(Now now) {
  now_ = now;
  if (!quitting_ && refreshDue(gameLoggedIn_, lastRefresh_, [&] { return now.steadyMs; })) {
    processLine(std::string(kRefreshCommand), false);
  }
  // A line waits for its echo and the server has said nothing for long: it is gone.
  if (connected_ && lagWatch_ && lag_.dead(now.steadyMs)) {
    out_.disconnect = true;
    connectionEnded(false);
    lostConnection(false);
  }
  if (!quitting_ && !connecting_ && !connected_ && plan_.due() && now.steadyMs >= *plan_.due()) {
    reconnectNow();
  }
  return finish();
}

Effects Session::connectSucceeded(Now now) {
  now_ = now;
  if (!connecting_) return finish();
  connecting_ = false;
  if (autoCancelled_) {
    // "@disconnect" came while this try was under way.
    autoCancelled_ = false;
    autoConnect_ = false;
    out_.disconnect = true;
    return finish();
  }
  const bool again = std::exchange(autoConnect_, false);
  plan_.reset();
  lag_.reset();
  lag_.heard(now.steadyMs);
  closeExplained_ = false;
  if (again) screenName_ = chosenName_;
  connected_ = true;
  connectedShown_ = false;
  stream_.reset();
  // Requests and a game login of an earlier connection are not this one's.
  download_.forgetRequests();
  gameLoggedIn_ = false;
  logonTries_ = 1;
  logonRefused_ = false;
  sendLogon();
  if (again && restoreGame_ && !gamePassword_.empty()) {
    sendGameLogin();
  } else if (!again && !configuredGameUser_.empty()) {
    gameUserName_ = configuredGameUser_;
    note("password:");
    ask(PromptKind::gamePassword);
  }
  releaseHeldLines();
  return finish();
}

Effects Session::connectFailed(std::string_view text, Now now) {
  now_ = now;
  if (!connecting_) return finish();
  connecting_ = false;
  if (std::exchange(autoCancelled_, false)) {
    autoConnect_ = false;
    return finish();
  }
  if (std::exchange(autoConnect_, false)) {
    error("Error: " + std::string(text));
    plan_.failed(now.steadyMs);
    showPlannedTry();
    return finish();
  }
  if (!connectReplacing_) emit(event::Connection{LinkPhase::notConnected, {}});
  error("Error: " + std::string(text));
  releaseHeldLines();
  return finish();
}

void Session::releaseHeldLines() {
  // A held line may start another connect: the rest wait for that one.
  while (!heldLines_.empty() && !connecting_ && !quitting_) {
    HeldLine held = std::move(heldLines_.front());
    // A short line's bytes stay behind a move, and this one may be a password.
    if (heldLines_.front().line) wipeString(*heldLines_.front().line);
    heldLines_.pop_front();
    const bool secret = promptInfo(prompt_).masked;
    acceptLine(held.line, held.edited);
    if (secret && held.line) wipeString(*held.line);
  }
}

Effects Session::linkEnded(LinkEnd how, Now now) {
  now_ = now;
  if (!connected_) return finish();
  if (how == LinkEnd::sendFailed) error("Not connected: message not sent");
  // A server that ends the connection at once still connected first.
  if (how == LinkEnd::closed) showConnected();
  connectionEnded(false);
  lostConnection(how == LinkEnd::closed && closeExplained_);
  return finish();
}

Effects Session::received(std::string_view bytes, Now now) {
  now_ = now;
  if (!connected_ || bytes.empty()) return finish();
  lag_.heard(now.steadyMs);
  stepStream(bytes);
  if (const auto progress = download_.progress(stream_, inbound_, false)) emit(*progress);
  if (connected_) showConnected();
  return finish();
}

void Session::stepStream(std::string_view bytes) {
  std::size_t position = 0;
  // A message may end the connection (a refused logon): the rest of the read is moot.
  while (position < bytes.size() && connected_) {
    const std::size_t carried = stream_.carried();
    const MessageStream::Step step = stream_.next(bytes.substr(position), inbound_);
    // A step that only notes where skipping ended is no pass of its own in the trace. The
    // trace comes after the step, but parsing shows nothing, so the order is the same.
    const bool silent =
        step.outcome == MessageStream::Outcome::skipped && step.used == 0 && !step.newRun;
    if (debugMode_ && !silent) {
      note(" x=" + std::to_string(position) + " tcpRead=" + std::to_string(bytes.size()));
      note("Partial Data Length: " + std::to_string(carried));
      if (carried > 0 && step.outcome == MessageStream::Outcome::complete) dumpExtendedMessage();
    }
    switch (step.outcome) {
      case MessageStream::Outcome::complete:
        actOn(inbound_);
        break;
      case MessageStream::Outcome::incomplete:
        break;
      case MessageStream::Outcome::skipped:
        if (step.newRun) error("Invalid Data Chunk");
        break;
      case MessageStream::Outcome::dropped:
        error("Error: " + screenSafe(step.error));
        break;
    }
    position += step.used;
  }
}

Effects Session::receivedMessage(message& m, Now now) {
  now_ = now;
  if (connected_) actOn(m);
  return finish();
}

void Session::actOn(message& m) {
  try {
    loadSpilledValues(m);
    dispatch(m);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& failure) {
    error(std::string("Error: ") + screenSafe(failure.what()));
  }
  // A temporary file not renamed into place goes now, not with the next message.
  m.spilled.clear();
  inboundCut_.clear();
}

// The debug copy of a message that needed more than one read, written once it is
// complete (written at every read, a message trickled in small pieces would cost the
// square of its size). A failure to write it is reported and does not stop the message.
void Session::dumpExtendedMessage() {
  note("Dumping Extended Message Into File");
  try {
    store_.save("incoming.txt", inbound_.serialize());
  } catch (const std::exception& failure) {
    error(std::string("Error: ") + failure.what());
  }
}

// A file's data kept on disk while it arrived goes straight to its file. Any other value
// kept there is brought into memory so that the dispatcher sees every value as usual, but
// no more of it than the screen can show: the rest stays on disk and goes with the
// message, and its length is noted for the cut line.
void Session::loadSpilledValues(message& m) {
  inboundCut_.clear();
  if (m.spilled.empty()) return;
  const std::string* kind = m.findValue("msg");
  const bool fileData = m.type == msgData && kind != nullptr && *kind == "RECEIVE_FILE";
  for (auto it = m.spilled.begin(); it != m.spilled.end();) {
    if (fileData && it->first == "file_data") {
      ++it;
      continue;
    }
    const std::size_t whole = it->second->size();
    if (whole > kShownReadBytes) inboundCut_.insert_or_assign(it->first, whole);
    m.values.insert_or_assign(it->first, it->second->loadStart(kShownReadBytes));
    it = m.spilled.erase(it);
  }
}

void Session::showConnected() {
  if (connectedShown_) return;
  connectedShown_ = true;
  note("Connected!");
  emit(event::Connection{LinkPhase::connected, {}});
}

// byUser: "@disconnect" ended it, which has said so already.
void Session::connectionEnded(bool byUser) {
  if (const auto progress = download_.progress(stream_, inbound_, true)) emit(*progress);
  if (!byUser) error("Connection lost");
  gameLoggedIn_ = false;
  lag_.reset();
  if (promptOnConnection_ && prompt_ != PromptKind::none) {
    note(prompt_ == PromptKind::fileName ? "Download cancelled: the connection ended"
                                         : "Game login cancelled: the connection ended");
    emit(event::Prompt{prompt_, false, true});
    prompt_ = PromptKind::none;
  }
  promptOnConnection_ = false;
  // "@disconnect" forgot the requests itself.
  if (!byUser) {
    emit(event::Connection{LinkPhase::lost, {}});
    download_.forgetRequests();
  }
  connected_ = false;
  stream_.reset();
  inbound_ = message();
  inboundCut_.clear();
  connectedShown_ = false;
  userListRequests_.connectionEnded();
  topFiveAsked_ = 0;
}

// After "Connection lost": the next try is planned, unless reconnecting is off, the user
// never connected, or the server explained why it closed.
void Session::lostConnection(bool explained) {
  if (!reconnect_ || !server_ || explained || quitting_) {
    restoreGame_ = false;
    gamePassword_.clear();
    return;
  }
  plan_.lost(now_.steadyMs);
  showPlannedTry();
}

void Session::showPlannedTry() {
  const std::int64_t due = plan_.due().value_or(now_.steadyMs);
  const std::int64_t seconds = (std::max<std::int64_t>(0, due - now_.steadyMs) + 500) / 1000;
  note("Reconnecting to " + serverShown_ + " in " + std::to_string(seconds) + " s (try " +
       std::to_string(plan_.attempt()) + ")");
  emit(event::Connection{LinkPhase::reconnecting, serverShown_, due, plan_.attempt(), seconds});
}

void Session::reconnectNow() {
  plan_.trying();
  autoConnect_ = true;
  connectReplacing_ = false;
  connecting_ = true;
  note("Attempting Connection to " + serverShown_);
  emit(event::Connection{LinkPhase::connecting, serverShown_});
  out_.connect = *server_;
}

// "@disconnect" with no connection standing: a planned or running try ends. False when
// none was.
bool Session::cancelReconnect() {
  const bool running = connecting_ && autoConnect_;
  if (!plan_.due() && !running) return false;
  plan_.reset();
  if (running) autoCancelled_ = true;
  restoreGame_ = false;
  gamePassword_.clear();
  note("Reconnect cancelled");
  emit(event::Connection{LinkPhase::notConnected, {}});
  return true;
}

// The game login with the kept password. The record and the send buffer held it on its
// way: both are wiped here, and the driver wipes its copy once sent.
void Session::sendGameLogin() {
  message& m = newRecord(msgCommand, "KQ7_LOGIN");
  m.valueFor("username").assign(gameUserName_);
  m.valueFor("password").assign(gamePassword_.view());
  if (sendMessage(m)) out_.sendHoldsSecret = true;
  wipeString(m.valueFor("password"));
  wipeString(wire_);
}

message& Session::newRecord(msgType type, std::string_view msg) {
  outgoing_.reset(-1, screenName_, msg, type);
  return outgoing_;
}

bool Session::sendMessage(message& m) {
  if (!connected_) {
    error("Not connected: message not sent");
    return false;
  }
  std::string& stamp = m.valueFor("_msgTime");
  stamp.clear();
  appendUtcTimeText(stamp, now_.wallMs);
  m.valueFor("_msgVersion").assign(protocol::kProtocolVersion);
  m.serializeTo(wire_);
  // Growing in place would give back the old storage with the password in it.
  if (out_.sendHoldsSecret) {
    appendWiping(out_.send, wire_);
  } else {
    out_.send += wire_;
  }
  // One long line must not stay resident.
  if (wire_.capacity() > 64 * 1024) std::string().swap(wire_);
  return true;
}

bool Session::sendNew(msgType type, std::string_view msg) {
  return sendMessage(newRecord(type, msg));
}

bool Session::sendNew(msgType type, std::string_view msg, std::string_view key,
                      std::string_view value) {
  message& m = newRecord(type, msg);
  m.valueFor(key).assign(value);
  return sendMessage(m);
}

bool Session::sendNew(msgType type, std::string_view msg, std::string_view key1,
                      std::string_view value1, std::string_view key2, std::string_view value2) {
  message& m = newRecord(type, msg);
  m.valueFor(key1).assign(value1);
  m.valueFor(key2).assign(value2);
  return sendMessage(m);
}

bool Session::sendLogon() {
  std::string logon = "\r\n" + screenName_ + " has logged on using version ";
  logon.append(protocol::kProtocolVersion).append(" - ").append(guiName_).append("\r\n");
  return sendNew(msgInfo, "INFO_LOGON", "screen_name", screenName_, "logon_msg", logon);
}
