// A terminal emulator for tests (libvterm): the bytes a program wrote go in, and the test
// reads what a person would see: the text of each row, the rows that scrolled off the
// top, where the cursor is, and how often the bell rang.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal.h"

class VtermScreen {
 public:
  explicit VtermScreen(int rows = 24, int columns = 80);
  ~VtermScreen();
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  // Bytes as the terminal receives them (line ends already "\r\n").
  void feed(std::string_view bytes);
  // Changes the size, as a window resized by the user.
  void resize(int rows, int columns);

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  // The text of row r (0 at the top) as UTF-8, without the blank cells at its end.
  std::string row(int r) const;
  // Every row, top to bottom, joined with "\n".
  std::string text() const;
  // The rows that scrolled off the top, oldest first, as row() gives them.
  const std::vector<std::string>& scrolledOff() const { return scrolledOff_; }
  // How a cell looks: its foreground colour as a palette index (-1: the terminal's own
  // colour), and whether it is bold or in reverse video.
  struct Look {
    int foreground = -1;
    bool bold = false;
    bool reverse = false;
    bool operator==(const Look&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Look& look) {
      return out << "{foreground " << look.foreground << (look.bold ? ", bold" : "")
                 << (look.reverse ? ", reverse" : "") << "}";
    }
  };
  Look look(int row, int column) const;
  int cursorRow() const;
  int cursorColumn() const;
  int bells() const { return bells_; }
  // The cells drawn in a colour of their own, as " row,column" each; empty when none.
  std::string colouredCells() const;
  // Whether the alternate screen (of full-screen programs) is shown, and the cursor.
  bool alternateScreen() const { return alternate_; }
  bool cursorVisible() const { return cursorVisible_; }

 private:
  struct Callbacks;
  struct VTerm* vt_ = nullptr;
  int rows_;
  int columns_;
  std::vector<std::string> scrolledOff_;
  int bells_ = 0;
  bool alternate_ = false;
  bool cursorVisible_ = true;
};

// A TextOutput that shows everything on a VtermScreen, turning "\n" into "\r\n" as the
// terminal's output processing does.
class VtermOutput : public TextOutput {
 public:
  explicit VtermOutput(VtermScreen& screen) : screen_(screen) {}
  void write(std::string_view bytes) override;
  // Every write so far, as given (before the line-end translation).
  const std::string& written() const { return written_; }
  // How many write() calls there were.
  int writes() const { return writes_; }

 private:
  VtermScreen& screen_;
  std::string written_;
  int writes_ = 0;
};
