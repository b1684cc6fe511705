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

#include <string>
#include <string_view>

std::string screenSafe(std::string_view text);
// The same, appended to out. When afterLineFeed is not empty it is written after every
// line feed kept, so that the continuation lines of one text can be set apart (indented)
// from lines that begin a new one.
void appendScreenSafe(std::string& out, std::string_view text, std::string_view afterLineFeed = {});

// Whether a chat line from `sender` whose text is `said` mentions the user `screenName`:
// it holds the name as a whole word, ASCII letters compared without case ("Alice" and
// "ALICE" mention alice, "malice" and "alice_2" do not). Letters, digits and "_" are word
// characters; so is every other character outside ASCII but punctuation, symbols, spaces
// and U+FFFD. A line of the user's own (`sender` == `screenName`) never mentions, nor
// does any line while the name is empty. Any thread.
bool isMention(std::string_view screenName, std::string_view sender, std::string_view said);
