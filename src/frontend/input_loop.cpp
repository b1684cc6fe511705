#include "frontend/input_loop.h"

#include "app/session_driver.h"

void runInputLoop(SessionDriver& driver, LineSource& source) {
  while (!driver.quitting()) {
    std::optional<std::string> line;
    try {
      line = source.readLine(driver.prompt());
    } catch (const std::exception& failure) {
      // Nothing can be typed any more, so nothing could ever end the client: end it now.
      source.keyboardFailed(failure);
      driver.keyboardFailed(failure);
      return;
    }
    source.beforeHanding(line);
    driver.typedLine(line, source.edited());
    source.afterHanding();
  }
}
