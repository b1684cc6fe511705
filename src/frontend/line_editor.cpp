#include "frontend/line_editor.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/secret_text.h"
#include "frontend/utf8_bytes.h"

namespace {

constexpr std::string_view kReplacementMark = "\xEF\xBF\xBD";

struct Decoded {
  char32_t codePoint = 0;
  std::size_t length = 1;
  bool valid = false;
};

Decoded decodeAt(std::string_view text, std::size_t at) {
  utf8proc_int32_t codePoint = 0;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at);
  const utf8proc_ssize_t length =
      utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
  if (length <= 0) return Decoded{};
  return Decoded{static_cast<char32_t>(codePoint), static_cast<std::size_t>(length), true};
}

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// Drawn onto the character before it: a combining mark, a joiner, a variation selector.
bool joinsPrevious(const Decoded& d) {
  return d.valid && !isControl(d.codePoint) && displayWidth(d.codePoint) == 0;
}

// Where the code point (or stray byte) that ends at `at` starts.
std::size_t codePointStartBefore(std::string_view text, std::size_t at) {
  for (std::size_t back = 1; back <= 4 && back <= at; ++back) {
    const auto byte = static_cast<unsigned char>(text[at - back]);
    if (isContinuation(byte)) continue;
    const Decoded d = decodeAt(text, at - back);
    if (d.valid && d.length == back) return at - back;
    break;
  }
  return at - 1;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t';
}

int cellsOf(std::string_view text) {
  int cells = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decodeAt(text, at);
    const int width = d.valid ? displayWidth(d.codePoint) : 1;
    cells += width < 0 ? 1 : width;
    at += d.length;
  }
  return cells;
}

// How far two texts agree, cut back to the start of a UTF-8 character.
std::size_t commonPrefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  while (n > 0 && n < a.size() && isContinuation(static_cast<unsigned char>(a[n]))) --n;
  return n;
}

EditResult just(EditResult::Kind kind) {
  EditResult result;
  result.kind = kind;
  return result;
}

// Wipes what the strings still hold when it goes, when `on`.
class WipedOnExit {
 public:
  WipedOnExit(std::vector<std::string>& lines, bool on) : lines_(lines), on_(on) {}
  ~WipedOnExit() {
    if (!on_) return;
    for (std::string& line : lines_) wipeString(line);
  }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  std::vector<std::string>& lines_;
  bool on_;
};

}  // namespace

LineEditor::LineEditor(std::vector<std::string> commands,
                       std::function<std::vector<std::string>()> userNames, std::size_t maxBytes)
    : commands_(std::move(commands)), userNames_(std::move(userNames)), maxBytes_(maxBytes) {}

void LineEditor::startLine(bool masked) {
  if (masked_) {
    wipeString(buffer_);
    for (std::string& line : pasteLines_) wipeString(line);
  }
  pasteLines_.clear();
  buffer_.clear();
  cursor_ = 0;
  masked_ = masked;
  // Room for the longest line, off the string's own small store, which a move would copy.
  if (masked) buffer_.reserve(std::max<std::size_t>(maxBytes_, 64));
  refusedForLength_ = false;
  lastWasTab_ = false;
  historyAt_ = history_.size();
  draft_.clear();
  firstShown_ = 0;
  lineChanged(0);
}

