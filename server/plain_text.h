// Client text that may reach a terminal or the server's log: what passes as it is and how
// the rest is shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Client text made safe for one log line, cut after about `limit` bytes of it with "...":
// C0 controls and DEL become '?'; C1 controls (U+0080 to U+009F, NEL among them), the line
// and paragraph separators U+2028 and U+2029 and the bidirectional overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069) are written as "<U+0085>"; each invalid UTF-8
// sequence becomes U+FFFD. Everything else, printable UTF-8, passes unchanged.
std::string printable(std::string_view text, std::size_t limit = 80);
// The same appended to out, for a line made of several parts without a string for each.
void appendPrintable(std::string& out, std::string_view text, std::size_t limit = 80);

// True when text is valid UTF-8 with none of the characters printable() replaces: one line
// that a terminal shows as it is.
bool isPlainLine(std::string_view text);
