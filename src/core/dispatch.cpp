// Acting on one complete message from the server.
#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/screen_text.h"
#include "core/session.h"
#include "wire/pair_list.h"
#include "wire/protocol.h"

namespace {

// A value as getValue gives it, without copying a large one.
std::string_view valueOf(const message& m, std::string_view key) {
  const std::string* value = m.findValue(key);
  return value ? std::string_view(*value) : kNoData;
}

// A reply's machine-readable part, empty when it has none.
std::string clueOf(const message& m) {
  const std::string* clue = m.findValue(protocol::kClueKey);
  return clue ? cutRepaired(*clue) : std::string();
}

}  // namespace

std::size_t Session::wholeLength(std::string_view key) const {
  const auto it = inboundCut_.find(key);
  return it == inboundCut_.end() ? 0 : it->second;
}

// A value as the screen shows it: made safe, and cut where it would pass kMaxShownBytes.
std::string Session::shown(const message& m, std::string_view key) const {
  return cutForScreen(valueOf(m, key), wholeLength(key));
}

// A name (a file's, a user's) as the screen shows it: on one line, and cut as above.
std::string Session::shownName(const message& m, std::string_view key) const {
  return cutNameForScreen(valueOf(m, key), wholeLength(key));
}

// Only a file the user asked for on this connection is written, once per request; any
// other is refused whole. Its data, if it went to a temporary file as it arrived, goes
// with the message.
void Session::receiveFile(const message& m) {
  const std::string_view name = valueOf(m, "file_name");
  const std::string shownFile = shownName(m, "file_name");
  if (!download_.take(name)) {
    error("File refused (not requested): " + shownFile);
    return;
  }
  note("File Received: " + shownFile);
  if (store_.showBeforeWriting(out_.events)) out_.events.clear();
  bool saved = true;
  try {
    Download::save(store_, m);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    error("Unable to receive file data");
    saved = false;
  }
  emit(event::FileReceived{shownFile, saved});
}

// A refused logon. A taken name is tried again on the same connection with "_" added, as
// long as the server takes more tries; otherwise the client says why and closes the
// connection itself, rather than stay on it where nothing can be said.
void Session::answerLogonRefusal(const message& m, bool taken) {
  const std::string name = screenName_;
  const int tries = logonTries_;
  if (taken && tries < protocol::kLogonRefusalsBeforeClose) {
    const std::string next = name + "_";
    note("The screen name " + screenSafeName(name) + " is taken; logging on as " +
         screenSafeName(next));
    screenName_ = next;
    logonTries_ = tries + 1;
    sendLogon();
    return;
  }
  emit(event::ServerText{shown(m, "msg"), cutRepaired(valueOf(m, "msg"), wholeLength("msg")),
                         clueOf(m)});
  logonRefused_ = true;
  // "@connect" may reach this server under another name.
  out_.disconnect = true;
  download_.forgetRequests();
  error(taken
            ? "No free screen name after " + std::to_string(tries) + " tries; connection closed"
            : "The server refused the screen name " + screenSafeName(name) + "; connection closed");
  emit(event::Connection{LinkPhase::notConnected, {}});
  connectionEnded(true);
}

void Session::readUserList(const message& m) {
  const std::int32_t count = toInt32(valueOf(m, "user_count"));
  // A list has no more entries than the message has pairs: a larger count could only add
  // "No Data" entries, and a hostile one would make a million of them from a few bytes.
  const std::size_t pairs = m.values.size() + m.spilled.size();
  const std::size_t names =
      count <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(count), pairs);
  std::vector<std::string> list;
  list.reserve(names);
  for (std::size_t i = 0; i < names; ++i) list.push_back(shownName(m, std::to_string(i)));
  userList_ = list;
  emit(event::UserList{std::move(list)});
}

void Session::dispatch(message& m) {
  const bool isUserList = m.type == msgData && valueOf(m, "msg") == "USER_LIST";
  if (userListRequests_.onMessage(valueOf(m, "refresh_chat") == "yes", isUserList)) {
    sendNew(msgCommand, "CHAT_SEND_USER_LIST");
  }
  switch (m.type) {
    case msgCommand:
      note("A remote command packet was issued.");
      return;
    case msgChat: {
      // Built in one block: a burst of chat is shown as fast as the terminal takes it.
      // Lines after a line break inside the text are indented, so that no line of it can
      // pass for another message or a reply of the server; the sender's name stays on its
      // line.
      constexpr std::string_view kContinuation = "  ";
      const std::string_view text = valueOf(m, "msg");
      event::Chat chat;
      std::string& line = chat.line;
      line.reserve(m.from.size() + std::min(text.size(), kMaxShownBytes) + 32);
      line.push_back('[');
      appendScreenSafeName(line, m.from);
      const std::size_t senderEnd = line.size();
      line.append("] ");
      appendCutForScreen(line, text, kContinuation, wholeLength("msg"));
      chat.sender.assign(line, 1, senderEnd - 1);
      chat.own = chat.sender == screenName_;
      // The server's echo of one of the user's lines: the link answers.
      if (m.from == screenName_) lag_.echoed();
      const std::string_view said = std::string_view(line).substr(senderEnd + 2);
      chat.mention = isMention(screenName_, chat.sender, said) ||
                     (!chat.own && std::any_of(mentionWords_.begin(), mentionWords_.end(),
                                               [said](const std::string& word) {
                                                 return holdsWord(said, word);
                                               }));
      chat.from = cutRepaired(m.from);
      chat.text = cutRepaired(text, wholeLength("msg"));
      chat.receivedMs = now_.wallMs;
      emit(std::move(chat));
      return;
    }
    case msgInfo: {
      const std::string_view clue = valueOf(m, protocol::kClueKey);
      if (clue == protocol::kClueNameTaken || clue == protocol::kClueNameRefused) {
        answerLogonRefusal(m, clue == protocol::kClueNameTaken);
        return;
      }
      std::string text = shown(m, "msg");
      emit(event::ServerText{text, cutRepaired(valueOf(m, "msg"), wholeLength("msg")), clueOf(m)});
      if (clue == protocol::kClueLoggedIn) {
        sendNew(msgCommand, "KQ7_SEND_USER_INFO");
        gameLoggedIn_ = true;
        gameLoggedInNow();
        restoreGame_ = true;
      } else if (clue == protocol::kClueFlood) {
        // Lines past the budget were dropped and will not come back.
        lag_.reset();
        closeExplained_ = true;
      } else if (clue == protocol::kClueLoginLocked) {
        closeExplained_ = true;
        restoreGame_ = false;
        gamePassword_.clear();
      } else {
        serverTextForGame(text);
      }
      return;
    }
    case msgData:
      break;
    default:
      error("Packet of unknown data type received.");
      return;
  }

  const std::string_view kind = valueOf(m, "msg");
  if (kind == "USER_LIST") {
    try {
      readUserList(m);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      error("Unable to load user list");
    }
  } else if (kind == "RECEIVE_FILE") {
    receiveFile(m);
  } else if (kind == "RESOURCE_DATA") {
    try {
      event::Resources resources{{shown(m, "Influence"), shown(m, "Food"), shown(m, "Minerals"),
                                  shown(m, "Energy"), shown(m, "ResearchPoints"),
                                  shown(m, "kq7power")}};
      const std::array<std::string, 6> values = resources.values;
      emit(std::move(resources));
      gameRefreshed(values);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      error("Error reading resource data.");
    }
  } else {
    error("Unknown Data Stream: " + shown(m, "msg"));
  }
}
