#include "frontend/console_mode.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

ConsoleMode chooseConsoleMode(bool plainFlag, const char* term, bool outputIsTerminal) {
  if (plainFlag || !outputIsTerminal || term == nullptr) return ConsoleMode::plain;
  const std::string_view name(term);
  return name.empty() || name == "dumb" ? ConsoleMode::plain : ConsoleMode::interactive;
}

ConsoleMode chooseConsoleMode(bool plainFlag) {
  return chooseConsoleMode(plainFlag, std::getenv("TERM"), ::isatty(STDOUT_FILENO) == 1);
}
