#include "frontend/comgui_none.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/screen_text.h"
#include "frontend/shared_texts.h"

void ConsoleOutput::write(std::string_view unit) {
  std::lock_guard lock(mutex_);
  if (collecting()) {
    collect(unit, !typedLineDraw_.empty() && !unit.ends_with('\n'));
  } else if (typedLineDraw_.empty()) {
    sink_.write(unit);
  } else {
    writeAroundTypedLine(unit, !unit.ends_with('\n'));
  }
}

void ConsoleOutput::writeLine(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (collecting()) {
    collect(text, true);
  } else if (typedLineDraw_.empty()) {
    sink_.writeLine(text);
  } else {
    writeAroundTypedLine(text, true);
  }
}

void ConsoleOutput::updateTypedLine(std::string_view bytes, std::string draw, std::string erase) {
  std::lock_guard lock(mutex_);
  if (!bytes.empty()) sink_.write(bytes);
  typedLineDraw_ = std::move(draw);
  typedLineErase_ = std::move(erase);
}

void ConsoleOutput::writeAroundTypedLine(std::string_view unit, bool addLineEnd) {
  std::string all;
  all.reserve(typedLineErase_.size() + unit.size() + 1 + typedLineDraw_.size());
  all += typedLineErase_;
  all += unit;
  if (addLineEnd) all += '\n';
  all += typedLineDraw_;
  sink_.write(all);
}

void ConsoleOutput::beginBatch() {
  std::lock_guard lock(mutex_);
  batchOwner_ = std::this_thread::get_id();
}

void ConsoleOutput::endBatch() {
  std::lock_guard lock(mutex_);
  flushBatch();
  batchOwner_ = std::thread::id();
  // A batch of usual size keeps its buffer for the next one.
  if (batch_.capacity() > 2 * kBatchBound) std::string().swap(batch_);
}

void ConsoleOutput::flush() {
  std::lock_guard lock(mutex_);
  flushBatch();
}

std::size_t ConsoleOutput::batchRoom() {
  std::lock_guard lock(mutex_);
  return batch_.capacity();
}

void ConsoleOutput::collect(std::string_view unit, bool addLineEnd) {
  batch_ += unit;
  if (addLineEnd) batch_ += '\n';
  if (batch_.size() >= kBatchBound) flushBatch();
}

void ConsoleOutput::flushBatch() {
  if (batch_.empty()) return;
  // The typed line as it is now is taken off and drawn again once around the whole batch;
  // drawn after text without a line end, it would overwrite that text.
  if (!typedLineDraw_.empty()) {
    batch_.insert(0, typedLineErase_);
    if (!batch_.ends_with('\n')) batch_ += '\n';
    batch_ += typedLineDraw_;
  }
  sink_.write(batch_);
  batch_.clear();
}

namespace {

// The resource line is shown again only when one of the six values changed since the
// line last written; repeated refreshes of unchanged totals stay quiet. The totals
// belong to the game login of one connection: after it ended, the first line comes again.
class ResourceLine {
 public:
  explicit ResourceLine(ConsoleOutput& out) : out_(&out) {}

  void forget() { lastShown_ = {}; }

  void operator()(const std::string& influence, const std::string& food,
                  const std::string& minerals, const std::string& energy,
                  const std::string& researchPoints, const std::string& power) {
    ResourceTotals now{influence, food, minerals, energy, researchPoints, power};
    if (now == lastShown_) return;
    lastShown_ = std::move(now);
    out_->write(resourceLine(lastShown_) + "\n");
  }

 private:
  ConsoleOutput* out_;
  ResourceTotals lastShown_;
};

}  // namespace

void installConsoleHooks(ClientState& state, ConsoleOutput& out, ConsoleMode mode) {
  FrontEndHooks& hooks = state.hooks;
  hooks.showMessage = [&out](std::string_view text) { out.writeLine(text); };
  hooks.showError = hooks.showMessage;
  hooks.showServerText = hooks.showMessage;
  if (mode == ConsoleMode::interactive) {
    hooks.showChat = [&out, &state](std::string_view sender, std::string_view line) {
      const std::string_view said = line.substr(std::min(line.size(), sender.size() + 3));
      if (!isMention(state.screenName.get(), sender, said)) {
        out.writeLine(line);
        return;
      }
      std::string unit = "\a\x1b[1m";
      unit += line;
      unit += "\x1b[0m";
      out.writeLine(unit);
    };
  } else {
    hooks.showChat = [&out](std::string_view, std::string_view line) { out.writeLine(line); };
  }
  hooks.showHint = [&out](std::string_view text) { out.write("\n" + hintLine(text) + "\n"); };
  hooks.setUserList = [&state](std::vector<std::string> names) {
    state.userList.set(std::move(names));
  };
  hooks.fileReceived = [] {};
  hooks.connected = [] {};
  auto resources = std::make_shared<ResourceLine>(out);
  hooks.connectionChanged = [resources](LinkPhase phase, std::string_view) {
    if (phase != LinkPhase::connected) resources->forget();
  };
  hooks.downloadProgress = [](std::string_view, std::int64_t, std::int64_t) {};
  hooks.showResources = [resources](const std::string& influence, const std::string& food,
                                    const std::string& minerals, const std::string& energy,
                                    const std::string& researchPoints, const std::string& power) {
    (*resources)(influence, food, minerals, energy, researchPoints, power);
  };
  hooks.beginBatch = [&out] { out.beginBatch(); };
  hooks.endBatch = [&out] { out.endBatch(); };
  hooks.flushBatch = [&out] { out.flush(); };
}

void initFrontEnd(ClientState& state, std::function<bool()> refreshDue, KeyboardInput& keys,
                  ConsoleOutput& out, ConsoleMode mode) {
  state.guiName = kConsoleGuiName;
  installConsoleHooks(state, out, mode);
  state.keyHelp = consoleKeyHelp(mode);
  state.refreshDue = std::move(refreshDue);
  state.pendingInput = "UserName";
  state.hooks.showMessage(kWelcomeText);

  std::thread input;
  try {
    input = std::thread([&state, &keys, &out, mode] { inputWorker(state, keys, out, mode); });
  } catch (const std::system_error&) {
    throw std::runtime_error("Thread error: failed to start");
  }
  std::thread network;
  try {
    network = std::thread([&state] { networkWorker(state); });
  } catch (const std::system_error&) {
    // The input worker is most likely waiting for a key and cannot be called back; it is
    // left to end with the process, which is about to report the failure and exit.
    state.quitRequested = true;
    input.detach();
    throw std::runtime_error("Thread error: failed to start");
  }
  input.join();
  network.join();
}
