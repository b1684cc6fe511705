// The byte structure of UTF-8 as keys arrive and lines are edited: which bytes continue a
// character and how long a character is from its first byte. Pure functions; any thread.
#pragma once

#include <cstddef>

inline bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// How many bytes a UTF-8 character starting with this byte has; 1 for a byte that cannot
// start a longer one.
inline std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}
