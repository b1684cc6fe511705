#include "frontend/interactive_console.h"

#include <chrono>
#include <string>
#include <utility>

#include "core/comtcp.h"
#include "core/comvars.h"
#include "core/screen_text.h"

namespace {

constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";
constexpr std::string_view kEraseRow = "\r\x1b[K";
constexpr std::string_view kEraseToEnd = "\x1b[K";
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";
constexpr std::string_view kBell = "\a";

std::vector<std::string> commandList() {
  return {kLocalCommands.begin(), kLocalCommands.end()};
}

}  // namespace

InteractiveReader::InteractiveReader(KeyboardInput& keys, ConsoleOutput& out,
                                     std::function<std::vector<std::string>()> userNames,
                                     std::function<int()> columns)
    : keys_(keys),
      out_(out),
      columns_(std::move(columns)),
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
  editor_.startLine(echo == Echo::masked);
  lineShown_ = false;
  needDraw_ = false;
  for (;;) {
    if (pending_.empty()) readKeys();
    const KeyEvent key = std::move(pending_.front());
    pending_.pop_front();
    if (key.key == Key::enter) {
      // The line stays where it is, whole; what the command shows starts below it.
      std::string left = "\r" + editor_.renderWhole("") + std::string(kEraseToEnd) + "\n";
      EditResult done = editor_.handle(key);
      out_.updateTypedLine(left, {}, {});
      return std::move(done.line);
    }
    EditResult result = editor_.handle(key);
    switch (result.kind) {
      case EditResult::unchanged:
        break;
      case EditResult::redraw:
      case EditResult::discarded:
        needDraw_ = true;
        break;
      case EditResult::submitted:
        break;  // Enter is handled above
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
      byte = keys_.readKey(decoder_.waiting() ? kSequenceGap : milliseconds(-1));
      if (!byte) {
        if (keys_.resized()) {
          draw({});
        } else if (decoder_.waiting()) {
          decoder_.pause(decoded_);
        }
      }
    }
    if (byte) decoder_.feed(*byte, decoded_);
    for (KeyEvent& key : decoded_) pending_.push_back(std::move(key));
    decoded_.clear();
  }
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
  std::string erase = drawing.empty() ? std::string() : std::string(kEraseRow);
  out_.updateTypedLine(bytes, std::move(drawing), std::move(erase));
}
