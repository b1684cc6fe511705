/*
 * Reads the environment and small start-up files with POSIX calls, turning system errors into
 * runtime_error messages.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/environment.h"
#include "platform/unique_fd.h"

std::optional<std::string> environmentValue(std::string_view name) {
  // The pointer getenv returns is copied into a string at once.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  const auto failure = [&](int error) {
    return std::runtime_error("Cannot read file '" + path + "': " + std::strerror(error));
  };
  // Not blocking: a FIFO or a device named by mistake must not hold the start.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // Only a missing file is nullopt; any other failure to open raises.
    if (errno == ENOENT) return std::nullopt;
    throw failure(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw failure(errno);
  // The open succeeds on a folder, FIFO or device, so the file kind is checked after fstat.
  if (!S_ISREG(info.st_mode)) {
    throw std::runtime_error("Cannot read file '" + path + "': not a regular file");
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A read cut short by a signal is tried again.
      if (errno == EINTR) continue;
      throw failure(errno);
    }
    // The limit is checked before appending, so text never exceeds it: with limit 20000, a first
    // block of 16384 passes, and a second of 16384 raises without being kept. A file of exactly
    // limit bytes passes.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      throw std::runtime_error("File '" + path + "' is larger than " + std::to_string(limit) +
                               " bytes");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}
