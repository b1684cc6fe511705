// The client's local commands, for completion in a front end and for the session.
#pragma once

#include <array>
#include <string_view>

// The lines the session takes as local commands; each names a command only as the whole
// line.
inline constexpr std::array<std::string_view, 16> kLocalCommands = {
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
    "@alert",
};
