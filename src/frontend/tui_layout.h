// The full-screen front end's screen as a grid of cells, laid out with no terminal in it:
//
//   output window (scrollback)               | user list pane (when shown)
//   ...                                      |
//   status bar (reverse video)
//   input line: the pending prompt's label and the typed line
//
// The drawing step copies the grid to the terminal; tests read it as rows of text.
// Pure functions and plain values: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/session_event.h"
#include "frontend/line_editor.h"
#include "frontend/tui_scrollback.h"

// Below this size only a notice is shown.
inline constexpr int kMinColumns = 20;
inline constexpr int kMinRows = 5;
// The user list pane is shown from this width on until F2 says otherwise.
inline constexpr int kPaneDefaultColumns = 100;
inline constexpr std::string_view kTooSmallNotice = "Terminal too small";

namespace cell {
inline constexpr std::uint8_t kReverse = 1;
inline constexpr std::uint8_t kBold = 2;
inline constexpr std::uint8_t kDim = 4;
// The cell's colour only shades it (a game total's rise or fall, whose sign says the
// same): without colours it is drawn plain, where other red or yellow text turns bold.
inline constexpr std::uint8_t kColorOnly = 8;
}  // namespace cell

// The terminal's basic colours, as curses numbers them; none is the terminal's own.
enum class CellColor : std::uint8_t { none = 0, red = 1, green, yellow, blue, magenta, cyan };

// Senders' names get colours of their own, numbered from 1 in the order the names first
// appear (0: none). A terminal with 256 colours shows them from this set, mid tones that
// read on dark and on light backgrounds and keep apart from one another; one with eight
// cycles through the five basic colours that are not red (red says "error").
inline constexpr std::array<short, 16> kSenderColors256{32, 166, 35, 127, 37, 136, 62, 161,
                                                        70, 98,  31, 172, 29, 169, 67, 100};
inline constexpr std::array<short, 5> kSenderColors8{2, 3, 4, 5, 6};

struct Cell {
  std::string glyph = " ";  // empty: the right half of a wide character on the left
  std::uint8_t attrs = 0;
  CellColor color = CellColor::none;
  std::uint8_t sender = 0;  // a sender's colour, which wins over `color`: see SenderColors
  bool operator==(const Cell&) const = default;
};

class ScreenImage {
 public:
  ScreenImage(int rows, int columns);
  int rows() const { return rows_; }
  int columns() const { return columns_; }
  const Cell& at(int row, int column) const;
  // The text of a row without the blank cells at its end.
  std::string rowText(int row) const;
  // Writes text from (row, column) on, no further than column + maxCells nor the edge; a
  // wide character that would not fit whole is left out. Returns the cells written.
  int put(int row, int column, std::string_view text, std::uint8_t attrs = 0,
          CellColor color = CellColor::none, int maxCells = -1, std::uint8_t sender = 0);
  void fill(int row, int column, int count, std::uint8_t attrs);

  int cursorRow = 0;
  int cursorColumn = 0;
  bool cursorVisible = false;

 private:
  Cell& cellAt(int row, int column);
  int rows_;
  int columns_;
  std::vector<Cell> cells_;
};

struct DownloadStatus {
  std::string name;  // screen-safe; empty when the message did not say
  std::int64_t received = 0;
  std::int64_t total = 0;
  std::int64_t bytesPerSecond = 0;  // 0: not known yet
};

struct StatusInfo {
  std::string screenName;  // empty before it is answered
  std::string server;      // host:port of the last connect, empty before one
  LinkPhase phase = LinkPhase::notConnected;
  // With reconnecting: whole seconds until the next try ("reconnecting in 8 s").
  std::int64_t secondsToTry = 0;
  // Seconds the oldest of the user's lines has waited for its echo, shown once it lags
  // ("connected, lag 12 s"); 0: none.
  std::int64_t lagSeconds = 0;
  std::optional<DownloadStatus> download;
  std::string login;  // the game login once confirmed, else empty
  std::optional<std::array<std::string, 6>> resources;
  bool debug = false;
  bool scrolledBack = false;
  std::size_t newBelow = 0;
};

