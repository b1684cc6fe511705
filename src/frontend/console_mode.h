// Which console the client runs: the plain one, which only ever appends text, or the
// interactive one, which edits the typed line in place and keeps it whole under incoming
// text.
#pragma once

enum class ConsoleMode {
  plain,        // keys echoed as typed; for terminals that cannot move the cursor
  interactive,  // the line editor on the bottom row
};

// Plain when asked for (plainFlag), when TERM is unset, empty or "dumb", or when
// standard output is not a terminal; interactive otherwise.
ConsoleMode chooseConsoleMode(bool plainFlag);
// The same rule with its inputs given.
ConsoleMode chooseConsoleMode(bool plainFlag, const char* term, bool outputIsTerminal);
