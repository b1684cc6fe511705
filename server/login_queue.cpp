/*
 * Keeps each address's waiting logins and moves the address between two schedules. turns_ is a
 * round-robin of addresses with a login that may begin now, and wakeups_ orders the others by the
 * time one may. place() decides between them after every change and forgets an address with
 * nothing left.
 */
#include "server/login_queue.h"

#include <algorithm>

// A limit of 0 is raised to 1, so an address can still queue one login.
LoginQueue::LoginQueue(std::size_t perAddress, CheckBudget budget)
    : perAddress_(std::max<std::size_t>(perAddress, 1)), budget_(std::move(budget)) {}

LoginQueue::Admission LoginQueue::add(ConnectionId id, std::string_view address,
                                      std::int64_t notBefore, std::int64_t now) {
  if (connections_.contains(id)) return Admission::connectionBusy;
  const std::string key(address);
  Address& entry = addresses_[key];
  // The running check counts too: with a limit of 4, three waiting plus one being checked is busy.
  if (entry.waiting.size() + (entry.checking ? 1 : 0) >= perAddress_) {
    return Admission::addressBusy;
  }
  entry.waiting.push_back({id, notBefore});
  connections_.emplace(id, key);
  place(key, now);
  return Admission::queued;
}

void LoginQueue::remove(ConnectionId id, std::int64_t now) {
  const auto it = connections_.find(id);
  if (it == connections_.end() || running_ == id) return;
  const std::string key = std::move(it->second);
  connections_.erase(it);
  std::erase_if(addresses_.at(key).waiting, [id](const Waiting& w) { return w.id == id; });
  place(key, now);
}

std::optional<ConnectionId> LoginQueue::start(std::int64_t now) {
  if (running_) return std::nullopt;
  while (!wakeups_.empty() && wakeups_.begin()->first <= now) {
    const std::string key = wakeups_.begin()->second;
    wakeups_.erase(wakeups_.begin());
    Address& entry = addresses_.at(key);
    entry.wakeAt = -1;
    entry.inTurn = true;
    turns_.push_back(key);
  }
  while (!turns_.empty()) {
    const std::string key = std::move(turns_.front());
    turns_.pop_front();
    Address& entry = addresses_.at(key);
    entry.inTurn = false;
    // The first to come of those whose delay is over.
    const auto ready = std::find_if(entry.waiting.begin(), entry.waiting.end(),
                                    [now](const Waiting& w) { return w.notBefore <= now; });
    // With no ready login or no budget left, place() files the address among the wake-ups, or
    // forgets it if its logins were all removed.
    if (ready == entry.waiting.end() || budget_.availableAt(key, now) > now) {
      place(key, now);
      continue;
    }
    const ConnectionId id = ready->id;
    entry.waiting.erase(ready);
    // place() below puts an address with another ready login at the back of turns_, so address A
    // with three logins and B with one begin as A, B, A, A.
    entry.checking = true;
    budget_.take(key, now);
    running_ = id;
    runningAddress_ = key;
    // Back at the end of the turns when another of its logins may begin.
    place(key, now);
    return id;
  }
  return std::nullopt;
}

void LoginQueue::finished(ConnectionId id, std::int64_t now) {
  if (running_ != id) return;
  running_.reset();
  connections_.erase(id);
  const std::string key = std::move(runningAddress_);
  runningAddress_.clear();
  addresses_.at(key).checking = false;
  // Forgets the address if nothing of it waits; otherwise files it again.
  place(key, now);
}

std::int64_t LoginQueue::millisUntilReady(std::int64_t now) const {
  if (running_) return -1;
  // A non-empty turns_ gives 0 even when its address has since lost its logins; start() then finds
  // nothing and places the address again.
  if (!turns_.empty()) return 0;
  if (wakeups_.empty()) return -1;
  return std::max<std::int64_t>(0, wakeups_.begin()->first - now);
}

void LoginQueue::place(const std::string& key, std::int64_t now) {
  const auto it = addresses_.find(key);
  Address& entry = it->second;
  // The old wake-up is dropped first, so an address appears in wakeups_ at most once.
  if (entry.wakeAt != -1) {
    wakeups_.erase({entry.wakeAt, key});
    entry.wakeAt = -1;
  }
  if (entry.waiting.empty()) {
    // Kept while a check of its runs or it is still in the turns (dropped when reached).
    if (!entry.checking && !entry.inTurn) addresses_.erase(it);
    return;
  }
  if (entry.inTurn) return;  // looked at again when its turn comes
  // Waiting logins are in arrival order, not notBefore order, so the earliest must be searched
  // for.
  std::int64_t earliest = entry.waiting.front().notBefore;
  for (const Waiting& w : entry.waiting) earliest = std::min(earliest, w.notBefore);
  // With earliest notBefore 5000, budget free at 7000 and now 4000, the address wakes at 7000.
  const std::int64_t readyAt = std::max(earliest, budget_.availableAt(key, now));
  if (readyAt <= now) {
    entry.inTurn = true;
    turns_.push_back(key);
  } else {
    entry.wakeAt = readyAt;
    wakeups_.emplace(readyAt, key);
  }
}
