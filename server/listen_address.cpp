/*
 * Splits a --listen argument into a host and an optional port, using brackets to set IPv6 apart,
 * and writes an endpoint back in the same form.
 */
#include "server/listen_address.h"

#include <charconv>
#include <stdexcept>

namespace {

std::uint16_t portNumber(std::string_view text, std::string_view whole) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects an empty port, trailing characters ("90x" stops at x) and values over 65535.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535) {
    throw std::invalid_argument("invalid port in '" + std::string(whole) +
                                "': expected 0 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ListenArgument parseListenArgument(std::string_view text) {
  if (text.empty()) throw std::invalid_argument("empty address for --listen");
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    // close == 1 is "[]", an empty address.
    if (close == std::string_view::npos || close == 1) {
      throw std::invalid_argument("invalid address '" + std::string(text) +
                                  "': expected [IPV6] or [IPV6]:PORT");
    }
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      throw std::invalid_argument("invalid address '" + std::string(text) +
                                  "': expected [IPV6] or [IPV6]:PORT");
    }
    ListenArgument out{std::string(text.substr(1, close - 1)), std::nullopt};
    // "[::1]:9002" gives host "::1" and port 9002; "[::1]:" reaches portNumber with an empty port
    // and is refused.
    if (!rest.empty()) out.port = portNumber(rest.substr(1), text);
    return out;
  }
  const std::size_t colon = text.find(':');
  // More than one colon: an IPv6 address written without brackets, which has no port.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return {std::string(text), std::nullopt};
  }
  return {std::string(text.substr(0, colon)), portNumber(text.substr(colon + 1), text)};
}

std::string endpointText(const ListenEndpoint& endpoint) {
  // A colon marks an IPv6 host, which is bracketed so the port's colon stays apart: "[::1]:9002".
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}
