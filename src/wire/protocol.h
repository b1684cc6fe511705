// Constants of the protocol that the client and the local server must agree on.
//
// "Clue" is an optional pair of a type-3 (msgInfo) reply. The client acts on its value
// without reading the reply's text, so a server may word its texts as it likes. Values are
// compared exactly (case included).
#pragma once

#include <cstdint>
#include <string_view>

namespace protocol {

// The port of a server address that names none.
inline constexpr std::uint16_t kDefaultPort = 9002;

// The protocol's version: what every message carries in "_msgVersion" and what a logon
// text names ("NAME has logged on using version 0.70 - ..."). Servers and older clients
// know it; it changes only with the protocol, not with each release of the programs.
inline constexpr std::string_view kProtocolVersion = "0.70";

// The key of the machine-readable part of a reply.
inline constexpr std::string_view kClueKey = "Clue";

// The game login succeeded: the client asks for the resource totals.
inline constexpr std::string_view kClueLoggedIn = "LOGGED_IN";
// The logon's screen name is held by another connection. The connection stays open for
// another logon (the client tries the name with "_" added).
inline constexpr std::string_view kClueNameTaken = "NAME_TAKEN";
// The logon's screen name is refused whoever holds it (control, invisible or look-alike
// characters, a name that poses as the server). The connection stays open for another
// logon; the server closes it after three refusals.
inline constexpr std::string_view kClueNameRefused = "NAME_REFUSED";
// The logons a connection may have refused, for either reason above: the server answers
// the last of them and then closes the connection, so a client tries no more than this.
inline constexpr int kLogonRefusalsBeforeClose = 3;
// A game login was not checked because too many checks wait for this connection or its
// address; it is not counted as a failure, and may be sent again shortly.
inline constexpr std::string_view kClueTryAgain = "TRY_AGAIN";
// The connection is closed after too many failed game logins.
inline constexpr std::string_view kClueLoginLocked = "LOGIN_LOCKED";
// The sender's chat lines are coming too fast: lines past its budget are not relayed
// (and so do not come back to the sender).
inline constexpr std::string_view kClueFlood = "FLOOD";

}  // namespace protocol
