// The platform's view of the terminal and the environment the front ends start from.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/environment.h"

namespace {

TEST(Environment, TellsUnsetFromEmpty) {
  constexpr const char* kName = "KQ7_TERMINAL_TEST_VALUE";
  ::unsetenv(kName);
  EXPECT_EQ(environmentValue(kName), std::nullopt);
  ::setenv(kName, "", 1);
  EXPECT_EQ(environmentValue(kName), std::optional<std::string>(""));
  ::setenv(kName, "xterm-256color", 1);
  EXPECT_EQ(environmentValue(kName), std::optional<std::string>("xterm-256color"));
  ::unsetenv(kName);
}

}  // namespace
