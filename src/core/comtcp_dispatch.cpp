#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/comtcp.h"
#include "core/comtcp_link.h"
#include "core/screen_text.h"
#include "wire/message_stream.h"
#include "wire/protocol.h"

namespace {

// A value as getValue gives it, without copying a large one.
std::string_view valueOf(const message& m, std::string_view key) {
  const std::string* value = m.findValue(key);
  return value ? std::string_view(*value) : kNoData;
}

// The whole length of a value, when only its beginning was read back from disk; else 0.
std::size_t wholeLength(const ClientState& state, std::string_view key) {
  const auto it = state.inboundCut.find(key);
  return it == state.inboundCut.end() ? 0 : it->second;
}

// A value as the screen shows it: made safe, and cut where it would pass kMaxShownBytes.
std::string shown(const ClientState& state, const message& m, std::string_view key) {
  return cutForScreen(valueOf(m, key), wholeLength(state, key));
}

// A name (a file's, a user's) as the screen shows it: on one line, and cut as above.
std::string shownName(const ClientState& state, const message& m, std::string_view key) {
  return cutNameForScreen(valueOf(m, key), wholeLength(state, key));
}

void writeReceivedFile(const message& m) {
  const std::string_view name = valueOf(m, "file_name");
  // A name with a directory part could reach anywhere on the disk: refuse it as a file
  // that cannot be created.
  if (!isPlainFileName(name)) {
    throw std::runtime_error("Cannot open or create file '" + std::string(name) + "'");
  }
  // Data that arrived straight into a temporary file only needs that file renamed.
  if (SpilledValue* data = m.findSpilled("file_data")) {
    data->commitAs(name);
  } else {
    saveFile(name, valueOf(m, "file_data"));
  }
}

// Only a file the user asked for on this connection is written, once per request; any
// other is refused whole. Its data, if it went to a temporary file as it arrived, goes
// with the message.
void receiveFile(ClientState& state, const message& m) {
  const std::string_view name = valueOf(m, "file_name");
  if (!state.requestedFiles.take(name)) {
    state.hooks.showError("File refused (not requested): " + shownName(state, m, "file_name"));
    return;
  }
  state.hooks.showMessage("File Received: " + shownName(state, m, "file_name"));
  // Writing a large file takes a while: what was shown so far is on the screen meanwhile.
  state.hooks.flushBatch();
  try {
    writeReceivedFile(m);
  } catch (...) {
    state.hooks.showError("Unable to receive file data");
  }
  state.hooks.fileReceived();
}

void showResources(ClientState& state, const message& m) {
  state.hooks.showResources(shown(state, m, "Influence"), shown(state, m, "Food"),
                            shown(state, m, "Minerals"), shown(state, m, "Energy"),
                            shown(state, m, "ResearchPoints"), shown(state, m, "kq7power"));
}

// A refused logon. A taken name is tried again on the same connection with "_" added, as
// long as the server takes more tries; otherwise the client says why and closes the
// connection itself, rather than stay on it where nothing can be said.
void answerLogonRefusal(ClientState& state, const message& m, bool taken) {
  const std::string name = state.screenName.get();
  const int tries = state.logonTries;
  if (taken && tries < protocol::kLogonRefusalsBeforeClose) {
    const std::string next = name + "_";
    state.hooks.showMessage("The screen name " + screenSafeName(name) +
                            " is taken; logging on as " + screenSafeName(next));
    state.screenName.set(next);
    state.logonTries = tries + 1;
    sendLogon(state);
    return;
  }
  state.hooks.showServerText(shown(state, m, "msg"));
  state.logonRefused = true;
  // The link stays usable: "@connect" may reach this server under another name. The next
  // read reports the end, and the login and prompts of this connection go with it.
  state.tcpSocket->disconnect();
  state.requestedFiles.clear();
  state.hooks.showError(
      taken ? "No free screen name after " + std::to_string(tries) + " tries; connection closed"
            : "The server refused the screen name " + screenSafeName(name) + "; connection closed");
  state.hooks.connectionChanged(LinkPhase::notConnected, {});
}

}  // namespace

void readUserList(ClientState& state, const message& m) {
  const std::int32_t count = toInt32(valueOf(m, "user_count"));
  // A list has no more entries than the message has pairs: a larger count could only add
  // "No Data" entries, and a hostile one would make a million of them from a few bytes.
  const std::size_t pairs = m.values.size() + m.spilled.size();
  const std::size_t names =
      count <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(count), pairs);
  std::vector<std::string> list;
  list.reserve(names);
  for (std::size_t i = 0; i < names; ++i) {
    list.push_back(shownName(state, m, std::to_string(i)));
  }
  state.hooks.setUserList(std::move(list));
}

void dispatchMessage(ClientState& state, message& m) {
  const auto show = [&](std::string_view text) { state.hooks.showMessage(text); };
  const auto fail = [&](std::string_view text) { state.hooks.showError(text); };
  const bool isUserList = m.type == msgData && valueOf(m, "msg") == "USER_LIST";
  if (state.userListRequests.onMessage(valueOf(m, "refresh_chat") == "yes", isUserList)) {
    sendNewMessage(state, msgCommand, "CHAT_SEND_USER_LIST");
  }
  switch (m.type) {
    case msgCommand:
      show("A remote command packet was issued.");
      return;
    case msgChat: {
      // Built in one block: a burst of chat is shown as fast as the terminal takes it.
      // Lines after a line break inside the text are indented, so that no line of it can
      // pass for another message or a reply of the server; the sender's name stays on its
      // line.
      constexpr std::string_view kContinuation = "  ";
      const std::string_view text = valueOf(m, "msg");
      std::string line;
      line.reserve(m.from.size() + std::min(text.size(), kMaxShownBytes) + 32);
      line.push_back('[');
      appendScreenSafeName(line, m.from);
      const std::size_t senderEnd = line.size();
      line.append("] ");
      appendCutForScreen(line, text, kContinuation, wholeLength(state, "msg"));
      state.hooks.showChat(std::string_view(line).substr(1, senderEnd - 1), line);
      return;
    }
    case msgInfo: {
      const std::string_view clue = valueOf(m, protocol::kClueKey);
      if (clue == protocol::kClueNameTaken || clue == protocol::kClueNameRefused) {
        answerLogonRefusal(state, m, clue == protocol::kClueNameTaken);
        return;
      }
      state.hooks.showServerText(shown(state, m, "msg"));
      if (clue == protocol::kClueLoggedIn) {
        sendNewMessage(state, msgCommand, "KQ7_SEND_USER_INFO");
        state.gameLoggedIn = true;
      }
      return;
    }
    case msgData:
      break;
    default:
      fail("Packet of unknown data type received.");
      return;
  }

  const std::string_view kind = valueOf(m, "msg");
  if (kind == "USER_LIST") {
    try {
      readUserList(state, m);
    } catch (...) {
      fail("Unable to load user list");
    }
  } else if (kind == "RECEIVE_FILE") {
    receiveFile(state, m);
  } else if (kind == "RESOURCE_DATA") {
    try {
      showResources(state, m);
    } catch (...) {
      fail("Error reading resource data.");
    }
  } else {
    fail("Unknown Data Stream: " + shown(state, m, "msg"));
  }
}
