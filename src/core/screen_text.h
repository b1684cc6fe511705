// Making text from the network safe to show on a terminal.
//
// What comes out is valid UTF-8 whose only control functions are tab and the line breaks
// kept below, whatever bytes went in:
// - control bytes 0-31 and 127 in caret form ("^[" for ESC, "^G" for BEL, "^?" for DEL),
//   except tab, line feed, and a carriage return directly followed by a line feed;
// - the C1 controls U+0080-U+009F (CSI, OSC, NEL ...), the line and paragraph separators
//   U+2028-U+2029 and the bidirectional embeddings, overrides and isolates U+202A-U+202E
//   and U+2066-U+2069 as "<U+" and four hexadecimal digits ">" ("<U+009B>");
// - each ill-formed UTF-8 sequence (each maximal piece of one that a decoder takes before
//   it sees the fault: a stray byte, an overlong or surrogate form, a cut sequence) as one
//   U+FFFD;
// - everything else unchanged.
// Any thread; nothing here keeps state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string screenSafe(std::string_view text);
// Only the ill-formed UTF-8 replaced, as above (each maximal piece as one U+FFFD); every
// other byte, control bytes included, kept: for text that is escaped by other means (JSON).
std::string repairedUtf8(std::string_view text);
// text as one JSON string, quotes included, appended to out: ill-formed UTF-8 replaced as
// repairedUtf8 does, the quote, the backslash and the control bytes 0-31 escaped (\n, \u001b),
// everything else kept. The same bytes the JSON library writes for the repaired text, without
// building a value first: a bot's chat lines go out by the thousand.
void appendJsonString(std::string& out, std::string_view text);
// The same for a name (a user's, a file's), which stays on one line: tab, line feed and
// carriage return are shown in caret form too ("^I", "^J", "^M").
std::string screenSafeName(std::string_view name);
void appendScreenSafeName(std::string& out, std::string_view name);
// The same, appended to out. When afterLineFeed is not empty it is written after every
// line feed kept, so that the continuation lines of one text can be set apart (indented)
// from lines that begin a new one.
void appendScreenSafe(std::string& out, std::string_view text, std::string_view afterLineFeed = {});

// Most shown text one value from the network makes: past it the value is cut, so that a
// hostile peer cannot make the client hold (and a screen keep) gigabytes of it.
inline constexpr std::size_t kMaxShownBytes = std::size_t{1} << 20;
// Bytes of a value that are enough to show it cut: each byte taken makes at least one byte
// of shown text, and deciding on the last one looks at most three bytes further.
inline constexpr std::size_t kShownReadBytes = kMaxShownBytes + 4;

// appendScreenSafe, stopping before the shown text passes kMaxShownBytes (never inside a
// character, a caret form or a line break). When the value goes on past what was shown,
// "... (N bytes more)" follows, N counting the value's bytes not shown. text may be only
// the value's beginning (read back from disk in part): wholeLength is then the value's
// whole length, and text must hold at least kShownReadBytes of it; 0 means text is whole.
void appendCutForScreen(std::string& out, std::string_view text,
                        std::string_view afterLineFeed = {}, std::size_t wholeLength = 0);
std::string cutForScreen(std::string_view text, std::size_t wholeLength = 0);
// The same cut for text that is escaped by other means (JSON): ill-formed UTF-8 replaced as
// repairedUtf8 does, every other byte kept, and the cut at the same bound.
std::string cutRepaired(std::string_view text, std::size_t wholeLength = 0);
// The same for a name (a sender, a user, a file): line breaks and tabs shown escaped, as
// screenSafeName does, so that a name stays on its line.
std::string cutNameForScreen(std::string_view name, std::size_t wholeLength = 0);

// Whether a chat line from `sender` whose text is `said` mentions the user `screenName`:
// it holds the name as a whole word, ASCII letters compared without case ("Alice" and
// "ALICE" mention alice, "malice" and "alice_2" do not). Letters, digits and "_" are word
// characters; so is every other character outside ASCII but punctuation, symbols, spaces
// and U+FFFD. A line of the user's own (`sender` == `screenName`) never mentions, nor
// does any line while the name is empty. Any thread.
bool isMention(std::string_view screenName, std::string_view sender, std::string_view said);
// Whether `said` holds `word` as a whole word, by the same rule as isMention (an empty
// word never). Any thread.
bool holdsWord(std::string_view said, std::string_view word);
