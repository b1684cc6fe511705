// The texts every front end shares: the words and their order, since both the consoles and
// the full screen show them as they come from here.
#include "frontend/shared_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::ElementsAre;

TEST(SharedTexts, ResourceLineLabelsEachTotalInOrder) {
  EXPECT_EQ(resourceLine({"1", "2", "3", "4", "5", "6"}),
            "[Influence: 1] [Food: 2] [Minerals: 3] [Energy: 4] [RPs: 5] [Power: 6]");
  // With no values, all six labels still appear, each with an empty value.
  EXPECT_EQ(resourceLine({}), "[Influence: ] [Food: ] [Minerals: ] [Energy: ] [RPs: ] [Power: ]");
  std::vector<std::string_view> brief;
  // The short labels follow the same order as the full ones.
  for (const ResourceLabel& label : kResourceLabels) brief.push_back(label.brief);
  EXPECT_THAT(brief, ElementsAre("I", "F", "M", "E", "RP", "P"));
}

TEST(SharedTexts, HintAndCandidates) {
  EXPECT_EQ(hintLine("@connect"), "Hint: try @connect");
  const struct {
    std::vector<std::string> candidates;
    std::string line;
  } cases[] = {
      {{}, ""},
      {{"bob"}, "bob"},
      {{"bob", "bobby", "carol"}, "bob  bobby  carol"},
      // A name from the server is shown, never obeyed.
      {{"a\x1b[2J", "b\tc"}, "a^[[2J  b\tc"},
  };
  // Candidates are joined by two spaces, and an empty list gives an empty line. A control byte is
  // shown as visible caret text while the tab is kept.
  for (const auto& c : cases) EXPECT_EQ(candidateLine(c.candidates), c.line);
}

TEST(SharedTexts, TheFullScreenListsItsOwnKeysBeforeTheCommandsLine) {
  const std::vector<std::string> console = consoleKeyHelp(ConsoleMode::interactive);
  const std::vector<std::string> full = fullScreenKeyHelp();
  // The full-screen help is the interactive console help with four lines put in just before its
  // last line.
  ASSERT_EQ(full.size(), console.size() + 4);
  EXPECT_EQ(full.back(), console.back());
  EXPECT_THAT(std::vector<std::string>(full.end() - 5, full.end() - 1),
              ElementsAre("  PageUp and PageDown scroll, End returns to the newest line;",
                          "  Ctrl+Home shows the oldest line, Ctrl+End the newest;",
                          "  Ctrl+R searches the lines, Esc ends the search;",
                          "  F2 shows and hides the user list."));
  // The plain console has a single help line, with no line-editing keys.
  EXPECT_THAT(consoleKeyHelp(ConsoleMode::plain),
              ElementsAre("Keys: Enter sends the line, Backspace takes back the last character."));
}

}  // namespace
