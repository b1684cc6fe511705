// What a person sees of a program on a PtySession: everything the program wrote, fed into
// a terminal emulator (VtermScreen) of the pty's size, with waits on the screen's rows and
// cursor. Shared by the end-to-end tests of the interactive console and the full screen.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "e2e_support.h"
#include "pty_session.h"
#include "vterm_screen.h"

class PtyScreen {
 public:
  explicit PtyScreen(PtySession& session, int rows = 24, int columns = 80)
      : session_(session), screen_(rows, columns) {}

  void update() {
    using namespace std::chrono_literals;
    session_.pump(0ms);
    const std::string& out = session_.output();
    screen_.feed(std::string_view(out).substr(fed_));
    fed_ = out.size();
  }
  // Waits until check holds for the screen; on failure shows the screen.
  ::testing::AssertionResult waitFor(const std::function<bool(const VtermScreen&)>& check,
                                     std::string_view what) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + e2e::kWait;
    for (;;) {
      update();
      if (check(screen_)) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() >= deadline) {
        return ::testing::AssertionFailure()
               << "the screen never showed " << what << ":\n"
               << screen_.text() << "\ncursor at row " << screen_.cursorRow() << ", column "
               << screen_.cursorColumn();
      }
      session_.pump(20ms);
    }
  }
  // Waits until the cursor's row reads text with the cursor at column.
  ::testing::AssertionResult typedLineIs(const std::string& text, int column) {
    return waitFor(
        [&](const VtermScreen& s) {
          return s.row(s.cursorRow()) == text && s.cursorColumn() == column;
        },
        "the typed line \"" + text + "\" with the cursor at " + std::to_string(column));
  }
  // Resizes the pty and the emulator together, as a window resized by the user.
  void resize(int rows, int columns) {
    update();
    session_.resize(rows, columns);
    screen_.resize(rows, columns);
  }
  std::string cursorLine() const { return screen_.row(screen_.cursorRow()); }
  VtermScreen& emulator() { return screen_; }

 private:
  PtySession& session_;
  VtermScreen screen_;
  std::size_t fed_ = 0;
};