EditResult LineEditor::handle(const KeyEvent& key) {
  if (askingAboutPaste()) return answerPaste(key);
  if (key.key == Key::paste) return paste(key);
  const bool afterTab = lastWasTab_;
  lastWasTab_ = false;
  if (key.key != Key::text) refusedForLength_ = false;
  const auto moveTo = [this](std::size_t at) {
    if (at == cursor_) return just(EditResult::unchanged);
    cursor_ = at;
    return EditResult{};
  };
  const auto erase = [this](std::size_t from, std::size_t to) {
    if (from >= to) return just(EditResult::unchanged);
    buffer_.erase(from, to - from);
    lineChanged(from);
    cursor_ = from;
    return EditResult{};
  };
  char letter = key.key == Key::control ? key.letter : 0;
  switch (key.key) {
    case Key::text:
      return insert(key.text);
    case Key::enter:
      return submit();
    case Key::tab:
      return complete(afterTab);
    case Key::backspace:
      return erase(previousBoundary(cursor_), cursor_);
    case Key::deleteKey:
      return erase(cursor_, nextBoundary(cursor_));
    case Key::left:
      return moveTo(previousBoundary(cursor_));
    case Key::right:
      return moveTo(nextBoundary(cursor_));
    case Key::wordLeft:
      return moveTo(wordStartBefore(cursor_));
    case Key::wordRight:
      return moveTo(wordEndAfter(cursor_));
    case Key::home:
      return moveTo(0);
    case Key::end:
      return moveTo(buffer_.size());
    case Key::up:
      letter = 'p';
      break;
    case Key::down:
      letter = 'n';
      break;
    case Key::control:
      break;
    case Key::paste:  // taken above
    case Key::escape:
    case Key::cursorReport:
    case Key::pageUp:
    case Key::pageDown:
    case Key::f2:
    case Key::f3:
    case Key::ctrlHome:
    case Key::ctrlEnd:
      // Keys for the front end around the line, not for the line.
      return just(EditResult::unchanged);
  }
  switch (letter) {
    case 'a':
      return moveTo(0);
    case 'e':
      return moveTo(buffer_.size());
    case 'b':
      return moveTo(previousBoundary(cursor_));
    case 'f':
      return moveTo(nextBoundary(cursor_));
    case 'd':
      return erase(cursor_, nextBoundary(cursor_));
    case 'u':
      return erase(0, cursor_);
    case 'k':
      return erase(cursor_, buffer_.size());
    case 'w':
      return erase(wordStartBefore(cursor_), cursor_);
    case 'p':
      walkHistory(-1);
      return EditResult{};
    case 'n':
      walkHistory(1);
      return EditResult{};
    case 'l':
      return just(EditResult::clearScreen);
    case 'c': {
      const bool masked = masked_;
      startLine(masked);
      return just(EditResult::discarded);
    }
    default:
      return just(EditResult::unchanged);
  }
}

EditResult LineEditor::insert(std::string_view text) {
  if (buffer_.size() + text.size() > maxBytes_) {
    // A paste without end must not take memory without end; the bell says once that
    // keys are being refused.
    if (refusedForLength_) return just(EditResult::unchanged);
    refusedForLength_ = true;
    return just(EditResult::bell);
  }
  refusedForLength_ = false;
  buffer_.insert(cursor_, text);
  lineChanged(cursor_);
  cursor_ += text.size();
  return EditResult{};
}

EditResult LineEditor::paste(const KeyEvent& key) {
  lastWasTab_ = false;
  refusedForLength_ = false;
  const std::string_view text = key.text;
  // The lines the paste makes, with what stands before and after the cursor.
  std::vector<std::string> lines;
  // Pasted into a password, they hold pieces of it: what they still hold goes with them.
  const WipedOnExit wiped(lines, masked_);
  const std::string_view before = std::string_view(buffer_).substr(0, cursor_);
  const std::string_view after = std::string_view(buffer_).substr(cursor_);
  // Each line made at its full size, so that none is copied on the way.
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t longest = 0;
  for (std::size_t from = 0;;) {
    const std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) break;
    const std::string_view prefix = lines.empty() ? before : std::string_view();
    std::string& line = lines.emplace_back();
    line.reserve(prefix.size() + end - from);
    line.append(prefix).append(text.substr(from, end - from));
    from = end + 1;
  }
  const std::size_t lastStart =
      text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1;
  if (lines.empty()) {
    longest = buffer_.size() + text.size();
  } else {
    for (const std::string& line : lines) longest = std::max(longest, line.size());
    longest = std::max(longest, text.size() - lastStart + after.size());
  }
  if (key.pastedBytes > text.size() || longest > maxBytes_) {
    EditResult refused = just(EditResult::pasteRefused);
    refused.line = "Paste refused: " + std::to_string(std::max(key.pastedBytes, text.size())) +
                   " bytes, longer than a line can be (" + std::to_string(maxBytes_) + " bytes)";
    return refused;
  }
  if (lines.empty()) return insert(text);
  // What follows the last line end is a line of its own when there is anything in it.
  std::string last;
  last.reserve(text.size() - lastStart + after.size());
  last.append(text.substr(lastStart)).append(after);
  if (lines.size() == 1 && last.empty()) {
    if (masked_) {
      // Into the storage the password already has; the copy made above goes.
      wipeString(lines.front());
      insert(text.substr(0, text.find('\n')));
      return submit();
    }
    buffer_ = std::move(lines.front());
    lineChanged(0);
    cursor_ = buffer_.size();
    return submit();
  }
  if (!last.empty()) lines.push_back(std::move(last));
  pasteQuestion_ = "Paste " + std::to_string(lines.size()) + " lines? Enter sends, Esc cancels";
  pasteLines_ = std::move(lines);
  placed_.valid = false;
  return EditResult{};
}

