// Turns the bytes a terminal sends for keys into key events: UTF-8 characters, control
// keys, the escape sequences of the cursor and editing keys, and bracketed pastes.
//
// There is no terminal in here: the caller reads the bytes, feeds them in, and says when
// no byte came for a while. Any front end that reads a raw terminal can use it. One
// decoder per key stream; not for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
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
  control,       // Ctrl and a letter not named above (Ctrl+R is 0x12); `letter` says which,
                 // 'a' to 'z'
  escape,        // Escape on its own
  cursorReport,  // the terminal's answer to "where is the cursor" (ESC [ row ; column R)
  pageUp,        // ESC [5~
  pageDown,      // ESC [6~
  f2,            // ESC O Q or ESC [12~
  paste,         // a bracketed paste, whole: see KeyEvent::text and pastedBytes
  f3,            // ESC O R or ESC [13~
  ctrlHome,      // ESC [1;5H (xterm) or ESC [7^ (rxvt)
  ctrlEnd,       // ESC [1;5F (xterm) or ESC [8^ (rxvt)
};

struct KeyEvent {
  Key key = Key::text;
  // Key::text, and Key::paste: what was pasted, line ends as "\n", no longer than the
  // decoder's paste limit.
  std::string text;
  std::size_t pastedBytes = 0;  // Key::paste only: how long the paste was, uncut
  char letter = 0;              // Key::control only
  int row = 0;                  // Key::cursorReport only, counted from 0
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

// The rest of an escape sequence once its introducer has come: after "ESC [" parameter
// bytes up to a final byte, after "ESC O" exactly one byte. Every reader of raw keys
// (KeyDecoder, the plain console's reader) takes sequences apart with this, so they agree
// on where one ends. One sequence at a time; not for concurrent use.
class SequenceScanner {
 public:
  enum class Introducer {
    controlSequence,  // ESC [
    singleShift,      // ESC O
  };
  enum class Step {
    more,      // the byte belongs to the sequence; more are to come
    complete,  // the byte ended the sequence: see finalByte() and parameters()
    notPart,   // the byte cannot belong to it: the sequence ends before it, unfinished,
               // and the byte is a key of its own
  };

  // Starts a sequence after its introducer.
  void start(Introducer introducer);
  Step feed(unsigned char byte);
  // The complete sequence: its last byte, and the parameter and intermediate bytes before
  // it (always empty after ESC O). At most kMaxParameterBytes of them: a stream of junk
  // after "ESC [" cannot keep a reader swallowing.
  unsigned char finalByte() const { return final_; }
  std::string_view parameters() const { return parameters_; }

  // Longer than any sequence a key produces.
  static constexpr std::size_t kMaxParameterBytes = 32;

 private:
  Introducer introducer_ = Introducer::controlSequence;
  std::string parameters_;
  unsigned char final_ = 0;
};

class KeyDecoder {
 public:
  // A paste keeps at most pasteLimit bytes; the rest is only counted.
  explicit KeyDecoder(std::size_t pasteLimit = 64 * 1024) : pasteLimit_(pasteLimit) {}

  // Takes one byte and appends the events it completes to out. Sequences nobody binds
  // are swallowed whole; a byte that cannot belong to the sequence it arrives in ends
  // that sequence and is taken as the start of the next key. What comes between
  // ESC [200~ and ESC [201~ is one Key::paste event at the end: every byte is text
  // (escape sequences inside are dropped), and line ends are "\n" (CR LF as one).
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

  void step(unsigned char byte, std::vector<KeyEvent>& out);
  // Moves the events decoded inside a paste into it; at the paste's end, hands it out.
  void collectPaste(std::vector<KeyEvent>& out);
  void ground(unsigned char byte, std::vector<KeyEvent>& out);
  void character(unsigned char byte, std::vector<KeyEvent>& out);
  void flushPartial(std::vector<KeyEvent>& out);
  void finishCsi(unsigned char final, std::vector<KeyEvent>& out);
  void finishSs3(unsigned char final, std::vector<KeyEvent>& out);

  State state_ = State::ground;
  bool pasting_ = false;
  bool lastWasCarriageReturn_ = false;  // in a paste: a following LF ends nothing more
  std::string partial_;                 // the bytes of a UTF-8 character so far
  std::size_t expected_ = 0;            // how many bytes that character has
  SequenceScanner sequence_;            // after ESC [ and ESC O
  std::size_t pasteLimit_;
  std::vector<KeyEvent> inPaste_;  // events decoded inside the paste, not yet collected
  std::string pasted_;             // the paste so far, at most pasteLimit_ bytes
  std::size_t pastedBytes_ = 0;    // its whole length
};
