/*
 * Dispatches poll events and timers on one thread. Each descriptor number has a slot in files_
 * whose generation is packed into the poll key, so runOnce() hands on only events whose generation
 * still matches. Timers are kept twice: by (due time, id) in timers_ and by id in timerDue_.
 * stop() reaches the loop through the wake-up descriptor, whose own handler sets stopping_.
 */
#include "server/event_loop.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace {

constexpr std::size_t kEventsPerWait = 256;

}  // namespace

// The wake-up is watched like any other descriptor, and its handler ends run() after the pass that
// reads it.
EventLoop::EventLoop(Clock clock) : clock_(std::move(clock)), events_(kEventsPerWait) {
  if (watch(wakeup_.fd(), kReadable, [this](std::uint32_t) {
        wakeup_.drain();
        stopping_ = true;
      }) != 0) {
    throw std::runtime_error("Unable to create the event loop: cannot watch its wake-up");
  }
}

int EventLoop::watch(int fd, std::uint32_t interest, FileHandler handler) {
  const auto index = static_cast<std::size_t>(fd);
  if (files_.size() <= index) files_.resize(index + 1);
  FileSlot& slot = files_[index];
  // Bumped even when add fails, so any key made earlier for this number no longer matches the
  // slot.
  ++slot.generation;
  if (const int error = poll_.add(fd, interest, key(fd, slot.generation)); error != 0) {
    return error;
  }
  slot.handler = std::move(handler);
  slot.watched = true;
  return 0;
}

int EventLoop::setInterest(int fd, std::uint32_t interest) {
  return poll_.modify(fd, interest, key(fd, files_.at(static_cast<std::size_t>(fd)).generation));
}

void EventLoop::unwatch(int fd) {
  const auto index = static_cast<std::size_t>(fd);
  if (index >= files_.size() || !files_[index].watched) return;
  poll_.remove(fd);
  FileSlot& slot = files_[index];
  slot.watched = false;
  // The handler may be the one running: it stays until the number is watched again.
  ++slot.generation;
}

// Keyed by (when, id) so that timers due at the same time fire in the order they were added;
// timerDue_ gives removeTimer the map key from the id alone.
EventLoop::TimerId EventLoop::addTimer(std::int64_t when, TimeHandler handler) {
  const TimerId id = nextTimer_++;
  timers_.emplace(std::pair{when, id}, std::move(handler));
  timerDue_.emplace(id, when);
  return id;
}

void EventLoop::removeTimer(TimerId id) {
  const auto it = timerDue_.find(id);
  if (it == timerDue_.end()) return;
  timers_.erase({it->second, id});
  timerDue_.erase(it);
}

std::int64_t EventLoop::timerDue(TimerId id) const {
  const auto it = timerDue_.find(id);
  return it == timerDue_.end() ? 0 : it->second;
}

int EventLoop::waitMillis() const {
  if (dontWait_ || stopping_) return 0;
  if (timers_.empty()) return -1;
  // With the first timer due at 1500 and now at 1200, the wait is 300; an overdue timer gives 0.
  const std::int64_t left = std::max<std::int64_t>(timers_.begin()->first.first - now(), 0);
  return static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
}

void EventLoop::run() {
  while (!stopping_) runOnce();
}

void EventLoop::runOnce() {
  const int wait = waitMillis();
  dontWait_ = false;
  const std::size_t count = poll_.wait(events_, wait);
  for (std::size_t i = 0; i < count; ++i) {
    const auto fd = static_cast<std::size_t>(events_[i].key & 0xffffffffu);
    // Undoes key(): key 0x0000000300000007 gives fd 7 and generation 3.
    const auto generation = static_cast<std::uint32_t>(events_[i].key >> 32);
    if (fd >= files_.size()) continue;
    FileSlot& slot = files_[fd];
    // A slot that was unwatched or rewatched after these events were collected has a new
    // generation, so its stale events are skipped.
    if (!slot.watched || slot.generation != generation) continue;
    slot.handler(events_[i].ready);
  }
  if (afterFileEvents_) afterFileEvents_();
  fireDueTimers();
  if (beforeWait_) beforeWait_();
}

void EventLoop::fireDueTimers() {
  // Only those that were waiting when the pass came here: a handler that adds a timer for
  // now does not keep the loop here.
  const TimerId newest = nextTimer_ - 1;
  // Read once, so a timer that comes due while handlers run waits for the next pass.
  const std::int64_t time = now();
  auto it = timers_.begin();
  while (it != timers_.end() && it->first.first <= time) {
    if (it->first.second > newest) {
      ++it;
      continue;
    }
    // Taken out of both maps before its handler runs, so a handler that removes its own timer does
    // nothing.
    auto node = timers_.extract(it);
    timerDue_.erase(node.key().second);
    // The walk then resumes at lower_bound of the extracted key, which is no longer in the map and
    // so yields the timer after it.
    node.mapped()();
    // The handler may have removed or added others.
    it = timers_.lower_bound(node.key());
  }
}
