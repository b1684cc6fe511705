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

enum class Breaks { kept, escaped };

void appendSafe(std::string& out, std::string_view text, std::string_view afterLineFeed,
                Breaks breaks) {
  const bool keepBreaks = breaks == Breaks::kept;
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
    } else if (keepBreaks &&
               (byte == '\t' || (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))) {
      ++i;
    } else if (keepBreaks && byte == '\n') {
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

}  // namespace

std::string screenSafe(std::string_view text) {
  std::string out;
  appendScreenSafe(out, text);
  return out;
}

void appendScreenSafe(std::string& out, std::string_view text, std::string_view afterLineFeed) {
  appendSafe(out, text, afterLineFeed, Breaks::kept);
}

std::string screenSafeName(std::string_view name) {
  std::string out;
  appendScreenSafeName(out, name);
  return out;
}

void appendScreenSafeName(std::string& out, std::string_view name) {
  appendSafe(out, name, {}, Breaks::escaped);
}
