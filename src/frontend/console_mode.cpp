/*
 * Picks the console from the plain flag, TERM and whether standard output is a terminal; the
 * overload without inputs reads both from the process and applies the same rule.
 */
#include "frontend/console_mode.h"

#include <string_view>

#include "platform/environment.h"
#include "platform/terminal.h"

ConsoleMode chooseConsoleMode(bool plainFlag, const char* term, bool outputIsTerminal) {
  if (plainFlag || !outputIsTerminal || term == nullptr) return ConsoleMode::plain;
  const std::string_view name(term);
  return name.empty() || name == "dumb" ? ConsoleMode::plain : ConsoleMode::interactive;
}

ConsoleMode chooseConsoleMode(bool plainFlag) {
  const std::optional<std::string> term = environmentValue("TERM");
  return chooseConsoleMode(plainFlag, term ? term->c_str() : nullptr, outputIsTerminal());
}
