// The line being typed, as a model with no terminal in it: a buffer of UTF-8 characters
// and a cursor, the keys that edit it, the history of the lines typed in this run,
// completion, and a render step that says what to draw for a given width.
//
// A "character" here is one code point together with the zero-width code points that
// follow it (combining marks), so the cursor never stands inside what the terminal draws
// as one. Bytes that are not UTF-8 are characters of one byte each and are kept as they
// are: the line handed out is exactly the bytes typed.
//
// Not thread-safe: one thread (the one reading keys) owns an editor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/display_width.h"
#include "frontend/key_decoder.h"

// What the caller does after a key.
struct EditResult {
  enum Kind {
    unchanged,       // nothing to do
    redraw,          // the line or the cursor may have changed: draw it again
    bell,            // the key did nothing it could: ring the bell
    submitted,       // Enter: `line` is the finished line, `more` the lines after it (a
                     // paste of several lines); the editor is empty again
    discarded,       // Ctrl+C: the line was thrown away; the editor is empty again
    clearScreen,     // Ctrl+L: clear the screen, then draw the line
    listCandidates,  // a second Tab: show `candidates` on a line of their own, then the line
    pasteRefused,    // a paste too long for the line: show `line` on a line of its own; the
                     // typed line is as it was
  };
  Kind kind = redraw;
  std::string line;
  std::vector<std::string> more;
  std::vector<std::string> candidates;
};

// What to draw in the one screen row the line has.
struct Rendering {
  std::string text;      // prompt and the visible part of the line, ready for the terminal
  int cursorColumn = 0;  // screen column of the cursor, 0 for the first
  bool operator==(const Rendering&) const = default;
};

class LineEditor {
 public:
  static constexpr std::size_t kHistoryLimit = 1000;

  // commands: completed at the start of the line. userNames: asked at each Tab that
  // completes a name. maxBytes: the longest line taken; keys past it ring the bell.
  LineEditor(std::vector<std::string> commands, std::function<std::vector<std::string>()> userNames,
             std::size_t maxBytes);

  // Starts a new line. A masked line (a password) is drawn as one "*" per character,
  // takes no completion and no history, and never enters the history. It is typed into
  // storage that never moves while it grows, so no copy of it is left in memory given
  // back: Enter hands that storage out as the submitted line (the caller wipes it once
  // used, wipeString), and a masked line that ends otherwise (Ctrl+C, the next
  // startLine) is wiped here.
  void startLine(bool masked);
  // A paste (Key::paste) of one line is inserted at the cursor as it is, tabs included;
  // one that ends in a line end is also sent, as typed. A paste of more lines asks first:
  // the row shows "Paste N lines? Enter sends, Esc cancels"; Enter sends them all (the
  // first with what stood before the cursor, the last with what stood after it), Esc or
  // Ctrl+C leaves the line as it was, and other keys ring the bell. A paste that would
  // make a line longer than maxBytes is refused whole (pasteRefused).
  EditResult handle(const KeyEvent& key);
  // Whether a paste of several lines waits for Enter or Esc.
  bool askingAboutPaste() const { return !pasteLines_.empty(); }

  const std::string& line() const { return buffer_; }
  // The cursor as a byte offset into line().
  std::size_t cursor() const { return cursor_; }
  const std::deque<std::string>& history() const { return history_; }
  // Puts the lines of earlier runs (oldest first) before the history of this one; the
  // newest kHistoryLimit are kept. Before the first line is typed.
  void restoreHistory(const std::vector<std::string>& earlier);

  // The row for a terminal `width` columns wide: prompt and line when they fit in
  // width - 1 columns (the last column stays free, so nothing wraps); otherwise a window
  // of the line that holds the cursor, moved sideways only as far as the cursor needs.
  Rendering render(std::string_view prompt, int width);
  // The same into `row`, reusing the memory it holds: for drawing after every key.
  void render(std::string_view prompt, int width, Rendering& row);
  // Prompt and the whole line as drawn, for leaving a finished line on the screen.
  std::string renderWhole(std::string_view prompt) const;
  // Any line as this editor would draw it (masked or not).
  std::string renderText(std::string_view line) const;

 private:
  // One character as the terminal draws it. The glyphs tile the line: each ends where the
  // next one begins, and a last one with no bytes stands at the end of the line, so the
  // counts before it are those of the whole line.
  struct Glyph {
    std::size_t begin = 0;        // byte offset in the line
    std::size_t shownBefore = 0;  // bytes sent to the terminal for the glyphs before it
    int cellsBefore = 0;          // cells of the glyphs before it
  };
  // The line as drawn: its glyphs, and what the terminal is sent for all of them. Both
  // stores only grow, and hold room past what is used, so that drawing again after a key
  // writes in place.
  struct Drawing {
    std::vector<Glyph> glyphs;
    std::size_t count = 0;  // glyphs in use, the one at the end of the line included
    std::string shown;
    std::size_t shownSize = 0;  // bytes of `shown` in use
  };

  // The line changed from byte `from` on; the bytes before it are as they were.
  void lineChanged(std::size_t from) { changedFrom_ = std::min(changedFrom_, from); }
  // Brings `drawing`, made for the line as it was before a change from byte `changedFrom`
  // on, up to date with the line, decoding again only what the change can have touched.
  // An empty drawing is made from the start.
  void updateDrawing(Drawing& drawing, std::size_t changedFrom, std::string_view text) const;
  EditResult paste(const KeyEvent& key);
  EditResult answerPaste(const KeyEvent& key);
  // Places the window of the row for the line as drawn and the cursor, into placed_.
  void place(std::string_view prompt, int width);
  std::size_t previousBoundary(std::size_t at) const;
  std::size_t nextBoundary(std::size_t at) const;
  std::size_t wordStartBefore(std::size_t at) const;
  std::size_t wordEndAfter(std::size_t at) const;
  EditResult insert(std::string_view text);
  // secondTab: the key before was a Tab that found several candidates.
  EditResult complete(bool secondTab);
  EditResult submit();
  void walkHistory(int step);
  void replaceLine(std::string text);

  std::vector<std::string> commands_;
  std::function<std::vector<std::string>()> userNames_;
  std::size_t maxBytes_;

  std::string buffer_;
  std::size_t cursor_ = 0;
  bool masked_ = false;
  bool refusedForLength_ = false;  // the bell rang for keys past maxBytes
  bool lastWasTab_ = false;        // the previous key was a Tab that found several names
  // A paste of several lines waiting for Enter: the lines it would send, and the question.
  std::vector<std::string> pasteLines_;
  std::string pasteQuestion_;

  std::deque<std::string> history_;  // oldest first
  std::size_t historyAt_ = 0;        // history_.size(): the line being typed
  std::string draft_;                // the line being typed while the history is walked

  // The line as drawn by the last render(), kept between calls: drawing the line after
  // every key then decodes again only the part a key changed, and measures and copies only
  // the part that is seen. changedFrom_: the first byte changed since (npos: none).
  Drawing drawing_;
  std::size_t changedFrom_ = 0;
  // Where the window stood in the last row drawn, and what for: drawing the same line with
  // the cursor in the same place (after a key that changed nothing) only copies it out.
  struct Placement {
    bool valid = false;  // false once the line changed
    std::size_t cursor = 0;
    int width = 0;
    std::string prompt;
    bool promptShown = false;
    std::size_t shownFrom = 0;  // the slice of drawing_.shown in the row
    std::size_t shownLength = 0;
    int cursorColumn = 0;
  };
  Placement placed_;

  std::size_t firstShown_ = 0;  // byte offset of the first character in the window
};
