/*
 * Turns milliseconds since 1970 into the text that stamps messages, such as "Mon, 05 Jan 2009
 * 07:03:09 UTC". appendUtcTimeText does the work, and utcTimeText wraps it in a new string.
 * unixSecond rounds down to whole seconds for both.
 */
#include "wire/utc_time.h"

#include <charconv>
#include <ctime>
#include <string_view>

namespace {

constexpr char kWeekdays[] = "SunMonTueWedThuFriSat";
constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

}  // namespace

std::string utcTimeText(std::int64_t unixMillis) {
  std::string text;
  appendUtcTimeText(text, unixMillis);
  return text;
}

std::int64_t unixSecond(std::int64_t unixMillis) {
  // Integer division truncates toward zero, so a negative time with a remainder takes one more
  // second off: -1500 gives -1 - 1 = -2, while -1000 has no remainder and stays -1.
  return unixMillis / 1000 - (unixMillis % 1000 < 0 ? 1 : 0);
}

void appendUtcTimeText(std::string& out, std::int64_t unixMillis) {
  const auto when = static_cast<std::time_t>(unixSecond(unixMillis));
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  // Every message sent is stamped: the text is put together in place, with no string
  // made on the way.
  char text[64];
  char* at = text;
  const auto put = [&at](std::string_view part) {
    for (const char c : part) *at++ = c;
  };
  const auto twoDigits = [&at](int value) {
    *at++ = static_cast<char>('0' + value / 10);
    *at++ = static_cast<char>('0' + value % 10);
  };
  // Each table holds three letters per entry: tm_wday 0 (Sunday) picks "Sun", and tm_mon 0 picks
  // "Jan".
  put(std::string_view(kWeekdays + 3 * utc.tm_wday, 3));
  put(", ");
  twoDigits(utc.tm_mday);
  put(" ");
  put(std::string_view(kMonths + 3 * utc.tm_mon, 3));
  put(" ");
  // The year can have any number of digits or a sign, so it goes through to_chars rather than
  // twoDigits, which only handles 0 to 99.
  at = std::to_chars(at, text + sizeof text, std::int64_t{utc.tm_year} + 1900).ptr;
  put(" ");
  twoDigits(utc.tm_hour);
  put(":");
  twoDigits(utc.tm_min);
  put(":");
  twoDigits(utc.tm_sec);
  put(" UTC");
  out.append(text, at);
}
