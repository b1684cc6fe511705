// The input worker's loop, the same for every front end that reads the keyboard: it asks
// the front end for one line answering the session's current question, hands the line to
// the driver, and ends the client once the keyboard can no longer be read. How keys become
// a line (echo, the line editor, drawing) stays with the front end's LineSource.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/prompt.h"

class SessionDriver;

// What a front end supplies to the loop. All calls come from the input worker.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // One line answering `prompt` (PromptKind::none: an ordinary line), without its line end;
  // nullopt when the user cancelled the prompt. Raises when the keyboard cannot be read.
  virtual std::optional<std::string> readLine(PromptKind prompt) = 0;
  // Whether the lines come from the line editor (SessionDriver::typedLine's `edited`).
  virtual bool edited() const = 0;
  // Just before the driver takes a line, and just after.
  virtual void beforeHanding(const std::optional<std::string>& /*line*/) {}
  virtual void afterHanding() {}
  // The keyboard failed for good: the front end's last word before the driver shows the
  // failure and ends the client.
  virtual void keyboardFailed(const std::exception& failure) = 0;
};

// A line that answered a masked prompt (a password) is wiped once the driver took it.
// Runs until the driver says the client quits, or until the keyboard failed (then after
// driver.keyboardFailed). typed, when set, is called with each line typed while no question
// was pending (never a prompt's answer, so never a password), before the driver takes it.
// Input worker.
void runInputLoop(SessionDriver& driver, LineSource& source,
                  const std::function<void(const std::string&)>& typed = {});
