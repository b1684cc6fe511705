#include "app/startup_keys.h"

#include <utility>

namespace {

constexpr unsigned char kEnter = 13;

}  // namespace

StartupKeys::StartupKeys(KeyboardInput& keys, const ClientState& state,
                         std::optional<std::string> name, std::optional<std::string> connectTo)
    : keys_(keys), state_(state), name_(std::move(name)), connectTo_(std::move(connectTo)) {}

std::optional<std::string> StartupKeys::lineDue() {
  std::optional<std::string> line;
  if (name_ && state_.pendingInput == "UserName") {
    line = std::exchange(name_, std::nullopt);
  } else if (connectTo_ && !connectTyped_ && state_.pendingInput.empty()) {
    connectTyped_ = true;
    line = "@connect";
  } else if (connectTo_ && connectTyped_) {
    // "@connect" always opens the server prompt; the address answers it or nothing.
    if (state_.pendingInput == "ServerIP") line = connectTo_;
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
  atLineStart_ = *key == kEnter;
  return key;
}
