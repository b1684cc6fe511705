// The keyboard and the screen.
//
// Keys come from the controlling terminal (/dev/tty), not from standard input, so
// redirecting standard input changes nothing; text goes to standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wakeup.h"

class KeyboardInput {
 public:
  virtual ~KeyboardInput() = default;
  // Waits for the next key byte, at most `timeout` (negative: no limit); nullopt when the
  // time passed with no key. Raises std::runtime_error with a text for the user when no
  // key can be read any more (the terminal is gone). Input worker only.
  virtual std::optional<unsigned char> readKey(std::chrono::milliseconds timeout) = 0;
  // True once after the terminal changed its size since the last call. A wait in
  // readKey ends early (nullopt) when the size changes. Input worker only.
  virtual bool resized() { return false; }
};

// Columns of the terminal on standard output, or 80 when it does not say.
int terminalColumns();

// Whether standard output is a terminal. Any thread.
bool outputIsTerminal();
// The size of the terminal on standard output; nullopt when it does not say (not a
// terminal, or a size of zero). Any thread.
struct TerminalSize {
  int rows = 0;
  int columns = 0;
};
std::optional<TerminalSize> terminalSize();

class TextOutput {
 public:
  virtual ~TextOutput() = default;
  // Writes every byte, looping over partial writes. Raises nothing: a screen that cannot
  // be written to loses the text. Callers serialise calls (ConsoleOutput does).
  virtual void write(std::string_view bytes) = 0;
  // Returns once what was written has been handed to the system (for an output that
  // writes in the background).
  virtual void flush() {}
  // Writes text and a line end as write() would write them joined.
  virtual void writeLine(std::string_view text);
};

// The controlling terminal in raw mode for the life of the object: no line editing, no
// echo, no signal or flow-control keys (Ctrl+C arrives as 3), Enter arrives as 13, output
// processing kept so "\n" starts a new line (until passOutputThrough()). Keys typed ahead, before
// open(), went through the terminal's line editing; their line ends arrive as 13 too. The saved
// settings come back when the object dies, at exit(), and on SIGTERM, SIGHUP, SIGINT and crash
// signals. While it lives, a change of the terminal's size (SIGWINCH) ends a wait for a key.
class RawTerminal : public KeyboardInput {
 public:
  // Raises std::runtime_error("No terminal to read keys from: " + reason).
  static std::unique_ptr<RawTerminal> open();
  // A function for the handler of those signals to call after the terminal is restored,
  // before the process ends: it may make async-signal-safe calls only. Main thread, before
  // open().
  static void setSignalCleanup(void (*cleanup)() noexcept);
  ~RawTerminal() override;
  std::optional<unsigned char> readKey(std::chrono::milliseconds timeout) override;
  bool resized() override;
  // Turns the terminal's output processing off until the settings are put back, so what
  // is written reaches the screen as written and "\n" only moves down: the writer ends its
  // lines with "\r\n" itself (StandardOutput::endLinesWithCrLf). The kernel then passes a
  // block of many lines on at once instead of line by line, which is most of what showing
  // a burst costs. Returns false, with the settings as they were, when the terminal did
  // not take the change. The thread that opened it, before output starts.
  bool passOutputThrough();

 private:
  RawTerminal();
  std::size_t typedAhead_ = 0;  // key bytes still to read that were typed before open()
  Wakeup resizeWakeup_;         // readable after SIGWINCH
};

// Bytes the terminal is sent whenever RawTerminal puts its settings back, on every way
// out (the destructor, exit(), the signals above): they switch off the terminal modes a
// front end switched on. At most 31 bytes; empty for none. Any thread.
void setTerminalRestoreBytes(std::string_view bytes);

// Standard output.
class StandardOutput : public TextOutput {
 public:
  void write(std::string_view bytes) override;
  // One system call for the text and its line end.
  void writeLine(std::string_view text) override;
  // From now on every "\n" goes out as "\r\n": for a terminal whose own output processing
  // is off (RawTerminal::passOutputThrough). Before the first write from another thread.
  void endLinesWithCrLf() { crlf_ = true; }

 private:
  void writeAll(std::string_view bytes);

  bool crlf_ = false;
  std::string translated_;  // write()'s buffer when crlf_; calls are serialised
};
