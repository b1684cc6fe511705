// How many screen cells a code point takes. Every part of the client that measures text
// for the terminal (the line editor, the consoles, the full screen's layout) and the
// screen library that draws it use the same rule: the C library's wcwidth in the user's
// locale. Any thread, once useUtf8Locale has run.
#pragma once

// U+200D joins the code points around it into one picture on some terminals and not on
// others: what is measured cannot be sure of what is drawn, so it is never drawn (the
// parts stand side by side).
inline constexpr char32_t kZeroWidthJoiner = 0x200D;

// 0 for combining marks and other zero-width code points, 2 for wide East Asian
// characters and most emoji, 1 for others, -1 for code points that cannot be shown
// (controls, unassigned ones). Runs useUtf8Locale first when nobody has.
int displayWidth(char32_t codePoint);

// Takes the character type from the user's locale, or C.UTF-8 when that is not UTF-8:
// every text of the client is UTF-8. Changes the process's locale: call it on the main
// thread before other threads start.
void useUtf8Locale();
