#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/session_driver.h"
#include "frontend/console_view.h"
#include "frontend/input_loop.h"
#include "frontend/interactive_console.h"

namespace {

// The consoles' lines: the plain reader's, or the line editor's in the interactive mode.
class ConsoleLines final : public LineSource {
 public:
  ConsoleLines(SessionDriver& driver, KeyboardInput& keys, ConsoleOutput& out, ConsoleMode mode)
      : driver_(driver), keys_(keys), out_(out) {
    if (mode == ConsoleMode::interactive) {
      editor_.emplace(
          keys, out, [&driver] { return driver.userNames(); }, terminalColumns, promptGone_);
    }
  }

  std::optional<std::string> readLine(PromptKind prompt) override {
    asked_ = prompt;
    const PromptInfo& info = promptInfo(prompt);
    const Echo echo = info.masked ? Echo::masked : Echo::plain;
    if (editor_) return editor_->readLine(echo, info.cancellable);
    return ::readLine(keys_, out_, "", echo, promptGone_);
  }
  bool edited() const override { return editor_.has_value(); }
  void restoreHistory(const std::vector<std::string>& earlier) {
    if (editor_) editor_->restoreHistory(earlier);
  }
  // Enter in the plain console is not echoed: the line end follows what the line did.
  void afterHanding() override {
    if (!editor_) out_.write("\n");
  }
  void keyboardFailed(const std::exception&) override { out_.write("\n"); }

 private:
  SessionDriver& driver_;
  KeyboardInput& keys_;
  ConsoleOutput& out_;
  // The question the line being read answers; when the connection's end withdraws it, the
  // reader stops masking and cancelling for it.
  PromptKind asked_ = PromptKind::none;
  const std::function<bool()> promptGone_ = [this] {
    return asked_ != PromptKind::none && driver_.prompt() != asked_;
  };
  std::optional<InteractiveReader> editor_;
};

}  // namespace

void inputWorker(SessionDriver& driver, KeyboardInput& keys, ConsoleOutput& out, ConsoleMode mode,
                 const FrontEndExtras& extras) {
  ConsoleLines lines(driver, keys, out, mode);
  lines.restoreHistory(extras.history);
  runInputLoop(driver, lines, extras.typed);
}