EditResult LineEditor::answerPaste(const KeyEvent& key) {
  if (key.key == Key::enter) {
    std::vector<std::string> lines = std::move(pasteLines_);
    pasteLines_.clear();
    placed_.valid = false;
    EditResult result = just(EditResult::submitted);
    for (std::string& line : lines) {
      if (!masked_ && !line.empty() && (history_.empty() || history_.back() != line)) {
        history_.push_back(line);
        if (history_.size() > kHistoryLimit) history_.pop_front();
      }
    }
    result.line = std::move(lines.front());
    result.more.assign(std::make_move_iterator(lines.begin() + 1),
                       std::make_move_iterator(lines.end()));
    startLine(masked_);
    return result;
  }
  if (key.key == Key::escape || (key.key == Key::control && key.letter == 'c')) {
    if (masked_) {
      for (std::string& line : pasteLines_) wipeString(line);
    }
    pasteLines_.clear();
    placed_.valid = false;
    return EditResult{};
  }
  return just(EditResult::bell);
}

EditResult LineEditor::submit() {
  EditResult result = just(EditResult::submitted);
  result.line = std::move(buffer_);
  const std::string& line = result.line;
  if (!masked_ && !line.empty() && (history_.empty() || history_.back() != line)) {
    history_.push_back(line);
    if (history_.size() > kHistoryLimit) history_.pop_front();
  }
  startLine(masked_);
  return result;
}

void LineEditor::walkHistory(int step) {
  if (masked_) return;
  if (step < 0) {
    if (historyAt_ == 0) return;
    if (historyAt_ == history_.size()) draft_ = buffer_;
    --historyAt_;
    replaceLine(history_[historyAt_]);
  } else {
    if (historyAt_ >= history_.size()) return;
    ++historyAt_;
    replaceLine(historyAt_ == history_.size() ? draft_ : history_[historyAt_]);
  }
}

void LineEditor::replaceLine(std::string text) {
  buffer_ = std::move(text);
  lineChanged(0);
  cursor_ = buffer_.size();
}

EditResult LineEditor::complete(bool secondTab) {
  if (masked_) return just(EditResult::bell);
  // The word is what stands between the last space before the cursor and the cursor.
  std::size_t wordBegin = cursor_;
  while (wordBegin > 0 && !isSpace(buffer_[wordBegin - 1])) --wordBegin;
  const std::string_view word = std::string_view(buffer_).substr(wordBegin, cursor_ - wordBegin);
  const bool command = wordBegin == 0 && (word.empty() || word.front() == '@');

  std::vector<std::string> candidates;
  for (std::string& name : command ? commands_ : userNames_()) {
    if (!name.empty() && name.starts_with(word)) candidates.push_back(std::move(name));
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.empty()) return just(EditResult::bell);

  std::string completion = candidates.front();
  if (candidates.size() == 1) {
    if (!command) completion += ' ';
  } else {
    std::size_t common = completion.size();
    for (const std::string& other : candidates)
      common = std::min(common, commonPrefix(completion, other));
    completion.resize(common);
  }
  if (completion.size() == word.size() && completion == word) {
    if (candidates.size() == 1) return just(EditResult::unchanged);
    lastWasTab_ = true;
    if (secondTab) {
      EditResult list = just(EditResult::listCandidates);
      list.candidates = std::move(candidates);
      return list;
    }
    return just(EditResult::bell);
  }
  if (buffer_.size() - word.size() + completion.size() > maxBytes_) return just(EditResult::bell);
  buffer_.replace(wordBegin, word.size(), completion);
  lineChanged(wordBegin);
  cursor_ = wordBegin + completion.size();
  lastWasTab_ = candidates.size() > 1;
  return EditResult{};
}

std::size_t LineEditor::previousBoundary(std::size_t at) const {
  if (at == 0) return 0;
  std::size_t start = codePointStartBefore(buffer_, at);
  while (start > 0 && joinsPrevious(decodeAt(buffer_, start)))
    start = codePointStartBefore(buffer_, start);
  return start;
}

std::size_t LineEditor::nextBoundary(std::size_t at) const {
  if (at >= buffer_.size()) return buffer_.size();
  std::size_t end = at + decodeAt(buffer_, at).length;
  for (;;) {
    if (end >= buffer_.size()) return buffer_.size();
    const Decoded next = decodeAt(buffer_, end);
    if (!joinsPrevious(next)) return end;
    end += next.length;
  }
}

std::size_t LineEditor::wordStartBefore(std::size_t at) const {
  while (at > 0 && isSpace(buffer_[at - 1])) --at;
  while (at > 0 && !isSpace(buffer_[at - 1])) --at;
  return at;
}

