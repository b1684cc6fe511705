/*
 * Builds the fixed texts every front end shows: the bracketed resource totals, the hint, the
 * completion command list, a candidate line and the key help. Each function builds its result from
 * its arguments and constants alone; fullScreenKeyHelp extends the interactive console's help.
 */
#include "frontend/shared_texts.h"

#include "core/commands.h"
#include "core/screen_text.h"

std::string resourceLine(const ResourceTotals& totals) {
  std::string line;
  // Labels and totals share one index, so the order of kResourceLabels is the order shown; a space
  // separates parts, none trails.
  for (std::size_t i = 0; i < kResourceCount; ++i) {
    if (i > 0) line += ' ';
    line += '[';
    line += kResourceLabels[i].name;
    line += ": ";
    line += totals[i];
    line += ']';
  }
  return line;
}

std::string hintLine(std::string_view suggestion) {
  std::string line = "Hint: try ";
  line += suggestion;
  return line;
}

std::vector<std::string> completionCommands() {
  return {kLocalCommands.begin(), kLocalCommands.end()};
}

std::string candidateLine(const std::vector<std::string>& candidates) {
  std::string line;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) line += "  ";
    // Each candidate goes through appendScreenSafe rather than being appended raw.
    appendScreenSafe(line, candidates[i]);
  }
  return line;
}

std::vector<std::string> consoleKeyHelp(ConsoleMode mode) {
  if (mode == ConsoleMode::plain) {
    return {"Keys: Enter sends the line, Backspace takes back the last character."};
  }
  // Short lines: the full screen puts a time stamp before each, and 80 columns is common.
  return {
      "Keys: Enter sends the line;",
      "  Left, Right, Home, End, Ctrl+A, Ctrl+E move in it;",
      "  Backspace, Delete, Ctrl+U, Ctrl+K, Ctrl+W delete;",
      "  Up and Down walk the lines typed; Tab completes a command or a name;",
      "  Ctrl+L clears the screen; Ctrl+C throws the line away;",
      "  Esc or Ctrl+C at a prompt cancels it, as does an empty answer.",
      "Commands start with @: \"/quit\" is not sent, \"//text\" sends \"/text\".",
  };
}

std::vector<std::string> fullScreenKeyHelp() {
  std::vector<std::string> keys = consoleKeyHelp(ConsoleMode::interactive);
  // Each insert goes just before the last line, after the previous insert, so the added keys keep
  // their written order and the commands line stays last.
  keys.insert(keys.end() - 1, "  PageUp and PageDown scroll, End returns to the newest line;");
  keys.insert(keys.end() - 1, "  Ctrl+Home shows the oldest line, Ctrl+End the newest;");
  keys.insert(keys.end() - 1, "  Ctrl+R searches the lines, Esc ends the search;");
  keys.insert(keys.end() - 1, "  F2 shows and hides the user list.");
  return keys;
}
