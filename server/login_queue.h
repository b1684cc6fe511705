// Which game login's password is checked next.
//
// Checks are slow on purpose and run one at a time, so who goes next decides how long an
// honest login waits while others flood the server. Each connection has at most one login
// waiting or being checked, and each source address at most kLoginsPerAddress; a login
// over either limit is not queued at all (the room answers it at once). A waiting login
// may begin once its delay after failures is over (its `notBefore`) and its address has a
// check left in its budget (CheckBudget); among the addresses with such a login, each gets
// one check in turn, so one address with many connections waits its turn like any other.
// A login whose connection closes before its check begins is dropped, never checked.
//
// Times are of a clock that never goes back (ForwardTime).
//
// Threads: one object belongs to one thread (the event loop's room); nothing takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/login_checks.h"
#include "server/login_throttle.h"

// Logins waiting or being checked for one source address; more are answered at once.
inline constexpr std::size_t kLoginsPerAddress = 4;

class LoginQueue {
 public:
  enum class Admission {
    queued,
    connectionBusy,  // the connection has a login waiting or being checked
    addressBusy,     // its address has kLoginsPerAddress
  };

  explicit LoginQueue(std::size_t perAddress = kLoginsPerAddress,
                      CheckBudget budget = CheckBudget());

  // Queues a login of connection id from address, whose check may begin at notBefore.
  Admission add(ConnectionId id, std::string_view address, std::int64_t notBefore,
                std::int64_t now);
  // Forgets id's waiting login: it will not be checked. A check already begun goes on
  // until finished() (its result is the caller's to ignore).
  void remove(ConnectionId id, std::int64_t now);
  // The login whose check begins now, taken out of the waiting ones and its address's
  // budget; none while a check is running or when none may begin yet.
  std::optional<ConnectionId> start(std::int64_t now);
  // The running check of id is over; the next may begin.
  void finished(ConnectionId id, std::int64_t now);
  // Milliseconds until start() may have a login, 0 when it may now, -1 when only a
  // finished check or a new login can change that.
  std::int64_t millisUntilReady(std::int64_t now) const;

  bool checking() const { return running_.has_value(); }
  // Logins waiting or being checked, over all addresses.
  std::size_t size() const { return connections_.size(); }
  const CheckBudget& budget() const { return budget_; }

 private:
  struct Waiting {
    ConnectionId id = 0;
    std::int64_t notBefore = 0;
  };
  struct Address {
    std::vector<Waiting> waiting;  // in the order they came
    bool checking = false;         // one of its logins is being checked
    bool inTurn = false;           // in turns_
    std::int64_t wakeAt = -1;      // in wakeups_ when not -1
  };

  // Puts address where it belongs now: in turn when a login may begin, else among the
  // wake-ups at the time one may; forgets it when it has nothing left.
  void place(const std::string& key, std::int64_t now);

  std::size_t perAddress_;
  CheckBudget budget_;
  std::unordered_map<std::string, Address> addresses_;
  // Every login waiting or being checked, with its address.
  std::unordered_map<ConnectionId, std::string> connections_;
  // Addresses with a login that may begin, in turn. One may have lost it since it was put
  // here (its connection closed); it is placed again when its turn comes.
  std::deque<std::string> turns_;
  // Addresses whose next login may begin later, by that time.
  std::set<std::pair<std::int64_t, std::string>> wakeups_;
  std::optional<ConnectionId> running_;
  std::string runningAddress_;
};
