#include "core/screen_text.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

unsigned char byteAt(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// One step of UTF-8 decoding at text[i] (a byte of 0x80 or above): a whole character, or
// the bytes that make up one ill-formed piece.
struct Decoded {
  std::size_t length;  // at least 1
  bool valid;
  char32_t code;  // when valid
};

Decoded decodeAt(std::string_view text, std::size_t i) {
  const unsigned char lead = byteAt(text, i);
  std::size_t continuations = 0;
  char32_t code = 0;
  // The second byte's range also rules out overlong forms, surrogates and code points
  // past U+10FFFF; later bytes are any continuation byte.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};  // a continuation byte, or a byte no character starts with
  }
  for (std::size_t n = 1; n <= continuations; ++n) {
    if (i + n >= text.size()) return {n, false, 0};
    const unsigned char next = byteAt(text, i + n);
    if (next < low || next > high) return {n, false, 0};
    code = (code << 6) | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, true, code};
}

// Characters that act on the terminal or on the order of what follows on the screen.
bool shownAsCodePoint(char32_t code) {
  return (code >= 0x80 && code <= 0x9F) || (code >= 0x2028 && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

void appendCodePoint(std::string& out, char32_t code) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.append("<U+");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
  out.push_back('>');
}

}  // namespace

std::string screenSafe(std::string_view text) {
  std::string out;
  appendScreenSafe(out, text);
  return out;
}

void appendScreenSafe(std::string& out, std::string_view text, std::string_view afterLineFeed) {
  // Runs of bytes shown as they are go out in one piece; `kept` is where the current run
  // began.
  std::size_t kept = 0;
  std::size_t i = 0;
  const auto replace = [&](std::size_t length) {
    out.append(text.substr(kept, i - kept));
    i += length;
    kept = i;
  };
  while (i < text.size()) {
    const unsigned char byte = byteAt(text, i);
    if (byte >= 0x20 && byte < 0x7F) {
      ++i;
    } else if (byte == '\t' || (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      ++i;
    } else if (byte == '\n') {
      ++i;
      if (!afterLineFeed.empty()) {
        replace(0);
        out.append(afterLineFeed);
      }
    } else if (byte < 0x80) {
      replace(1);
      out.push_back('^');
      out.push_back(byte == 0x7F ? '?' : static_cast<char>(byte + 64));
    } else {
      const Decoded step = decodeAt(text, i);
      if (!step.valid) {
        replace(step.length);
        out.append(kReplacement);
      } else if (shownAsCodePoint(step.code)) {
        replace(step.length);
        appendCodePoint(out, step.code);
      } else {
        i += step.length;
      }
    }
  }
  out.append(text.substr(kept));
}

namespace {

// The code point of the UTF-8 character that starts at `at`, and its length; a byte that
// starts none is a character of its own.
char32_t decodeAt(std::string_view text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (at + length > text.size()) length = 1;
  if (length == 1) return lead;
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return c;
}

// The code point of the character that ends right before `end`.
char32_t decodeBefore(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t length = 0;
  const char32_t c = decodeAt(text, start, length);
  return start + length == end ? c : static_cast<unsigned char>(text[end - 1]);
}

bool isWordCharacter(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  // Outside ASCII: letters of every script, but not the blocks of punctuation, symbols,
  // spaces and emoji that a name can stand next to.
  const auto within = [c](char32_t first, char32_t last) { return c >= first && c <= last; };
  return !(within(0x80, 0xBF) || c == 0xD7 || c == 0xF7 || within(0x2000, 0x2BFF) ||
           within(0x3000, 0x303F) || within(0xFE30, 0xFE4F) || within(0xFF00, 0xFF0F) ||
           within(0xFF1A, 0xFF20) || within(0xFFF0, 0xFFFF) || within(0x1F000, 0x1FBFF));
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool isMention(std::string_view screenName, std::string_view sender, std::string_view said) {
  if (screenName.empty() || sender == screenName) return false;
  const std::size_t n = screenName.size();
  for (std::size_t at = 0; at + n <= said.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i) {
      same = asciiLower(said[at + i]) == asciiLower(screenName[i]);
    }
    if (!same) continue;
    std::size_t length = 0;
    const bool wordBefore = at > 0 && isWordCharacter(decodeBefore(said, at));
    const bool wordAfter = at + n < said.size() && isWordCharacter(decodeAt(said, at + n, length));
    if (!wordBefore && !wordAfter) return true;
  }
  return false;
}
