// The chat logs: every line the user sees, kept per server and per day.
//
//   FOLDER/HOST_PORT/YYYY-MM-DD.log    (FOLDER: $XDG_STATE_HOME/kq7com/logs by default)
//
// Each line is written with the local date and time before it ("2026-12-13 10:04:05 "),
// as shown (screen-safe, without colours or control codes). Lines shown before any
// connection go to the folder "local". Folders are 0700 and files 0600 (see
// platform/private_files.h). The lines of one batch are appended in one write as they
// are shown, so a crash or a kill loses nothing that was on the screen.
//
// A failure (a full disk, a folder that cannot be made) is reported once through the
// report callback and logging stops until the next change of server; the client goes on.
//
// Threads: one thread at a time (the caller holds the front end's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_files.h"

// The folder name of a server: "HOST_PORT", with every byte outside letters, digits, ".",
// "-" and ":" as "_", and "local" for none. A host such as "../x" cannot leave the logs'
// folder: the dots stay, but never alone ("..": "_.").
std::string logFolderName(std::string_view host, std::uint16_t port);

// "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS" of a time in milliseconds since 1970, local time.
std::string localDate(std::int64_t unixMillis);
std::string localDateTime(std::int64_t unixMillis);

class ChatLog {
 public:
  // folder: where the servers' folders go (made when the first line is written).
  // report: shows a failure once.
  ChatLog(std::string folder, std::function<void(const std::string&)> report);

  // Lines from now on go to this server's folder ("local" when empty).
  void setServer(std::string folderName);
  // Appends the lines shown at `now` (milliseconds since 1970) in one write; a line break
  // inside a line is written as a space, so each shown line stays one log line.
  void append(std::span<const std::string_view> lines, std::int64_t now);
  void append(std::span<const std::string> lines, std::int64_t now);

  // The last `count` lines of the newest log in the server's folder, without their time
  // stamps' changes (as written); empty when there is none. Reads at most the file's last
  // MiB. Raises nothing: a log that cannot be read gives no lines.
  std::vector<std::string> lastLines(const std::string& folderName, std::size_t count) const;

 private:
  void open(std::int64_t now);

  std::string folder_;
  std::function<void(const std::string&)> report_;
  std::string server_ = "local";
  std::string day_;
  std::unique_ptr<AppendFile> file_;
  bool failed_ = false;
};
