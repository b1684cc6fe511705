// How many screen cells a character takes, as terminals draw it (from utf8proc's
// Unicode tables): 0 for combining marks and other zero-width code points, 2 for wide
// East Asian characters and emoji, 1 otherwise. Any thread.
#pragma once

int displayWidth(char32_t codePoint);
