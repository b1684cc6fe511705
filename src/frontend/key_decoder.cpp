/*
 * Decodes raw terminal bytes into key events with a small state machine. The ground state takes
 * plain bytes and UTF-8 characters, the escape state waits for the byte after ESC, and the csi and
 * ss3 states hand the rest of a sequence to SequenceScanner, whose final byte goes to finishCsi or
 * finishSs3. Between ESC [200~ and ESC [201~, events are decoded into inPaste_ and collectPaste
 * folds their text into one Key::paste event, counting bytes past the limit without keeping them.
 * The caller must call pause() after a quiet gap, since a lone Escape or a cut character is only
 * let out there.
 */
#include "frontend/key_decoder.h"

#include <algorithm>
#include <string_view>

#include "core/secret_text.h"
#include "frontend/utf8_bytes.h"

namespace {

constexpr unsigned char kEscape = 27;

// Control bytes, ESC and bytes from 0x80 up fail this test, so they end a sequence unfinished.
bool isSequenceByte(unsigned char byte) {
  return byte >= 0x20 && byte <= 0x7E;
}
// Bytes 0x20 to 0x3F are parameters or intermediates that the scanner collects; 0x40 to 0x7E end a
// control sequence.
bool isFinalByte(unsigned char byte) {
  return byte >= 0x40 && byte <= 0x7E;
}
// A decimal number of 1 to 4 digits, or 0.
int smallNumber(std::string_view digits) {
  // Zero also stands for "not a number", which cursorReport refuses since terminal rows start at
  // 1: "12" gives 12, while "12345" and "1a" give 0.
  if (digits.empty() || digits.size() > 4) return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

void cursorReport(std::string_view params, std::vector<KeyEvent>& out) {
  const std::size_t semicolon = params.find(';');
  if (semicolon == std::string_view::npos) return;
  const int row = smallNumber(params.substr(0, semicolon));
  const int column = smallNumber(params.substr(semicolon + 1));
  if (row < 1 || column < 1) return;
  KeyEvent report;
  report.key = Key::cursorReport;
  // The terminal counts from 1, so "5;10" becomes row 4, column 9.
  report.row = row - 1;
  report.column = column - 1;
  out.push_back(report);
}

KeyEvent plainKey(Key key) {
  KeyEvent event;
  event.key = key;
  return event;
}

// The cursor key a final byte names (the same letters after "ESC [" and "ESC O").
bool cursorKey(unsigned char final, Key& key) {
  switch (final) {
    case 'A':
      key = Key::up;
      return true;
    case 'B':
      key = Key::down;
      return true;
    case 'C':
      key = Key::right;
      return true;
    case 'D':
      key = Key::left;
      return true;
    case 'H':
      key = Key::home;
      return true;
    case 'F':
      key = Key::end;
      return true;
    default:
      return false;
  }
}

}  // namespace

void SequenceScanner::start(Introducer introducer) {
  introducer_ = introducer;
  parameters_.clear();
  final_ = 0;
}

SequenceScanner::Step SequenceScanner::feed(unsigned char byte) {
  if (!isSequenceByte(byte)) return Step::notPart;
  // After ESC O the first printable byte ends the sequence, so "ESC O Q" completes at Q with no
  // parameters.
  if (introducer_ == Introducer::singleShift || isFinalByte(byte)) {
    final_ = byte;
    return Step::complete;
  }
  // At the cap the byte is reported as notPart, so the sequence ends there and the byte is decoded
  // as a key of its own.
  if (parameters_.size() >= kMaxParameterBytes) return Step::notPart;
  parameters_.push_back(static_cast<char>(byte));
  return Step::more;
}

void KeyDecoder::feed(unsigned char byte, std::vector<KeyEvent>& out) {
  if (!pasting_) {
    step(byte, out);
    return;
  }
  // Inside a paste, events go to inPaste_ first; this step may also end the paste (ESC [201~), and
  // collectPaste then hands out the whole paste.
  step(byte, inPaste_);
  collectPaste(out);
}

void KeyDecoder::collectPaste(std::vector<KeyEvent>& out) {
  for (const KeyEvent& event : inPaste_) {
    const std::string_view text = event.key == Key::enter ? "\n" : std::string_view(event.text);
    pastedBytes_ += text.size();
    // pastedBytes_ only grows, so once it passes the limit no later text is kept, even a short
    // event.
    if (pastedBytes_ <= pasteLimit_) appendWiping(pasted_, text);
  }
  inPaste_.clear();
  // Still pasting: the text stays in pasted_ until ESC [201~ arrives.
  if (pasting_) return;
  KeyEvent paste = plainKey(Key::paste);
  paste.text = std::move(pasted_);
  paste.pastedBytes = pastedBytes_;
  pasted_.clear();
  pastedBytes_ = 0;
  out.push_back(std::move(paste));
}

void KeyDecoder::step(unsigned char byte, std::vector<KeyEvent>& out) {
  switch (state_) {
    case State::ground:
      ground(byte, out);
      return;
    case State::escape:
      if (byte == '[') {
        state_ = State::csi;
        sequence_.start(SequenceScanner::Introducer::controlSequence);
      } else if (byte == 'O') {
        state_ = State::ss3;
        sequence_.start(SequenceScanner::Introducer::singleShift);
      } else if (byte == kEscape) {
        // Escape twice: the first one is dropped, the second may start a sequence.
      } else if (isSequenceByte(byte)) {
        // Alt and a key: only Alt+B and Alt+F mean something.
        state_ = State::ground;
        // Inside a paste, Alt and a letter yield nothing: the letter after ESC is dropped, not
        // typed.
        if (!pasting_ && byte == 'b') out.push_back(plainKey(Key::wordLeft));
        if (!pasting_ && byte == 'f') out.push_back(plainKey(Key::wordRight));
      } else {
        state_ = State::ground;
        ground(byte, out);
      }
      return;
    case State::csi:
    case State::ss3: {
      const SequenceScanner::Step next = sequence_.feed(byte);
      if (next == SequenceScanner::Step::more) return;
      const bool controlSequence = state_ == State::csi;
      state_ = State::ground;
      if (next == SequenceScanner::Step::notPart) {
        // The byte that broke the sequence is decoded afresh, e.g. ESC [ followed by 0x01 gives
        // Ctrl+A.
        ground(byte, out);
      } else if (controlSequence) {
        finishCsi(sequence_.finalByte(), out);
      } else {
        finishSs3(sequence_.finalByte(), out);
      }
      return;
    }
  }
}

void KeyDecoder::ground(unsigned char byte, std::vector<KeyEvent>& out) {
  if (!partial_.empty()) {
    // A byte that continues no character flushes the bytes so far as a text event of their own,
    // then is handled itself.
    if (isContinuation(byte)) {
      partial_.push_back(static_cast<char>(byte));
      if (partial_.size() == expected_) flushPartial(out);
      return;
    }
    flushPartial(out);
  }
  if (byte == kEscape) {
    state_ = State::escape;
    return;
  }
  if (pasting_) {
    const bool carriageReturn = byte == '\r';
    // CR gives Enter and a following LF is skipped, so CR LF is one line end; a lone LF is one
    // too.
    if (carriageReturn || (byte == '\n' && !lastWasCarriageReturn_)) {
      out.push_back(plainKey(Key::enter));
    } else if (byte != '\n') {
      character(byte, out);
    }
    lastWasCarriageReturn_ = carriageReturn;
    return;
  }
  switch (byte) {
    case '\r':
    case '\n':
      out.push_back(plainKey(Key::enter));
      return;
    case '\t':
      out.push_back(plainKey(Key::tab));
      return;
    case 8:
    case 127:
      out.push_back(plainKey(Key::backspace));
      return;
    default:
      break;
  }
  // Tab, CR, LF and backspace were taken above, so Ctrl+H, I, J and M never get here; byte 18
  // gives 'a' + 17 = 'r'.
  if (byte >= 1 && byte <= 26) {
    KeyEvent control = plainKey(Key::control);
    control.letter = static_cast<char>('a' + byte - 1);
    out.push_back(control);
  } else if (byte >= 32) {
    character(byte, out);
  }
  // Ctrl+@ and the other control bytes bind to nothing.
}

void KeyDecoder::character(unsigned char byte, std::vector<KeyEvent>& out) {
  // A length of 1 covers ASCII and a byte that starts no character; a longer one waits in partial_
  // for expected_ bytes.
  const std::size_t length = sequenceLength(byte);
  if (length == 1) {
    KeyEvent text = plainKey(Key::text);
    text.text.assign(1, static_cast<char>(byte));
    out.push_back(std::move(text));
    return;
  }
  partial_.assign(1, static_cast<char>(byte));
  expected_ = length;
}

void KeyDecoder::flushPartial(std::vector<KeyEvent>& out) {
  KeyEvent text = plainKey(Key::text);
  text.text = std::move(partial_);
  partial_.clear();
  out.push_back(std::move(text));
}

void KeyDecoder::finishSs3(unsigned char final, std::vector<KeyEvent>& out) {
  if (pasting_) return;
  Key key{};
  if (cursorKey(final, key)) {
    out.push_back(plainKey(key));
  } else if (final == 'Q') {
    out.push_back(plainKey(Key::f2));
  } else if (final == 'R') {
    out.push_back(plainKey(Key::f3));
  }
}

void KeyDecoder::finishCsi(unsigned char final, std::vector<KeyEvent>& out) {
  const std::string_view params = sequence_.parameters();
  const std::string_view first = params.substr(0, params.find(';'));
  // Only the first parameter, up to ';', picks the key, so "200;x" still starts a paste.
  if (final == '~' && first == "200") {
    if (pasting_) return;  // a paste inside a paste is part of it
    pasting_ = true;
    lastWasCarriageReturn_ = false;
    pasted_.clear();
    pastedBytes_ = 0;
    return;
  }
  if (final == '~' && first == "201") {
    // feed calls collectPaste after this step, and with pasting_ now false it hands out the paste.
    pasting_ = false;
    return;
  }
  // Keys pressed inside a paste cannot be told from pasted escape sequences: both go.
  if (pasting_) return;
  if (final == '~') {
    if (first == "1" || first == "7") out.push_back(plainKey(Key::home));
    if (first == "4" || first == "8") out.push_back(plainKey(Key::end));
    if (first == "3") out.push_back(plainKey(Key::deleteKey));
    if (first == "5") out.push_back(plainKey(Key::pageUp));
    if (first == "6") out.push_back(plainKey(Key::pageDown));
    if (first == "12") out.push_back(plainKey(Key::f2));
    if (first == "13") out.push_back(plainKey(Key::f3));
    return;
  }
  // rxvt marks Ctrl with "^" in place of "~".
  if (final == '^') {
    if (first == "7") out.push_back(plainKey(Key::ctrlHome));
    if (first == "8") out.push_back(plainKey(Key::ctrlEnd));
    return;
  }
  if (final == 'R') {
    cursorReport(params, out);
    return;
  }
  Key key{};
  if (!cursorKey(final, key)) return;
  // "1;5" is Ctrl, "1;3" Alt: with Left and Right both move by word.
  const std::size_t semicolon = params.find(';');
  const std::string_view modifier =
      semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
  // "1;5C" becomes wordRight and "1;5H" ctrlHome, while "1;3H" stays home, since Alt changes only
  // Left and Right.
  if (modifier == "5" || modifier == "3") {
    if (key == Key::left) key = Key::wordLeft;
    if (key == Key::right) key = Key::wordRight;
  }
  if (modifier == "5") {
    if (key == Key::home) key = Key::ctrlHome;
    if (key == Key::end) key = Key::ctrlEnd;
  }
  out.push_back(plainKey(key));
}

void KeyDecoder::pause(std::vector<KeyEvent>& out) {
  // Only an Escape with nothing after it becomes a key; a sequence cut short is dropped by the
  // return to ground.
  if (state_ == State::escape && !pasting_) out.push_back(plainKey(Key::escape));
  state_ = State::ground;
  if (!partial_.empty()) flushPartial(pasting_ ? inPaste_ : out);
  // The paste stays open, so this only moves pending text into pasted_ and hands out nothing.
  if (pasting_) collectPaste(out);
}
