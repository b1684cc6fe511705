#include "server/login_throttle.h"

#include <algorithm>

std::int64_t loginDelayMillis(int failures) {
  if (failures < kFreeLoginFailures) return 0;
  // Doubling from 1 s passes 30 s after five steps; stop shifting well before overflow.
  const int doublings = std::min(failures - kFreeLoginFailures, 16);
  return std::min(kFirstLoginDelayMillis << doublings, kMaxLoginDelayMillis);
}

AddressFailures::AddressFailures(std::size_t capacity, std::int64_t memoryMillis)
    : capacity_(std::max<std::size_t>(capacity, 1)), memoryMillis_(memoryMillis) {}

int AddressFailures::count(std::string_view address, std::int64_t now) const {
  const auto it = entries_.find(std::string(address));
  if (it == entries_.end() || now - it->second.last > memoryMillis_) return 0;
  return it->second.failures;
}

void AddressFailures::forgetOld(std::int64_t now) {
  while (!byAge_.empty()) {
    const auto oldest = entries_.find(byAge_.front());
    if (now - oldest->second.last <= memoryMillis_ && entries_.size() < capacity_) return;
    entries_.erase(oldest);
    byAge_.pop_front();
  }
}

void AddressFailures::add(std::string_view address, std::int64_t now) {
  if (address.empty()) return;
  const std::string key(address);
  if (const auto it = entries_.find(key); it != entries_.end()) {
    Entry& entry = it->second;
    entry.failures = now - entry.last > memoryMillis_ ? 1 : entry.failures + 1;
    entry.last = std::max(entry.last, now);
    byAge_.splice(byAge_.end(), byAge_, entry.age);
    return;
  }
  forgetOld(now);
  byAge_.push_back(key);
  entries_.emplace(key, Entry{1, now, std::prev(byAge_.end())});
}
