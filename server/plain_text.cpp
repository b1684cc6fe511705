#include "server/plain_text.h"

#include <cstdint>
#include <cstdio>

#include "server/control_char.h"

namespace {

struct Decoded {
  char32_t code = 0;
  std::size_t length = 1;  // bytes taken: the character's, or the invalid sequence's
  bool valid = false;
};

// The character at the start of text (not empty). An invalid sequence is as long as the
// bytes that could still have begun a valid one, and at least one byte.
Decoded decodeUtf8(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t follow = 0;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    code = lead & 0x07u;
  } else {
    return {};
  }
  for (std::size_t i = 1; i <= follow; ++i) {
    if (i >= text.size()) return {0, i, false};
    const auto byte = static_cast<unsigned char>(text[i]);
    // The second byte also rules out overlong forms, surrogates and code points past
    // U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (i == 1) {
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (byte < low || byte > high) return {0, i, false};
    code = code << 6 | (byte & 0x3Fu);
  }
  return {code, follow + 1, true};
}

// Characters past ASCII that change what a terminal shows rather than showing themselves.
bool isHiddenControl(char32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  appendPrintable(out, text, limit);
  return out;
}

void appendPrintable(std::string& out, std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  while (at < text.size() && at < limit) {
    const Decoded d = decodeUtf8(text.substr(at));
    if (!d.valid) {
      out += "\xEF\xBF\xBD";
    } else if (d.code < 0x80 && isControlChar(static_cast<char>(d.code))) {
      out.push_back('?');
    } else if (isHiddenControl(d.code)) {
      char name[16];
      std::snprintf(name, sizeof name, "<U+%04X>", static_cast<unsigned>(d.code));
      out += name;
    } else {
      out.append(text, at, d.length);
    }
    at += d.length;
  }
  if (at < text.size()) out += "...";
}

bool isPlainLine(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decodeUtf8(text);
    if (!d.valid || (d.code < 0x80 && isControlChar(static_cast<char>(d.code))) ||
        isHiddenControl(d.code)) {
      return false;
    }
    text.remove_prefix(d.length);
  }
  return true;
}
