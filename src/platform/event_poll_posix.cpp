/*
 * Wraps epoll: interest bits become epoll flags, events come back as Readiness bits, and the
 * caller's key rides in the event data. No edge-triggered flag is set, so a descriptor stays
 * reported while it is ready.
 */
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/event_poll.h"

namespace {

// Only reading and writing are asked for; epoll reports hang-ups and errors unasked, so an
// interest of 0 still yields kHangUp and kFailed.
std::uint32_t systemInterest(std::uint32_t interest) {
  return ((interest & kReadable) != 0 ? std::uint32_t{EPOLLIN} : 0u) |
         ((interest & kWritable) != 0 ? std::uint32_t{EPOLLOUT} : 0u);
}

std::uint32_t readiness(std::uint32_t events) {
  return ((events & EPOLLIN) != 0 ? std::uint32_t{kReadable} : 0u) |
         ((events & EPOLLOUT) != 0 ? std::uint32_t{kWritable} : 0u) |
         ((events & (EPOLLHUP | EPOLLRDHUP)) != 0 ? std::uint32_t{kHangUp} : 0u) |
         ((events & EPOLLERR) != 0 ? std::uint32_t{kFailed} : 0u);
}

int control(int poll, int operation, int fd, std::uint32_t interest, std::uint64_t key) {
  epoll_event event{};
  event.events = systemInterest(interest);
  event.data.u64 = key;
  // errno is read right after the failing call, before anything can change it.
  return ::epoll_ctl(poll, operation, fd, &event) == 0 ? 0 : errno;
}

}  // namespace

EventPoll::EventPoll() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!fd_) {
    throw std::runtime_error(std::string("Unable to create the event loop: ") +
                             std::strerror(errno));
  }
}

int EventPoll::add(int fd, std::uint32_t interest, std::uint64_t key) {
  return control(fd_.get(), EPOLL_CTL_ADD, fd, interest, key);
}

int EventPoll::modify(int fd, std::uint32_t interest, std::uint64_t key) {
  return control(fd_.get(), EPOLL_CTL_MOD, fd, interest, key);
}

void EventPoll::remove(int fd) {
  epoll_event unused{};
  ::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, &unused);
}

std::size_t EventPoll::wait(std::span<PollEvent> out, int timeoutMillis) {
  constexpr std::size_t kBatch = 256;
  std::array<epoll_event, kBatch> events;
  // At most 256 events come back per call, however large out is; the rest wait for the next call.
  const int most = static_cast<int>(std::min(out.size(), kBatch));
  const int count = ::epoll_wait(fd_.get(), events.data(), most, timeoutMillis);
  if (count < 0) {
    // An interrupted wait returns 0, as a timeout does.
    if (errno == EINTR) return 0;
    throw std::runtime_error(std::string("The event loop failed: ") + std::strerror(errno));
  }
  for (int i = 0; i < count; ++i) {
    out[static_cast<std::size_t>(i)] = {events[static_cast<std::size_t>(i)].data.u64,
                                        readiness(events[static_cast<std::size_t>(i)].events)};
  }
  return static_cast<std::size_t>(count);
}
