// Typed lines: the answer to the pending question, a local command, or something for the
// server.
#include "core/commands.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/ascii_text.h"
#include "core/client_constants.h"
#include "core/server_address.h"
#include "core/session.h"

namespace {

// The client's own commands, as "@help" shows them before the front end's keys.
constexpr std::array<std::string_view, 14> kCommandHelp = {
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
    "  @alert                 thresholds on the game's totals: @alert Food < 2000, clear N",
    "  @help                  this list, then the server's own help",
    "Any other line starting with @ goes to the server as a command, any other line is chat.",
};

// The local command that "/" and the line's first word name ("/quit" -> "@quit"), if any.
std::optional<std::string_view> slashCommand(std::string_view line) {
  if (line.size() < 2 || line.front() != '/') return std::nullopt;
  const std::string_view word = line.substr(1, line.find_first_of(" \t") - 1);
  for (const std::string_view command : kLocalCommands) {
    if (equalsIgnoringAsciiCase(command.substr(1), word)) return command;
  }
  return std::nullopt;
}

}  // namespace

void Session::acceptLine(const std::optional<std::string>& line, bool edited) {
  if (quitting_) return;
  // The connect's outcome decides what these lines mean (a prompt it answers, chat on the
  // new connection): they wait for it, in order.
  // A try of the session's own is not the user's: what is typed meanwhile is refused as
  // with no connection, never kept for later.
  if (connecting_ && !autoConnect_) {
    if (heldLines_.size() >= kHeldLines) {
      error("Error: the line was not taken while connecting");
      return;
    }
    heldLines_.push_back({line, edited});
    return;
  }
  if (edited) {
    processEdited(line);
  } else if (line) {
    processLine(*line, true);
  }
}

void Session::processLine(const std::string& line, bool typedByUser) {
  PromptKind next = PromptKind::none;
  if (typedByUser && prompt_ != PromptKind::none) {
    answerPrompt(prompt_, line, next);
  } else if (!runCommand(line, next)) {
    sendToServer(line);
  }
  // The refresh line is never an answer, and a question it finds pending stays pending (a
  // password must not go out as a chat line).
  if (typedByUser) ask(next);
}

void Session::processEdited(const std::optional<std::string>& line) {
  const PromptInfo& pending = promptInfo(prompt_);
  const bool prompting = prompt_ != PromptKind::none;
  if (prompting && pending.cancellable && (!line || line->empty())) {
    note(pending.cancelledText);
    emit(event::Prompt{prompt_, false, false});
    prompt_ = PromptKind::none;
    promptOnConnection_ = false;
    return;
  }
  if (!line) return;
  if (!prompting) {
    if (line->starts_with("//")) {
      processLine(line->substr(1), true);
      return;
    }
    if (const std::optional<std::string_view> command = slashCommand(*line)) {
      error("Commands start with @ here: " + std::string(*command));
      return;
    }
  }
  processLine(*line, true);
}

void Session::showHelp() {
  for (const std::string_view line : kCommandHelp) note(line);
  for (const std::string& line : keyHelp_) note(line);
}

void Session::disconnectByUser() {
  if (!connected_) {
    if (!cancelReconnect()) note("Not connected");
    return;
  }
  restoreGame_ = false;
  gamePassword_.clear();
  out_.disconnect = true;
  download_.forgetRequests();
  gameLoggedIn_ = false;
  note("Disconnected");
  emit(event::Connection{LinkPhase::notConnected, {}});
  connectionEnded(true);
}

void Session::showServerPrompt(PromptKind& next) {
  if (connected_) note("Already connected: @disconnect ends this connection first");
  note("Type the IP address of the server: ");
  emit(event::Hint{std::string(kDefaultServerHost)});
  next = PromptKind::server;
}

void Session::listUsers() {
  note("\r\nKQ7Com User List");
  note("---------------------------");
  for (const std::string& name : userList_) note(name);
}

void Session::quit() {
  out_.quit = true;
  closed_ = true;
  connected_ = false;
  download_.forgetRequests();
  plan_.reset();
  note("Connection Closed");
  emit(event::Connection{LinkPhase::notConnected, {}});
  quitting_ = true;
  emit(event::Quit{exitStatus_});
}

