// The input worker's loop shared by the front ends, driven by a scripted line source
// against a real driver (no network worker: nothing here connects).
#include "frontend/input_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/session_driver.h"

namespace {

class ShownTexts final : public SessionView {
 public:
  void show(std::span<const SessionEvent> events) override {
    for (const SessionEvent& shown : events) {
      if (const auto* failure = std::get_if<event::Error>(&shown)) texts.push_back(failure->text);
    }
  }
  std::vector<std::string> texts;
};

// Hands out its lines, then fails as a keyboard that is gone; records every call.
class ScriptedLines final : public LineSource {
 public:
  explicit ScriptedLines(std::deque<std::optional<std::string>> lines) : lines_(std::move(lines)) {}
  std::optional<std::string> readLine(PromptKind prompt) override {
    calls.push_back("read " + std::string(promptInfo(prompt).label));
    if (lines_.empty()) throw std::runtime_error("keys gone");
    std::optional<std::string> line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  bool edited() const override { return true; }
  void beforeHanding(const std::optional<std::string>& line) override {
    calls.push_back("before " + line.value_or("(cancel)"));
  }
  void afterHanding() override { calls.push_back("after"); }
  void keyboardFailed(const std::exception& failure) override {
    calls.push_back(std::string("failed ") + failure.what());
  }
  std::vector<std::string> calls;

 private:
  std::deque<std::optional<std::string>> lines_;
};

TEST(InputLoop, HandsEachLineToTheDriverUntilItQuits) {
  ShownTexts view;
  SessionDriver driver(view, "test", {});
  driver.start();
  ScriptedLines source({"alice", "@quit", "never read"});
  runInputLoop(driver, source);
  // Each read is asked for the question the driver has then: the name first.
  const std::vector<std::string> expected{"read Screen Name: ", "before alice", "after", "read ",
                                          "before @quit",       "after"};
  EXPECT_EQ(source.calls, expected);
  EXPECT_TRUE(driver.quitting());
  EXPECT_EQ(driver.exitStatus(), 0);
}

TEST(InputLoop, AKeyboardThatFailsEndsTheClientWithItsError) {
  ShownTexts view;
  SessionDriver driver(view, "test", {});
  driver.start();
  ScriptedLines source({"alice"});
  runInputLoop(driver, source);
  const std::vector<std::string> expected{"read Screen Name: ", "before alice", "after", "read ",
                                          "failed keys gone"};
  EXPECT_EQ(source.calls, expected);
  EXPECT_TRUE(driver.quitting());
  EXPECT_EQ(driver.exitStatus(), 1);
  ASSERT_FALSE(view.texts.empty());
  EXPECT_EQ(view.texts.back(), "Error: keys gone");
}

}  // namespace
