/*
 * Times reconnect tries and watches the link, using only clock readings the caller passes in.
 * ReconnectPlan derives each delay from its try count, so lost restarts the doubling and failed
 * continues it. LagWatch keeps the send times of unechoed lines, oldest first; its lag, death and
 * timer answers read only that oldest time and when bytes last came.
 */
#include "core/link_watch.h"

#include <algorithm>
#include <cmath>

ReconnectPlan::ReconnectPlan(Random random) : random_(std::move(random)) {}

std::int64_t ReconnectPlan::plan(std::int64_t now) {
  ++attempt_;
  // 2 s doubled for each try before this one, without overflowing on a long outage.
  std::int64_t delay = kFirstDelayMs;
  // On the third try: 2000, then 4000, then 8000 ms. The cap test stops the doubling long before
  // it could overflow.
  for (int i = 1; i < attempt_ && delay < kLongestDelayMs; ++i) delay *= 2;
  delay = std::min(delay, kLongestDelayMs);
  // A draw of 0 gives 0.8, so 8000 ms becomes 6400.
  const double spread = 0.8 + 0.4 * std::clamp(random_(), 0.0, 1.0);
  due_ = now + static_cast<std::int64_t>(std::llround(static_cast<double>(delay) * spread));
  return *due_;
}

std::int64_t ReconnectPlan::lost(std::int64_t now) {
  attempt_ = 0;
  return plan(now);
}

std::int64_t ReconnectPlan::failed(std::int64_t now) {
  return plan(now);
}

void ReconnectPlan::reset() {
  attempt_ = 0;
  due_.reset();
}

namespace {

LagTimes gDefaultLagTimes;

}  // namespace

void setDefaultLagTimes(LagTimes times) {
  gDefaultLagTimes = times;
}

LagWatch::LagWatch() : times_(gDefaultLagTimes) {}

void LagWatch::sent(std::int64_t now) {
  // Silence from before any line waited must not count toward dead.
  if (waiting_.empty()) lastHeard_ = std::max(lastHeard_, now);
  waiting_.push_back(now);
  if (waiting_.size() > kMaxWaiting) waiting_.pop_front();
}

void LagWatch::heard(std::int64_t now) {
  lastHeard_ = now;
}

void LagWatch::echoed() {
  if (!waiting_.empty()) waiting_.pop_front();
}

void LagWatch::reset() {
  waiting_.clear();
}

std::optional<std::int64_t> LagWatch::lagSeconds(std::int64_t now) const {
  if (waiting_.empty() || now - waiting_.front() < times_.shownAfterMs) return std::nullopt;
  return (now - waiting_.front()) / 1000;
}

bool LagWatch::dead(std::int64_t now) const {
  return !waiting_.empty() && now - lastHeard_ >= times_.deadAfterMs;
}

std::optional<std::int64_t> LagWatch::nextLook(std::int64_t now) const {
  if (waiting_.empty()) return std::nullopt;
  const std::int64_t waited = now - waiting_.front();
  // Before the lag shows: when it will; after: each second, so its count moves.
  const std::int64_t lagLook = waited < times_.shownAfterMs ? waiting_.front() + times_.shownAfterMs
                                                            : now + 1000 - waited % 1000;
  // After 12,300 ms of waiting, the next look comes 700 ms later, on the next whole second. An
  // earlier death deadline comes first.
  return std::min(lagLook, lastHeard_ + times_.deadAfterMs);
}
