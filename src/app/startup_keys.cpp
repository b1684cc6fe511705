/*
 * Implements StartupKeys: readKey hands out a queued command-line line one byte per call, and
 * reads the real keyboard once the line is used up. lineDue picks the next line from the pending
 * prompt, in the order name, "@connect", address.
 */
#include "app/startup_keys.h"

#include <utility>

namespace {

// Carriage return: it ends each queued line, and it marks the start of a line in atLineStart_.
constexpr unsigned char kEnter = 13;

}  // namespace

StartupKeys::StartupKeys(KeyboardInput& keys, std::optional<std::string> name,
                         std::optional<std::string> connectTo)
    : keys_(keys), name_(std::move(name)), connectTo_(std::move(connectTo)) {}

std::optional<std::string> StartupKeys::lineDue() {
  std::optional<std::string> line;
  const PromptKind pending = prompt_();
  if (name_ && pending == PromptKind::screenName) {
    line = std::exchange(name_, std::nullopt);
  } else if (connectTo_ && !connectTyped_ && pending == PromptKind::none) {
    connectTyped_ = true;
    line = "@connect";
  } else if (connectTo_ && connectTyped_) {
    // "@connect" always opens the server prompt; the address answers it or nothing.
    if (pending == PromptKind::server) line = connectTo_;
    // The address is dropped whether or not it was typed, so it is offered once: if the server
    // prompt is not up, it is never typed.
    connectTo_.reset();
  }
  return line;
}

std::optional<unsigned char> StartupKeys::readKey(std::chrono::milliseconds timeout) {
  if (typed_ == typing_.size() && atLineStart_) {
    if (std::optional<std::string> line = lineDue()) {
      typing_ = *line + static_cast<char>(kEnter);
      typed_ = 0;
    }
  }
  std::optional<unsigned char> key;
  if (typed_ < typing_.size()) {
    key = static_cast<unsigned char>(typing_[typed_++]);
  } else {
    key = keys_.readKey(timeout);
    if (!key) return key;
  }
  // A user's key counts as much as a queued one here: a queued line waits until the user's own
  // line has ended with Enter.
  atLineStart_ = *key == kEnter;
  return key;
}
