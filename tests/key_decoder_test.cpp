// The key decoder, as a table of the bytes a terminal sends and the key events they give.
#include "frontend/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A key event as a short word, so tables read as what was pressed.
std::string describe(const KeyEvent& e) {
  switch (e.key) {
    case Key::text:
      return "'" + e.text + "'";
    case Key::enter:
      return "enter";
    case Key::tab:
      return "tab";
    case Key::backspace:
      return "backspace";
    case Key::deleteKey:
      return "delete";
    case Key::left:
      return "left";
    case Key::right:
      return "right";
    case Key::up:
      return "up";
    case Key::down:
      return "down";
    case Key::home:
      return "home";
    case Key::end:
      return "end";
    case Key::wordLeft:
      return "wordLeft";
    case Key::wordRight:
      return "wordRight";
    case Key::control:
      return std::string("ctrl-") + e.letter;
    case Key::escape:
      return "escape";
    case Key::cursorReport:
      return "at " + std::to_string(e.row) + "," + std::to_string(e.column);
    case Key::pageUp:
      return "pageUp";
    case Key::pageDown:
      return "pageDown";
    case Key::f2:
      return "f2";
    case Key::f3:
      return "f3";
    case Key::ctrlHome:
      return "ctrlHome";
    case Key::ctrlEnd:
      return "ctrlEnd";
    case Key::paste:
      return "paste(" + e.text + ":" + std::to_string(e.pastedBytes) + ")";
  }
  return "?";
}

// Feeds each piece, with a pause (no byte within the gap) after every piece but the last.
std::string decode(const std::vector<std::string>& pieces) {
  KeyDecoder decoder;
  std::vector<KeyEvent> events;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    for (char c : pieces[i]) decoder.feed(static_cast<unsigned char>(c), events);
    if (i + 1 < pieces.size()) decoder.pause(events);
  }
  std::string words;
  for (const KeyEvent& e : events) words += (words.empty() ? "" : " ") + describe(e);
  if (decoder.waiting()) words += words.empty() ? "(waiting)" : " (waiting)";
  return words;
}

struct DecodeCase {
  std::vector<std::string> pieces;
  std::string events;
};

TEST(KeyDecoder, TurnsBytesIntoKeys) {
  const DecodeCase cases[] = {
      {{"ab"}, "'a' 'b'"},
      {{"\r\n"}, "enter enter"},
      {{"\x7f\b\t"}, "backspace backspace tab"},
      {{"\x01\x03\x04\x0c\x17"}, "ctrl-a ctrl-c ctrl-d ctrl-l ctrl-w"},
      {{"\x1b[A\x1b[B\x1b[C\x1b[D"}, "up down right left"},
      {{"\x1bOA\x1bOB\x1bOC\x1bOD\x1bOH\x1bOF"}, "up down right left home end"},
      {{"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~"}, "home end home end home end"},
      {{"\x1b[3~"}, "delete"},
      {{"\x1b[5~\x1b[6~\x1bOQ\x1b[12~"}, "pageUp pageDown f2 f2"},
      {{"\x1bOR\x1b[13~"}, "f3 f3"},
      {{"\x1b[1;5D\x1b[1;5C\x1b[1;3D\x1b[1;3C\x1b"
        "b\x1b"
        "f"},
       "wordLeft wordRight wordLeft wordRight wordLeft wordRight"},
      {{"\x1b[1;2D"}, "left"},
      // Ctrl+R (the scrollback's search), Ctrl+Home and Ctrl+End as xterm and rxvt send them.
      {{"\x12"}, "ctrl-r"},
      {{"\x1b[1;5H\x1b[1;5F\x1b[7^\x1b[8^"}, "ctrlHome ctrlEnd ctrlHome ctrlEnd"},
      {{"\x1b[1;2H\x1b[1;3F\x1b[3^"}, "home end"},
      {{"\x1b[24;51R\x1b[1;1R\x1b[0;3R\x1b[5R\x1b[99999;1R"}, "at 23,50 at 0,0"},
      // Unknown sequences go whole, and only they.
      {{"\x1b[15~x\x1b[1;2Px\x1b[?25hx\x1bOPx\x1bxy"}, "'x' 'x' 'x' 'x' 'y'"},
      // A byte that cannot belong to a sequence ends it and is a key of its own.
      {{"\x1b[1\x01"}, "ctrl-a"},
      {{"\x1bO\r"}, "enter"},
      {{"\x1b\x7f"}, "backspace"},
      {{"\x1b[" + std::string(40, '1') + "z"}, "'1' '1' '1' '1' '1' '1' '1' '1' 'z'"},
      {{"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"}, "'\xc3\xa9' '\xe6\x97\xa5' '\xf0\x9f\x98\x80'"},
      {{"\x80\xc3"
        "a\xff"},
       "'\x80' '\xc3' 'a' '\xff'"},
      // A paste is one event: line ends as "\n", escape sequences in it dropped.
      {{"\x1b[200~a\tb\r\nc\x03\x1b[A\x1b[201~\t"}, "paste(a\tb\nc\x03:6) tab"},
      {{"\x1b[200~x\ny\n\n\x1b[201~"}, "paste(x\ny\n\n:5)"},
      {{"\x1b[200~\r\r\n\xc3\xa9\x1b[201~"}, "paste(\n\n\xc3\xa9:4)"},
      // Waits: a lone Escape, the parts of a key typed apart, a cut character, a paste
      // with a gap in it.
      {{"\x1b", "a"}, "escape 'a'"},
      {{"\x1b"}, "(waiting)"},
      {{"\x1b[", "A"}, "'A'"},
      {{"\xe2\x82", "x"}, "'\xe2\x82' 'x'"},
      {{"\x1b[200~ab", "c\rd\x1b[201~"}, "paste(abc\nd:5)"},
  };
  for (const DecodeCase& c : cases) {
    std::string shown;
    for (const std::string& p : c.pieces) shown += "[" + p + "]";
    EXPECT_EQ(decode(c.pieces), c.events) << "bytes " << testing::PrintToString(shown);
  }
}

}  // namespace
