/*
 * Builds the test terminal on libvterm. Fed bytes go straight to vterm_input_write, and rows, cell
 * looks and the cursor are read back from libvterm's screen and state. Three callbacks, given this
 * object as user data, count bells, track the alternate screen and cursor visibility, and collect
 * rows scrolled off the top. VtermOutput adds a carriage return before each line feed before
 * feeding the screen.
 */
#include "vterm_screen.h"

#include <vterm.h>

#include <stdexcept>

namespace {

// Picks 1 to 4 bytes by range. For example 0xE9 is below 0x800, so it becomes 0xC0|0x03 and
// 0x80|0x29, the bytes C3 A9.
void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The text of a row of cells; a wide character's second cell adds nothing.
std::string textOf(const VTermScreenCell* cells, int count) {
  std::string text;
  // keep is the length just after the last non-blank cell, so the resize below drops only trailing
  // blanks and keeps blanks between characters.
  std::size_t keep = 0;
  for (int col = 0; col < count;) {
    const VTermScreenCell& cell = cells[col];
    if (cell.chars[0] == 0) {
      text.push_back(' ');
    } else {
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
        appendUtf8(text, cell.chars[i]);
      keep = text.size();
    }
    // A wide character has width 2, so its second cell is skipped. A width of 0 still moves one
    // column, so the loop always advances.
    col += cell.width > 0 ? cell.width : 1;
  }
  text.resize(keep);
  return text;
}

}  // namespace

struct VtermScreen::Callbacks {
  static int bell(void* user) {
    ++static_cast<VtermScreen*>(user)->bells_;
    return 1;
  }
  static int setProperty(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<VtermScreen*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) self->alternate_ = value->boolean != 0;
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursorVisible_ = value->boolean != 0;
    return 1;
  }
  static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
    static_cast<VtermScreen*>(user)->scrolledOff_.push_back(textOf(cells, cols));
    return 1;
  }
};

VtermScreen::VtermScreen(int rows, int columns) : rows_(rows), columns_(columns) {
  vt_ = vterm_new(rows, columns);
  if (vt_ == nullptr) throw std::runtime_error("vterm_new failed");
  vterm_set_utf8(vt_, 1);
  VTermScreen* screen = vterm_obtain_screen(vt_);
  // One static table serves every screen, and each screen is told apart by the this pointer passed
  // as user data.
  static VTermScreenCallbacks callbacks{};
  callbacks.bell = &Callbacks::bell;
  callbacks.sb_pushline = &Callbacks::pushLine;
  callbacks.settermprop = &Callbacks::setProperty;
  vterm_screen_set_callbacks(screen, &callbacks, this);
  // Full-screen programs draw on the alternate screen and give the normal one back.
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
}

VtermScreen::~VtermScreen() {
  vterm_free(vt_);
}

void VtermScreen::feed(std::string_view bytes) {
  vterm_input_write(vt_, bytes.data(), bytes.size());
}

void VtermScreen::resize(int rows, int columns) {
  rows_ = rows;
  columns_ = columns;
  vterm_set_size(vt_, rows, columns);
}

std::string VtermScreen::row(int r) const {
  VTermScreen* screen = vterm_obtain_screen(vt_);
  // r must lie in 0 to rows()-1, and columns_ must match libvterm's width, which resize keeps in
  // step.
  std::vector<VTermScreenCell> cells(static_cast<std::size_t>(columns_));
  for (int col = 0; col < columns_; ++col)
    vterm_screen_get_cell(screen, VTermPos{r, col}, &cells[static_cast<std::size_t>(col)]);
  return textOf(cells.data(), columns_);
}

std::string VtermScreen::text() const {
  std::string all;
  for (int r = 0; r < rows_; ++r) {
    if (r > 0) all.push_back('\n');
    all += row(r);
  }
  return all;
}

VtermScreen::Look VtermScreen::look(int row, int column) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(vterm_obtain_screen(vt_), VTermPos{row, column}, &cell);
  Look look;
  // A non-default indexed colour gives its palette index. Any other non-default colour, such as
  // direct RGB, is reported as 256, one past the palette.
  if (VTERM_COLOR_IS_INDEXED(&cell.fg) && !VTERM_COLOR_IS_DEFAULT_FG(&cell.fg)) {
    look.foreground = cell.fg.indexed.idx;
  } else if (!VTERM_COLOR_IS_DEFAULT_FG(&cell.fg)) {
    look.foreground = 256;  // a colour given as red, green and blue
  }
  look.bold = cell.attrs.bold != 0;
  look.reverse = cell.attrs.reverse != 0;
  return look;
}

int VtermScreen::cursorRow() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.row;
}

int VtermScreen::cursorColumn() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.col;
}

void VtermOutput::write(std::string_view bytes) {
  ++writes_;
  written_.append(bytes);
  std::string translated;
  translated.reserve(bytes.size() + 16);
  for (char c : bytes) {
    // "a\nb" reaches the screen as a, CR, LF, b, so b starts at column 0 of the next row.
    if (c == '\n') translated.push_back('\r');
    translated.push_back(c);
  }
  screen_.feed(translated);
}

std::string VtermScreen::colouredCells() const {
  std::string coloured;
  for (int r = 0; r < rows(); ++r) {
    for (int c = 0; c < columns(); ++c) {
      // Cells in RGB colour (256) count as coloured too; cells at 0,3 and 1,0 give " 0,3 1,0".
      if (look(r, c).foreground != -1)
        coloured += " " + std::to_string(r) + "," + std::to_string(c);
    }
  }
  return coloured;
}
