// Readiness of many descriptors at once, for a server's event loop: a thin owner of the
// system's event poll set.
//
// Threads: one thread uses an EventPoll at a time. Descriptors are not owned: a watched
// descriptor must be removed (or closed, which removes it) by its owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/unique_fd.h"

// Bits of interest and of readiness.
enum Readiness : std::uint32_t {
  kReadable = 1u << 0,
  kWritable = 1u << 1,
  // Reported whether asked for or not.
  kHangUp = 1u << 2,
  kFailed = 1u << 3,
};

struct PollEvent {
  std::uint64_t key = 0;    // as given to add() or modify()
  std::uint32_t ready = 0;  // Readiness bits
};

class EventPoll {
 public:
  // Raises std::runtime_error "Unable to create the event loop: " + the system's reason.
  EventPoll();

  // Watches fd for the Readiness bits in interest (0: only hang-ups and failures); its
  // events carry key. Return 0, or the system's error number (nothing raised).
  int add(int fd, std::uint32_t interest, std::uint64_t key);
  int modify(int fd, std::uint32_t interest, std::uint64_t key);
  // Stops watching fd; nothing happens when it is not watched.
  void remove(int fd);

  // Waits up to timeoutMillis (negative: no limit, 0: not at all) for events and puts at
  // most out.size() of them in out; returns how many. An interrupted wait returns 0.
  // Raises std::runtime_error "The event loop failed: " + the system's reason.
  std::size_t wait(std::span<PollEvent> out, int timeoutMillis);

 private:
  UniqueFd fd_;
};
