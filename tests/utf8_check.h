// Checks on text meant for a terminal, written independently of the client's renderer:
// whether bytes are valid UTF-8, and whether any character in them is a control function
// other than tab and the line breaks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8check {

// Reads the character that starts at text[at] into code and returns its length in bytes;
// 0 when no valid UTF-8 character starts there (Unicode's table of well-formed byte
// sequences: no overlong forms, surrogates or values past U+10FFFF). Allocates nothing, so
// that the fuzz targets can check every line they see at little cost.
inline std::size_t decodeOne(std::string_view text, std::size_t at, char32_t& code) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const auto in = [](unsigned char v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
  std::size_t n = 0;
  if (b(0) < 0x80) {
    n = 1;
  } else if (in(b(0), 0xC2, 0xDF)) {
    n = 2;
  } else if (in(b(0), 0xE0, 0xEF)) {
    n = 3;
  } else if (in(b(0), 0xF0, 0xF4)) {
    n = 4;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (!in(b(k), 0x80, 0xBF)) return 0;
  }
  if ((b(0) == 0xE0 && b(1) < 0xA0) || (b(0) == 0xED && b(1) > 0x9F) ||
      (b(0) == 0xF0 && b(1) < 0x90) || (b(0) == 0xF4 && b(1) > 0x8F)) {
    return 0;
  }
  code = n == 1 ? b(0) : b(0) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) code = (code << 6) | (b(k) & 0x3F);
  return n;
}

// The first character of text that a terminal acts on, other than tab, line feed and a
// carriage return before a line feed: C0 and C1 controls, DEL, the line and paragraph
// separators and the bidirectional embeddings, overrides and isolates. Empty when there
// is none; "invalid UTF-8" when text is not valid UTF-8.
inline std::string firstControl(std::string_view text) {
  // One pass: invalid text is reported as such wherever its first control is, so the
  // first control found is only reported once the rest has turned out valid.
  std::size_t controlAt = std::string_view::npos;  // in characters
  char32_t control = 0;
  std::size_t index = 0;
  for (std::size_t i = 0; i < text.size(); ++index) {
    char32_t c = 0;
    const std::size_t n = decodeOne(text, i, c);
    if (n == 0) return "invalid UTF-8";
    i += n;
    if (controlAt != std::string_view::npos) continue;
    // A line feed is one byte in UTF-8, so the character after a carriage return is a line
    // feed exactly when the next byte is one.
    const bool crlf = c == U'\r' && i < text.size() && text[i] == '\n';
    if (c == U'\t' || c == U'\n' || crlf) continue;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069)) {
      controlAt = index;
      control = c;
    }
  }
  if (controlAt == std::string_view::npos) return {};
  return "U+" + std::to_string(static_cast<unsigned long>(control)) + " (decimal) at character " +
         std::to_string(controlAt);
}

}  // namespace utf8check