std::size_t LineEditor::wordEndAfter(std::size_t at) const {
  while (at < buffer_.size() && isSpace(buffer_[at])) ++at;
  while (at < buffer_.size() && !isSpace(buffer_[at])) ++at;
  return at;
}

void LineEditor::updateDrawing(Drawing& drawing, std::size_t changedFrom,
                               std::string_view text) const {
  std::vector<Glyph>& glyphs = drawing.glyphs;
  std::string& shown = drawing.shown;
  // A glyph depends on its own bytes and on the code point after it (a mark joins it), and
  // decoding a code point reads at most 4 bytes: a glyph that ends 4 bytes or more before
  // the change is kept as it was. The rest is decoded again from where the kept ones end.
  constexpr std::size_t kDecodeReach = 4;
  std::size_t kept = 0;
  Glyph next;  // where the next glyph begins and what comes before it
  if (drawing.count > 0) {
    // The first glyph to decode again is the one whose end, where the next one begins,
    // comes too close to the change.
    const auto firstGlyph = glyphs.begin();
    const auto end = firstGlyph + static_cast<std::ptrdiff_t>(drawing.count);
    if (changedFrom >= kDecodeReach) {
      kept = static_cast<std::size_t>(std::ranges::upper_bound(firstGlyph + 1, end,
                                                               changedFrom - kDecodeReach,
                                                               std::ranges::less{}, &Glyph::begin) -
                                      (firstGlyph + 1));
    }
    next = glyphs[kept];
  }
  // Room for the worst case, filled in place: a glyph has a byte at least, and is drawn as
  // at most three bytes for each of its bytes. The stores only grow; the first line drawn
  // takes room for a typical line at once, instead of growing as it is typed.
  const std::size_t rest = text.size() - next.begin;
  constexpr std::size_t kFirstRoom = 128;
  const auto makeRoom = [&](auto& store, std::size_t size) {
    if (store.size() < size) store.resize(std::max({size, 2 * store.size(), kFirstRoom}));
  };
  makeRoom(glyphs, kept + rest + 1);
  makeRoom(shown, next.shownBefore + 3 * rest);
  Glyph* const firstGlyph = glyphs.data();
  Glyph* glyph = firstGlyph + kept;
  char* const firstShown = shown.data();
  char* drawn = firstShown + next.shownBefore;

  std::size_t at = next.begin;
  int cells = next.cellsBefore;
  const auto startGlyph = [&](int width) {
    *glyph++ = Glyph{at, static_cast<std::size_t>(drawn - firstShown), cells};
    cells += width;
  };
  while (at < text.size()) {
    const char byte = text[at];
    if (byte >= 0x20 && byte < 0x7F) {
      // Printable ASCII, most of what is typed: one byte, one cell.
      startGlyph(1);
      *drawn++ = masked_ ? '*' : byte;
      ++at;
      continue;
    }
    const Decoded d = decodeAt(text, at);
    if (masked_) {
      startGlyph(1);
      *drawn++ = '*';
    } else if (!d.valid || (d.codePoint >= 0x80 && d.codePoint < 0xA0)) {
      startGlyph(1);
      drawn = std::copy(kReplacementMark.begin(), kReplacementMark.end(), drawn);
    } else if (isControl(d.codePoint)) {
      // A pasted control byte is shown the way the terminal's own echo would.
      startGlyph(2);
      *drawn++ = '^';
      *drawn++ = d.codePoint == 0x7F ? '?' : static_cast<char>(d.codePoint + 64);
    } else if (const int width = displayWidth(d.codePoint); width < 0) {
      // A code point the terminal has no width for (an unassigned one) is not sent.
      startGlyph(1);
      drawn = std::copy(kReplacementMark.begin(), kReplacementMark.end(), drawn);
    } else {
      // A mark is drawn onto the glyph before it; one that starts the line, onto a space.
      if (width != 0) {
        startGlyph(width);
      } else if (glyph == firstGlyph) {
        startGlyph(1);
        *drawn++ = ' ';
      }
      if (d.codePoint != kZeroWidthJoiner) {
        drawn = std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), d.length, drawn);
      }
    }
    at += d.length;
  }
  startGlyph(0);  // the end of the line
  drawing.count = static_cast<std::size_t>(glyph - firstGlyph);
  drawing.shownSize = static_cast<std::size_t>(drawn - firstShown);
}

Rendering LineEditor::render(std::string_view prompt, int width) {
  Rendering row;
  render(prompt, width, row);
  return row;
}

