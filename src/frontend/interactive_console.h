// The interactive console's typed line: keys from the terminal go through a LineInput
// (decoder and editor), and the line is drawn on the cursor's row, scrolled sideways within
// the terminal's width. Output of the other worker goes around it (ConsoleOutput).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/console_view.h"
#include "frontend/key_decoder.h"
#include "frontend/line_editor.h"
#include "frontend/line_input.h"
#include "platform/terminal.h"

class InteractiveReader {
 public:
  // userNames: the latest user list, for completion. columns: the terminal's width now.
  // Turns the terminal's bracketed paste on; the destructor turns it off. Input worker.
  // promptGone: whether the prompt the line answers was cancelled meanwhile (its
  // connection ended); asked before each key, on this thread.
  InteractiveReader(
      KeyboardInput& keys, ConsoleOutput& out, std::function<std::vector<std::string>()> userNames,
      std::function<int()> columns = terminalColumns,
      std::function<bool()> promptGone = [] { return false; });
  ~InteractiveReader();
  InteractiveReader(const InteractiveReader&) = delete;
  InteractiveReader& operator=(const InteractiveReader&) = delete;

  // Reads one line up to Enter. The line is left on the screen as typed (as "*" when
  // masked) and the cursor goes to the start of the next row. Keys typed after Enter
  // wait for the next call; so do the lines after the first of a paste the user sent
  // (see LineEditor::handle). Raises what keys.readKey raises. Input worker only.
  std::string readLine(Echo echo);
  // The same, where Esc or Ctrl+C cancel when `cancellable` (a prompt that can be is
  // pending): the line is taken off the screen and nullopt returned. Once promptGone says
  // so, what was typed at the prompt goes, and the line is an ordinary one (unmasked,
  // not cancellable) from the next key on.
  std::optional<std::string> readLine(Echo echo, bool cancellable);
  const LineEditor& editor() const { return input_.editor(); }
  // See LineEditor::restoreHistory.
  void restoreHistory(const std::vector<std::string>& earlier) {
    input_.editor().restoreHistory(earlier);
  }

 private:
  // Draws the line again, after `before` in the same write.
  void draw(std::string_view before);
  // The terminal changed its width: draws the line for the new one. A terminal that
  // rewraps its rows on a narrowing may have moved the start of the old line onto rows
  // above; the terminal is asked where the cursor went, to tell.
  void resized();
  // The answer to that question: clears what the rewrap left, then draws the line.
  void cursorReported(const KeyEvent& report);
  // Waits for key bytes and feeds them in until the line input has something to hand out.
  void readKeys();
  // Shows what a key did to the line.
  void showEdit(const EditResult& result);

  KeyboardInput& keys_;
  ConsoleOutput& out_;
  std::function<int()> columns_;
  std::function<bool()> promptGone_;
  LineInput input_;
  bool needDraw_ = false;
  bool lineShown_ = false;  // the row holds a drawn line that a redraw must clear
  std::string drawing_;     // the line as last drawn, as ConsoleOutput holds it
  int drawnColumn_ = 0;     // the cursor column it was drawn with
  // Waiting for the cursor report asked for after a narrowing: the column the cursor
  // had in the old line and the new width.
  bool awaitingReport_ = false;
  int reportColumn_ = 0;
  int reportWidth_ = 0;
};
