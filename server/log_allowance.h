// A cap on log lines of one kind per second, for lines a flood could otherwise multiply.
//
// Threads: one object belongs to one thread; nothing takes a lock.
#pragma once

#include <cstdint>
#include <string>

class LogAllowance {
 public:
  explicit LogAllowance(int perSecond) : perSecond_(perSecond) {}

  // True when a line at `millis` (any clock's milliseconds) is to be logged; false when it
  // is left out, and counted.
  bool take(std::int64_t millis) {
    const std::int64_t second = millis / 1000;
    if (second != second_) {
      second_ = second;
      lines_ = 0;
    }
    if (lines_ >= perSecond_) {
      ++leftOut_;
      return false;
    }
    ++lines_;
    return true;
  }
  // " (N more lines about WHAT left out before this)" for the lines left out since the last
  // call, or nothing when none were; starts the count afresh.
  std::string leftOutNote(const std::string& what) {
    if (leftOut_ == 0) return {};
    std::string note =
        " (" + std::to_string(leftOut_) + " more lines about " + what + " left out before this)";
    leftOut_ = 0;
    return note;
  }
  std::uint64_t leftOut() const { return leftOut_; }

 private:
  int perSecond_;
  std::int64_t second_ = -1;
  int lines_ = 0;
  std::uint64_t leftOut_ = 0;
};
