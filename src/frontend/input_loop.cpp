#include "frontend/input_loop.h"

#include "app/session_driver.h"

void runInputLoop(SessionDriver& driver, LineSource& source,
                  const std::function<void(const std::string&)>& typed) {
  while (!driver.quitting()) {
    std::optional<std::string> line;
    const PromptKind asked = driver.prompt();
    try {
      line = source.readLine(asked);
    } catch (const std::exception& failure) {
      // Nothing can be typed any more, so nothing could ever end the client: end it now.
      source.keyboardFailed(failure);
      driver.keyboardFailed(failure);
      return;
    }
    // Only a line that answered no question: never a password, not even one whose
    // question was withdrawn while it was typed.
    if (typed && line && asked == PromptKind::none) typed(*line);
    source.beforeHanding(line);
    driver.typedLine(line, source.edited());
    source.afterHanding();
  }
}
