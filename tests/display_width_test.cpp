// Cells a terminal draws for a character.
#include "frontend/display_width.h"

#include <gtest/gtest.h>

namespace {

TEST(DisplayWidth, CellsAsTheTerminalDrawsThem) {
  EXPECT_EQ(displayWidth(U'a'), 1);
  EXPECT_EQ(displayWidth(U'\u00e9'), 1);
  // A combining mark takes no cell of its own, and a zero-width space none either.
  EXPECT_EQ(displayWidth(U'\u0301'), 0);
  EXPECT_EQ(displayWidth(U'\u200b'), 0);
  EXPECT_EQ(displayWidth(U'\u65e5'), 2);
  // A fullwidth Latin letter takes two cells, like the ideograph above it.
  EXPECT_EQ(displayWidth(U'\uff21'), 2);
  // Emoji outside the Basic Multilingual Plane also take two cells.
  EXPECT_EQ(displayWidth(U'\U0001f600'), 2);
  EXPECT_EQ(displayWidth(U'\U0001f9e1'), 2);
}

}  // namespace
