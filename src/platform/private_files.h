// Files only the user may read: the client's logs and input history.
//
// A folder or file of someone else's, or a symbolic link where a file belongs, is refused:
// another local user who can guess the path (a shared /tmp as XDG_STATE_HOME, a folder made
// writable by mistake) must not make the client write into a file of their choosing or read
// what it writes.
//
// Threads: any; objects belong to one thread at a time. Failures raise std::runtime_error
// with the text to show.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

// Makes `path` a folder with its missing parents, each new one 0700. The last one must end
// up a real folder (not a link) owned by the user, and is set to 0700. Raises "Cannot make
// folder '" + path + "': " + the reason.
void makePrivateFolder(const std::string& path);

// A file opened for appending, created 0600. Opening follows no symbolic link at the last
// step and refuses anything but a regular file owned by the user.
class AppendFile {
 public:
  // Raises "Cannot open file '" + path + "': " + the reason.
  explicit AppendFile(const std::string& path);
  // Writes all of text at the end, however many writes that takes. Raises "Cannot write
  // file '" + path + "': " + the reason (a full disk: "No space left on device").
  void append(std::string_view text);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd fd_;
};

// Writes data to path whole, as a new 0600 file renamed over the old one, so a crash leaves
// the old file or the new one. Raises "Cannot write file '" + path + "': " + the reason.
void writePrivateFile(const std::string& path, std::string_view data);

// The names of the regular files directly in `folder`; empty when it cannot be read.
std::vector<std::string> fileNamesIn(const std::string& folder);

// The last maxBytes bytes of the file at path (all of a smaller one); nullopt when it cannot
// be read. Follows no symbolic link at the last step.
std::optional<std::string> readFileTail(const std::string& path, std::size_t maxBytes);
