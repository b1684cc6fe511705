// Compiled-in constants of the client; those the server must agree on are in
// wire/protocol.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/protocol.h"

// Offered as a hint at the server prompt; never used in place of what the user types.
inline constexpr std::string_view kDefaultServerHost = "localhost";

// The resource totals are asked for again after this long.
inline constexpr std::int64_t kRefreshIntervalMs = 120000;
inline constexpr std::string_view kRefreshCommand = "@kq7:RefreshResources";

// Longest wait for a connect to stand (every address of the name tried within it), and
// for a send to make progress.
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kSendTimeout{10000};
// Longest line the keyboard can give: far beyond any chat line, but a bound on a paste.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// One receive takes at most this many bytes.
inline constexpr std::size_t kReceiveBufferSize = 65536;
