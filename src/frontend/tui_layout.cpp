#include "frontend/tui_layout.h"

#include <algorithm>
#include <array>

#include "core/screen_text.h"
#include "frontend/shared_texts.h"

namespace {

constexpr std::string_view kPaneBorder = "\xe2\x94\x82";  // a vertical line

constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

int cellCount(std::string_view text) {
  return screenCells(text);
}

// Whether the text takes at most `columns` cells; counts no further than that.
bool fitsIn(std::string_view text, int columns) {
  return screenCells(text, columns) <= columns;
}

// The text cut to at most `cells` cells, the last of them an ellipsis.
std::string shortened(std::string_view text, int cells) {
  std::string kept;
  int used = 0;
  for (const ScreenGlyph& glyph : screenGlyphs(text)) {
    if (used + glyph.cells > cells - 1) break;
    kept += glyph.bytes;
    used += glyph.cells;
  }
  return kept + std::string(kEllipsis);
}

// The text as the bar takes it in: past kBarPartBytes it is cut at a character's start and
// an ellipsis follows, so the bar's work does not grow with what the server sends.
std::string_view barPart(std::string_view text, std::string& cut) {
  if (text.size() <= kBarPartBytes) return text;
  std::size_t end = kBarPartBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  cut.assign(text.substr(0, end));
  cut += kEllipsis;
  return cut;
}

int paneWidth(int columns, bool gamePane = false) {
  return gamePane ? kGamePaneColumns : std::clamp(columns / 5, 12, 24);
}

bool paneFits(int columns, bool gamePane = false) {
  return columns - paneWidth(columns, gamePane) - 1 >= kMinColumns;
}

// A cell text right-aligned in `cells`; a longer one is returned whole.
std::string rightAligned(std::string text, int cells) {
  const int shown = cellCount(text);
  if (shown >= cells) return text;
  return std::string(static_cast<std::size_t>(cells - shown), ' ') + text;
}

std::string rateText(const game::TotalView& total) {
  if (!total.ratePerHour) return "\xe2\x80\x93";  // an en dash: not known yet
  const auto rate = static_cast<std::int64_t>(*total.ratePerHour >= 0 ? *total.ratePerHour + 0.5
                                                                      : *total.ratePerHour - 0.5);
  return game::signedChange(rate);
}

CellColor changeColor(std::optional<std::int64_t> change) {
  if (!change || *change == 0) return CellColor::none;
  return *change < 0 ? CellColor::red : CellColor::green;
}

constexpr std::array<std::string_view, game::kTotalCount> kPanelNames = {
    "Influence", "Food", "Minerals", "Energy", "Research", "Power"};

std::string_view phaseName(LinkPhase phase) {
  switch (phase) {
    case LinkPhase::notConnected:
      return "not connected";
    case LinkPhase::connecting:
      return "connecting";
    case LinkPhase::connected:
      return "connected";
    case LinkPhase::lost:
      return "lost";
    case LinkPhase::reconnecting:
      return "reconnecting";
  }
  return {};
}

std::uint8_t attrsOf(LineKind kind) {
  switch (kind) {
    case LineKind::own:
      return cell::kBold;
    case LineKind::server:
    case LineKind::earlier:
      return cell::kDim;
    case LineKind::mention:
      return cell::kBold;
    case LineKind::plain:
    case LineKind::chat:
    case LineKind::error:
      break;
  }
  return 0;
}

CellColor colorOf(LineKind kind) {
  switch (kind) {
    case LineKind::error:
      return CellColor::red;
    case LineKind::mention:
      return CellColor::yellow;
    default:
      return CellColor::none;
  }
}

void layoutOutputRow(ScreenImage& image, int r, int width, const WrappedRow& row) {
  // A marked line (a search's match) is a reverse-video bar across the window.
  const std::uint8_t mark = row.marked ? cell::kReverse : 0;
  if (row.marked) image.fill(r, 0, width, mark);
  const auto attrs = static_cast<std::uint8_t>(attrsOf(row.kind) | mark);
  const CellColor color = colorOf(row.kind);
  const std::string_view text = row.text;
  int column = image.put(r, 0, text.substr(0, row.textStart), mark, CellColor::none, width);
  std::string_view rest = text.substr(row.textStart);
  // A chat line's sender is drawn in the colour of the name.
  if (row.first && row.senderBytes > 0 && rest.starts_with('[')) {
    const std::string_view name = rest.substr(1, row.senderBytes);
    column += image.put(r, column, "[", attrs, color, width - column);
    column +=
        image.put(r, column, name, attrs | cell::kBold, color, width - column, row.senderColor);
    rest.remove_prefix(1 + name.size());
  }
  image.put(r, column, rest, attrs, color, width - column);
}

void layoutPane(ScreenImage& image, const TuiView& view, int left, int height) {
  const int width = image.columns() - left - 1;
  for (int r = 0; r < height; ++r) image.put(r, left, kPaneBorder);
  int top = 0;
  if (gameInPane(view, image.columns())) {
    // The users keep a title and a row at least.
    top = layoutGamePanel(image, *view.game, 0, left + 1, width, std::max(height - 2, 0));
  }
  image.put(top, left + 1, "Users (" + std::to_string(view.users.size()) + ")", cell::kBold, {},
            width);
  height -= top;
  const int room = height - 1;
  const int count = static_cast<int>(view.users.size());
  const bool cut = count > room;
  const int shown = cut ? std::max(room - 1, 0) : count;
  for (int i = 0; i < shown; ++i) {
    image.put(top + 1 + i, left + 1, view.users[static_cast<std::size_t>(i)], 0, {}, width);
  }
  if (cut && room > 0) {
    image.put(top + height - 1, left + 1, "+" + std::to_string(count - shown) + " more", cell::kDim,
              {}, width);
  }
}

}  // namespace

