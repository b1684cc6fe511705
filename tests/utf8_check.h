// Checks on text meant for a terminal, written independently of the client's renderer:
// whether bytes are valid UTF-8, and whether any character in them is a control function
// other than tab and the line breaks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utf8check {

// The code points of text, or nullopt when it is not valid UTF-8 (Unicode's table of
// well-formed byte sequences: no overlong forms, surrogates or values past U+10FFFF).
inline std::optional<std::u32string> decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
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
      return std::nullopt;
    }
    if (i + n > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      if (!in(b(k), 0x80, 0xBF)) return std::nullopt;
    }
    if ((b(0) == 0xE0 && b(1) < 0xA0) || (b(0) == 0xED && b(1) > 0x9F) ||
        (b(0) == 0xF0 && b(1) < 0x90) || (b(0) == 0xF4 && b(1) > 0x8F)) {
      return std::nullopt;
    }
    char32_t code = n == 1 ? b(0) : b(0) & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) code = (code << 6) | (b(k) & 0x3F);
    out.push_back(code);
    i += n;
  }
  return out;
}

// The first character of text that a terminal acts on, other than tab, line feed and a
// carriage return before a line feed: C0 and C1 controls, DEL, the line and paragraph
// separators and the bidirectional embeddings, overrides and isolates. Empty when there
// is none; "invalid UTF-8" when text is not valid UTF-8.
inline std::string firstControl(std::string_view text) {
  const std::optional<std::u32string> codes = decode(text);
  if (!codes) return "invalid UTF-8";
  for (std::size_t i = 0; i < codes->size(); ++i) {
    const char32_t c = (*codes)[i];
    const bool crlf = c == U'\r' && i + 1 < codes->size() && (*codes)[i + 1] == U'\n';
    if (c == U'\t' || c == U'\n' || crlf) continue;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069)) {
      return "U+" + std::to_string(static_cast<unsigned long>(c)) + " (decimal) at character " +
             std::to_string(i);
    }
  }
  return {};
}

}  // namespace utf8check
