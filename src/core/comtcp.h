// The server link's receive and dispatch side and the command interpreter.
#pragma once

#include <array>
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
// taken as a command and leaves a pending prompt pending. Raises what connectAndLogon
// raises; "ServerIP" is then no longer pending.
void processInput(ClientState& state, const std::string& line, bool typedByUser);

// The lines processInput takes as local commands, for completion; each names a command
// only as the whole line.
inline constexpr std::array<std::string_view, 13> kLocalCommands = {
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
};