ScreenImage::ScreenImage(int rows, int columns)
    : rows_(std::max(rows, 0)),
      columns_(std::max(columns, 0)),
      cells_(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(columns_)) {}

Cell& ScreenImage::cellAt(int row, int column) {
  return cells_[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) +
                static_cast<std::size_t>(column)];
}

const Cell& ScreenImage::at(int row, int column) const {
  return cells_[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) +
                static_cast<std::size_t>(column)];
}

std::string ScreenImage::rowText(int row) const {
  std::string text;
  std::size_t kept = 0;
  for (int c = 0; c < columns_; ++c) {
    const Cell& cell = at(row, c);
    text += cell.glyph;
    if (cell.glyph != " ") kept = text.size();
  }
  text.resize(kept);
  return text;
}

int ScreenImage::put(int row, int column, std::string_view text, std::uint8_t attrs,
                     CellColor color, int maxCells, std::uint8_t sender) {
  if (row < 0 || row >= rows_ || column < 0) return 0;
  const int limit = maxCells < 0 ? columns_ : std::min(columns_, column + maxCells);
  int at = column;
  for (const ScreenGlyph& glyph : screenGlyphs(text)) {
    const int cells = std::max(glyph.cells, 1);
    if (at + cells > limit) break;
    Cell& first = cellAt(row, at);
    // A mark with nothing to sit on goes onto a space, so that it takes the cell it is
    // given.
    first = Cell{glyph.cells == 0 ? " " + std::string(glyph.bytes) : std::string(glyph.bytes),
                 attrs, color, sender};
    for (int i = 1; i < cells; ++i) cellAt(row, at + i) = Cell{std::string(), attrs, color, sender};
    at += cells;
  }
  return at - column;
}

void ScreenImage::fill(int row, int column, int count, std::uint8_t attrs) {
  for (int c = column; c < std::min(columns_, column + count); ++c) {
    cellAt(row, c) = Cell{" ", attrs, CellColor::none};
  }
}

