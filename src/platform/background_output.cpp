/*
 * Hands written bytes to the target through a ring buffer that one thread of its own drains.
 * write() copies into the buffer and advances put_; writeOut() writes the longest run that does
 * not wrap and advances taken_. The two counters only ever grow, so their difference is what the
 * buffer holds. Writers sleep on taken_ for room, and the thread sleeps on changes_, which every
 * put and the destructor bump. Before start(), or when the thread cannot be made, buffer_ is null
 * and writes go straight to the target.
 */
#include "platform/background_output.h"

#include <algorithm>
#include <cstring>
#include <system_error>

BackgroundOutput::~BackgroundOutput() {
  if (!thread_.joinable()) return;
  // ending_ is set before changes_ is bumped, so the woken thread sees it, but it returns only
  // once put_ equals taken_, so what is left is written out first.
  ending_.store(true, std::memory_order_release);
  changes_.fetch_add(1, std::memory_order_release);
  changes_.notify_one();
  thread_.join();
}

void BackgroundOutput::start() {
  if (thread_.joinable()) return;
  buffer_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
  try {
    thread_ = std::thread([this] { writeOut(); });
  } catch (const std::system_error&) {
    // With no buffer, write() and flush() fall back to the direct path.
    buffer_.reset();
  }
}

void BackgroundOutput::write(std::string_view bytes) {
  if (!buffer_) {
    target_.write(bytes);
    return;
  }
  while (!bytes.empty()) {
    const std::uint64_t put = put_.load(std::memory_order_relaxed);
    const std::uint64_t taken = taken_.load(std::memory_order_acquire);
    // put - taken never passes kBufferBytes: put 300000 and taken 100000 leave 262144 - 200000 =
    // 62144 bytes of room.
    const std::size_t room = kBufferBytes - static_cast<std::size_t>(put - taken);
    if (room == 0) {
      taken_.wait(taken, std::memory_order_acquire);
      continue;
    }
    const std::size_t at = static_cast<std::size_t>(put % kBufferBytes);
    // A copy stops at the buffer's end: at 262000 with 5000 bytes to put, 144 go now and the rest
    // go from index 0 on the next pass.
    const std::size_t count = std::min({room, bytes.size(), kBufferBytes - at});
    std::memcpy(buffer_.get() + at, bytes.data(), count);
    bytes.remove_prefix(count);
    // The release store publishes the memcpy to the thread's acquire load of put_.
    put_.store(put + count, std::memory_order_release);
    changes_.fetch_add(1, std::memory_order_release);
    changes_.notify_one();
  }
}

void BackgroundOutput::flush() {
  if (!buffer_) return;
  // Only bytes put before this call are waited for; later writes do not hold it.
  const std::uint64_t put = put_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t taken = taken_.load(std::memory_order_acquire);
    if (taken == put) return;
    taken_.wait(taken, std::memory_order_acquire);
  }
}

void BackgroundOutput::writeOut() {
  for (;;) {
    // changes_ is read before put_, so a put that lands after the check bumps it past seen and the
    // wait below returns at once instead of sleeping.
    const std::uint32_t seen = changes_.load(std::memory_order_acquire);
    const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    const std::uint64_t put = put_.load(std::memory_order_acquire);
    if (put == taken) {
      if (ending_.load(std::memory_order_acquire)) return;
      changes_.wait(seen, std::memory_order_acquire);
      continue;
    }
    // The longest run that does not wrap round the end of the buffer, in one write.
    const std::size_t at = static_cast<std::size_t>(taken % kBufferBytes);
    const std::size_t count = std::min(static_cast<std::size_t>(put - taken), kBufferBytes - at);
    target_.write({buffer_.get() + at, count});
    taken_.store(taken + count, std::memory_order_release);
    // notify_all wakes both a writer waiting for room and a flush waiting for taken_ to reach its
    // mark.
    taken_.notify_all();
  }
}
