// Linked into a copy of the client for the tests (kq7com-held): the writer of a received
// file stops for good at the one moment a fatal signal could leave a temporary file
// behind (complete, named, not yet renamed into place) and says so on standard error, so
// that a test can send the signal exactly then instead of hoping to hit that moment.
#include <unistd.h>

#include <string>

#include "platform/files.h"

namespace {

void holdForever(const char* temporaryPath) {
  // "\r\n": the consoles turn the terminal's own line-end processing off.
  const std::string note = std::string("Held before rename: ") + temporaryPath + "\r\n";
  if (::write(STDERR_FILENO, note.data(), note.size()) < 0) {
    // Nobody to tell; the test then fails waiting for the note.
  }
  for (;;) ::pause();
}

// Before main() runs, so before any file can be written.
[[maybe_unused]] const bool installed = [] {
  setBeforeRenameHook(holdForever);
  return true;
}();

}  // namespace
