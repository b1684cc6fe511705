#include "frontend/input_loop.h"

#include "app/session_driver.h"
#include "core/secret_text.h"
#include "frontend/key_decoder.h"

namespace {

// Wipes the line when it goes out of scope, however that happens, when `on`.
class WipedLine {
 public:
  WipedLine(std::optional<std::string>& line, bool on) : line_(line), on_(on) {}
  ~WipedLine() {
    if (on_ && line_) wipeString(*line_);
  }
  WipedLine(const WipedLine&) = delete;
  WipedLine& operator=(const WipedLine&) = delete;

 private:
  std::optional<std::string>& line_;
  bool on_;
};

}  // namespace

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
    {
      // The driver keeps what it needs of a password; the line that carried it goes.
      const WipedLine wiped(line, promptInfo(asked).masked);
      driver.typedLine(line, source.edited());
    }
    source.afterHanding();
  }
}
