#include "frontend/interactive_console.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "core/client_constants.h"
#include "core/commands.h"
#include "core/screen_text.h"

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

std::vector<std::string> commandList() {
  return {kLocalCommands.begin(), kLocalCommands.end()};
}

}  // namespace

InteractiveReader::InteractiveReader(KeyboardInput& keys, ConsoleOutput& out,
                                     std::function<std::vector<std::string>()> userNames,
                                     std::function<int()> columns, std::function<bool()> promptGone)
    : keys_(keys),
      out_(out),
      columns_(std::move(columns)),
      promptGone_(std::move(promptGone)),
      editor_(commandList(), std::move(userNames), kMaxLineBytes) {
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
  editor_.startLine(echo == Echo::masked);
  lineShown_ = false;
  needDraw_ = false;
  if (!pastedLines_.empty()) {
    // The next line of a paste the user let through, left on the screen as if typed.
    std::string line = std::move(pastedLines_.front());
    pastedLines_.pop_front();
    out_.updateTypedLine("\r" + editor_.renderText(line) + std::string(kEraseToEnd) + "\n", {}, {});
    return line;
  }
  for (;;) {
    if (pending_.empty()) readKeys();
    const KeyEvent key = std::move(pending_.front());
    pending_.pop_front();
    if ((echo == Echo::masked || cancellable) && promptGone_()) {
      // The answer typed so far is no line of its own: it goes, and the key starts afresh.
      echo = Echo::plain;
      cancellable = false;
      editor_.startLine(false);
      draw({});
    }
    if (key.key == Key::enter && !editor_.askingAboutPaste()) {
      // The line stays where it is, whole; what the command shows starts below it.
      std::string left = "\r" + editor_.renderWhole("") + std::string(kEraseToEnd) + "\n";
      EditResult done = editor_.handle(key);
      out_.updateTypedLine(left, {}, {});
      return std::move(done.line);
    }
    if (key.key == Key::cursorReport) {
      cursorReported(key);
      continue;
    }
    // Esc and Ctrl+C answer a paste's question before they cancel a prompt.
    if (cancellable && isCancelKey(key) && !editor_.askingAboutPaste()) {
      editor_.startLine(false);
      draw({});
      return std::nullopt;
    }
    EditResult result = editor_.handle(key);
    switch (result.kind) {
      case EditResult::unchanged:
        break;
      case EditResult::redraw:
      case EditResult::discarded:
        needDraw_ = true;
        break;
      case EditResult::submitted: {
        // A paste's line ends: its lines are handed out one per call.
        std::string left = std::string(lineShown_ ? kEraseRow : "\r") +
                           editor_.renderText(result.line) + std::string(kEraseToEnd) + "\n";
        for (std::string& line : result.more) pastedLines_.push_back(std::move(line));
        out_.updateTypedLine(left, {}, {});
        return std::move(result.line);
      }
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
        for (std::size_t i = 0; i < result.candidates.size(); ++i) {
          if (i > 0) list += "  ";
          appendScreenSafe(list, result.candidates[i]);
        }
        list += '\n';
        lineShown_ = false;
        draw(list);
        break;
      }
    }
  }
}

void InteractiveReader::readKeys() {
  using std::chrono::milliseconds;
  while (pending_.empty()) {
    std::optional<unsigned char> byte;
    if (needDraw_) {
      // Keys already typed (type-ahead, a paste) are taken before the line is drawn.
      byte = keys_.readKey(milliseconds(0));
      if (!byte) {
        draw({});
        continue;
      }
    } else {
      const milliseconds wait = decoder_.waiting() ? kSequenceGap
                                : awaitingReport_  ? kReportWait
                                                   : milliseconds(-1);
      byte = keys_.readKey(wait);
      if (!byte) {
        if (keys_.resized()) {
          resized();
        } else if (decoder_.waiting()) {
          decoder_.pause(decoded_);
        } else if (awaitingReport_) {
          awaitingReport_ = false;
          draw(kEraseBelow);
        }
      }
    }
    if (byte) decoder_.feed(*byte, decoded_);
    for (KeyEvent& key : decoded_) pending_.push_back(std::move(key));
    decoded_.clear();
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
  const Rendering r = editor_.render("", columns_());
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
