// The time the front ends put before a shown line, in a strftime format the user chose.
//
// Whatever the format asks for (a field a million characters wide, a dozen dates and
// times, line breaks, bytes that are not UTF-8), the stamp is one line of screen-safe
// UTF-8 of at most kMaxStampBytes: control characters in caret form ("%n" makes "^J"),
// ill-formed UTF-8 as U+FFFD, and the text cut there (never inside a character).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

inline constexpr std::size_t kMaxStampBytes = 48;

// The stamp `format` makes of the moment `when` in local time. Any thread.
std::string formatStamp(std::string_view format, std::time_t when);

// A stamp per second: a burst of lines within one second shares one conversion. Not
// thread-safe: each thread that stamps lines keeps its own.
class TimeStamp {
 public:
  explicit TimeStamp(std::string format) : format_(std::move(format)) {}
  // The stamp of `when`; the reference stays valid until the next call.
  const std::string& at(std::time_t when);
  const std::string& now() { return at(std::time(nullptr)); }

 private:
  std::string format_;
  std::time_t converted_ = -1;
  std::string stamp_;
};
