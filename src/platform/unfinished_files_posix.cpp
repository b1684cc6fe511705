#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/unfinished_files.h"

namespace {

// A fixed table, so that a signal handler can walk it without locks or allocation. Each
// slot moves free -> filling -> held -> free for its owner; the removal at the end moves
// held -> claimed and never gives the slot back, so a path is not rewritten under it.
enum State : int { kFree, kFilling, kHeld, kClaimed };

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slot states");

// Files are written one at a time, a message with several large values holds one
// temporary each: a handful is plenty.
constexpr int kSlots = 32;
Slot slots[kSlots];

// The thread making a name now (0: none), and whether the removal at the end has begun.
// Both sequentially consistent: a making that does not see `ending` set is seen by the
// removal, which then waits for it.
std::atomic<pid_t> makingThread{0};
std::atomic<bool> ending{false};
static_assert(std::atomic<pid_t>::is_always_lock_free, "a signal handler reads makingThread");

pid_t thisThread() noexcept {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

}  // namespace

RemovedIfKilled::RemovedIfKilled(const std::string& path) {
  if (path.size() >= PATH_MAX) return;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].state.store(kHeld);
    slot_ = i;
    return;
  }
}

RemovedIfKilled::~RemovedIfKilled() {
  release();
}

RemovedIfKilled::RemovedIfKilled(RemovedIfKilled&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

RemovedIfKilled& RemovedIfKilled::operator=(RemovedIfKilled&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void RemovedIfKilled::release() noexcept {
  if (slot_ < 0) return;
  int expected = kHeld;
  // Fails only when the process is already ending and the removal has the slot.
  slots[slot_].state.compare_exchange_strong(expected, kFree);
  slot_ = -1;
}

NameMaking::NameMaking() {
  const pid_t self = thisThread();
  for (pid_t none = 0; !makingThread.compare_exchange_weak(none, self); none = 0) {
    std::this_thread::yield();
  }
  allowed_ = !ending.load();
  if (!allowed_) makingThread.store(0);
}

NameMaking::~NameMaking() {
  if (allowed_) makingThread.store(0);
}

void removeUnfinishedFiles() noexcept {
  ending.store(true);
  // A name being made on another thread is on disk once that thread is through; the
  // thread that runs this (a signal handler may have cut into its own making) is not
  // waited for: it makes nothing more.
  const pid_t self = thisThread();
  for (pid_t maker = makingThread.load(); maker != 0 && maker != self;
       maker = makingThread.load()) {
  }
  for (Slot& slot : slots) {
    int expected = kHeld;
    if (slot.state.compare_exchange_strong(expected, kClaimed)) ::unlink(slot.path);
  }
}
