// How much chat one sender may have relayed: a rate of lines and of bytes, with bursts.
//
// Every chat line is copied to every logged-on user, so one sender at full speed fills the
// queues of all readers, and the output budget then closes the readers that are slowest,
// honest ones among them. An allowance per sender keeps what any one sender puts in those
// queues to what people can read: each sender has two buckets, of lines and of text bytes,
// which fill at the rates of ChatLimits up to burstSeconds' worth; a line is relayed when
// both hold enough for it, and takes that much out.
//
// Threads: one object belongs to one thread (the event loop's room); nothing takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct ChatLimits {
  // Lines, and bytes of text, one sender may average a second.
  std::uint64_t linesPerSecond = 5;
  std::uint64_t bytesPerSecond = 16 * 1024;
  // The most a sender may send at once: this many seconds' worth of both rates, ready
  // again after that long without chat.
  std::uint64_t burstSeconds = 20;

  std::uint64_t burstLines() const { return linesPerSecond * burstSeconds; }
  std::uint64_t burstBytes() const { return bytesPerSecond * burstSeconds; }
};

class ChatAllowance {
 public:
  // True when a line of `bytes` of text may be relayed at `nowMillis` (milliseconds of any
  // one clock); it is then taken from the allowance. A refused line takes nothing. A line
  // longer than the burst is never relayed. A clock that goes back adds nothing.
  bool take(const ChatLimits& limits, std::int64_t nowMillis, std::size_t bytes);

 private:
  // Both buckets in thousandths, so that a rate fills them by whole units each millisecond.
  std::uint64_t lines_ = 0;
  std::uint64_t bytes_ = 0;
  std::int64_t lastMillis_ = 0;
  bool started_ = false;
};
