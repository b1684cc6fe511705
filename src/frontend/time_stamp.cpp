#include "frontend/time_stamp.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/screen_text.h"

namespace {

// The length of the conversion that starts at format[at] ('%'): flags, a field width, an
// E or O modifier and the conversion's letter, as strftime reads them.
std::size_t conversionLength(std::string_view format, std::size_t at) {
  std::size_t end = at + 1;
  while (end < format.size() &&
         std::string_view("_-0^#").find(format[end]) != std::string_view::npos) {
    ++end;
  }
  while (end < format.size() && format[end] >= '0' && format[end] <= '9') ++end;
  if (end < format.size() && (format[end] == 'E' || format[end] == 'O')) ++end;
  return end < format.size() ? end + 1 - at : format.size() - at;
}

// Cuts text to at most `limit` bytes, never inside a UTF-8 character.
void cutAt(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

std::string formatStamp(std::string_view format, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // Each conversion is made on its own into a small buffer, so that no format makes more
  // than the bound however wide its fields; one that does not fit there shows nothing.
  // A raw stamp a little over the bound is enough: making it safe only lengthens it.
  constexpr std::size_t kRawBound = kMaxStampBytes + 4;
  std::string raw;
  std::array<char, 256> piece{};
  for (std::size_t at = 0; at < format.size() && raw.size() < kRawBound;) {
    if (format[at] != '%' || at + 1 == format.size()) {
      const std::size_t next = format.find('%', at + 1);
      const std::size_t end = next == std::string_view::npos ? format.size() : next;
      raw.append(format.substr(at, std::min(end - at, kRawBound - raw.size())));
      at = end;
      continue;
    }
    const std::size_t length = conversionLength(format, at);
    const std::string conversion(format.substr(at, length));
    at += length;
    raw.append(piece.data(), std::strftime(piece.data(), piece.size(), conversion.c_str(), &local));
  }
  std::string stamp = screenSafeName(raw);
  cutAt(stamp, kMaxStampBytes);
  return stamp;
}

const std::string& TimeStamp::at(std::time_t when) {
  if (when != converted_) {
    converted_ = when;
    stamp_ = formatStamp(format_, when);
  }
  return stamp_;
}