std::string statusText(const StatusInfo& status, int columns) {
  // The bar's parts in the order shown. Each may have a shortenable middle (a name, an
  // address) between a fixed head and tail; `drop` is the order in which whole parts go
  // when shortening is not enough (0: never).
  struct Part {
    std::string head;
    std::string middle;
    std::string tail;
    int drop = 0;
    int fullCells = 0;    // the middle's width
    int middleCells = 0;  // how many cells of the middle are kept
    bool dropped = false;
    int headCells = 0;  // of the head, and of it when it starts the bar
    int firstHeadCells = 0;
    int tailCells = 0;
  };
  std::vector<Part> parts;
  const auto add = [&parts](std::string head, std::string middle, std::string tail, int drop) {
    const int cells = cellCount(middle);
    parts.push_back(Part{std::move(head), std::move(middle), std::move(tail), drop, cells, cells});
  };
  add(" ", status.screenName.empty() ? "(no name)" : barPart(status.screenName), "", 2);
  {
    // An address keeps its port when its host is shortened.
    std::string host = status.server;
    std::string tail = std::string(phaseName(status.phase));
    if (status.phase == LinkPhase::reconnecting) {
      tail += " in " + std::to_string(status.secondsToTry) + " s";
    } else if (status.phase == LinkPhase::connected && status.lagSeconds > 0) {
      tail += ", lag " + std::to_string(status.lagSeconds) + " s";
    }
    if (!host.empty()) {
      const std::size_t colon = host.rfind(':');
      const std::size_t cut =
          host.ends_with(']') || colon == std::string::npos ? host.size() : colon;
      tail = barPart(std::string_view(host).substr(cut)) + " " + tail;
      host.resize(cut);
      host = barPart(host);
    }
    add(" | ", std::move(host), std::move(tail), 0);
  }
  if (status.download) {
    const DownloadStatus& d = *status.download;
    add(" | ", barPart(d.name),
        (d.name.empty() ? "" : " ") + byteCount(d.received) + " of " + byteCount(d.total), 5);
    if (d.bytesPerSecond > 0) add(" " + byteCount(d.bytesPerSecond) + "/s", "", "", 1);
  }
  // What changes the meaning of the screen goes last.
  if (status.scrolledBack) {
    std::string text = " | scrolled back";
    if (status.newBelow > 0) text += ", " + std::to_string(status.newBelow) + " new below";
    add(std::move(text), "", "", 6);
  }
  if (status.debug) add(" | DEBUG", "", "", 4);
  if (!status.login.empty()) add(" | login ", barPart(status.login), "", 1);
  if (status.resources) {
    std::string text = " |";
    for (std::size_t i = 0; i < kResourceLabels.size(); ++i) {
      text += ' ';
      // The brief labels, so that the totals fit beside the rest at 80 columns.
      text += kResourceLabels[i].brief;
      text += ':';
      std::string cut;
      text += barPart((*status.resources)[i], cut);
    }
    add(std::move(text), "", "", 3);
  }

  // The first part shown starts the bar without a separator.
  const auto headOf = [](const Part& part, bool first) {
    return first && part.head.starts_with(" | ") ? part.head.substr(2) : part.head;
  };
  // A head or tail wider than the terminal needs no exact count: no bar with it fits.
  for (Part& part : parts) {
    part.headCells = screenCells(part.head, columns);
    part.firstHeadCells = screenCells(headOf(part, true), columns);
    part.tailCells = screenCells(part.tail, columns);
  }
  const auto compose = [&parts, &headOf] {
    std::string text;
    for (const Part& part : parts) {
      if (part.dropped) continue;
      text += headOf(part, text.empty());
      text += part.middleCells < part.fullCells ? shortened(part.middle, part.middleCells)
                                                : part.middle;
      text += part.tail;
    }
    return text;
  };
  // As few parts go as can be. For each number of them, the names and addresses are cut to
  // one width, the widest such that the bar fits (not below a few cells): as if the
  // longest lost a cell at a time. What still does not fit is cut at the edge of the
  // screen. The work does not grow with the square of a name's length, however long a
  // name the server sends.
  static constexpr int kShortestMiddle = 4;
  constexpr int kLastDrop = 6;
  std::string text;
  for (int dropUpTo = 0; dropUpTo <= kLastDrop; ++dropUpTo) {
    int fixedCells = 0;
    int longest = 0;
    for (Part& part : parts) {
      part.dropped = part.drop != 0 && part.drop <= dropUpTo;
      part.middleCells = part.fullCells;
      if (part.dropped) continue;
      fixedCells += (fixedCells == 0 ? part.firstHeadCells : part.headCells) + part.tailCells;
      longest = std::max(longest, part.fullCells);
    }
    const auto middlesAt = [&parts](int cap) {
      int cells = 0;
      for (const Part& part : parts) {
        if (!part.dropped) cells += std::min(part.fullCells, std::max(cap, kShortestMiddle));
      }
      return cells;
    };
    const int room = columns - fixedCells;
    int cap = longest;
    while (cap > kShortestMiddle && middlesAt(cap) > room) --cap;
    // The cells still free go back to the last of the parts that were cut, one each.
    int spare = room - middlesAt(cap);
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
      if (part->dropped) continue;
      part->middleCells = std::min(part->fullCells, std::max(cap, kShortestMiddle));
      if (spare > 0 && part->middleCells < part->fullCells && cap >= kShortestMiddle) {
        ++part->middleCells;
        --spare;
      }
    }
    text = compose();
    if (fitsIn(text, columns)) break;
  }
  return text;
}

