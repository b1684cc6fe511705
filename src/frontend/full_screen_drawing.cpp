#include "frontend/full_screen_drawing.h"

#include <curses.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "frontend/display_width.h"
#include "platform/environment.h"
#include "platform/terminal.h"

namespace {

// What endwin() would send to leave the screen, for the ways out that cannot call it (a
// signal): attributes off, the cursor shown, the normal screen back.
constexpr std::string_view kLeaveScreenBytes = "\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l";
// Pastes come marked, so that a pasted tab or line end is no key (as in the console).
constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";

[[noreturn]] void noScreen(const std::string& reason) {
  throw std::runtime_error("The full screen needs a terminal: " + reason);
}

// The first colour pair of the senders' colours.
constexpr short kSenderPairs = 8;

// The terminal library's screen on standard output, for the life of the object.
class CursesScreen final : public DrawingSurface {
 public:
  explicit CursesScreen(bool colours) {
    if (!outputIsTerminal()) noScreen("standard output is not one");
    const std::string term = environmentValue("TERM").value_or("");
    if (term.empty() || term == "dumb") noScreen("TERM does not name one that can move the cursor");
    // Every text of the client is UTF-8, whatever the locale says; the screen library
    // measures with the same tables as the layout.
    useUtf8Locale();
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) noScreen("unknown terminal type \"" + term + "\"");
    set_term(screen_);
    setTerminalRestoreBytes(kLeaveScreenBytes);
    // The library starts in its own cooked mode, with the driver's signal keys on again:
    // Ctrl+C and Ctrl+Z are keys of the line editor here, as in the interactive console.
    raw();
    noecho();
    // Keys are read elsewhere: an update never waits for them.
    typeahead(-1);
    nonl();
    leaveok(stdscr, FALSE);
    // Nothing of the library's has gone out yet: this goes first, straight to the terminal.
    StandardOutput().write(kBracketedPasteOn);
    colors_ = colours && has_colors() && environmentValue("NO_COLOR").value_or("").empty();
    if (colors_) {
      start_color();
      const short background = use_default_colors() == OK ? -1 : COLOR_BLACK;
      for (short c = 1; c <= 6; ++c) init_pair(c, c, background);
      // The senders' colours take the pairs after those.
      const bool many = COLORS >= 256 && COLOR_PAIRS > kSenderPairs + 16;
      for (std::size_t i = 0; i < kSenderColors256.size(); ++i) {
        const short color = many ? kSenderColors256[i] : kSenderColors8[i % kSenderColors8.size()];
        init_pair(static_cast<short>(kSenderPairs + i), color, background);
      }
    }
  }
  ~CursesScreen() {
    endwin();
    try {
      StandardOutput().write(kBracketedPasteOff);
    } catch (const std::exception&) {
      // A terminal that is gone has no mode left to switch off.
    }
    delscreen(screen_);
    setTerminalRestoreBytes({});
  }
  CursesScreen(const CursesScreen&) = delete;
  CursesScreen& operator=(const CursesScreen&) = delete;

  void resize() override {
    if (const std::optional<TerminalSize> size = terminalSize()) {
      resizeterm(size->rows, size->columns);
    }
  }
  int rows() const override { return LINES; }
  int columns() const override { return COLS; }

  void paint(const ScreenImage& image, bool clearFirst, bool bell) override {
    if (clearFirst) clearok(curscr, TRUE);
    for (int r = 0; r < image.rows() && r < LINES; ++r) {
      // Runs of cells that look the same go out as one string.
      std::string run;
      int runStart = 0;
      const Cell* runLook = nullptr;
      const auto flush = [&] {
        if (run.empty()) return;
        attrset(look(*runLook));
        mvaddstr(r, runStart, run.c_str());
        run.clear();
      };
      for (int c = 0; c < image.columns() && c < COLS; ++c) {
        const Cell& cell = image.at(r, c);
        if (cell.glyph.empty()) continue;  // covered by the wide character before it
        if (runLook == nullptr || cell.attrs != runLook->attrs || cell.color != runLook->color ||
            cell.sender != runLook->sender) {
          flush();
          runStart = c;
          runLook = &cell;
        }
        run += cell.glyph;
      }
      flush();
    }
    attrset(A_NORMAL);
    if (image.cursorVisible) {
      move(image.cursorRow, image.cursorColumn);
      curs_set(1);
    } else {
      curs_set(0);
    }
    wnoutrefresh(stdscr);
    doupdate();
    if (bell) beep();
  }

 private:
  attr_t look(const Cell& cell) const {
    attr_t a = A_NORMAL;
    if (cell.attrs & cell::kReverse) a |= A_REVERSE;
    if (cell.attrs & cell::kBold) a |= A_BOLD;
    if (cell.attrs & cell::kDim) a |= A_DIM;
    if (colors_ && cell.sender != 0) {
      a |= COLOR_PAIR(kSenderPairs + cell.sender - 1);
    } else if (colors_ && cell.color != CellColor::none) {
      a |= COLOR_PAIR(static_cast<short>(cell.color));
    } else if ((cell.color == CellColor::red || cell.color == CellColor::yellow) &&
               (cell.attrs & cell::kColorOnly) == 0) {
      // Without colours an error or a mention still stands out.
      a |= A_BOLD;
    }
    return a;
  }

  SCREEN* screen_ = nullptr;
  bool colors_ = false;
};

}  // namespace

std::unique_ptr<DrawingSurface> takeOverTerminal(bool colours) {
  return std::make_unique<CursesScreen>(colours);
}
