// Two clocks on the link to the server, with no clock of their own (times come in as
// milliseconds on a clock that never goes back):
//
// - ReconnectPlan: when to connect again after a lost connection: 2 s, then 4, 8 ... up to
//   5 minutes between tries, each delay multiplied by a random factor between 0.8 and 1.2
//   so that many clients do not return at once.
// - LagWatch: whether the server still answers. The server echoes every chat line to its
//   sender: a line not back within 10 s shows as lag, and with no byte at all
//   from the server for 60 s while a line waits, the connection counts as lost. A
//   quiet room costs nothing: with no line waiting there is no deadline.
//
// Threads: one object belongs to one thread (or to callers holding one lock).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

class ReconnectPlan {
 public:
  static constexpr std::int64_t kFirstDelayMs = 2000;
  static constexpr std::int64_t kLongestDelayMs = 5 * 60 * 1000;
  // A number in [0, 1) for each try's spread.
  using Random = std::function<double()>;

  explicit ReconnectPlan(Random random);

  // The connection was lost at `now`: the next try is planned. Returns its time.
  std::int64_t lost(std::int64_t now);
  // The planned try failed at `now`: the next is planned with twice the delay. Returns
  // its time.
  std::int64_t failed(std::int64_t now);
  // A connection stands again, or the user ended the waiting (@disconnect, @quit, or a
  // close the server explained): nothing is planned and the delays start again.
  void reset();
  // The time of the planned try; nullopt when none is.
  std::optional<std::int64_t> due() const { return due_; }
  // The try the plan is at: 1 for the first after a loss.
  int attempt() const { return attempt_; }
  // The planned try is being made now (at its time, or at once by @connect): nothing is
  // planned until it fails or succeeds.
  void trying() { due_.reset(); }

 private:
  std::int64_t plan(std::int64_t now);

  Random random_;
  int attempt_ = 0;
  std::optional<std::int64_t> due_;
};

// How long a line may wait for its echo before it shows as lag, and how long the server
// may stay silent while a line waits before the connection counts as lost.
struct LagTimes {
  std::int64_t shownAfterMs = 10'000;
  std::int64_t deadAfterMs = 60'000;
};

// The times every LagWatch made afterwards starts with (LagTimes{} unless changed). The
// client never changes them; a copy of it built for tests shortens them before main()
// runs, so that a silent server is noticed within seconds. Before any thread starts.
void setDefaultLagTimes(LagTimes times);

class LagWatch {
 public:
  static constexpr std::int64_t kLagShownAfterMs = LagTimes{}.shownAfterMs;
  static constexpr std::int64_t kDeadAfterMs = LagTimes{}.deadAfterMs;

  LagWatch();
  explicit LagWatch(LagTimes times) : times_(times) {}
  // Lines remembered while unanswered; past it the oldest are forgotten (a flood the server
  // did not relay must not grow the list without end).
  static constexpr std::size_t kMaxWaiting = 256;

  // A chat line of the user's went out at `now`.
  void sent(std::int64_t now);
  // Bytes came from the server at `now`.
  void heard(std::int64_t now);
  // The server echoed one of the user's chat lines: the oldest waiting one is answered.
  void echoed();
  // The connection ended or began, or the server said it did not relay some of the
  // user's lines (a flood notice): nothing waits any more.
  void reset();

  // Whole seconds the oldest waiting line has waited, once that passes shownAfterMs;
  // nullopt otherwise.
  std::optional<std::int64_t> lagSeconds(std::int64_t now) const;
  // True when a line waits and nothing at all has come from the server for deadAfterMs.
  bool dead(std::int64_t now) const;
  // When the next look is needed (lag to show, lag to count on, or death), or nullopt when
  // no line waits: then nothing needs a timer.
  std::optional<std::int64_t> nextLook(std::int64_t now) const;

 private:
  LagTimes times_;
  std::deque<std::int64_t> waiting_;
  std::int64_t lastHeard_ = 0;
};
