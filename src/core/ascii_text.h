// Two small rules on text by its ASCII bytes, for what the user types, the command line and
// the files the client reads. Pure; any thread.
#pragma once

#include <algorithm>
#include <string_view>

// Whether text holds a C0 control byte (0-31) or DEL: a byte that edits, ends or moves a
// line, or starts an escape sequence, when written to a terminal.
inline bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Whether a and b are the same, ASCII letters compared without case (other bytes exactly).
inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}
