// Where the server listens: an address and a port, as written on the command line and in
// the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ListenEndpoint {
  // A numeric IPv4 or IPv6 address, IPv6 without brackets.
  std::string host;
  std::uint16_t port = 0;
};

// "ADDR" or "ADDR:PORT", an IPv6 address in brackets ("[::1]", "[::1]:9002"; one without
// brackets is taken whole, with no port). The port, when given, is 0 to 65535. The
// address is not checked here: the listener says when it is not one. Raises
// std::invalid_argument with the reason shown to the user.
struct ListenArgument {
  std::string host;
  std::optional<std::uint16_t> port;
};
ListenArgument parseListenArgument(std::string_view text);

// ADDR:PORT, an IPv6 address in brackets: "127.0.0.1:9002", "[::1]:9002".
std::string endpointText(const ListenEndpoint& endpoint);
