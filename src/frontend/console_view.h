// The console front end: its view of the session, the line reader, and the start and end
// of the two workers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_event.h"
#include "frontend/console_mode.h"
#include "frontend/front_end_extras.h"
#include "frontend/shared_texts.h"
#include "frontend/time_stamp.h"
#include "platform/terminal.h"

// Every write of the client goes through here, one unit (one event's text, one echoed
// key, one line end) per call; units of the two workers never interleave (frontEndMutex).
// Any thread that does not hold frontEndMutex.
class ConsoleOutput {
 public:
  explicit ConsoleOutput(TextOutput& sink) : sink_(sink) {}
  void write(std::string_view unit);
  // The text and a line end, as one unit.
  void writeLine(std::string_view text);
  // Units joined into one block (each ending with a line end), written in one write: a
  // burst costs the terminal one write instead of one per line. With the typed line
  // drawn, the block goes out as erase + units + draw.
  void writeBlock(std::string_view units);
  // Returns once what was written is on the terminal (TextOutput::flush).
  void flush();

  // The interactive console's typed line. `draw` draws it on the cursor's row from the
  // row's first column and leaves the cursor where it belongs in it; `erase` takes it off
  // again. While `draw` is not empty, every unit is written as erase + unit + draw in one
  // write (with a line end after a unit that has none), so output never lands inside the
  // line. `bytes` go out first, in the same write. Input worker.
  void updateTypedLine(std::string_view bytes, std::string draw, std::string erase);

 private:
  void writeAroundTypedLine(std::string_view unit, bool addLineEnd);

  TextOutput& sink_;
  std::string typedLineDraw_;
  std::string typedLineErase_;
};

// The consoles' view of the session: each event that shows text becomes one unit, and
// the units of one show() go out as blocks of at most about kBatchBound bytes. In the
// interactive mode a chat line that mentions the user rings the bell and is bold. The
// resource line is written only when one of the six values changed since the line last
// written; the totals belong to the game login of one connection, so after the
// connection ended the first line comes again. The interactive console, which has no
// status bar, says in one line when the server starts to lag behind the user's lines and
// in one more when that ends (the echo came, or the connection ended), not at each second
// the lag grows. Called as SessionView says.
class ConsoleView final : public SessionView {
 public:
  static constexpr std::size_t kBatchBound = 256 * 1024;

  // timeFormat: the time before each line shown, as strftime's format; empty: none.
  ConsoleView(ConsoleOutput& out, ConsoleMode mode, const std::string& timeFormat = {})
      : out_(out), mode_(mode) {
    if (!timeFormat.empty()) stamp_.emplace(timeFormat);
  }
  void show(std::span<const SessionEvent> events) override;
  void settle() override { out_.flush(); }
  // Memory the view keeps between calls: after a burst of large units no more than twice
  // kBatchBound.
  std::size_t batchRoom() const { return batch_.capacity(); }

 private:
  // Which lines of a unit get the time before them (when the view shows the time).
  enum class Stamp { everyLine, laterLines, none };
  // The unit, and a line end when asked.
  void add(std::string_view unit, bool addLineEnd, Stamp stamped = Stamp::everyLine);
  // The time and a space, when the view shows the time.
  void stamp();
  void showResources(const std::array<std::string, 6>& values);
  void showRefresh(const event::GamePanel& panel);
  void showLag(std::int64_t seconds);

  ConsoleOutput& out_;
  ConsoleMode mode_;
  std::string batch_;
  std::array<std::string, 6> lastResources_;
  // The interactive console's totals of a refresh, held until its panel says what changed.
  std::array<std::string, 6> refreshedResources_;
  std::optional<TimeStamp> stamp_;
  // The interactive console's lag line was shown, and the connection ended since.
  bool lagShown_ = false;
  bool endedInLag_ = false;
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

class SessionDriver;

// Runs the client on the console: greets the user, runs the network worker and the input
// worker (on the calling thread) until the user quits, and returns the exit status (1
// after the keyboard failed). attach is called with the driver before any key is read.
// extras: see FrontEndExtras (its earlier lines are the full screen's only).
// Raises "Thread error: failed to start".
int runConsole(KeyboardInput& keys, ConsoleOutput& out, ConsoleMode mode = ConsoleMode::plain,
               const std::function<void(SessionDriver&)>& attach = {},
               const FrontEndExtras& extras = {});

// The input worker: reads lines and hands them to the driver until the client quits. A
// keyboard that can no longer be read ends the client. In the interactive mode it reads
// lines with the line editor, and no line end follows a command, since Enter already left
// the typed line behind.
void inputWorker(SessionDriver& driver, KeyboardInput& keys, ConsoleOutput& out,
                 ConsoleMode mode = ConsoleMode::plain, const FrontEndExtras& extras = {});
