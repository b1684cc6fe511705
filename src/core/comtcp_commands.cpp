#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/comtcp.h"
#include "core/comtcp_link.h"
#include "core/comvars.h"

namespace {

// The client's own commands, as "@help" shows them before the front end's keys.
constexpr std::array<std::string_view, 13> kCommandHelp = {
    "Commands of this client:",
    "  @connect, @open        connect to a server: HOST, HOST:PORT or [IPv6]:PORT",
    "  @disconnect            close the connection; the client keeps running",
    "  @quit, @exit           close the connection and end the client",
    "  @info, @version        ask the server about itself",
    "  @users, @UserList      list the users of the newest user list",
    "  @download              ask the server for a file, written here",
    "  @kq7:login             log into the game account",
    "  @kq7:top5              the game's five best players",
    "  @kq7:RefreshResources  the game's resource totals now",
    "  @debug_mode            trace what arrives, on and off",
    "  @help                  this list, then the server's own help",
    "Any other line starting with @ goes to the server as a command, any other line is chat.",
};

// Which prompts the connection owns: their answers only mean something to it.
PromptTie tieOf(std::string_view prompt) {
  if (prompt == "FileName") return PromptTie::download;
  if (prompt == "KQ7_username" || prompt == "KQ7_password") return PromptTie::gameLogin;
  return PromptTie::none;
}

std::string_view cancelledText(std::string_view prompt) {
  if (prompt == "ServerIP") return "Connect cancelled";
  if (prompt == "FileName") return "Download cancelled";
  return "Game login cancelled";
}

// The typed line ends with `next` pending; the connection owns it only if one stands.
void setPending(ClientState& state, std::string next) {
  const PromptTie tie = tieOf(next);
  state.pendingInput = std::move(next);
  state.promptTie = tie != PromptTie::none && state.tcpSocket->connected() ? tie : PromptTie::none;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The local command that "/" and the line's first word name ("/quit" -> "@quit"), if any.
std::optional<std::string_view> slashCommand(std::string_view line) {
  if (line.size() < 2 || line.front() != '/') return std::nullopt;
  const std::string_view word = line.substr(1, line.find_first_of(" \t") - 1);
  for (const std::string_view command : kLocalCommands) {
    if (equalsIgnoringCase(command.substr(1), word)) return command;
  }
  return std::nullopt;
}

void showHelp(ClientState& state) {
  for (const std::string_view line : kCommandHelp) state.hooks.showMessage(line);
  for (const std::string& line : state.keyHelp) state.hooks.showMessage(line);
}

void disconnect(ClientState& state) {
  if (!state.tcpSocket->disconnect()) {
    state.hooks.showMessage("Not connected");
    return;
  }
  // The network worker forgets the rest of the connection when it reads that it ended.
  state.requestedFiles.clear();
  state.gameLoggedIn = false;
  state.hooks.showMessage("Disconnected");
  state.hooks.connectionChanged(LinkPhase::notConnected, {});
}

void showServerPrompt(ClientState& state, std::string& nextPending) {
  if (state.tcpSocket->connected()) {
    state.hooks.showMessage("Already connected: @disconnect ends this connection first");
  }
  state.hooks.showMessage("Type the IP address of the server: ");
  state.hooks.showHint(defaultServerHost);
  nextPending = "ServerIP";
}

void listUsers(ClientState& state) {
  state.hooks.showMessage("\r\nKQ7Com User List");
  state.hooks.showMessage("---------------------------");
  for (const std::string& name : state.userList.get()) state.hooks.showMessage(name);
}

void quit(ClientState& state) {
  state.tcpSocket->close();
  state.requestedFiles.clear();
  state.hooks.showMessage("Connection Closed");
  state.hooks.connectionChanged(LinkPhase::notConnected, {});
  state.quitRequested = true;
  // The network worker may be waiting without a time limit: let it see the flag now.
  state.tcpSocket->wake();
}

// Runs the local command that the whole line names; false when it names none.
bool runCommand(ClientState& state, const std::string& line, std::string& nextPending) {
  const auto show = [&](std::string_view text) { state.hooks.showMessage(text); };
  if (line == "@exit" || line == "@quit") {
    quit(state);
  } else if (line == "@info" || line == "@version") {
    show("Querying Server");
    sendNewMessage(state, msgCommand, "CHAT_SEND_SERVER_INFO");
  } else if (line == "@open" || line == "@connect") {
    showServerPrompt(state, nextPending);
  } else if (line == "@users" || line == "@UserList") {
    listUsers(state);
  } else if (line == "@download") {
    show("File Name: ");
    nextPending = "FileName";
  } else if (line == "@kq7:top5") {
    show("\r\nRetrieving Top 5 KQ7 Players:");
    sendNewMessage(state, msgCommand, "KQ7_SEND_TOP_5");
  } else if (line == "@kq7:login") {
    show("username: ");
    nextPending = "KQ7_username";
  } else if (line == "@debug_mode") {
    const bool wasOn = state.debugMode.exchange(!state.debugMode);
    show(wasOn ? "(Debug Mode OFF)" : "(Debug Mode ON)");
  } else if (line == kRefreshCommand) {
    if (state.debugMode) show("[sys] kq7:RefreshResources");
    sendNewMessage(state, msgCommand, "KQ7_SEND_USER_INFO");
  } else if (line == "@help") {
    showHelp(state);
    // The server may have help of its own; with no connection there is nobody to ask.
    if (state.tcpSocket->connected()) sendNewMessage(state, msgCommand, line.substr(1));
  } else if (line == "@disconnect") {
    disconnect(state);
  } else {
    return false;
  }
  return true;
}

void sendToServer(ClientState& state, const std::string& line) {
  if (!socketAlive(state)) {
    state.hooks.showError("Connection Invalid\n");
  } else if (line.empty()) {
    // An empty line says nothing.
  } else if (line.front() == '@') {
    sendNewMessage(state, msgCommand, line.substr(1));
  } else {
    sendNewMessage(state, msgChat, line);
  }
}

void answerPrompt(ClientState& state, const std::string& prompt, const std::string& line,
                  std::string& nextPending) {
  const auto show = [&](std::string_view text) { state.hooks.showMessage(text); };
  if (prompt == "UserName") {
    // The name travels raw in every message header, where "|" ends the field.
    if (line.find('|') != std::string::npos) {
      state.hooks.showError("A screen name cannot contain '|'");
      nextPending = "UserName";
      return;
    }
    const std::string name = line.empty() ? "Guest" : line;
    state.screenName.set(name);
    show("\r\nWelcome, " + name);
    show("\r\n[General Commands] @connect, @info, @quit");
    show("[KQ7 Commands] @kq7:top5, @kq7:login\r\n");
    state.hooks.showHint("@connect");
  } else if (prompt == "ServerIP") {
    // A failed connect leaves no prompt behind: the next line is a command or chat again.
    state.pendingInput.clear();
    connectAndLogon(state, line);
  } else if (prompt == "FileName") {
    // Counted before the request goes out, so that a quick answer finds it counted; a
    // request that did not go out asked for nothing.
    state.requestedFiles.add(line);
    if (!sendNewMessage(state, msgCommand, "DOWNLOAD_FILE", "file_name", line)) {
      state.requestedFiles.take(line);
    }
  } else if (prompt == "KQ7_username") {
    show("password:");
    state.gameUserName = line;
    nextPending = "KQ7_password";
  } else if (prompt == "KQ7_password") {
    sendNewMessage(state, msgCommand, "KQ7_LOGIN", "username", state.gameUserName, "password",
                   line);
  }
}

}  // namespace

void processInput(ClientState& state, const std::string& line, bool typedByUser) {
  std::string nextPending;
  // Taken before the answer, so that the network worker cancels no prompt that is being
  // answered; one it cancelled already (and said so) is no prompt any more.
  if (typedByUser && !state.pendingInput.empty() &&
      state.promptTie.exchange(PromptTie::none) == PromptTie::cancelled) {
    state.pendingInput.clear();
  }
  if (typedByUser && !state.pendingInput.empty()) {
    answerPrompt(state, std::string(state.pendingInput), line, nextPending);
  } else if (!runCommand(state, line, nextPending)) {
    sendToServer(state, line);
  }
  // The refresh line is never an answer, and a prompt it finds pending stays pending (a
  // password must not go out as a chat line).
  if (typedByUser) setPending(state, std::move(nextPending));
}

bool promptCancellable(std::string_view pending) {
  return !pending.empty() && pending != "UserName";
}

void processEditedLine(ClientState& state, const std::optional<std::string>& line) {
  // A prompt its connection's end cancelled (and said so) is gone, whatever the line.
  PromptTie cancelled = PromptTie::cancelled;
  if (state.promptTie.compare_exchange_strong(cancelled, PromptTie::none)) {
    state.pendingInput.clear();
  }
  const bool prompting = !state.pendingInput.empty();
  if (prompting && promptCancellable(state.pendingInput) && (!line || line->empty())) {
    // A cancel the connection's end made meanwhile has said so already.
    if (state.promptTie.exchange(PromptTie::none) != PromptTie::cancelled) {
      state.hooks.showMessage(cancelledText(state.pendingInput));
    }
    state.pendingInput.clear();
    return;
  }
  if (!line) return;
  if (!prompting) {
    if (line->starts_with("//")) {
      processInput(state, line->substr(1), true);
      return;
    }
    if (const std::optional<std::string_view> command = slashCommand(*line)) {
      state.hooks.showError("Commands start with @ here: " + std::string(*command));
      return;
    }
  }
  processInput(state, *line, true);
}

void connectionEnded(ClientState& state) {
  state.gameLoggedIn = false;
  PromptTie tie = state.promptTie.load();
  while (tie == PromptTie::download || tie == PromptTie::gameLogin) {
    if (state.promptTie.compare_exchange_weak(tie, PromptTie::cancelled)) {
      state.hooks.showMessage(tie == PromptTie::download
                                  ? "Download cancelled: the connection ended"
                                  : "Game login cancelled: the connection ended");
      state.hooks.promptCancelled();
      return;
    }
  }
}
