#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/comtcp.h"
#include "core/comtcp_link.h"
#include "core/comvars.h"
#include "frontend/comgui_none.h"
#include "frontend/interactive_console.h"

namespace {

void reportFailure(ClientState& state, const std::exception& failure) {
  state.hooks.showError(std::string("Error: ") + failure.what());
}

}  // namespace

void inputWorker(ClientState& state, KeyboardInput& keys, ConsoleOutput& out, ConsoleMode mode) {
  const std::function<bool()> promptGone = [&state] {
    return state.promptTie.load() == PromptTie::cancelled;
  };
  std::optional<InteractiveReader> editor;
  if (mode == ConsoleMode::interactive) {
    editor.emplace(
        keys, out, [&state] { return state.userList.get(); }, terminalColumns, promptGone);
  }
  while (!state.quitRequested) {
    std::optional<std::string> line;
    try {
      const Echo echo = state.pendingInput == "KQ7_password" ? Echo::masked : Echo::plain;
      line = editor ? editor->readLine(echo, promptCancellable(state.pendingInput))
                    : readLine(keys, out, "", echo, promptGone);
    } catch (const std::exception& failure) {
      // Nothing can be typed any more, so nothing could ever end the client: end it now.
      out.write("\n");
      reportFailure(state, failure);
      state.exitStatus = 1;
      state.quitRequested = true;
      state.tcpSocket->wake();
      return;
    }
    try {
      if (editor) {
        processEditedLine(state, line);
      } else {
        processInput(state, *line, true);
      }
    } catch (const std::exception& failure) {
      reportFailure(state, failure);
    }
    if (!editor) out.write("\n");
  }
}

void networkWorker(ClientState& state) {
  while (!state.quitRequested) {
    // Waiting on the socket and the wake-up keeps an idle client at no CPU. Only the
    // refresh timer needs a limit, and it runs only while the game login stands.
    // After a read that filled the buffer the next read follows at once.
    if (!state.readFilledBuffer) {
      state.tcpSocket->waitReadable(state.gameLoggedIn ? kNetworkWaitLimit
                                                       : std::chrono::milliseconds(-1));
    }
    if (state.quitRequested) break;
    try {
      pollNetwork(state);
    } catch (const std::exception& failure) {
      reportFailure(state, failure);
    }
    try {
      if (state.refreshDue && state.refreshDue()) {
        processInput(state, std::string(kRefreshCommand), false);
      }
    } catch (const std::exception& failure) {
      reportFailure(state, failure);
    }
  }
}
