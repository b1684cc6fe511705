// The questions the client asks before it takes a typed line as a command or chat: what
// each one is called, how its answer is typed and who owns it. One table; every front end
// and the session read it instead of comparing names.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

enum class PromptKind {
  none,          // no question pending: the line is a command or chat
  screenName,    // the name to log on under, asked at start
  server,        // the server to connect to, after "@connect"
  fileName,      // the file to ask the server for, after "@download"
  gameUser,      // the game account's user name, after "@kq7:login"
  gamePassword,  // its password
};

struct PromptInfo {
  PromptKind kind;
  // The label a front end puts before the typed line ("File Name: "); empty for none.
  std::string_view label;
  // Typed as "*" for each character.
  bool masked;
  // Esc, Ctrl+C or an empty answer withdraw it (a front end that edits lines).
  bool cancellable;
  // Its answer only means something to the connection that stands when it was asked: the
  // end of that connection cancels it.
  bool ownedByConnection;
  // The name the client has always given the question, for a reader of traces and of a
  // structured front end's output.
  std::string_view wireName;
  // Shown when the user withdraws it.
  std::string_view cancelledText;
};

inline constexpr std::array<PromptInfo, 6> kPrompts = {{
    {PromptKind::none, "", false, false, false, "", ""},
    {PromptKind::screenName, "Screen Name: ", false, false, false, "UserName", ""},
    {PromptKind::server, "Server: ", false, true, false, "ServerIP", "Connect cancelled"},
    {PromptKind::fileName, "File Name: ", false, true, true, "FileName", "Download cancelled"},
    {PromptKind::gameUser, "username: ", false, true, true, "KQ7_username", "Game login cancelled"},
    {PromptKind::gamePassword, "password: ", true, true, true, "KQ7_password",
     "Game login cancelled"},
}};

constexpr const PromptInfo& promptInfo(PromptKind kind) {
  return kPrompts[static_cast<std::size_t>(kind)];
}

// The table is indexed by kind.
static_assert([] {
  for (std::size_t i = 0; i < kPrompts.size(); ++i) {
    if (static_cast<std::size_t>(kPrompts[i].kind) != i) return false;
  }
  return true;
}());
