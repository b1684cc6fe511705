// Output written by a thread of its own, so that the thread that makes the text goes on
// (reading and taking apart what arrives next) while the terminal takes the last block.
// Showing a burst then costs about the longer of the two instead of their sum.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/terminal.h"

// Until start(), every write goes straight to the target, as if this were not there. After
// it, write() copies the bytes into a buffer of kBufferBytes and returns; the object's
// thread hands them to the target in the order written. A write that finds the buffer full
// waits for room, so a terminal that stops taking text holds the writers back as a
// blocking write would, and the memory stays bounded. The destructor writes out what is
// left, then ends the thread.
//
// Threads: the writers serialise their calls (write, writeLine, flush), as TextOutput asks;
// start() before the first write that may come from another thread. Raises nothing: when
// the thread cannot be made, writes stay direct.
class BackgroundOutput final : public TextOutput {
 public:
  // target must outlive this object; after start() only this object's thread writes to it.
  explicit BackgroundOutput(TextOutput& target) : target_(target) {}
  ~BackgroundOutput() override;
  BackgroundOutput(const BackgroundOutput&) = delete;
  BackgroundOutput& operator=(const BackgroundOutput&) = delete;

  void start();
  void write(std::string_view bytes) override;
  // Returns once everything written so far has been handed to the target.
  void flush() override;

  // A key's echo waits behind at most this much text.
  static constexpr std::size_t kBufferBytes = 256 * 1024;

 private:
  void writeOut();

  TextOutput& target_;
  std::unique_ptr<char[]> buffer_;
  // Bytes ever put in and ever taken out; the difference is what the buffer holds. The
  // writers wait on taken_ for room, the thread on changes_ for bytes or the end.
  std::atomic<std::uint64_t> put_{0};
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<std::uint32_t> changes_{0};
  std::atomic<bool> ending_{false};
  std::thread thread_;
};
