#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "app/session_driver.h"
#include "frontend/comgui_none.h"
#include "frontend/interactive_console.h"

void inputWorker(SessionDriver& driver, KeyboardInput& keys, ConsoleOutput& out, ConsoleMode mode,
                 const FrontEndExtras& extras) {
  // The question the line being read answers; when the connection's end withdraws it, the
  // reader stops masking and cancelling for it.
  PromptKind asked = PromptKind::none;
  const std::function<bool()> promptGone = [&] {
    return asked != PromptKind::none && driver.prompt() != asked;
  };
  std::optional<InteractiveReader> editor;
  if (mode == ConsoleMode::interactive) {
    editor.emplace(
        keys, out, [&driver] { return driver.userNames(); }, terminalColumns, promptGone);
    editor->restoreHistory(extras.history);
  }
  while (!driver.quitting()) {
    asked = driver.prompt();
    const PromptInfo& prompt = promptInfo(asked);
    const Echo echo = prompt.masked ? Echo::masked : Echo::plain;
    std::optional<std::string> line;
    try {
      line = editor ? editor->readLine(echo, prompt.cancellable)
                    : readLine(keys, out, "", echo, promptGone);
    } catch (const std::exception& failure) {
      // Nothing can be typed any more, so nothing could ever end the client: end it now.
      out.write("\n");
      driver.keyboardFailed(failure);
      return;
    }
    if (extras.typed && line && asked == PromptKind::none) extras.typed(*line);
    driver.typedLine(line, editor.has_value());
    if (!editor) out.write("\n");
  }
}
