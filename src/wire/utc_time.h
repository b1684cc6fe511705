// The send time that stamps every message, as text.
#pragma once

#include <cstdint>
#include <string>

// A UTC time in milliseconds since 1970 as "Mon, 05 Jan 2009 07:03:09 UTC": weekday, day,
// month, year, hours, minutes and seconds; the milliseconds are dropped.
std::string utcTimeText(std::int64_t unixMillis);
// The same text added to the end of out, without a string of its own.
void appendUtcTimeText(std::string& out, std::int64_t unixMillis);
// The second since 1970 that the time falls in, the one its text shows: rounded down, so
// that times before 1970 land in the right second too.
std::int64_t unixSecond(std::int64_t unixMillis);
