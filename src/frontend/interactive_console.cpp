#include "frontend/interactive_console.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "core/client_constants.h"
#include "core/commands.h"
#include "core/screen_text.h"
#include "frontend/shared_texts.h"

namespace {

constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";
constexpr std::string_view kEraseRow = "\r\x1b[K";
constexpr std::string_view kEraseToEnd = "\x1b[K";
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";
constexpr std::string_view kBell = "\a";
constexpr std::string_view kEraseBelow = "\r\x1b[J";
constexpr std::string_view kAskCursor = "\x1b[6n";
// How long a narrowed line waits for the terminal to say where its cursor is before it is
// drawn anyway (a terminal that does not answer).
constexpr std::chrono::milliseconds kReportWait{300};

}  // namespace

InteractiveReader::InteractiveReader(KeyboardInput& keys, ConsoleOutput& out,
                                     std::function<std::vector<std::string>()> userNames,
                                     std::function<int()> columns, std::function<bool()> promptGone)
    : keys_(keys),
      out_(out),
      columns_(std::move(columns)),
      promptGone_(std::move(promptGone)),
      input_(completionCommands(), std::move(userNames), kMaxLineBytes, {Key::cursorReport}) {
  // Switched off again however the client ends, also by a signal.
  setTerminalRestoreBytes(kBracketedPasteOff);
  out_.updateTypedLine(kBracketedPasteOn, {}, {});
}

InteractiveReader::~InteractiveReader() {
  out_.updateTypedLine(kBracketedPasteOff, {}, {});
  setTerminalRestoreBytes({});
}

std::string InteractiveReader::readLine(Echo echo) {
  return *readLine(echo, false);
}

std::optional<std::string> InteractiveReader::readLine(Echo echo, bool cancellable) {
  input_.start(echo == Echo::masked, cancellable);
  lineShown_ = false;
  needDraw_ = false;
  for (;;) {
    if (!input_.ready()) readKeys();
    if (input_.keyNext() && input_.answeringPrompt() && promptGone_()) {
      // The answer typed so far is no line of its own: it goes, and the key starts afresh.
      input_.promptGone();
      draw({});
    }
    LineInputEvent event = *input_.next();
    switch (event.kind) {
      case LineInputEvent::lineDone: {
        // Typed: the line stays where it is, whole; what the command shows starts below it.
        // Ended by a paste: its lines are handed out one per call, each left as if typed.
        std::string_view before = "\r";
        if (event.ending == LineInputEvent::pasted && lineShown_) before = kEraseRow;
        std::string left = std::string(before) + event.shown + std::string(kEraseToEnd) + "\n";
        out_.updateTypedLine(left, {}, {});
        return std::move(event.line);
      }
      case LineInputEvent::cancelled:
        draw({});
        return std::nullopt;
      case LineInputEvent::frontEndKey:
        cursorReported(event.key);
        break;
      case LineInputEvent::editing:
      case LineInputEvent::pasteQuestion:
        showEdit(event.edit);
        break;
    }
  }
}

void InteractiveReader::showEdit(const EditResult& result) {
  switch (result.kind) {
    case EditResult::unchanged:
    case EditResult::submitted:  // handed out as a finished line, never here
      break;
    case EditResult::redraw:
    case EditResult::discarded:
      needDraw_ = true;
      break;
    case EditResult::pasteRefused: {
      std::string said(kEraseRow);
      appendScreenSafe(said, result.line);
      said += '\n';
      lineShown_ = false;
      draw(said);
      break;
    }
    case EditResult::bell:
      draw(kBell);
      break;
    case EditResult::clearScreen:
      lineShown_ = false;
      draw(kClearScreen);
      break;
    case EditResult::listCandidates: {
      std::string list(kEraseRow);
      list += candidateLine(result.candidates);
      list += '\n';
      lineShown_ = false;
      draw(list);
      break;
    }
  }
}

void InteractiveReader::readKeys() {
  using std::chrono::milliseconds;
  while (!input_.ready()) {
    std::optional<unsigned char> byte;
    if (needDraw_) {
      // Keys already typed (type-ahead, a paste) are taken before the line is drawn.
      byte = keys_.readKey(milliseconds(0));
      if (!byte) {
        draw({});
        continue;
      }
    } else {
      const bool keyCut = input_.wait() >= milliseconds(0);
      const milliseconds wait = keyCut            ? input_.wait()
                                : awaitingReport_ ? kReportWait
                                                  : milliseconds(-1);
      byte = keys_.readKey(wait);
      if (!byte) {
        if (keys_.resized()) {
          resized();
        } else if (keyCut) {
          input_.pause();
        } else if (awaitingReport_) {
          awaitingReport_ = false;
          draw(kEraseBelow);
        }
      }
    }
    if (byte) input_.feed(*byte);
  }
}

void InteractiveReader::resized() {
  if (!lineShown_) return;
  const int width = columns_();
  if (drawnColumn_ < width) {
    // The cursor's row still starts the line; whatever a rewrap put below it goes.
    draw(kEraseBelow);
    return;
  }
  awaitingReport_ = true;
  reportColumn_ = drawnColumn_;
  reportWidth_ = width;
  out_.updateTypedLine(kAskCursor, drawing_, std::string(kEraseRow));
}

void InteractiveReader::cursorReported(const KeyEvent& report) {
  if (!awaitingReport_) return;  // an answer nobody asked for is dropped
  awaitingReport_ = false;
  // A terminal that rewraps leaves the cursor at its old column modulo the width, on the
  // piece of the old line that holds it; one that cuts rows keeps it at the last column.
  // Rows above the cursor are cleared only when the answer says the line was rewrapped.
  const int rewrapped = reportColumn_ % reportWidth_;
  const int cut = std::min(reportColumn_, reportWidth_ - 1);
  std::string before;
  if (report.column == rewrapped && rewrapped != cut) {
    before = "\x1b[" + std::to_string(reportColumn_ / reportWidth_) + "A";
  }
  before += kEraseBelow;
  draw(before);
}

void InteractiveReader::draw(std::string_view before) {
  needDraw_ = false;
  const Rendering r = input_.editor().render("", columns_());
  std::string drawing;
  if (!r.text.empty()) {
    drawing = "\r" + r.text + std::string(kEraseToEnd) + "\r";
    if (r.cursorColumn > 0) drawing += "\x1b[" + std::to_string(r.cursorColumn) + "C";
  }
  std::string bytes(before);
  if (!drawing.empty()) {
    bytes += drawing;
  } else if (lineShown_) {
    bytes += kEraseRow;
  }
  lineShown_ = !drawing.empty();
  drawing_ = drawing;
  drawnColumn_ = r.cursorColumn;
  std::string erase = drawing.empty() ? std::string() : std::string(kEraseRow);
  out_.updateTypedLine(bytes, std::move(drawing), std::move(erase));
}
