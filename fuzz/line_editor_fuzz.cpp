// Types arbitrary bytes into the key decoder and the line editor, drawing the line after
// every key at a width the input chooses. Whatever is typed: the line stays within its
// bound, the cursor inside the line, the drawn row within the width with the cursor on
// it, a masked line draws nothing but "*", and lines of plain printable keys come out
// exactly as typed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/key_decoder.h"
#include "frontend/line_editor.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool printable(std::uint8_t byte) {
  return byte >= 0x20 && byte < 0x7F;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int width = 1 + data[0] % 100;
  const std::size_t maxBytes = 1 + data[1] % 64;
  const bool masked = (data[2] & 1) != 0;
  // This byte value stands for a pause in typing instead of a key.
  const std::uint8_t pauseMark = data[2];

  LineEditor editor(
      {"@connect", "@quit", "@kq7:login", "@kq7:top5"},
      [] {
        return std::vector<std::string>{"alice", "albert", "bob", "b\xc3\xb6"};
      },
      maxBytes);
  editor.startLine(masked);
  KeyDecoder decoder;
  std::vector<KeyEvent> events;
  std::string typedLine;  // printable keys of the current line, while nothing else came
  bool onlyPrintable = true;
  // Drawn into the same row after every key, so that the row's memory is reused instead of
  // taken anew for every key.
  Rendering row;

  for (std::size_t i = 3; i < size; ++i) {
    const std::uint8_t byte = data[i];
    events.clear();
    if (byte == pauseMark) {
      decoder.pause(events);
    } else {
      decoder.feed(byte, events);
    }
    if (byte == '\r' || byte == pauseMark) {
      // A line end, or a pause, which changes nothing between printable keys.
    } else if (printable(byte)) {
      if (typedLine.size() < maxBytes) typedLine.push_back(static_cast<char>(byte));
    } else {
      onlyPrintable = false;
    }
    for (const KeyEvent& key : events) {
      const EditResult result = editor.handle(key);
      if (result.kind == EditResult::submitted) {
        require(result.line.size() <= maxBytes);
        if (onlyPrintable && key.key == Key::enter && byte == '\r')
          require(result.line == typedLine);
        typedLine.clear();
        onlyPrintable = true;
      }
      require(editor.line().size() <= maxBytes);
      require(editor.cursor() <= editor.line().size());
      require(editor.history().size() <= LineEditor::kHistoryLimit);
      editor.render("", width, row);
      require(row.cursorColumn >= 0 && row.cursorColumn <= std::max(width - 1, 0));
      // A masked line shows nothing but stars; the question about a paste of several
      // lines shows none of the line.
      if (masked && !editor.askingAboutPaste())
        require(row.text.find_first_not_of('*') == std::string::npos);
    }
  }
  return 0;
}
