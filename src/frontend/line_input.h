// One typed line from raw key bytes, fed as they arrive: the key decoder and the line
// editor behind one object that never reads the keyboard itself. The front end owns the
// single loop that reads bytes; it feeds each one in, calls pause() when the wait that
// wait() asked for passed with no byte, and takes what happened with next(), one event
// per key, until the line is done or cancelled. Drawing stays with the front end: an
// event says what changed, the editor (editor()) renders the line.
//
// Not thread-safe: the thread that reads the keys owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frontend/key_decoder.h"
#include "frontend/line_editor.h"

struct LineInputEvent {
  enum Kind {
    editing,        // the key went to the line: `edit` says what to draw
    pasteQuestion,  // a paste of several lines now waits for Enter or Esc; `edit` as above
    lineDone,       // `line` is finished, `shown` is it as drawn (masked: one "*" a character)
    cancelled,      // Esc or Ctrl+C at a prompt that can be cancelled; the line is empty
    frontEndKey,    // a key the front end keeps for itself (see LineInput's constructor)
  };
  // How a finished line ended.
  enum Ending {
    enter,       // Enter on the line
    pasted,      // a paste ended it (a line end in the paste, or Enter to a paste's question)
    pastedLine,  // a later line of a paste that was let through, handed out on start()
  };
  Kind kind = editing;
  KeyEvent key;       // the key it came from (none for a pastedLine)
  EditResult edit;    // editing and pasteQuestion
  std::string line;   // lineDone
  std::string shown;  // lineDone
  Ending ending = enter;
};

class LineInput {
 public:
  // commands, userNames, maxBytes: as LineEditor's. frontEndKeys: keys that do not go to the
  // line but come out as frontEndKey events (the full screen's page keys, a cursor report
  // the console asked for). pasteLimit: as KeyDecoder's.
  LineInput(std::vector<std::string> commands, std::function<std::vector<std::string>()> userNames,
            std::size_t maxBytes, std::vector<Key> frontEndKeys = {},
            std::size_t pasteLimit = 64 * 1024);

  // Starts a line: masked for a password; cancellable when Esc and Ctrl+C end it. Keys fed
  // before and not yet taken stay, for this line. A masked line's keys leave no copy of
  // their text behind, and its finished line is the editor's storage handed out (see
  // LineEditor::startLine): the caller wipes it once used. When a paste left lines over, the next
  // event is the first of them (lineDone, pastedLine).
  void start(bool masked, bool cancellable);

  // One byte from the keyboard.
  void feed(unsigned char byte);
  // How long to wait for the next byte: kSequenceGap while a key is cut in the middle,
  // otherwise no limit (negative).
  std::chrono::milliseconds wait() const;
  // The wait passed with no byte: a held key is decided (a lone Esc is Esc).
  void pause();

  // Whether next() has something: a key decoded and not yet taken, or a pasted line.
  bool ready() const { return !pastedLines_.empty() || !keys_.empty(); }
  // Whether the next event comes from a key (not from a pasted line).
  bool keyNext() const { return pastedLines_.empty() && !keys_.empty(); }
  // Takes the next key (or pasted line) and says what it did; nullopt when !ready().
  std::optional<LineInputEvent> next();

  // Whether the line answers a prompt: masked or cancellable.
  bool answeringPrompt() const { return masked_ || cancellable_; }
  // The prompt the line answered is gone: what was typed goes, and the line is an ordinary
  // one (unmasked, not cancellable) from the next key on.
  void promptGone();

  LineEditor& editor() { return editor_; }
  const LineEditor& editor() const { return editor_; }

 private:
  LineInputEvent handle(const KeyEvent& key);
  // Moves the keys the decoder made to keys_.
  void takeDecoded();

  KeyDecoder decoder_;
  LineEditor editor_;
  std::vector<Key> frontEndKeys_;
  std::vector<KeyEvent> decoded_;
  std::deque<KeyEvent> keys_;            // decoded, not yet taken
  std::deque<std::string> pastedLines_;  // lines of a paste still to hand out, one a line
  bool masked_ = false;
  bool cancellable_ = false;
};