std::string barPart(std::string_view text) {
  std::string cut;
  const std::string_view kept = barPart(text, cut);
  return kept.data() == cut.data() ? std::move(cut) : std::string(kept);
}

std::string barValue(std::string_view raw) {
  // Each byte taken makes at least one shown byte, and a character cut at the end lies
  // past what the bar keeps.
  return barPart(screenSafe(raw.substr(0, std::min(raw.size(), kBarPartBytes + 4))));
}

void detachOutput(TuiView& view, int rows, int columns) {
  if (view.output == nullptr) return;
  if (rows >= kMinRows && columns >= kMinColumns) {
    const WindowSize window =
        outputWindow(rows, columns, view.paneVisible, gameInPane(view, columns));
    view.outputRows = view.output->window(window.rows, window.columns);
  }
  view.output = nullptr;
}

std::string byteCount(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const bool mebi = bytes >= 1024 * 1024;
  const std::int64_t unit = mebi ? 1024 * 1024 : 1024;
  // One decimal, rounded down, without floating point.
  const std::int64_t tenths = bytes * 10 / unit;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + (mebi ? " MiB" : " KiB");
}

WindowSize outputWindow(int rows, int columns, bool paneVisible, bool gamePane) {
  WindowSize size{std::max(rows - 2, 0), columns};
  if (paneVisible && paneFits(columns, gamePane)) {
    size.columns = columns - paneWidth(columns, gamePane) - 1;
  }
  return size;
}

bool gameInPane(const TuiView& view, int columns) {
  return view.game &&
         gamePanelPlace(view.paneVisible, view.gameOverlay, columns) == PanelPlace::pane;
}

PanelPlace gamePanelPlace(bool paneVisible, bool overlay, int columns) {
  if (paneVisible && columns >= kGamePaneFromColumns) return PanelPlace::pane;
  return overlay ? PanelPlace::overlay : PanelPlace::none;
}

std::string countdown(std::int64_t ms) {
  const std::int64_t seconds = std::max<std::int64_t>(ms, 0) / 1000;
  const std::int64_t s = seconds % 60;
  return std::to_string(seconds / 60) + (s < 10 ? ":0" : ":") + std::to_string(s);
}

std::optional<std::int64_t> countdownChangesIn(std::int64_t leftMs) {
  // Whole seconds are shown, rounded down: the text changes as leftMs passes the next
  // multiple of 1000 below it.
  if (leftMs < 1000) return std::nullopt;
  return leftMs % 1000 + 1;
}