bool Session::runCommand(const std::string& line, PromptKind& next) {
  if (line == "@exit" || line == "@quit") {
    quit();
  } else if (line == "@info" || line == "@version") {
    note("Querying Server");
    sendNew(msgCommand, "CHAT_SEND_SERVER_INFO");
  } else if (line == "@open" || line == "@connect") {
    // While a try is planned, the next one is made at once.
    if (!connected_ && !connecting_ && plan_.due()) {
      reconnectNow();
    } else {
      showServerPrompt(next);
    }
  } else if (line == "@users" || line == "@UserList") {
    listUsers();
  } else if (line == "@download") {
    note("File Name: ");
    next = PromptKind::fileName;
  } else if (line == "@kq7:top5") {
    note("\r\nRetrieving Top 5 KQ7 Players:");
    if (sendNew(msgCommand, "KQ7_SEND_TOP_5") && topFiveAsked_ < 16) ++topFiveAsked_;
  } else if (line == "@kq7:login") {
    note("username: ");
    next = PromptKind::gameUser;
  } else if (line == "@debug_mode") {
    debugMode_ = !debugMode_;
    note(debugMode_ ? "(Debug Mode ON)" : "(Debug Mode OFF)");
  } else if (line == kRefreshCommand) {
    if (debugMode_) note("[sys] kq7:RefreshResources");
    sendNew(msgCommand, "KQ7_SEND_USER_INFO");
  } else if (line == "@help") {
    showHelp();
    // The server may have help of its own; with no connection there is nobody to ask.
    if (connected_) sendNew(msgCommand, std::string_view(line).substr(1));
  } else if (line == "@disconnect") {
    disconnectByUser();
  } else if (line == "@alert" || line.starts_with("@alert ")) {
    alertCommand(std::string_view(line).substr(6));
  } else {
    return false;
  }
  return true;
}

Effects Session::sayLine(const std::string& text, Now now) {
  now_ = now;
  if (!quitting_ && !text.empty()) sendNew(msgChat, text);
  return finish();
}

Effects Session::quitByUser(Now now) {
  now_ = now;
  if (!quitting_) quit();
  return finish();
}

void Session::sendToServer(const std::string& line) {
  if (closed_) {
    error("Connection Invalid\n");
  } else if (line.empty()) {
    // An empty line says nothing.
  } else if (line.front() == '@') {
    sendNew(msgCommand, std::string_view(line).substr(1));
  } else if (sendNew(msgChat, line)) {
    lag_.sent(now_.steadyMs);
  }
}

void Session::startConnect(const std::string& where) {
  ServerAddress server;
  try {
    // A bad port is refused before anything is tried.
    server = parseServerAddress(where, protocol::kDefaultPort);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& failure) {
    error(std::string("Error: ") + failure.what());
    return;
  }
  note("Attempting Connection to " + where);
  // A connect while a connection stands is refused and leaves that connection as it is.
  connectReplacing_ = connected_;
  if (!connectReplacing_) {
    const bool v6 = server.host.find(':') != std::string::npos;
    emit(event::Connection{LinkPhase::connecting, (v6 ? "[" + server.host + "]" : server.host) +
                                                      ":" + std::to_string(server.port)});
    // The user's own choice of server: a reconnect goes back to it, and a game login of
    // another connection is not carried over.
    serverShown_ = (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
    server_ = ConnectRequest{server.host, server.port};
    plan_.reset();
    restoreGame_ = false;
    gamePassword_.clear();
  }
  connecting_ = true;
  out_.connect = ConnectRequest{server.host, server.port};
}

void Session::answerPrompt(PromptKind prompt, const std::string& line, PromptKind& next) {
  switch (prompt) {
    case PromptKind::none:
      return;
    case PromptKind::screenName: {
      // The name travels raw in every message header, where "|" ends the field.
      if (line.find('|') != std::string::npos) {
        error("A screen name cannot contain '|'");
        next = PromptKind::screenName;
        return;
      }
      screenName_ = line.empty() ? "Guest" : line;
      chosenName_ = screenName_;
      note("\r\nWelcome, " + screenName_);
      note("\r\n[General Commands] @connect, @info, @quit");
      note("[KQ7 Commands] @kq7:top5, @kq7:login\r\n");
      emit(event::Hint{"@connect"});
      return;
    }
    case PromptKind::server:
      // A failed connect leaves no prompt behind: the next line is a command or chat again.
      prompt_ = PromptKind::none;
      startConnect(line);
      return;
    case PromptKind::fileName:
      // A request that does not go out asks for nothing.
      if (connected_) download_.request(line);
      sendNew(msgCommand, "DOWNLOAD_FILE", "file_name", line);
      return;
    case PromptKind::gameUser:
      note("password:");
      gameUserName_ = line;
      next = PromptKind::gamePassword;
      return;
    case PromptKind::gamePassword:
      // Kept for a reconnect's login; the one lasting copy is in guarded memory.
      gamePassword_.assign(line);
      sendGameLogin();
      return;
  }
}
