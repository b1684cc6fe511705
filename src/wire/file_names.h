// The rule for a file name that travels between client and server.
#pragma once

#include <string_view>

// A plain name in the working directory: not empty, ".", "..", and without "/", "\" or a
// zero byte. A name with a directory part could reach anywhere on the disk; the client
// writes only such names, and the server serves only such names (with checks of its own
// on top). Any thread.
namespace wire {
inline bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}
}  // namespace wire
