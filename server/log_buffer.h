// The server's log on its way out: lines wait in a bounded buffer until the descriptor
// takes them, so that a slow reader of the log (a full pipe, a busy journal) never holds
// up the loop.
//
// When a line does not fit: a chatter line is left out; a security line pushes queued
// chatter lines out (oldest first) until it fits, and is left out itself only when the
// buffer holds nothing else to push out. Lines left out are counted, and once the buffer
// is down to half full the log says "log: N lines dropped".
//
// Threads: one at a time. Raises nothing; a failed write loses what was waiting,
// counted as dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "server/log_line.h"

class LogBuffer {
 public:
  // Writes to fd (not owned, best non-blocking: see LogOutput); holds at most capacity
  // bytes of lines not yet written.
  LogBuffer(int fd, std::size_t capacity);

  // Queues the line (a line end is added) and writes what the descriptor takes now.
  void add(LogKind kind, std::string_view line);
  // Writes queued lines as far as the descriptor takes them without waiting.
  void writeOut();

  bool empty() const { return lines_.empty(); }
  // Bytes of lines waiting, never more than the capacity.
  std::size_t held() const { return held_; }
  // Lines left out since the log last said so.
  std::size_t dropped() const { return dropped_; }

 private:
  struct Line {
    std::string text;  // with its line end
    LogKind kind;
  };
  bool fits(std::size_t bytes) const { return held_ + bytes <= capacity_; }
  // Pushes queued chatter lines out, oldest first, until bytes fit; false when they cannot.
  bool makeRoom(std::size_t bytes);
  void push(LogKind kind, std::string text);
  void noteDropped();

  int fd_;
  std::size_t capacity_;
  std::deque<Line> lines_;
  // Bytes of the front line already written.
  std::size_t writtenOfFront_ = 0;
  std::size_t held_ = 0;
  std::size_t dropped_ = 0;
};

// A descriptor that writes where fd writes without ever waiting: a pipe or terminal is
// opened anew, non-blocking, leaving fd's own mode alone; a socket is made non-blocking
// until this goes; a regular file, which never keeps a writer waiting, is used as it is.
class LogOutput {
 public:
  explicit LogOutput(int fd);
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  int fd() const { return own_ ? own_.get() : fd_; }
  // False for a regular file: it needs no watching (and cannot be watched).
  bool watchable() const { return watchable_; }

 private:
  int fd_;
  UniqueFd own_;
  int restoreFlags_ = -1;
  bool watchable_ = true;
};
