// The line reader: one line typed at the terminal, echoed key by key.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/client_constants.h"
#include "frontend/console_view.h"
#include "frontend/display_width.h"
#include "frontend/key_decoder.h"
#include "frontend/utf8_bytes.h"

namespace {

enum KeyByte : unsigned char {
  kBackspace = 8,
  kEnter = 13,
  kEscape = 27,
  kDelete = 127,
};

// Where the last character of a non-empty line starts. A character is a lead byte with
// the continuation bytes it allows (or fewer, while it is still being typed); every other
// byte is a character of its own, so a stray byte goes with one backspace.
std::size_t lastCharacterStart(std::string_view line) {
  const std::size_t end = line.size();
  std::size_t trailing = 0;
  while (trailing < 3 && trailing < end &&
         isContinuation(static_cast<unsigned char>(line[end - 1 - trailing])))
    ++trailing;
  if (trailing == 0 || trailing == end) return end - 1;
  const std::size_t lead = end - 1 - trailing;
  if (sequenceLength(static_cast<unsigned char>(line[lead])) > trailing) return lead;
  return end - 1;
}

// Screen cells the terminal used to show one character that was echoed as typed.
int cellsOf(std::string_view character) {
  const auto lead = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) {
    // Control bytes move nothing (or nothing that can be taken back); a stray byte shows
    // as a replacement mark.
    return lead < 0x20 || lead == kDelete ? 0 : 1;
  }
  // Unfinished: the terminal shows one replacement mark once the next byte breaks it.
  if (character.size() < sequenceLength(lead)) return 1;
  char32_t c = lead & (0xFF >> (character.size() + 1));
  for (std::size_t i = 1; i < character.size(); ++i)
    c = (c << 6) | (static_cast<unsigned char>(character[i]) & 0x3F);
  if (c < 0xA0) return 0;
  // A terminal shows a character it has no width for as one cell.
  const int cells = displayWidth(c);
  return cells < 0 ? 1 : cells;
}

void eraseLastCharacter(std::string& line, ConsoleOutput& out, Echo echo) {
  if (line.empty()) {
    out.write("\b");
    return;
  }
  const std::size_t start = lastCharacterStart(line);
  const int cells = echo == Echo::masked ? 1 : cellsOf(std::string_view(line).substr(start));
  line.erase(start);
  std::string erase;
  for (int i = 0; i < cells; ++i) erase += "\b \b";
  if (!erase.empty()) out.write(erase);
}

void appendKey(std::string& line, unsigned char key, ConsoleOutput& out, Echo echo) {
  line += static_cast<char>(key);
  if (echo == Echo::plain) {
    out.write(std::string_view(&line.back(), 1));
  } else if (lastCharacterStart(line) == line.size() - 1) {
    out.write("*");
  }
}

// Reads the rest of a sequence after its introducer and drops it: this console binds no
// key to one. A byte that cannot belong to the sequence ends it early and is handed back
// to be taken as a key (into `handedBack`); a pause ends it too.
void swallowSequence(KeyboardInput& keys, SequenceScanner::Introducer introducer,
                     std::optional<unsigned char>& handedBack) {
  SequenceScanner sequence;
  sequence.start(introducer);
  for (;;) {
    const std::optional<unsigned char> byte = keys.readKey(kSequenceGap);
    if (!byte) return;
    const SequenceScanner::Step step = sequence.feed(*byte);
    if (step == SequenceScanner::Step::notPart) handedBack = *byte;
    if (step != SequenceScanner::Step::more) return;
  }
}

}  // namespace

std::string readLine(KeyboardInput& keys, ConsoleOutput& out, std::string_view prompt, Echo echo,
                     const std::function<bool()>& promptGone) {
  if (!prompt.empty()) out.write(prompt);
  std::string line;
  // A password grows in storage that never moves (the longest line fits), and is handed
  // out in it: no copy stays behind in memory given back or in the string's own small
  // store, which a move would copy. The input loop wipes it once used.
  if (echo == Echo::masked) line.reserve(kMaxLineBytes);
  // A key read while looking for the end of an escape sequence that turned out not to
  // belong to one.
  std::optional<unsigned char> pending;
  // Keys are being refused because the line is full; the bell has rung for it.
  bool full = false;
  for (;;) {
    unsigned char key = 0;
    if (pending) {
      key = *pending;
      pending.reset();
    } else {
      std::optional<unsigned char> read;
      while (!read) read = keys.readKey(std::chrono::milliseconds(-1));
      key = *read;
    }

    if (key == kEnter) return line;
    if (key == kBackspace || key == kDelete) {
      eraseLastCharacter(line, out, echo);
      continue;
    }
    if (key == kEscape) {
      std::optional<unsigned char> next = keys.readKey(kSequenceGap);
      if (next == '[') {
        swallowSequence(keys, SequenceScanner::Introducer::controlSequence, pending);
        continue;
      }
      if (next == 'O') {
        swallowSequence(keys, SequenceScanner::Introducer::singleShift, pending);
        continue;
      }
      // A lone Escape, or Escape before an ordinary key: the Escape is a character.
      pending = next;
    }
    if (line.size() >= kMaxLineBytes) {
      // A paste without end must not take memory without end. The screen shows exactly
      // what is kept, and the bell says once that the rest was not taken.
      if (!full) out.write("\a");
      full = true;
      continue;
    }
    full = false;
    // What follows is no password any more; the stars already written stay.
    if (echo == Echo::masked && promptGone && promptGone()) echo = Echo::plain;
    appendKey(line, key, out, echo);
  }
}
