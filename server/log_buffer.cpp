#include "server/log_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

LogBuffer::LogBuffer(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {}

void LogBuffer::add(LogKind kind, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  if (!fits(text.size()) && (kind == LogKind::chatter || !makeRoom(text.size()))) {
    ++dropped_;
  } else {
    push(kind, std::move(text));
  }
  writeOut();
}

bool LogBuffer::makeRoom(std::size_t bytes) {
  // The front line may be partly written already: it stays.
  std::size_t i = writtenOfFront_ > 0 ? 1 : 0;
  while (!fits(bytes) && i < lines_.size()) {
    if (lines_[i].kind == LogKind::chatter) {
      held_ -= lines_[i].text.size();
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      ++dropped_;
    } else {
      ++i;
    }
  }
  return fits(bytes);
}

void LogBuffer::push(LogKind kind, std::string text) {
  held_ += text.size();
  lines_.push_back({std::move(text), kind});
}

void LogBuffer::noteDropped() {
  if (dropped_ == 0) return;
  std::string note = "log: " + std::to_string(dropped_) + " lines dropped\n";
  // Room, not a gap: said while the buffer is still nearly full, the count would take the
  // place of lines and soon need another.
  if (held_ + note.size() > capacity_ / 2) return;
  dropped_ = 0;
  push(LogKind::security, std::move(note));
}

void LogBuffer::writeOut() {
  noteDropped();
  while (!lines_.empty()) {
    const std::string& text = lines_.front().text;
    const ssize_t n = ::write(fd_, text.data() + writtenOfFront_, text.size() - writtenOfFront_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // Nowhere to write: what waits is lost, and said so should the log come back.
      dropped_ += lines_.size();
      lines_.clear();
      held_ = 0;
      writtenOfFront_ = 0;
      return;
    }
    writtenOfFront_ += static_cast<std::size_t>(n);
    if (writtenOfFront_ == text.size()) {
      held_ -= text.size();
      lines_.pop_front();
      writtenOfFront_ = 0;
      // Room has come back: the first thing in it is how much was left out.
      noteDropped();
    }
  }
}

LogOutput::LogOutput(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    watchable_ = false;
    return;
  }
  // A description of our own: making the shared one non-blocking would surprise whoever
  // else writes through it (a shell on the same terminal).
  own_.reset(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                    O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (own_) return;
  // A socket cannot be opened anew; it is ours alone in practice (the journal's stream).
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
    restoreFlags_ = flags;
  }
}

LogOutput::~LogOutput() {
  if (restoreFlags_ >= 0) ::fcntl(fd_, F_SETFL, restoreFlags_);
}
