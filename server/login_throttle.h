// How game logins are slowed down: the delay after failures, counted per pair of source
// address and account name so that one user's mistakes do not slow another account down,
// and a budget of password checks per source address, so that one address cannot guess
// faster than kChecksPerDay a day whatever names it tries.
//
// Times are milliseconds of a clock that never goes back (ForwardTime makes one of any
// clock).
//
// Threads: one object belongs to one thread (the event loop's room); nothing takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// Failures answered without delay; each one after them doubles the wait.
inline constexpr int kFreeLoginFailures = 3;
inline constexpr std::int64_t kFirstLoginDelayMillis = 1000;
inline constexpr std::int64_t kMaxLoginDelayMillis = 30000;
// A connection with this many failed logins is closed.
inline constexpr int kLoginFailuresBeforeClose = 20;
// Pairs of address and name remembered, and for how long after their last failure.
inline constexpr std::size_t kRememberedFailures = 4096;
inline constexpr std::int64_t kFailureMemoryMillis = 15 * 60 * 1000;
// Checks one source address may have over a day, and how many of them may come at once.
inline constexpr std::int64_t kChecksPerDay = 10000;
inline constexpr std::int64_t kCheckBurst = 100;
// Addresses whose budget is not full that are remembered; past it, the fullest is forgotten.
inline constexpr std::size_t kRememberedBudgets = 65536;

// Milliseconds the check of a login waits after `failures` earlier failures of the same
// pair: none for the first kFreeLoginFailures, then 1 s, 2 s, 4 s, ... up to 30 s.
std::int64_t loginDelayMillis(int failures);

// A time that never goes back, taken from a clock that may be set back (the system's): a
// step back counts as no time passing, so a wait neither ends early nor stretches.
class ForwardTime {
 public:
  // The time for the clock reading `raw`; remembers it.
  std::int64_t at(std::int64_t raw);
  // The same without remembering.
  std::int64_t peek(std::int64_t raw) const;

 private:
  bool started_ = false;
  std::int64_t lastRaw_ = 0;
  std::int64_t time_ = 0;
};

// The key that counts failures of one account name from one source.
std::string failureKey(std::string_view source, std::string_view name);

// Failed logins by key (failureKey()), in a table of bounded size: when it is full, the key
// whose last failure is oldest is dropped. A key is also forgotten once `memoryMillis`
// pass without a failure for it.
class LoginFailures {
 public:
  explicit LoginFailures(std::size_t capacity = kRememberedFailures,
                         std::int64_t memoryMillis = kFailureMemoryMillis);

  // Failures for key still remembered at `now`.
  int count(std::string_view key, std::int64_t now) const;
  // Counts one more failure for key at `now`.
  void add(std::string_view key, std::int64_t now);
  // Forgets key's failures (after a successful login).
  void forget(std::string_view key);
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
  // Keys from the oldest last failure to the newest.
  std::list<std::string> byAge_;
  std::unordered_map<std::string, Entry> entries_;
};

// Password checks per source address, a token bucket: `burst` checks at once, then one
// every intervalMillis(), chosen so that no day holds more than `perDay`. An address
// whose bucket is full again is forgotten, so the table holds only addresses that checked
// recently; at most `capacity` of them, past which the one closest to full is forgotten
// (it gains the least).
class CheckBudget {
 public:
  explicit CheckBudget(std::int64_t burst = kCheckBurst, std::int64_t perDay = kChecksPerDay,
                       std::size_t capacity = kRememberedBudgets);

  // The earliest time, `now` or later, at which address may begin a check.
  std::int64_t availableAt(std::string_view address, std::int64_t now) const;
  // Spends one check of address. REQUIRES: availableAt(address, now) <= now.
  void take(std::string_view address, std::int64_t now);
  std::int64_t intervalMillis() const { return interval_; }
  std::size_t size() const { return full_.size(); }

 private:
  void forgetFull(std::int64_t now);

  std::int64_t interval_;
  // How far ahead of now an address's "full again" time may be while it still has a check.
  std::int64_t tolerance_;
  std::size_t capacity_;
  // When each address's bucket is full again, and the same ordered by that time.
  std::unordered_map<std::string, std::int64_t> full_;
  std::set<std::pair<std::int64_t, std::string>> byFull_;
};
