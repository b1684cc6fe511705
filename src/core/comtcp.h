// The server link's receive and dispatch side and the command interpreter.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/comshared.h"
#include "wire/message.h"

// One receive step on the network worker: one read, every complete message in it handed
// to dispatchMessage in order, "Connected!" once per connection, "Connection lost" once
// when the server ends it (the files asked for on it are forgotten then). In debug mode a
// message that took more than one read is copied to "incoming.txt" once it is complete.
// Failures inside are reported and the step goes on.
void pollNetwork(ClientState& state);

// Writes data to the file name whole, replacing an older file only once every byte is
// written. Raises "Cannot open or create file '" + name + "'" when the file cannot be made,
// or the write's own failure.
void saveFile(std::string_view name, std::string_view data);

// Whether a file name from the server may be written: a plain name in the working
// directory, not empty, ".", "..", and without "/", "\" or a zero byte.
bool isPlainFileName(std::string_view name);

// Acts on one complete message from the server. Network worker only. A file is written
// only when its name was asked for on this connection (ClientState::requestedFiles); any
// other is refused with "File refused (not requested): " + name. A logon refused because
// the name is taken (protocol::kClueNameTaken) is sent again on the same connection under
// the name with "_" added, shown as "The screen name NAME is taken; logging on as NAME_",
// until protocol::kLogonRefusalsBeforeClose logons were tried; after the last, or for a
// refused name (kClueNameRefused), the server's text and the reason are shown, the link is
// closed and ClientState::logonRefused is set. Raises only what a hook outside the
// protected steps raises.
void dispatchMessage(ClientState& state, message& m);

// Hands the names of a "USER_LIST" message to setUserList: "user_count" entries, but no
// more than the message has pairs. Raises the decimal conversion failures of "user_count".
void readUserList(ClientState& state, const message& m);

// Handles one line: the answer to a pending prompt, a local command, or something for
// the server. typedByUser is false for the network worker's refresh line, which is always
// taken as a command and leaves a pending prompt pending. A typed line that finds its
// prompt cancelled by the end of the connection (connectionEnded) is handled as if no
// prompt were pending. Raises what connectAndLogon raises; "ServerIP" is then no longer
// pending.
void processInput(ClientState& state, const std::string& line, bool typedByUser);

// A typed line from a front end that edits lines (the interactive console, the full
// screen), which asks more of a line than the plain console does:
// - nullopt (Esc or Ctrl+C at a prompt) and an empty answer cancel a prompt that can be
//   cancelled ("Download cancelled", ...); the screen-name prompt takes an empty answer
//   as "Guest" as ever;
// - with no prompt pending, "/" and a word that names a local command ("/quit") is not
//   chat: it shows "Commands start with @ here: @quit"; "//" sends the line without its
//   first "/".
// Everything else goes to processInput as typed. Input worker. Raises what processInput
// raises.
void processEditedLine(ClientState& state, const std::optional<std::string>& line);

// Whether the user may cancel the prompt named pending: every prompt but the screen name.
bool promptCancellable(std::string_view pending);

// The connection ended (the server ended it, it broke, or "@disconnect"): the game login
// and its refresh end with it, and a prompt it owns is cancelled with a line that says so
// ("Game login cancelled: the connection ended"). Network worker.
void connectionEnded(ClientState& state);

// The lines processInput takes as local commands, for completion; each names a command
// only as the whole line.
inline constexpr std::array<std::string_view, 15> kLocalCommands = {
    "@exit",
    "@quit",
    "@info",
    "@version",
    "@open",
    "@connect",
    "@users",
    "@UserList",
    "@download",
    "@kq7:top5",
    "@kq7:login",
    "@debug_mode",
    "@kq7:RefreshResources",
    "@help",
    "@disconnect",
};
