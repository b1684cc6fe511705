// The console front end: the hooks that show text, the line reader, and the start and
// end of the two workers.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/comshared.h"
#include "frontend/console_mode.h"
#include "frontend/shared_texts.h"
#include "platform/terminal.h"

inline constexpr std::string_view kConsoleGuiName = "Generic Windows (Console)";
inline constexpr std::string_view kWelcomeText = "Welcome to KQ7Com\r\n\r\nEnter Your Screen Name:";

// Every write of the client goes through here, one unit (one hook call, one echoed key,
// one line end) per call; units of the two workers never interleave. Any thread.
class ConsoleOutput {
 public:
  // Units a batch holds before they go out even though it is still open, so that its
  // memory stays bounded whatever one read makes the client show.
  static constexpr std::size_t kBatchBound = 256 * 1024;

  explicit ConsoleOutput(TextOutput& sink) : sink_(sink) {}
  void write(std::string_view unit);
  // The text and a line end, as one unit.
  void writeLine(std::string_view text);

  // Between the two calls, the units the calling thread writes are kept and go out
  // together in one write at endBatch (or earlier, once they pass kBatchBound), so that a
  // burst costs the terminal one write per batch instead of one per line. Units of other
  // threads (the echo of a typed key) still go out at once, between batches, never
  // inside one. With the typed line drawn, the batch goes out as erase + units + draw.
  // A batch is open for one thread at a time and does not nest. Any thread.
  void beginBatch();
  void endBatch();
  // Writes what the open batch holds so far; the batch stays open. Any thread.
  void flush();
  // Memory the batch keeps between batches (its buffer's capacity): after a burst of
  // large units no more than twice kBatchBound. Any thread.
  std::size_t batchRoom();

  // The interactive console's typed line. `draw` draws it on the cursor's row from the
  // row's first column and leaves the cursor where it belongs in it; `erase` takes it off
  // again. While `draw` is not empty, every unit is written as erase + unit + draw in one
  // write (with a line end after a unit that has none), so output never lands inside the
  // line. `bytes` go out first, in the same write. Input worker.
  void updateTypedLine(std::string_view bytes, std::string draw, std::string erase);

 private:
  void writeAroundTypedLine(std::string_view unit, bool addLineEnd);
  // With the lock held.
  bool collecting() const { return batchOwner_ == std::this_thread::get_id(); }
  void collect(std::string_view unit, bool addLineEnd);
  void flushBatch();

  std::mutex mutex_;
  TextOutput& sink_;
  std::string typedLineDraw_;
  std::string typedLineErase_;
  std::thread::id batchOwner_;  // no thread: no batch open
  std::string batch_;
};

enum class Echo {
  plain,   // every key is written back as typed
  masked,  // one "*" per character (passwords)
};

// Reads one line key by key, without its Enter (13). Backspace (8 or 127) removes the
// last UTF-8 character and erases the cells it took; keys that send escape sequences
// (arrows, Home, End, Delete, Page and function keys) are swallowed whole; a lone Escape is
// the character 27. A line holds at most kMaxLineBytes: keys past that are neither kept
// nor echoed, and the bell (7) is written once instead. A masked line is echoed as typed
// from the first key after promptGone says its prompt was cancelled. Raises what
// keys.readKey raises. Input worker only.
std::string readLine(KeyboardInput& keys, ConsoleOutput& out, std::string_view prompt, Echo echo,
                     const std::function<bool()>& promptGone = {});

// Fills the hooks with the console implementations writing to out. In the interactive
// mode a chat line that mentions the user (isMention) rings the bell and is bold.
void installConsoleHooks(ClientState& state, ConsoleOutput& out,
                         ConsoleMode mode = ConsoleMode::plain);

// Sets the front end's part of the state, greets the user, runs the input worker and the
// network worker, and returns when both have ended. Raises "Thread error: failed to start".
void initFrontEnd(ClientState& state, std::function<bool()> refreshDue, KeyboardInput& keys,
                  ConsoleOutput& out, ConsoleMode mode = ConsoleMode::plain);

// The worker loops; each returns once quitRequested is set. A failure inside one pass is
// shown as "Error: " + its text and the loop goes on, except a keyboard that can no longer
// be read, which ends the client.
// In the interactive mode the input worker reads lines with the line editor, and no line
// end follows a command, since Enter already left the typed line behind.
void inputWorker(ClientState& state, KeyboardInput& keys, ConsoleOutput& out,
                 ConsoleMode mode = ConsoleMode::plain);
void networkWorker(ClientState& state);
