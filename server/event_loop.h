// The server's one event loop: file events (a descriptor ready to read or write) and time
// events (a moment on the loop's clock come), handled one after the other on one thread.
//
// The loop owns the poll set and the timers; the rest of the server registers handlers.
// One pass of run() waits until a watched descriptor is ready, the first timer is due or
// stop() is called, then calls, in this order: the handlers of the descriptors reported,
// the after-file-events hook, the handlers of the timers due (earliest first; equal times
// in the order they were added), and the before-wait hook.
//
// Threads: everything but stop() belongs to the thread that runs the loop; handlers run on
// it. stop() may be called from any thread and from a signal handler.
// Raises: the constructor and run() raise std::runtime_error when the system fails the
// loop itself ("Unable to create the event loop: ...", "The event loop failed: ...").
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/event_poll.h"
#include "platform/wakeup.h"

class EventLoop {
 public:
  // Milliseconds on a clock that never goes back.
  using Clock = std::function<std::int64_t()>;
  // Gets the Readiness bits reported (hang-ups and failures whether asked for or not).
  using FileHandler = std::function<void(std::uint32_t ready)>;
  using TimeHandler = std::function<void()>;
  // 0 is never a timer's.
  using TimerId = std::uint64_t;

  explicit EventLoop(Clock clock);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  std::int64_t now() const { return clock_(); }

  // Calls handler when fd is ready for the Readiness bits in interest. fd must not be
  // watched already. Returns 0, or the system's error number when fd cannot be watched.
  int watch(int fd, std::uint32_t interest, FileHandler handler);
  // Changes what a watched fd is watched for; returns 0 or the system's error number.
  int setInterest(int fd, std::uint32_t interest);
  // Stops watching fd; call it before fd is closed. Events already collected for fd are
  // not handed on, also when a new descriptor gets the same number in the same pass.
  void unwatch(int fd);

  // Calls handler once, in the first pass at or after when. The handler may add timers;
  // those come due in a later pass at the earliest.
  TimerId addTimer(std::int64_t when, TimeHandler handler);
  // Forgets a timer not yet fired; nothing happens for one fired or removed, or for 0.
  void removeTimer(TimerId id);
  // When a timer is due; 0 when it is not waiting.
  std::int64_t timerDue(TimerId id) const;

  void setAfterFileEvents(std::function<void()> hook) { afterFileEvents_ = std::move(hook); }
  void setBeforeWait(std::function<void()> hook) { beforeWait_ = std::move(hook); }
  // The next wait only looks for what is ready and returns at once: the caller has work
  // left that no descriptor or timer stands for. Only for the coming pass.
  void dontWaitNext() { dontWait_ = true; }

  // Passes until stop().
  void run();
  // One pass.
  void runOnce();
  // Makes run() return after its current pass. Safe from any thread and from a signal handler.
  void stop() noexcept { wakeup_.signal(); }
  bool stopping() const { return stopping_; }

 private:
  struct FileSlot {
    FileHandler handler;
    // Told apart from the descriptor's earlier watchers: one closed and reopened with the
    // same number in one pass must not get the events meant for the first.
    std::uint32_t generation = 0;
    bool watched = false;
  };

  static std::uint64_t key(int fd, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
  }
  int waitMillis() const;
  void fireDueTimers();

  Clock clock_;
  EventPoll poll_;
  Wakeup wakeup_;
  // By descriptor; a deque so that a slot stays where it is while its handler runs and
  // watches a new descriptor.
  std::deque<FileSlot> files_;
  std::map<std::pair<std::int64_t, TimerId>, TimeHandler> timers_;
  std::unordered_map<TimerId, std::int64_t> timerDue_;
  TimerId nextTimer_ = 1;
  std::function<void()> afterFileEvents_;
  std::function<void()> beforeWait_;
  std::vector<PollEvent> events_;
  bool dontWait_ = false;
  bool stopping_ = false;
};
