/*
 * Computes how long a game login waits before it is checked, turns a clock that may jump back into
 * one that never does, and keeps two bounded tables. LoginFailures counts failures per key and
 * drops the entry whose last failure is oldest first. CheckBudget stores, for each address, the
 * time its bucket is full again, and keeps a second copy of those times in order. A caller reads
 * count() and passes it to loginDelayMillis(), and reads availableAt() before calling take().
 */
#include "server/login_throttle.h"

#include <algorithm>

namespace {

constexpr std::int64_t kDayMillis = 24 * 60 * 60 * 1000;

}  // namespace

std::int64_t loginDelayMillis(int failures) {
  // Any count below three, zero and negative counts included, adds no wait.
  if (failures < kFreeLoginFailures) return 0;
  // Doubling from 1 s passes 30 s after five steps; stop shifting well before overflow.
  const int doublings = std::min(failures - kFreeLoginFailures, 16);
  // Failures 3, 4 and 5 give 1000, 2000 and 4000 ms. Failure 8 would give 32000 and is held to
  // 30000. The shift never passes 16, which is 65,536,000 ms before the cap.
  return std::min(kFirstLoginDelayMillis << doublings, kMaxLoginDelayMillis);
}

std::int64_t ForwardTime::at(std::int64_t raw) {
  time_ = peek(raw);
  lastRaw_ = raw;
  started_ = true;
  return time_;
}

std::int64_t ForwardTime::peek(std::int64_t raw) const {
  if (!started_) return raw;
  // A reading earlier than the last one adds nothing. After at(10000) returned 500, at(9000) gives
  // 500, and a later peek(9100) gives 600.
  return time_ + std::max<std::int64_t>(0, raw - lastRaw_);
}

std::string failureKey(std::string_view source, std::string_view name) {
  // Neither an address nor a connection's own key holds a zero byte.
  std::string key(source);
  // The zero byte keeps pairs apart: source "ab" with name "c" and source "a" with name "bc" give
  // different keys.
  key.push_back('\0');
  key.append(name);
  return key;
}

LoginFailures::LoginFailures(std::size_t capacity, std::int64_t memoryMillis)
    : capacity_(std::max<std::size_t>(capacity, 1)), memoryMillis_(memoryMillis) {}

int LoginFailures::count(std::string_view key, std::int64_t now) const {
  const auto it = entries_.find(std::string(key));
  // An entry that is still in the table but older than memoryMillis_ counts as zero.
  if (it == entries_.end() || now - it->second.last > memoryMillis_) return 0;
  return it->second.failures;
}

void LoginFailures::forgetOld(std::int64_t now) {
  while (!byAge_.empty()) {
    const auto oldest = entries_.find(byAge_.front());
    // byAge_ runs from the oldest last failure to the newest. The loop stops at the first key that
    // is both unexpired and under capacity, so a push after it never takes the table past
    // capacity_.
    if (now - oldest->second.last <= memoryMillis_ && entries_.size() < capacity_) return;
    entries_.erase(oldest);
    byAge_.pop_front();
  }
}

void LoginFailures::add(std::string_view key, std::int64_t now) {
  const std::string owned(key);
  if (const auto it = entries_.find(owned); it != entries_.end()) {
    Entry& entry = it->second;
    // A failure after memoryMillis_ of quiet starts the count again at 1.
    entry.failures = now - entry.last > memoryMillis_ ? 1 : entry.failures + 1;
    entry.last = std::max(entry.last, now);
    // splice moves the key to the newest end and leaves the iterator stored in the entry valid.
    byAge_.splice(byAge_.end(), byAge_, entry.age);
    return;
  }
  forgetOld(now);
  byAge_.push_back(owned);
  entries_.emplace(owned, Entry{1, now, std::prev(byAge_.end())});
}

void LoginFailures::forget(std::string_view key) {
  const auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return;
  // The list node is erased through the entry's iterator before the entry itself goes.
  byAge_.erase(it->second.age);
  entries_.erase(it);
}

CheckBudget::CheckBudget(std::int64_t burst, std::int64_t perDay, std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {
  burst = std::clamp<std::int64_t>(burst, 1, std::max<std::int64_t>(perDay - 1, 1));
  // A day holds at most the burst plus one check per interval: rounded up, never more
  // than perDay.
  const std::int64_t refills = std::max<std::int64_t>(perDay - burst, 1);
  // With the defaults, burst 100 and 10000 checks a day, refills is 9900, interval_ is 8728 ms and
  // tolerance_ is 864072 ms.
  interval_ = (kDayMillis + refills - 1) / refills;
  tolerance_ = (burst - 1) * interval_;
}

std::int64_t CheckBudget::availableAt(std::string_view address, std::int64_t now) const {
  const auto it = full_.find(std::string(address));
  if (it == full_.end()) return now;
  // After one take(), the full time is 8728 ms ahead, far inside tolerance_, so the next check is
  // allowed at once. After 100 takes at one instant it is 872800 ms ahead, and availableAt() is
  // one interval later.
  return std::max(now, it->second - tolerance_);
}

void CheckBudget::take(std::string_view address, std::int64_t now) {
  forgetFull(now);
  const std::string key(address);
  const auto it = full_.find(key);
  // A bucket that is already full, or an address not in the table, starts from now. A bucket that
  // is not yet full starts from its full time.
  const std::int64_t before = it == full_.end() ? now : std::max(now, it->second);
  // The ordered copy is keyed by the old time, so it must be erased before full_ is overwritten.
  if (it != full_.end()) byFull_.erase({it->second, key});
  const std::int64_t after = before + interval_;
  full_[key] = after;
  byFull_.emplace(after, key);
  // The earliest full time is the address closest to full. It is evicted only after forgetFull()
  // has already dropped every address that is full.
  while (full_.size() > capacity_) {
    full_.erase(byFull_.begin()->second);
    byFull_.erase(byFull_.begin());
  }
}

void CheckBudget::forgetFull(std::int64_t now) {
  // An address whose full time has passed has its whole burst back, so the table needs nothing for
  // it.
  while (!byFull_.empty() && byFull_.begin()->first <= now) {
    full_.erase(byFull_.begin()->second);
    byFull_.erase(byFull_.begin());
  }
}
