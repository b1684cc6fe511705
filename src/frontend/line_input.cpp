/*
 * Turns raw key bytes into line events. Each byte goes to the decoder, decoded keys wait in keys_,
 * and next() takes one at a time and sends it to the front end, to a prompt cancel, or to the
 * editor, reporting what happened. Lines left over from a paste of several lines wait in
 * pastedLines_ and come out before any further key. While masked, each copy of a key's text
 * outside the editor is wiped.
 */
#include "frontend/line_input.h"

#include <algorithm>
#include <utility>

#include "core/secret_text.h"

LineInput::LineInput(std::vector<std::string> commands,
                     std::function<std::vector<std::string>()> userNames, std::size_t maxBytes,
                     std::vector<Key> frontEndKeys, std::size_t pasteLimit)
    : decoder_(pasteLimit),
      editor_(std::move(commands), std::move(userNames), maxBytes),
      frontEndKeys_(std::move(frontEndKeys)) {}

void LineInput::start(bool masked, bool cancellable) {
  masked_ = masked;
  cancellable_ = cancellable;
  editor_.startLine(masked);
}

void LineInput::feed(unsigned char byte) {
  decoder_.feed(byte, decoded_);
  takeDecoded();
}

void LineInput::takeDecoded() {
  for (KeyEvent& key : decoded_) {
    keys_.push_back(std::move(key));
    // A move leaves a short text's bytes where they were.
    if (masked_) wipeString(key.text);
  }
  // feed() and pause() both fill decoded_; clearing it keeps a key from being queued twice.
  decoded_.clear();
}

std::chrono::milliseconds LineInput::wait() const {
  // Negative means no time limit; a limit applies only while the decoder holds part of a sequence.
  return decoder_.waiting() ? kSequenceGap : std::chrono::milliseconds(-1);
}

void LineInput::pause() {
  decoder_.pause(decoded_);
  takeDecoded();
}

void LineInput::promptGone() {
  masked_ = false;
  cancellable_ = false;
  editor_.startLine(false);
}

std::optional<LineInputEvent> LineInput::next() {
  // Lines left from a paste come before any key typed after it, each shown as the editor would
  // draw it.
  if (!pastedLines_.empty()) {
    LineInputEvent done;
    done.kind = LineInputEvent::lineDone;
    done.ending = LineInputEvent::pastedLine;
    done.line = std::move(pastedLines_.front());
    pastedLines_.pop_front();
    done.shown = editor_.renderText(done.line);
    return done;
  }
  if (keys_.empty()) return std::nullopt;
  KeyEvent key = std::move(keys_.front());
  const bool masked = masked_;
  // The moved-from front may still hold a short text's bytes, so it is wiped before it goes.
  if (masked) wipeString(keys_.front().text);
  keys_.pop_front();
  LineInputEvent event = handle(key);
  if (masked) {
    // The characters of a password are in the editor; no copy of them goes anywhere else.
    wipeString(key.text);
    // A frontEndKey event keeps its key's text for the front end.
    if (event.kind != LineInputEvent::frontEndKey) wipeString(event.key.text);
  }
  return event;
}

LineInputEvent LineInput::handle(const KeyEvent& key) {
  LineInputEvent event;
  event.key = key;
  if (std::find(frontEndKeys_.begin(), frontEndKeys_.end(), key.key) != frontEndKeys_.end()) {
    event.kind = LineInputEvent::frontEndKey;
    return event;
  }
  // Esc and Ctrl+C answer a paste's question before they cancel a prompt.
  if (cancellable_ && isCancelKey(key) && !editor_.askingAboutPaste()) {
    editor_.startLine(false);
    event.kind = LineInputEvent::cancelled;
    return event;
  }
  // Enter that answers a paste's question is not a typed Enter; that line ends as pasted.
  const bool typedEnter = key.key == Key::enter && !editor_.askingAboutPaste();
  // Enter leaves the line on the screen whole, as drawn before the key.
  std::string whole = typedEnter ? editor_.renderWhole("") : std::string();
  const bool wasAsking = editor_.askingAboutPaste();
  EditResult result = editor_.handle(key);
  if (result.kind != EditResult::submitted) {
    // Only the key that raises the question gives pasteQuestion; later keys while it waits give
    // editing.
    event.kind = !wasAsking && editor_.askingAboutPaste() ? LineInputEvent::pasteQuestion
                                                          : LineInputEvent::editing;
    event.edit = std::move(result);
    return event;
  }
  event.kind = LineInputEvent::lineDone;
  event.ending = typedEnter ? LineInputEvent::enter : LineInputEvent::pasted;
  event.shown = typedEnter ? std::move(whole) : editor_.renderText(result.line);
  event.line = std::move(result.line);
  for (std::string& line : result.more) pastedLines_.push_back(std::move(line));
  return event;
}
