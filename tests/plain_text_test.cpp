/*
 * Checks printable, which turns text into a line safe for a log, and isPlainLine, which is true
 * only when the text needs no change. C0 controls and DEL become '?', a chosen set of C1,
 * separator and bidirectional characters becomes a <U+XXXX> tag, and invalid UTF-8 becomes U+FFFD
 * for each bad byte but once for a sequence cut short. Long text is cut after a whole character
 * and marked with "...".
 */
#include "server/plain_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

struct Case {
  std::string text;
  std::string logged;
  bool plain;
};

TEST(PlainText, LogLinesShowOnlyPrintableText) {
  using namespace std::string_literals;
  // The cases that keep U+00A0 and U+206A raw mark where the tagged ranges end. U+009F and U+2069
  // are tagged, and the characters just after them are passed through.
  const Case kCases[] = {
      {"plain text", "plain text", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       true},
      {"a\x1B[2Jb\r\n", "a?[2Jb??", false},
      {"nul\0del\x7F"s, "nul?del?", false},
      {"\xC2\x85next", "<U+0085>next", false},  // NEL
      {"\xC2\x9B"
       "2J",
       "<U+009B>2J", false},  // CSI
      {"\xC2\x80\xC2\x9F\xC2\xA0", "<U+0080><U+009F>\xC2\xA0", false},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a<U+2028>b<U+2029>", false},
      {"\xE2\x80\xAA\xE2\x80\xAE"
       "abc",
       "<U+202A><U+202E>abc", false},
      {"\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xAA", "<U+2066><U+2069>\xE2\x81\xAA", false},
      {"\x9B"
       "2J",
       kReplacement + "2J", false},  // a lone C1 byte
      {"\xFF\xFE", kReplacement + kReplacement, false},
      {"\xE2\x80", kReplacement, false},  // cut short: one sequence
      {"\xE2\x80x", kReplacement + "x", false},
      {"\xC0\xAF", kReplacement + kReplacement, false},                     // overlong
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement, false},  // surrogate
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement, false},
      {"", "", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(printable(c.text), c.logged) << c.text;
    EXPECT_EQ(isPlainLine(c.text), c.plain) << c.text;
  }
}

TEST(PlainText, LongTextIsCutAtACharacter) {
  // With no limit given, 80 characters are kept: 100 x's give 80 and "...", while exactly 80 give
  // no mark.
  EXPECT_EQ(printable(std::string(100, 'x')), std::string(80, 'x') + "...");
  EXPECT_EQ(printable(std::string(80, 'x')), std::string(80, 'x'));
  // The character that crosses the limit is kept whole.
  EXPECT_EQ(printable("ab\xC3\xA9"
                      "cd",
                      3),
            "ab\xC3\xA9...");
  // The limit counts characters of the input. "ab" plus U+0085 is three, so nothing is cut and no
  // "..." follows, even though the tag is eight bytes long.
  EXPECT_EQ(printable("ab\xC2\x85", 3), "ab<U+0085>");
}

}  // namespace
