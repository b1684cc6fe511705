// A second reader of the wire format for the checks of tests and fuzz targets: it reads a
// message the code under test sent, with its fields as views into the bytes and nothing
// allocated once warm.
//
// What was sent is read back with this rather than with the product's decoder: the many
// messages read back through that decoder would add its counters to the fuzzer's features,
// features of what was checked rather than of the input, and cost a good share of every
// input's time under the sanitizer. The decoder has tests and a fuzz target of its own.
// Being written apart from it, this reader is also a second opinion on the format.
//
// Everything here is in namespace wirecheck, which fuzz/coverage_ignore.txt leaves out of
// coverage. Threads: a WireMessage is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/message.h"

namespace wirecheck {

struct WireMessage {
  std::int64_t time = 0;
  std::string_view from;
  std::int32_t type = 0;
  // In the order sent; read() accepts no key twice.
  std::vector<std::pair<std::string_view, std::string_view>> values;

  const std::string_view* findValue(std::string_view key) const {
    for (const auto& [k, value] : values) {
      if (k == key) return &value;
    }
    return nullptr;
  }
  // As getValue gives it: "No Data" when the pair is missing.
  std::string_view valueOf(std::string_view key) const {
    const std::string_view* value = findValue(key);
    return value != nullptr ? *value : kNoData;
  }
};

// A decimal number as the senders write one: an optional "-" and 1 to 18 digits.
inline bool readNumber(std::string_view text, std::int64_t& out) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 18) return false;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = negative ? -value : value;
  return true;
}

// Fills m from the message bytes start with, which must outlive it: a whole, well-formed
// message whose keys are all different. Returns its length in bytes, 0 when bytes do not
// start with one.
inline std::size_t readFirst(std::string_view bytes, WireMessage& m) {
  const std::size_t whole = bytes.size();
  m.values.clear();
  if (bytes.substr(0, kMessageMarker.size()) != kMessageMarker) return 0;
  bytes.remove_prefix(kMessageMarker.size());
  const auto field = [&bytes](std::string_view& out) {
    const std::size_t bar = bytes.find('|');
    if (bar == std::string_view::npos) return false;
    out = bytes.substr(0, bar);
    bytes.remove_prefix(bar + 1);
    return true;
  };
  std::string_view text;
  std::int64_t type = 0;
  std::int64_t count = 0;
  if (!field(text) || !readNumber(text, m.time) || !field(m.from) || !field(text) ||
      !readNumber(text, type) || type < std::numeric_limits<std::int32_t>::min() ||
      type > std::numeric_limits<std::int32_t>::max() || !field(text) || !readNumber(text, count) ||
      count < 0) {
    return 0;
  }
  m.type = static_cast<std::int32_t>(type);
  for (; count > 0; --count) {
    std::string_view key;
    std::int64_t length = 0;
    if (!field(key) || !field(text) || !readNumber(text, length) || length < 0 ||
        static_cast<std::uint64_t>(length) > bytes.size() || m.findValue(key) != nullptr) {
      return 0;
    }
    m.values.emplace_back(key, bytes.substr(0, static_cast<std::size_t>(length)));
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return whole - bytes.size();
}

// The same, true only when bytes are exactly one message.
inline bool read(std::string_view bytes, WireMessage& m) {
  return readFirst(bytes, m) == bytes.size() && !bytes.empty();
}

}  // namespace wirecheck