// The status bar's text, e.g.
// " alice | localhost:9002 connected | DEBUG | login bob | I:1 F:2 M:3 E:4 RP:5 P:6",
// with " | big.bin 1.5 MiB of 3.0 MiB 512.0 KiB/s" after the connection while a file
// arrives. When it is wider than `columns` cells, the longest of the screen name, the
// server's host, the login and the file's name is shortened with an ellipsis, one cell at
// a time down to four; then whole parts go in this order: the login and the download's
// rate, the screen name, the
// resources, the DEBUG mark, the download, the "scrolled back" note. The connection's
// state always stays.
// Each part (a name, the server, a resource value) is first cut to kBarPartBytes, more
// than the widest terminal shows, so that a bar costs no more for a megabyte's value.
inline constexpr std::size_t kBarPartBytes = 512;
std::string statusText(const StatusInfo& status, int columns = std::numeric_limits<int>::max());
// Screen-safe text cut as statusText cuts a part: at most kBarPartBytes and an ellipsis.
std::string barPart(std::string_view text);
// A value the network sent (any bytes) as the bar shows it: made screen-safe and cut, the
// work bounded by the cut, not by the value's length.
std::string barValue(std::string_view raw);
// A byte count for people: "512 B", "12.5 KiB", "3.0 MiB".
std::string byteCount(std::int64_t bytes);

// The game panel as the screen draws it: the latest panel event, the clock time of its
// last refresh as the front end formats it ("12:04:10"), and the steady time now, from
// which "next in 1:12" is counted.
struct GameView {
  event::GamePanel panel;
  std::string refreshedAt;
  std::int64_t steadyNowMs = 0;
};
// The game panel's rows, `width` cells wide: a title ("Game demo", "ALERT" when an alert
// fired), one row per total (name, value, the change at the last refresh, the change
// since login, the rate per hour or "–"; red for a fall and green for a rise, as
// cell::kColorOnly shading, the sign always written), the last refresh and the next, then
// the latest top five with the user's own account marked "*". Values the server sent
// that did not parse or jumped past belief are shown as they came and alone on their row;
// a text wider than its column pushes the ones after it along, and a row is cut at the
// width with an ellipsis. Writes from `top` at column `left`, at most `height` rows;
// returns the rows written.
int layoutGamePanel(ScreenImage& image, const GameView& game, int top, int left, int width,
                    int height);
// The pane is this wide when it holds the game panel (the widest the panel needs).
inline constexpr int kGamePaneColumns = 44;
// From this width on the game panel sits in the pane (when the pane is shown); below it,
// F3 lays it over the output window.
inline constexpr int kGamePaneFromColumns = 120;
// "1:12" for 72 seconds; "0:00" for none or less.
std::string countdown(std::int64_t ms);
// How long until countdown(leftMs) shows another text, for a screen that redraws then and
// only then; nullopt once it shows "0:00" for good, so that a panel whose refresh is
// overdue sets no timer.
std::optional<std::int64_t> countdownChangesIn(std::int64_t leftMs);

// Everything the screen shows, gathered under the front end's lock.
struct TuiView {
  const Scrollback* output = nullptr;  // when null, outputRows are the window's rows
  std::vector<WrappedRow> outputRows;
  StatusInfo status;
  std::vector<std::string> users;  // screen-safe
  bool paneVisible = false;
  Rendering input;               // label and typed line, from LineEditor::render at the full width
  std::optional<GameView> game;  // once a game login was confirmed
  bool gameOverlay = false;      // F3: the panel over the output window
};

struct WindowSize {
  int rows = 0;
  int columns = 0;
};
// The output window's size on a terminal of that size.
// gamePane: the pane holds the game panel (see gameInPane), which makes it wider.
WindowSize outputWindow(int rows, int columns, bool paneVisible, bool gamePane = false);
// Whether the view's game panel sits in the pane on a terminal that wide.
bool gameInPane(const TuiView& view, int columns);
// Where a game panel goes on a terminal that wide: in the pane (shown, and wide enough),
// laid over the output window (F3 on a narrower one), or nowhere.
enum class PanelPlace { none, pane, overlay };
PanelPlace gamePanelPlace(bool paneVisible, bool overlay, int columns);
// Whether the pane is shown when the user has not chosen.
bool paneShownByDefault(int columns);

ScreenImage layoutScreen(const TuiView& view, int rows, int columns);
// Copies from view.output the rows the window shows on a terminal of that size into
// view.outputRows and lets go of the scrollback, so that the view can be laid out after
// the lock around the scrollback is let go. Costs what the window shows.
void detachOutput(TuiView& view, int rows, int columns);

// Gives each sender's name a colour, 1 to kSenderColors256.size(), in the order the names
// first appear, so that the first names in a room all differ; the same name keeps its
// colour. Remembers at most kRemembered names and then starts a new round. Not
// thread-safe.
class SenderColors {
 public:
  static constexpr std::size_t kRemembered = 4096;
  std::uint8_t colorOf(std::string_view name);

 private:
  std::unordered_map<std::string, std::uint8_t> given_;
  std::size_t next_ = 0;
};
