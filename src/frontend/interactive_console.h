// The interactive console's typed line: keys from the terminal go through a KeyDecoder
// into a LineEditor, and the line is drawn on the cursor's row, scrolled sideways within
// the terminal's width. Output of the other worker goes around it (ConsoleOutput).
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/comgui_none.h"
#include "frontend/key_decoder.h"
#include "frontend/line_editor.h"
#include "platform/terminal.h"

class InteractiveReader {
 public:
  // userNames: the latest user list, for completion. columns: the terminal's width now.
  // Turns the terminal's bracketed paste on; the destructor turns it off. Input worker.
  InteractiveReader(KeyboardInput& keys, ConsoleOutput& out,
                    std::function<std::vector<std::string>()> userNames,
                    std::function<int()> columns = terminalColumns);
  ~InteractiveReader();
  InteractiveReader(const InteractiveReader&) = delete;
  InteractiveReader& operator=(const InteractiveReader&) = delete;

  // Reads one line up to Enter. The line is left on the screen as typed (as "*" when
  // masked) and the cursor goes to the start of the next row. Keys typed after Enter
  // wait for the next call. Raises what keys.readKey raises. Input worker only.
  std::string readLine(Echo echo);
  const LineEditor& editor() const { return editor_; }

 private:
  // Draws the line again, after `before` in the same write.
  void draw(std::string_view before);
  // Waits for key bytes and decodes them until at least one key event is pending.
  void readKeys();

  KeyboardInput& keys_;
  ConsoleOutput& out_;
  std::function<int()> columns_;
  KeyDecoder decoder_;
  LineEditor editor_;
  std::vector<KeyEvent> decoded_;
  std::deque<KeyEvent> pending_;
  bool needDraw_ = false;
  bool lineShown_ = false;  // the row holds a drawn line that a redraw must clear
};