void LineEditor::render(std::string_view prompt, int width, Rendering& row) {
  if (askingAboutPaste()) {
    // The question stands in the line's place, cut to the row.
    const int room = std::max(width - 1, 0);
    row.text.clear();
    int cells = 0;
    for (const char c : pasteQuestion_) {
      if (cells == room) break;
      row.text += c;
      ++cells;
    }
    row.cursorColumn = cells;
    return;
  }
  if (changedFrom_ != std::string::npos) {
    updateDrawing(drawing_, changedFrom_, buffer_);
    changedFrom_ = std::string::npos;
    placed_.valid = false;
  }
  if (!placed_.valid || placed_.cursor != cursor_ || placed_.width != width ||
      placed_.prompt != prompt)
    place(prompt, width);
  row.text.assign(placed_.promptShown ? prompt : std::string_view());
  row.text.append(drawing_.shown, placed_.shownFrom, placed_.shownLength);
  row.cursorColumn = placed_.cursorColumn;
}

void LineEditor::place(std::string_view prompt, int width) {
  const std::vector<Glyph>& all = drawing_.glyphs;
  const int usable = std::max(width - 1, 1);
  int promptCells = cellsOf(prompt);
  const bool promptShown = promptCells < usable;
  if (!promptShown) promptCells = 0;
  const int room = usable - promptCells;
  const std::size_t n = drawing_.count - 1;  // all[n] stands at the end of the line
  // A plain line: every glyph one byte, one cell and one byte drawn (as most lines typed).
  const bool plain =
      all[n].begin == n && all[n].shownBefore == n && all[n].cellsBefore == static_cast<int>(n);
  // The first glyph in [from, to) whose count `field` reaches `least` (to when none). The
  // counts only grow along the line, so this is a search: the standard library's, whose
  // steps a fuzzing build does not trace, as they say nothing about the line. In a plain
  // line each count is the glyph's own index.
  const auto firstReaching = [&](std::size_t from, std::size_t to, auto field, auto least) {
    if (plain) {
      return static_cast<std::size_t>(std::clamp(static_cast<std::ptrdiff_t>(least),
                                                 static_cast<std::ptrdiff_t>(from),
                                                 static_cast<std::ptrdiff_t>(to)));
    }
    const auto begin = all.begin();
    const auto found = std::ranges::lower_bound(begin + static_cast<std::ptrdiff_t>(from),
                                                begin + static_cast<std::ptrdiff_t>(to), least,
                                                std::ranges::less{}, field);
    return static_cast<std::size_t>(found - begin);
  };
  const auto cellsIn = [&](std::size_t from, std::size_t to) {
    return all[to].cellsBefore - all[from].cellsBefore;
  };

  // The glyph the cursor stands on (n: past the end).
  const std::size_t at = firstReaching(0, n, &Glyph::begin, cursor_);
  // The cursor's own cell is part of what must be seen.
  const int cursorCells = at < n ? std::max(cellsIn(at, at + 1), 1) : 1;
  std::size_t first = std::min(firstReaching(0, n, &Glyph::begin, firstShown_), at);
  // The window starts late enough that the cursor is seen...
  first = firstReaching(first, at, &Glyph::cellsBefore, all[at].cellsBefore + cursorCells - room);
  // ...and text that fits again after a deletion moves back into the free room on the
  // right (a cell stays free for the cursor, so moving away from the end moves nothing).
  first = firstReaching(0, first, &Glyph::cellsBefore, all[n].cellsBefore + 1 - room);
  firstShown_ = all[first].begin;
  // The glyphs that fit in the room from the first one on.
  const std::size_t end =
      firstReaching(first, n + 1, &Glyph::cellsBefore, all[first].cellsBefore + room + 1) - 1;

  placed_.valid = true;
  placed_.cursor = cursor_;
  placed_.width = width;
  placed_.prompt.assign(prompt);
  placed_.promptShown = promptShown;
  placed_.shownFrom = all[first].shownBefore;
  placed_.shownLength = all[end].shownBefore - all[first].shownBefore;
  placed_.cursorColumn = promptCells + cellsIn(first, at);
}

std::string LineEditor::renderWhole(std::string_view prompt) const {
  return std::string(prompt) + renderText(buffer_);
}

std::string LineEditor::renderText(std::string_view line) const {
  Drawing whole;
  updateDrawing(whole, 0, line);
  return whole.shown.substr(0, whole.shownSize);
}

void LineEditor::restoreHistory(const std::vector<std::string>& earlier) {
  const std::size_t skipped = earlier.size() > kHistoryLimit ? earlier.size() - kHistoryLimit : 0;
  history_.insert(history_.begin(), earlier.begin() + static_cast<std::ptrdiff_t>(skipped),
                  earlier.end());
  while (history_.size() > kHistoryLimit) history_.pop_front();
  historyAt_ = history_.size();
}
