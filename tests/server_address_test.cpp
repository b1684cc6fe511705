/*
 * Checks parseServerAddress, which splits a text into host and port and falls back to the given
 * port, 9002 here. It covers plain host:port, a bracketed IPv6 address with an optional port, and
 * an unbracketed text with several colons, which is kept whole as the host. A rejected text raises
 * std::runtime_error, and its what() is compared word for word.
 */
#include "core/server_address.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(ParseServerAddress, ReadsHostPortAndBracketedIPv6) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
  };
  // Leading zeros are accepted ('009002' gives 9002), an empty host is allowed, and a missing port
  // falls back to 9002.
  const Case kCases[] = {
      {"localhost", "localhost", 9002},
      {"localhost:9003", "localhost", 9003},
      {"10.0.0.1:1", "10.0.0.1", 1},
      {"example.org:65535", "example.org", 65535},
      {"host:009002", "host", 9002},
      {"", "", 9002},
      {":80", "", 80},
      {"[::1]", "::1", 9002},
      {"[::1]:9003", "::1", 9003},
      {"[fe80::1%lo]:80", "fe80::1%lo", 80},
      {"[]", "", 9002},
      {"::1", "::1", 9002},
      {"2001:db8::7", "2001:db8::7", 9002},
  };
  for (const Case& c : kCases) {
    const ServerAddress got = parseServerAddress(c.text, 9002);
    EXPECT_EQ(got.host, c.host) << c.text;
    EXPECT_EQ(got.port, c.port) << c.text;
  }
}

TEST(ParseServerAddress, RefusesABadPortWithTheReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const auto port = [](const std::string& p) {
    return "Invalid port '" + p + "': a port is a number from 1 to 65535";
  };
  const auto brackets = [](const std::string& t) {
    return "Invalid server address '" + t +
           "': an IPv6 address is written [ADDRESS] or [ADDRESS]:PORT";
  };
  // 4294967297 is 2^32 + 1, which would wrap to the valid port 1 if cut to 32 bits. Signs, spaces,
  // hex and an empty port are refused as well.
  const Case kCases[] = {
      {"host:0", port("0")},
      {"host:65536", port("65536")},
      {"host:4294967297", port("4294967297")},
      {"host:99999999999999999999999", port("99999999999999999999999")},
      {"host:", port("")},
      {"host:+80", port("+80")},
      {"host:-1", port("-1")},
      {"host: 80", port(" 80")},
      {"host:80 ", port("80 ")},
      {"host:0x50", port("0x50")},
      {"[::1]:", port("")},
      {"[::1]:0", port("0")},
      {"[::1]:http", port("http")},
      {"[::1", brackets("[::1")},
      {"[::1]9002", brackets("[::1]9002")},
      {"[::1]]:80", brackets("[::1]]:80")},
  };
  for (const Case& c : kCases) {
    try {
      const ServerAddress got = parseServerAddress(c.text, 9002);
      // Reached only when nothing was raised, so a bad text that parses counts as a failure.
      ADD_FAILURE() << c.text << " gave " << got.host << " port " << got.port;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.reason) << c.text;
    }
  }
}

}  // namespace
