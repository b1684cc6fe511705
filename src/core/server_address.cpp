/*
 * Splits an address text into host and port. A leading "[" takes the host up to the first "]" and
 * allows only nothing or ":PORT" after it. Otherwise exactly one ":" splits host from port, and no
 * colon or several colons leave the whole text as the host with defaultPort. portNumber accepts
 * plain decimal 1 to 65535 and throws a message meant for display.
 */
#include "core/server_address.h"

#include <stdexcept>

namespace {

std::uint16_t portNumber(std::string_view text) {
  // Digits only: no sign, no spaces, no base prefix. Stops counting once past the range,
  // so any number of digits is safe.
  unsigned value = 0;
  bool valid = !text.empty();
  for (const char c : text) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The check runs after every digit, so value never exceeds 655359; "99999999" fails at its
    // fifth digit instead of wrapping.
    if (value > 65535) {
      valid = false;
      break;
    }
  }
  if (!valid || value == 0) {
    throw std::runtime_error("Invalid port '" + std::string(text) +
                             "': a port is a number from 1 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ServerAddress parseServerAddress(std::string_view text, std::uint16_t defaultPort) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    const std::string_view rest = close == std::string_view::npos ? "" : text.substr(close + 1);
    if (close == std::string_view::npos || !(rest.empty() || rest.starts_with(':'))) {
      throw std::runtime_error("Invalid server address '" + std::string(text) +
                               "': an IPv6 address is written [ADDRESS] or [ADDRESS]:PORT");
    }
    const std::string host(text.substr(1, close - 1));
    // "[::1]:" leaves an empty port, which portNumber rejects.
    return {host, rest.empty() ? defaultPort : portNumber(rest.substr(1))};
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return {std::string(text), defaultPort};
  }
  return {std::string(text.substr(0, colon)), portNumber(text.substr(colon + 1))};
}
