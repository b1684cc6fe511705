#include "core/screen_text.h"

#include <algorithm>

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

// raw: no byte but ill-formed UTF-8 is changed (for output that escapes controls itself).
enum class Breaks { kept, escaped, raw };

// Shows text safely (escaping line breaks and tabs too when `breaks` says so), stopping
// before a piece that would make the shown text longer than `limit` bytes; returns the
// bytes of text it took.
std::size_t appendSafe(std::string& out, std::string_view text, std::string_view afterLineFeed,
                       Breaks breaks, std::size_t limit) {
  const bool keepBreaks = breaks == Breaks::kept;
  // Runs of bytes shown as they are go out in one piece; `kept` is where the current run
  // began, and `shown` counts what was added, the run included.
  std::size_t kept = 0;
  std::size_t i = 0;
  std::size_t shown = 0;
  const auto replace = [&](std::size_t length) {
    out.append(text.substr(kept, i - kept));
    i += length;
    kept = i;
  };
  // Whether `bytes` more of shown text stay within the bound (counted when they do).
  const auto fits = [&](std::size_t bytes) {
    if (limit - shown < bytes) return false;
    shown += bytes;
    return true;
  };
  const bool raw = breaks == Breaks::raw;
  while (i < text.size()) {
    const unsigned char byte = byteAt(text, i);
    if ((byte >= 0x20 && byte < 0x7F) || (raw && byte < 0x80)) {
      // The whole run of such bytes at once, as far as the bound allows: most text is one.
      const std::size_t stop = i + std::min(text.size() - i, limit - shown);
      std::size_t end = i;
      if (raw) {
        while (end < stop && byteAt(text, end) < 0x80) ++end;
      } else {
        while (end < stop && byteAt(text, end) >= 0x20 && byteAt(text, end) < 0x7F) ++end;
      }
      if (end == i) break;
      shown += end - i;
      i = end;
    } else if (keepBreaks && byte == '\t') {
      if (!fits(1)) break;
      ++i;
    } else if (keepBreaks &&
               (byte == '\n' || (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))) {
      // A line break is kept whole with what follows it, never cut after its "\r".
      const std::size_t length = byte == '\r' ? 2 : 1;
      if (!fits(length + afterLineFeed.size())) break;
      i += length;
      if (!afterLineFeed.empty()) {
        replace(0);
        out.append(afterLineFeed);
      }
    } else if (byte < 0x80) {
      if (!fits(2)) break;
      replace(1);
      out.push_back('^');
      out.push_back(byte == 0x7F ? '?' : static_cast<char>(byte + 64));
    } else {
      const Decoded step = decodeAt(text, i);
      if (!step.valid) {
        if (!fits(kReplacement.size())) break;
        replace(step.length);
        out.append(kReplacement);
      } else if (!raw && shownAsCodePoint(step.code)) {
        if (!fits(8)) break;  // "<U+" + four digits + ">"
        replace(step.length);
        appendCodePoint(out, step.code);
      } else {
        if (!fits(step.length)) break;
        i += step.length;
      }
    }
  }
  out.append(text.substr(kept, i - kept));
  return i;
}

void appendCut(std::string& out, std::string_view text, std::string_view afterLineFeed,
               std::size_t wholeLength, Breaks breaks) {
  const std::size_t taken = appendSafe(out, text, afterLineFeed, breaks, kMaxShownBytes);
  const std::size_t whole = std::max(wholeLength, text.size());
  if (taken == whole) return;
  out.append("... (");
  out.append(std::to_string(whole - taken));
  out.append(" bytes more)");
}

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

}  // namespace

std::string repairedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (byteAt(text, i) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const Decoded step = decodeAt(text, i);
    if (step.valid) {
      out.append(text.substr(i, step.length));
    } else {
      out.append(kReplacement);
    }
    i += step.length;
  }
  return out;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t kept = 0;
  std::size_t i = 0;
  const auto replace = [&](std::size_t length, std::string_view with) {
    out.append(text.substr(kept, i - kept));
    out.append(with);
    i += length;
    kept = i;
  };
  while (i < text.size()) {
    const unsigned char byte = byteAt(text, i);
    if (byte >= 0x80) {
      const Decoded step = decodeAt(text, i);
      if (step.valid) {
        i += step.length;
      } else {
        replace(step.length, kReplacement);
      }
    } else if (byte == '"' || byte == '\\') {
      const char escaped[] = {'\\', static_cast<char>(byte)};
      replace(1, {escaped, 2});
    } else if (byte < 0x20) {
      char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      std::size_t length = sizeof escaped;
      // Bytes 8 to 13 but 11 have a short form: \b \t \n \f \r.
      if (byte >= '\b' && byte <= '\r' && byte != '\v') {
        escaped[1] = "btn?fr"[byte - '\b'];
        length = 2;
      }
      replace(1, {escaped, length});
    } else {
      ++i;
    }
  }
  out.append(text.substr(kept));
  out.push_back('"');
}

std::string screenSafe(std::string_view text) {
  std::string out;
  appendScreenSafe(out, text);
  return out;
}

void appendScreenSafe(std::string& out, std::string_view text, std::string_view afterLineFeed) {
  appendSafe(out, text, afterLineFeed, Breaks::kept, kNoLimit);
}

void appendCutForScreen(std::string& out, std::string_view text, std::string_view afterLineFeed,
                        std::size_t wholeLength) {
  appendCut(out, text, afterLineFeed, wholeLength, Breaks::kept);
}

std::string cutForScreen(std::string_view text, std::size_t wholeLength) {
  std::string out;
  appendCutForScreen(out, text, {}, wholeLength);
  return out;
}

std::string cutRepaired(std::string_view text, std::size_t wholeLength) {
  std::string out;
  appendCut(out, text, {}, wholeLength, Breaks::raw);
  return out;
}

std::string cutNameForScreen(std::string_view name, std::size_t wholeLength) {
  std::string out;
  appendCut(out, name, {}, wholeLength, Breaks::escaped);
  return out;
}

std::string screenSafeName(std::string_view name) {
  std::string out;
  appendScreenSafeName(out, name);
  return out;
}

void appendScreenSafeName(std::string& out, std::string_view name) {
  appendSafe(out, name, {}, Breaks::escaped, kNoLimit);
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
  if (sender == screenName) return false;
  return holdsWord(said, screenName);
}

bool holdsWord(std::string_view said, std::string_view word) {
  if (word.empty()) return false;
  const std::size_t n = word.size();
  const char first = asciiLower(word[0]);
  for (std::size_t at = 0; at + n <= said.size(); ++at) {
    if (asciiLower(said[at]) != first) continue;
    bool same = true;
    for (std::size_t i = 1; i < n && same; ++i) {
      same = asciiLower(said[at + i]) == asciiLower(word[i]);
    }
    if (!same) continue;
    std::size_t length = 0;
    const bool wordBefore = at > 0 && isWordCharacter(decodeBefore(said, at));
    const bool wordAfter = at + n < said.size() && isWordCharacter(decodeAt(said, at + n, length));
    if (!wordBefore && !wordAfter) return true;
  }
  return false;
}
