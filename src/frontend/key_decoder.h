// Turns the bytes a terminal sends for keys into key events: UTF-8 characters, control
// keys, the escape sequences of the cursor and editing keys, and bracketed pastes.
//
// There is no terminal in here: the caller reads the bytes, feeds them in, and says when
// no byte came for a while. Any front end that reads a raw terminal can use it. One
// decoder per key stream; not for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <vector>

enum class Key {
  text,   // `text` holds one UTF-8 character, or one byte that starts none
  enter,  // 13 or 10, and every line end inside a paste
  tab,
  backspace,  // 8 or 127
  deleteKey,  // Delete (ESC [3~)
  left,
  right,
  up,
  down,
  home,
  end,
  wordLeft,      // Ctrl+Left, Alt+Left, Alt+B
  wordRight,     // Ctrl+Right, Alt+Right, Alt+F
  control,       // Ctrl and a letter not named above; `letter` says which, 'a' to 'z'
  escape,        // Escape on its own
  cursorReport,  // the terminal's answer to "where is the cursor" (ESC [ row ; column R)
  pageUp,        // ESC [5~
  pageDown,      // ESC [6~
  f2,            // ESC O Q or ESC [12~
};

struct KeyEvent {
  Key key = Key::text;
  std::string text;  // Key::text only
  char letter = 0;   // Key::control only
  int row = 0;       // Key::cursorReport only, counted from 0
  int column = 0;
  bool operator==(const KeyEvent&) const = default;
};

// Esc or Ctrl+C: at a prompt that can be cancelled, they cancel it.
inline bool isCancelKey(const KeyEvent& key) {
  return key.key == Key::escape || (key.key == Key::control && key.letter == 'c');
}

// Terminals send the bytes of one key together; a byte that follows later than this
// belongs to a key of its own.
inline constexpr std::chrono::milliseconds kSequenceGap{50};

class KeyDecoder {
 public:
  // Takes one byte and appends the events it completes to out. Sequences nobody binds
  // are swallowed whole; a byte that cannot belong to the sequence it arrives in ends
  // that sequence and is taken as the start of the next key. Between ESC [200~ and
  // ESC [201~ every byte is text, except line ends, which come out as Key::enter (CR LF
  // as one).
  void feed(unsigned char byte, std::vector<KeyEvent>& out);
  // Whether bytes are held for the rest of a sequence or character. The caller then waits
  // at most kSequenceGap for the next byte and calls pause() when none came.
  bool waiting() const { return state_ != State::ground || !partial_.empty(); }
  // No byte came within the gap: a lone Escape becomes Key::escape, a cut UTF-8 character
  // comes out as the bytes it has, and a sequence cut short is dropped. A paste stays a
  // paste: its end is ESC [201~ only.
  void pause(std::vector<KeyEvent>& out);

 private:
  enum class State { ground, escape, csi, ss3 };

  void ground(unsigned char byte, std::vector<KeyEvent>& out);
  void character(unsigned char byte, std::vector<KeyEvent>& out);
  void flushPartial(std::vector<KeyEvent>& out);
  void finishCsi(unsigned char final, std::vector<KeyEvent>& out);

  State state_ = State::ground;
  bool pasting_ = false;
  bool lastWasCarriageReturn_ = false;  // in a paste: a following LF ends nothing more
  std::string partial_;                 // the bytes of a UTF-8 character so far
  std::size_t expected_ = 0;            // how many bytes that character has
  std::string sequence_;                // parameter and intermediate bytes after ESC [
};
