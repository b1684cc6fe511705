// The line input fed byte by byte, as one key-reading loop feeds it for any front end:
// tables of bytes (pieces with a pause between them) and the events that come out.
#include "frontend/line_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns one event into a short word, so a whole run compares as a single string. A finished line
// reads as its ending, then the line, then what was shown for it: a masked "pw" reads "done(enter
// pw as **)".
std::string describe(const LineInputEvent& e) {
  switch (e.kind) {
    case LineInputEvent::editing:
      switch (e.edit.kind) {
        case EditResult::unchanged:
          return "same";
        case EditResult::redraw:
          return "draw";
        case EditResult::bell:
          return "bell";
        case EditResult::discarded:
          return "discarded";
        case EditResult::listCandidates:
          return "list";
        case EditResult::pasteRefused:
          return "refused";
        default:
          return "edit?";
      }
    case LineInputEvent::pasteQuestion:
      return "question";
    case LineInputEvent::lineDone: {
      // Indexed by e.ending, so this order must follow the order of the ending values.
      static const char* const kEndings[] = {"enter", "pasted", "pastedLine"};
      return std::string("done(") + kEndings[e.ending] + " " + e.line + " as " + e.shown + ")";
    }
    case LineInputEvent::cancelled:
      return "cancelled";
    case LineInputEvent::frontEndKey:
      return "key";
  }
  return "?";
}

// Feeds each piece, pausing between pieces, and takes every event there is.
std::string run(LineInput& input, const std::vector<std::string>& pieces) {
  // Events are taken after each piece, so keys split across pieces are settled by the pause before
  // the next piece is fed.
  std::string words;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    for (char c : pieces[i]) input.feed(static_cast<unsigned char>(c));
    // The last piece gets no pause, so a case whose bytes end partway into a longer key adds an
    // empty piece to get that pause.
    if (i + 1 < pieces.size()) input.pause();
    while (std::optional<LineInputEvent> e = input.next()) {
      words += (words.empty() ? "" : " ") + describe(*e);
    }
  }
  return words;
}

// Each input completes from two commands and one name, and has a length bound of 16. In the "past
// the length bound" case, sixteen x's each draw and the seventeenth rings the bell.
LineInput makeInput(std::vector<Key> frontEndKeys = {}) {
  return LineInput(
      {"@help", "@quit"}, [] { return std::vector<std::string>{"bob"}; }, 16,
      std::move(frontEndKeys));
}

// The pieces are fed with a pause between them, and events is the space-joined words from
// describe.
struct InputCase {
  const char* what;
  bool masked;
  bool cancellable;
  std::vector<std::string> pieces;
  std::string events;
};

TEST(LineInput, KeysBecomeEditsAndEndInALineOrACancel) {
  std::string sixteenDraws;
  for (int i = 0; i < 16; ++i) sixteenDraws += "draw ";
  // The esc and ctrl-c cases show that the cancellable flag alone decides their effect. At a
  // prompt they cancel; at a plain line esc changes nothing and ctrl-c empties the line. "@h" then
  // tab gives three draws: two keys and the completion to "@help".
  const InputCase cases[] = {
      {"typed line", false, false, {"ab\r"}, "draw draw done(enter ab as ab)"},
      {"empty line", false, false, {"\r"}, "done(enter  as )"},
      {"masked line", true, true, {"pw\r"}, "draw draw done(enter pw as **)"},
      {"esc cancels a prompt", false, true, {"ab\x1b", ""}, "draw draw cancelled"},
      {"esc is no key at a line", false, false, {"ab\x1b", ""}, "draw draw same"},
      {"ctrl-c cancels a prompt", true, true, {"a\x03"}, "draw cancelled"},
      {"ctrl-c empties a line", false, false, {"a\x03"}, "draw discarded"},
      {"a key cut by a pause", false, false, {"\x1b[", "A\r"}, "draw done(enter A as A)"},
      {"tab completes", false, false, {"@h\t\r"}, "draw draw draw done(enter @help as @help)"},
      {"past the length bound", false, false, {std::string(17, 'x')}, sixteenDraws + "bell"},
      {"a paste with a line end sends",
       false,
       false,
       {"\x1b[200~hi\n\x1b[201~"},
       "done(pasted hi as hi)"},
      {"lines of a paste ask, esc answers before it cancels",
       false,
       true,
       {"\x1b[200~a\nb\x1b[201~\x1b", "x\r"},
       "question draw draw done(enter x as x)"},
      {"lines of a paste go one by one",
       false,
       false,
       {"\x1b[200~a\nb\nc\x1b[201~\r"},
       "question done(pasted a as a) done(pastedLine b as b) done(pastedLine c as c)"},
      {"page keys are the line's unless kept",
       false,
       false,
       {"\x1b[5~\r"},
       "same done(enter  as )"},
  };
  // A fresh input for each case, so no typed-ahead keys or prompt state carry from one case into
  // the next.
  for (const InputCase& c : cases) {
    LineInput input = makeInput();
    input.start(c.masked, c.cancellable);
    EXPECT_EQ(run(input, c.pieces), c.events) << c.what;
  }
}

TEST(LineInput, KeysTheFrontEndKeepsNeverReachTheLine) {
  // Kept keys come out as "key" events and leave the line alone, so "a" and "b" still join into
  // "ab". The last sequence is not in the kept list, so the line takes it and reports "same".
  LineInput input = makeInput({Key::pageUp, Key::cursorReport});
  input.start(false, false);
  EXPECT_EQ(run(input, {"a\x1b[5~\x1b[3;7Rb\x1b[6~\r"}),
            "draw key key draw same done(enter ab as ab)");
}

TEST(LineInput, APromptThatIsGoneLeavesAnOrdinaryLine) {
  LineInput input = makeInput();
  input.start(true, true);
  EXPECT_EQ(run(input, {"pw"}), "draw draw");
  EXPECT_TRUE(input.answeringPrompt());
  // After this the line is neither cancellable nor masked: esc gives "same" instead of
  // "cancelled", and "xy" is shown as typed.
  input.promptGone();
  EXPECT_FALSE(input.answeringPrompt());
  EXPECT_EQ(run(input, {"x\x1b", "y\r"}), "draw same draw done(enter xy as xy)");
}

TEST(LineInput, KeysTypedAheadWaitForTheNextLine) {
  LineInput input = makeInput();
  input.start(false, false);
  // Both lines are fed before any event is taken. The second line's keys wait, and the start made
  // between the two lines decides its masking, so "two" shows as "***".
  for (char c : std::string("one\rtwo\r")) input.feed(static_cast<unsigned char>(c));
  std::string words;
  while (std::optional<LineInputEvent> e = input.next()) {
    words += describe(*e) + " ";
    // The next line answers a password prompt: the keys already typed are its.
    if (e->kind == LineInputEvent::lineDone) input.start(true, false);
  }
  EXPECT_EQ(words, "draw draw draw done(enter one as one) draw draw draw done(enter two as ***) ");
}

TEST(LineInput, WaitsBrieflyOnlyForTheRestOfAKey) {
  LineInput input = makeInput();
  input.start(false, false);
  // A negative wait means no timer is needed. After a lone escape byte, the caller is asked to
  // wait kSequenceGap for the rest of a key, and nothing is ready until pause says that gap has
  // passed.
  EXPECT_LT(input.wait().count(), 0);
  input.feed(0x1b);
  EXPECT_EQ(input.wait(), kSequenceGap);
  EXPECT_FALSE(input.ready());
  input.pause();
  EXPECT_TRUE(input.ready());
  EXPECT_LT(input.wait().count(), 0);
}

}  // namespace