int layoutGamePanel(ScreenImage& image, const GameView& game, int top, int left, int width,
                    int height) {
  const event::GamePanel& panel = game.panel;
  int row = top;
  const auto fits = [&] { return row < top + height && row < image.rows(); };
  if (!fits()) return 0;
  image.put(row, left, "Game " + barPart(panel.account), cell::kBold, {}, width);
  if (panel.alerting) {
    const int column = left + std::max(width - 5, 0);
    image.put(row, column, "ALERT", cell::kBold | cell::kReverse, CellColor::red, width);
  }
  ++row;
  if (fits()) {
    image.put(row, left, "              value   last  login     /h", cell::kDim, {}, width);
    ++row;
  }
  for (std::size_t i = 0; i < game::kTotalCount && fits(); ++i) {
    const game::TotalView& total = panel.totals[i];
    image.put(row, left, kPanelNames[i], 0, {}, width);
    // What did not parse, or jumped past belief, is shown as it came and alone: a change
    // or a rate beside it would mean nothing.
    const bool asItCame = !total.value || total.jumped;
    const std::string value = asItCame ? barPart(total.shown) : game::groupedNumber(*total.value);
    const CellColor color = asItCame ? CellColor::none : changeColor(total.lastChange);
    // name 9, then value 10, last 7, login 7, rate 7. A text wider than its column pushes
    // the ones after it along, a blank before each, and the row is cut at the pane's edge
    // with an ellipsis: a number is never run into its neighbour or silently cut.
    int column = left + 9;
    const auto cellText = [&](const std::string& text, int cells, CellColor tone) {
      cells = std::max(cells, cellCount(text) + 1);
      const int room = left + width - column;
      if (room > 0) {
        std::string shown = rightAligned(text, cells);
        if (!fitsIn(shown, room)) shown = shortened(shown, room);
        // The colour only shades a change: its sign says it without colours.
        image.put(row, column, shown, tone == CellColor::none ? 0 : cell::kColorOnly, tone, room);
      }
      column += cells;
    };
    cellText(value, 10, color);
    if (!asItCame) {
      cellText(total.lastChange ? game::signedChange(*total.lastChange) : "", 7, color);
      cellText(total.sinceLogin ? game::signedChange(*total.sinceLogin) : "", 7,
               changeColor(total.sinceLogin));
      cellText(rateText(total), 7, CellColor::none);
    }
    ++row;
  }
  if (fits()) {
    std::string when = panel.lastRefreshWallMs ? "at " + game.refreshedAt : "no refresh yet";
    if (panel.nextRefreshSteadyMs) {
      when += ", next in " + countdown(*panel.nextRefreshSteadyMs - game.steadyNowMs);
    }
    image.put(row++, left, when, cell::kDim, {}, width);
  }
  if (!panel.topFive.empty() && fits()) {
    image.put(row++, left, "Top five", cell::kBold, {}, width);
    for (const game::Ranked& entry : panel.topFive) {
      if (!fits()) break;
      const bool own = !panel.account.empty() && entry.name == panel.account;
      const std::string text = std::to_string(entry.rank) + ". " + barPart(screenSafe(entry.name));
      image.put(row, left, text, own ? cell::kBold : 0, {}, width);
      const std::string score = game::groupedNumber(entry.score) + (own ? " *" : "  ");
      const int cells = cellCount(score);
      if (cells < width) image.put(row, left + width - cells, score, own ? cell::kBold : 0, {});
      ++row;
    }
  }
  return row - top;
}

bool paneShownByDefault(int columns) {
  return columns >= kPaneDefaultColumns;
}

ScreenImage layoutScreen(const TuiView& view, int rows, int columns) {
  ScreenImage image(rows, columns);
  if (rows < kMinRows || columns < kMinColumns) {
    if (rows > 0) image.put(0, 0, kTooSmallNotice);
    return image;
  }
  const WindowSize window =
      outputWindow(rows, columns, view.paneVisible, gameInPane(view, columns));
  {
    const std::vector<WrappedRow> shown =
        view.output != nullptr ? view.output->window(window.rows, window.columns) : view.outputRows;
    // The newest rows sit at the bottom, right above the status bar.
    const int top = window.rows - static_cast<int>(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      layoutOutputRow(image, top + static_cast<int>(i), window.columns, shown[i]);
    }
  }
  if (window.columns < columns) layoutPane(image, view, window.columns, window.rows);
  if (view.game &&
      gamePanelPlace(view.paneVisible, view.gameOverlay, columns) == PanelPlace::overlay) {
    // Over the output window's top right, with a blank row under it.
    const int width = std::min(kGamePaneColumns, window.columns);
    const int left = window.columns - width;
    const int height = std::min(window.rows - 1, 16);
    for (int r = 0; r <= height; ++r) image.fill(r, left, width, 0);
    const int used = layoutGamePanel(image, *view.game, 0, left + 1, width - 1, height);
    for (int r = 0; r <= used && r < window.rows; ++r) image.put(r, left, kPaneBorder);
    for (int r = used + 1; r <= height; ++r) image.fill(r, left, width, 0);
  }
  const int statusRow = rows - 2;
  image.fill(statusRow, 0, columns, cell::kReverse);
  image.put(statusRow, 0, statusText(view.status, columns), cell::kReverse);
  image.put(rows - 1, 0, view.input.text);
  image.cursorRow = rows - 1;
  image.cursorColumn = std::min(view.input.cursorColumn, columns - 1);
  image.cursorVisible = true;
  return image;
}

std::uint8_t SenderColors::colorOf(std::string_view name) {
  std::string key(name);
  if (const auto found = given_.find(key); found != given_.end()) return found->second;
  if (given_.size() >= kRemembered) given_.clear();
  const auto color = static_cast<std::uint8_t>(1 + next_++ % kSenderColors256.size());
  given_.emplace(std::move(key), color);
  return color;
}
