#include "server/chat_allowance.h"

#include <algorithm>

namespace {

constexpr std::uint64_t kScale = 1000;

// Adds `millis` of `perSecond` to a bucket of thousandths, up to `full` whole units.
std::uint64_t filled(std::uint64_t bucket, std::uint64_t perSecond, std::uint64_t millis,
                     std::uint64_t full) {
  const std::uint64_t cap = full * kScale;
  // A long quiet spell fills the bucket; past that, the product could only overflow.
  if (perSecond == 0 || millis >= cap / perSecond) return cap;
  return std::min(cap, bucket + millis * perSecond);
}

}  // namespace

bool ChatAllowance::take(const ChatLimits& limits, std::int64_t nowMillis, std::size_t bytes) {
  if (!started_) {
    // A new sender starts with a whole burst.
    started_ = true;
    lines_ = limits.burstLines() * kScale;
    bytes_ = limits.burstBytes() * kScale;
    lastMillis_ = nowMillis;
  } else if (nowMillis > lastMillis_) {
    const auto millis = static_cast<std::uint64_t>(nowMillis - lastMillis_);
    lines_ = filled(lines_, limits.linesPerSecond, millis, limits.burstLines());
    bytes_ = filled(bytes_, limits.bytesPerSecond, millis, limits.burstBytes());
    lastMillis_ = nowMillis;
  } else {
    lastMillis_ = nowMillis;
  }
  const std::uint64_t lineCost = kScale;
  const std::uint64_t byteCost = static_cast<std::uint64_t>(bytes) * kScale;
  if (lines_ < lineCost || bytes_ < byteCost) return false;
  lines_ -= lineCost;
  bytes_ -= byteCost;
  return true;
}
