#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/comtcp.h"
#include "core/comtcp_link.h"
#include "core/comvars.h"
#include "core/screen_text.h"
#include "platform/files.h"

namespace {

// The debug copy of a message that needed more than one read, written once it is
// complete (written at every read, a message trickled in small pieces would cost the
// square of its size). A failure to write it is reported and does not stop the message.
void dumpExtendedMessage(ClientState& state) {
  state.hooks.showMessage("Dumping Extended Message Into File");
  try {
    saveFile("incoming.txt", state.inbound.serialize());
  } catch (const std::exception& failure) {
    state.hooks.showError(std::string("Error: ") + failure.what());
  }
}

void showConnected(ClientState& state) {
  if (state.connectedShown) return;
  state.connectedShown = true;
  state.hooks.showMessage("Connected!");
  state.hooks.connected();
  state.hooks.connectionChanged(LinkPhase::connected, {});
}

// A file's data kept on disk while it arrived goes straight to its file. Any other value
// kept there is brought into memory so that the dispatcher sees every value as usual, but
// no more of it than the screen can show: the rest stays on disk and goes with the
// message, and its length is noted for the cut line.
void loadSpilledValues(ClientState& state, message& m) {
  state.inboundCut.clear();
  if (m.spilled.empty()) return;
  const std::string* kind = m.findValue("msg");
  const bool fileData = m.type == msgData && kind != nullptr && *kind == "RECEIVE_FILE";
  for (auto it = m.spilled.begin(); it != m.spilled.end();) {
    if (fileData && it->first == "file_data") {
      ++it;
      continue;
    }
    const std::size_t whole = it->second->size();
    if (whole > kShownReadBytes) state.inboundCut.insert_or_assign(it->first, whole);
    m.values.insert_or_assign(it->first, it->second->loadStart(kShownReadBytes));
    it = m.spilled.erase(it);
  }
}

// After each read while a large value arrives; the end of its message (or of the
// connection) clears it.
void reportLargeValue(ClientState& state, bool ended) {
  if (state.largeValueLength == 0) return;
  if (ended || state.partialData.held() == 0) {
    state.largeValueLength = 0;
    state.hooks.downloadProgress({}, 0, 0);
    return;
  }
  const std::string* name = state.inbound.findValue("file_name");
  const auto received =
      std::min(static_cast<std::int64_t>(state.partialData.carried()), state.largeValueLength);
  // The name may come after the data; until it is read, the one file awaited names it.
  state.hooks.downloadProgress(
      cutNameForScreen(name != nullptr ? *name : state.requestedFiles.soleName()), received,
      state.largeValueLength);
}

// byUser: "@disconnect" ended it, which has said so already.
void endConnection(ClientState& state, bool byUser) {
  reportLargeValue(state, true);
  if (!byUser) state.hooks.showError("Connection lost");
  connectionEnded(state);
  // "@disconnect" forgot the requests itself: a connection made since may have its own.
  if (!byUser) {
    state.hooks.connectionChanged(LinkPhase::lost, {});
    state.requestedFiles.clear();
  }
  state.partialData.reset();
  state.connectedShown = false;
  state.userListRequests.connectionEnded();
}

}  // namespace

void saveFile(std::string_view name, std::string_view data) {
  writeFileReplacing(name, data);
}

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void pollNetwork(ClientState& state) {
  ServerLink& link = *state.tcpSocket;
  state.readFilledBuffer = false;
  if (!link.alive()) return;
  if (!state.receiveBuffer) {
    state.receiveBuffer = std::make_unique_for_overwrite<char[]>(kReceiveBufferSize);
  }
  const ReadResult read =
      link.receive(std::span<char>(state.receiveBuffer.get(), kReceiveBufferSize));
  state.readFilledBuffer = read.kind == ReadResult::Kind::data && read.count == kReceiveBufferSize;
  switch (read.kind) {
    case ReadResult::Kind::nothing:
      return;
    case ReadResult::Kind::closed:
      state.bytesRead = 0;
      showConnected(state);
      endConnection(state, false);
      return;
    case ReadResult::Kind::lost:
      endConnection(state, false);
      return;
    case ReadResult::Kind::ended:
      endConnection(state, true);
      return;
    case ReadResult::Kind::data:
      break;
  }
  state.bytesRead = static_cast<std::int64_t>(read.count);

  // All that this read makes the client show reaches the terminal in one write.
  const OutputBatch batch(state.hooks);
  const std::string_view bytes(state.receiveBuffer.get(), read.count);
  std::size_t position = 0;
  // A message may end the connection (a refused logon): the rest of the read is moot.
  while (position < bytes.size() && link.connected()) {
    const std::size_t carried = state.partialData.carried();
    const MessageStream::Step step = state.partialData.next(bytes.substr(position), state.inbound);
    // A step that only notes where skipping ended is no pass of its own in the trace. The
    // trace comes after the step, but parsing shows nothing, so the order is the same.
    const bool silent =
        step.outcome == MessageStream::Outcome::skipped && step.used == 0 && !step.newRun;
    const bool debug = state.debugMode && !silent;
    if (debug) {
      state.hooks.showMessage(" x=" + std::to_string(position) +
                              " tcpRead=" + std::to_string(bytes.size()));
      state.hooks.showMessage("Partial Data Length: " + std::to_string(carried));
      if (carried > 0 && step.outcome == MessageStream::Outcome::complete) {
        dumpExtendedMessage(state);
      }
    }
    switch (step.outcome) {
      case MessageStream::Outcome::complete:
        try {
          loadSpilledValues(state, state.inbound);
          dispatchMessage(state, state.inbound);
        } catch (const std::exception& failure) {
          state.hooks.showError(std::string("Error: ") + screenSafe(failure.what()));
        }
        // A temporary file not renamed into place goes now, not with the next message.
        state.inbound.spilled.clear();
        state.inboundCut.clear();
        break;
      case MessageStream::Outcome::incomplete:
        break;
      case MessageStream::Outcome::skipped:
        if (step.newRun) state.hooks.showError("Invalid Data Chunk");
        break;
      case MessageStream::Outcome::dropped:
        state.hooks.showError("Error: " + screenSafe(step.error));
        break;
    }
    position += step.used;
  }
  reportLargeValue(state, false);
  if (link.connected()) showConnected(state);
}
