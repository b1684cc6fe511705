// The keys the command line types for the user: --name answers the screen-name prompt and
// --connect then types "@connect" and the address, exactly as a user would, so every
// console shows and handles them as typed keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/prompt.h"
#include "platform/terminal.h"

// Hands out the keys of the command line, each line when its prompt is up, and the
// keyboard's keys otherwise. A line is typed only at the start of a line (before any key,
// or right after an Enter), so it never mixes with what the user types:
// - the name when the screen-name prompt is pending;
// - then "@connect" once no prompt is pending (the screen name is taken);
// - then the address when the server prompt that "@connect" opened is pending.
// Asks prompt() (set with watch() before the first key is read) for the question pending,
// on the thread that reads the keys. keys must outlive it.
class StartupKeys : public KeyboardInput {
 public:
  StartupKeys(KeyboardInput& keys, std::optional<std::string> name,
              std::optional<std::string> connectTo);
  void watch(std::function<PromptKind()> prompt) { prompt_ = std::move(prompt); }
  std::optional<unsigned char> readKey(std::chrono::milliseconds timeout) override;
  bool resized() override { return keys_.resized(); }

 private:
  // The next line of the command line to type now, if its prompt is up.
  std::optional<std::string> lineDue();

  KeyboardInput& keys_;
  std::function<PromptKind()> prompt_ = [] { return PromptKind::none; };
  std::optional<std::string> name_;
  std::optional<std::string> connectTo_;
  bool connectTyped_ = false;
  bool atLineStart_ = true;
  std::string typing_;     // the line being typed, Enter included
  std::size_t typed_ = 0;  // how much of it was handed out
};
