// How game logins are slowed down after failures: the delay before an answer, and the
// failures counted per source address so that reconnecting does not start afresh.
//
// Threads: one object belongs to one thread (the event loop's room); nothing takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

// Failures answered at once; each one after them doubles the wait.
inline constexpr int kFreeLoginFailures = 3;
inline constexpr std::int64_t kFirstLoginDelayMillis = 1000;
inline constexpr std::int64_t kMaxLoginDelayMillis = 30000;
// A connection with this many failed logins is closed.
inline constexpr int kLoginFailuresBeforeClose = 20;
// Source addresses remembered, and for how long after their last failure.
inline constexpr std::size_t kRememberedAddresses = 4096;
inline constexpr std::int64_t kAddressMemoryMillis = 15 * 60 * 1000;

// Milliseconds the answer to a login waits after `failures` earlier failures: none for the
// first kFreeLoginFailures, then 1 s, 2 s, 4 s, ... up to 30 s.
std::int64_t loginDelayMillis(int failures);

// Failed logins by source address, in a table of bounded size: when it is full, the
// address whose last failure is oldest is dropped. An address is also forgotten once
// `memoryMillis` pass without a failure from it. Times are milliseconds of any one clock.
class AddressFailures {
 public:
  explicit AddressFailures(std::size_t capacity = kRememberedAddresses,
                           std::int64_t memoryMillis = kAddressMemoryMillis);

  // Failures from address still remembered at `now`; 0 for an empty address.
  int count(std::string_view address, std::int64_t now) const;
  // Counts one more failure from address at `now`; an empty address is not counted.
  void add(std::string_view address, std::int64_t now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    int failures = 0;
    std::int64_t last = 0;
    std::list<std::string>::iterator age;
  };
  void forgetOld(std::int64_t now);

  std::size_t capacity_;
  std::int64_t memoryMillis_;
  // Addresses from the oldest last failure to the newest.
  std::list<std::string> byAge_;
  std::unordered_map<std::string, Entry> entries_;
};
