// Where to connect: the text typed at the server prompt or given with --connect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ServerAddress {
  std::string host;  // a name, a dotted IPv4 address or an IPv6 address without brackets
  std::uint16_t port = 0;
};

// Reads "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT"; without a port, defaultPort is
// used. A text with more than one ":" and no brackets is an IPv6 address without a port.
// The host is not checked here: a host that does not resolve fails when connecting.
// Raises std::runtime_error with the line to show: a port that is not a number from 1 to
// 65535, or a "[" without its "]" and nothing but ":PORT" after it.
ServerAddress parseServerAddress(std::string_view text, std::uint16_t defaultPort);
