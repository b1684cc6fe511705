#include "frontend/tui_scrollback.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/screen_text.h"
#include "frontend/display_width.h"

namespace {

// Cells an indentation takes at most: the most a stamp and its space take.
constexpr int kMaxIndentCells = 255;

std::size_t utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

char32_t decode(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() == 1) return lead;
  char32_t c = lead & (0xFF >> (bytes.size() + 1));
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  }
  return c;
}

}  // namespace

std::vector<ScreenGlyph> screenGlyphs(std::string_view text) {
  static constexpr std::string_view kReplacementMark = "\xEF\xBF\xBD";
  std::vector<ScreenGlyph> glyphs;
  std::size_t at = 0;
  // Where the last glyph's bytes end in `text` (npos: it is no piece of text).
  std::size_t lastEnd = std::string_view::npos;
  while (at < text.size()) {
    const std::size_t length =
        std::min(utf8Length(static_cast<unsigned char>(text[at])), text.size() - at);
    const std::string_view bytes = text.substr(at, length);
    const char32_t codePoint = decode(bytes);
    const int cells = displayWidth(codePoint);
    if (codePoint == kZeroWidthJoiner) {
      // Never sent: the parts it would join stand side by side, as they were measured.
    } else if (cells < 0) {
      glyphs.push_back({kReplacementMark, 1});
      lastEnd = std::string_view::npos;
    } else if (cells == 0 && lastEnd == at) {
      // A combining mark joins the character it sits on.
      ScreenGlyph& last = glyphs.back();
      last.bytes = text.substr(last.bytes.data() - text.data(), last.bytes.size() + length);
      lastEnd = at + length;
    } else {
      glyphs.push_back({bytes, cells});
      lastEnd = at + length;
    }
    at += length;
  }
  return glyphs;
}

int screenCells(std::string_view text, int stopPast) {
  int cells = 0;
  for (std::size_t at = 0; at < text.size() && cells <= stopPast;) {
    const std::size_t length =
        std::min(utf8Length(static_cast<unsigned char>(text[at])), text.size() - at);
    const char32_t codePoint = decode(text.substr(at, length));
    at += length;
    if (codePoint == kZeroWidthJoiner) continue;
    const int width = displayWidth(codePoint);
    cells += width < 0 ? 1 : width;
  }
  return cells;
}

std::vector<OutputLine> splitShownText(std::string_view text, std::string_view stamp, LineKind kind,
                                       std::size_t senderBytes) {
  std::vector<OutputLine> lines;
  appendShownText(lines, text, stamp, kind, senderBytes);
  return lines;
}

void appendShownText(std::vector<OutputLine>& lines, std::string_view text, std::string_view stamp,
                     LineKind kind, std::size_t senderBytes) {
  const std::size_t start = lines.size();
  const auto indent = static_cast<std::uint8_t>(
      stamp.empty() ? 0 : std::min(screenCells(stamp, kMaxIndentCells) + 1, kMaxIndentCells));
  bool stamped = false;
  for (;;) {
    const std::size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    OutputLine line;
    line.kind = kind;
    line.indentCells = indent;
    line.text = screenSafe(piece);
    std::replace(line.text.begin(), line.text.end(), '\t', ' ');
    if (lines.size() == start && senderBytes > 0 && line.text.starts_with('[')) {
      line.senderBytes = static_cast<std::uint32_t>(std::min(senderBytes, line.text.size() - 1));
    }
    if (!line.text.empty()) {
      if (stamped) {
        line.continuation = true;
      } else {
        line.stamp = stamp;
        stamped = true;
      }
    }
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::vector<WrappedRow> wrapLine(const OutputLine& line, int width, std::size_t chunkBytes) {
  width = std::max(width, 1);
  // The stamp is measured as the screen draws it: a format may make wide characters.
  const int stampCells =
      line.stamp.empty() ? line.indentCells
                         : std::min(screenCells(line.stamp, kMaxIndentCells) + 1, kMaxIndentCells);
  // Indentation only while it leaves the text most of the row.
  const int indentCells = width >= 2 * stampCells ? stampCells : 0;
  std::vector<WrappedRow> rows;
  WrappedRow row;
  row.kind = line.kind;
  int cells = 0;
  if (!line.stamp.empty()) {
    row.text = line.stamp + " ";
    cells = stampCells;
  } else if (line.continuation) {
    row.text.assign(static_cast<std::size_t>(indentCells), ' ');
    cells = indentCells;
  }
  if (cells >= width) {  // a window too narrow for the stamp shows the text alone
    row.text.clear();
    cells = 0;
  }
  row.textStart = row.text.size();
  row.first = !line.continuation;
  row.senderBytes = line.senderBytes;
  row.senderColor = line.senderColor;
  const auto nextRow = [&](int indent) {
    rows.push_back(std::move(row));
    row = WrappedRow{};
    row.kind = line.kind;
    row.text.assign(static_cast<std::size_t>(indent), ' ');
    row.textStart = row.text.size();
    cells = indent;
  };
  const auto rowHasText = [&] { return row.text.size() > row.textStart; };

  // The glyphs are made a piece of the text at a time and let go once laid out, so that a
  // long line does not hold a glyph for each of its characters at once. A piece ends
  // before an ASCII byte: such a character always starts a glyph of its own, so the pieces
  // make the glyphs the whole text makes.
  const std::string_view text = line.text;
  std::vector<ScreenGlyph> glyphs;
  std::size_t made = 0;  // bytes of text made into glyphs
  const auto have = [&](std::size_t i) {
    while (i >= glyphs.size() && made < text.size()) {
      std::size_t cut = std::min(text.size(), made + std::max<std::size_t>(chunkBytes, 1));
      while (cut < text.size() && static_cast<unsigned char>(text[cut]) >= 0x80) ++cut;
      for (const ScreenGlyph& glyph : screenGlyphs(text.substr(made, cut - made))) {
        glyphs.push_back(glyph);
      }
      made = cut;
    }
    return i < glyphs.size();
  };
  // Lets go of the glyphs before `at`, which are laid out.
  const auto letGo = [&](std::size_t& at) {
    if (at < 4096) return;
    glyphs.erase(glyphs.begin(), glyphs.begin() + static_cast<std::ptrdiff_t>(at));
    at = 0;
  };
  for (std::size_t at = 0; have(at);) {
    letGo(at);
    if (glyphs[at].bytes == " ") {
      // A space that does not fit ends the row and goes with it.
      if (cells + 1 > width) {
        nextRow(indentCells);
      } else {
        row.text += ' ';
        ++cells;
      }
      ++at;
      continue;
    }
    // The word's width, looked at no further than a row holds.
    std::size_t end = at;
    int wordCells = 0;
    while (wordCells <= width && have(end) && glyphs[end].bytes != " ") {
      wordCells += glyphs[end++].cells;
    }
    if (cells + wordCells > width) {
      // A word is never cut when a row can hold it: it moves to the next row, indented
      // when the indented row holds it. A longer one is cut, and its rows start at the
      // left edge: copied from the screen, a link then holds no spaces of ours.
      if (indentCells + wordCells <= width) {
        nextRow(indentCells);
      } else if (wordCells <= width) {
        nextRow(0);
      } else {
        for (; have(at) && glyphs[at].bytes != " "; ++at) {
          letGo(at);
          if (cells + glyphs[at].cells > width && rowHasText()) nextRow(0);
          row.text += glyphs[at].bytes;
          cells += glyphs[at].cells;
        }
        continue;
      }
    }
    for (; at < end; ++at) {
      row.text += glyphs[at].bytes;
      cells += glyphs[at].cells;
    }
  }
  rows.push_back(std::move(row));
  return rows;
}

namespace {

std::size_t textBytesOf(const OutputLine& line) {
  return line.stamp.size() + line.text.size();
}

// `text` with its case folded, into `out` (which it replaces): ASCII letters are lowered
// directly, other characters go through Unicode's full case folding, and a byte that is no
// UTF-8 stays as it is.
void foldCase(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      ++at;
      continue;
    }
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                         static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
    if (length <= 0) {
      out += text[at];
      ++at;
      continue;
    }
    std::array<utf8proc_int32_t, 8> folded{};
    int boundClass = 0;
    const utf8proc_ssize_t count = utf8proc_decompose_char(codePoint, folded.data(), folded.size(),
                                                           UTF8PROC_CASEFOLD, &boundClass);
    if (count <= 0 || static_cast<std::size_t>(count) > folded.size()) {
      out.append(text.substr(at, static_cast<std::size_t>(length)));
    } else {
      for (utf8proc_ssize_t i = 0; i < count; ++i) {
        std::array<utf8proc_uint8_t, 4> bytes{};
        const utf8proc_ssize_t written = utf8proc_encode_char(folded[i], bytes.data());
        out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(written));
      }
    }
    at += static_cast<std::size_t>(length);
  }
}

}  // namespace

Scrollback::Scrollback(std::size_t capacity, std::size_t textBound)
    : capacity_(std::max<std::size_t>(capacity, 1)), textBound_(textBound) {}

void Scrollback::add(OutputLine line) {
  textBytes_ += textBytesOf(line);
  lines_.push_back(std::move(line));
  while (lines_.size() > capacity_ || (textBytes_ > textBound_ && lines_.size() > 1)) {
    textBytes_ -= textBytesOf(lines_.front());
    lines_.pop_front();
    ++dropped_;
  }
  forgetDropped();
  // A window scrolled back onto lines that went is at the oldest line kept.
  if (anchored_ && anchor_ < dropped_) anchor_ = dropped_;
  if (anchored_) ++newBelow_;
}

void Scrollback::passOver(std::size_t count) {
  dropped_ += lines_.size() + count;
  lines_.clear();
  textBytes_ = 0;
  forgetDropped();
  if (anchored_) {
    // Everything under the window went: it stands at the oldest line to come.
    newBelow_ += count;
    anchor_ = dropped_;
  }
}

void Scrollback::forgetDropped() {
  const auto kept = wrapped_.lower_bound(dropped_);
  for (auto it = wrapped_.begin(); it != kept; ++it) wrappedBytes_ -= it->second.bytes;
  wrapped_.erase(wrapped_.begin(), kept);
}

const std::vector<WrappedRow>& Scrollback::rowsOf(std::size_t i, int width) const {
  const OutputLine& line = lines_[i];
  if (line.text.size() < kWrapKeptFrom) {
    scratch_ = wrapLine(line, width);
    return scratch_;
  }
  const std::uint64_t number = dropped_ + i;
  auto found = wrapped_.find(number);
  if (found == wrapped_.end()) {
    found = wrapped_.emplace(number, Wrapped{0, textBytesOf(line), {}}).first;
    wrappedBytes_ += found->second.bytes;
  } else if (found->second.width == width) {
    return found->second.rows;
  }
  found->second.width = width;
  found->second.rows = wrapLine(line, width);
  // The oldest others go first while the kept rows hold too much.
  for (auto other = wrapped_.begin(); wrappedBytes_ > kWrapKeptBytes && other != wrapped_.end();) {
    if (other == found) {
      ++other;
      continue;
    }
    wrappedBytes_ -= other->second.bytes;
    other = wrapped_.erase(other);
  }
  return found->second.rows;
}

std::size_t Scrollback::bottom() const {
  return anchored_ ? static_cast<std::size_t>(anchor_ - dropped_) : lines_.size() - 1;
}

std::size_t Scrollback::lowestFullBottom(int height, int width) const {
  std::size_t rows = 0;
  std::size_t i = 0;
  for (; i < lines_.size(); ++i) {
    rows += rowsOf(i, width).size();
    if (rows >= static_cast<std::size_t>(height)) break;
  }
  return std::min(i, lines_.size() - 1);
}

void Scrollback::pageUp(int height, int width) {
  if (lines_.empty()) return;
  const std::size_t page = static_cast<std::size_t>(std::max(height - 1, 1));
  std::size_t at = bottom();
  std::size_t rows = 0;
  while (at > 0 && rows < page) {
    rows += rowsOf(at, width).size();
    --at;
  }
  at = std::max(at, lowestFullBottom(height, width));
  if (at >= lines_.size() - 1) return;  // everything fits: nothing to scroll back to
  if (!anchored_) newBelow_ = 0;
  anchored_ = true;
  anchor_ = dropped_ + at;
}

void Scrollback::pageDown(int height, int width) {
  if (!anchored_) return;
  const std::size_t page = static_cast<std::size_t>(std::max(height - 1, 1));
  std::size_t at = bottom();
  std::size_t rows = 0;
  while (at + 1 < lines_.size() && rows < page) {
    ++at;
    rows += rowsOf(at, width).size();
  }
  if (at + 1 >= lines_.size()) {
    toNewest();
  } else {
    anchor_ = dropped_ + at;
  }
}

void Scrollback::toNewest() {
  anchored_ = false;
  newBelow_ = 0;
}

void Scrollback::toOldest(int height, int width) {
  if (lines_.empty()) return;
  const std::size_t at = lowestFullBottom(height, width);
  if (at >= lines_.size() - 1) return;  // everything fits: nothing to scroll back to
  if (!anchored_) newBelow_ = 0;
  anchored_ = true;
  anchor_ = dropped_ + at;
}

std::optional<std::uint64_t> Scrollback::findBefore(std::string_view needle,
                                                    std::uint64_t before) const {
  if (needle.empty()) return std::nullopt;
  std::string wanted;
  foldCase(needle, wanted);
  std::string folded;
  for (std::uint64_t number = std::min(before, endNumber()); number > dropped_;) {
    --number;
    foldCase(lines_[static_cast<std::size_t>(number - dropped_)].text, folded);
    if (folded.find(wanted) != std::string::npos) return number;
  }
  return std::nullopt;
}

void Scrollback::showLine(std::uint64_t number, int height, int width) {
  if (number < dropped_ || number >= endNumber()) return;
  const auto line = static_cast<std::size_t>(number - dropped_);
  const std::size_t bottomLine = bottom();
  if (line <= bottomLine) {
    // In view already when its rows and those of the lines below it fit in the window.
    std::size_t rows = 0;
    for (std::size_t i = line; i <= bottomLine && rows <= static_cast<std::size_t>(height); ++i) {
      rows += rowsOf(i, width).size();
    }
    if (rows <= static_cast<std::size_t>(std::max(height, 0))) return;
  }
  const std::size_t at = std::max(line, lowestFullBottom(height, width));
  if (at >= lines_.size() - 1) {
    toNewest();
    return;
  }
  if (!anchored_) newBelow_ = 0;
  anchored_ = true;
  anchor_ = dropped_ + at;
}

std::vector<WrappedRow> Scrollback::window(int height, int width) const {
  std::vector<WrappedRow> rows;
  if (lines_.empty() || height <= 0) return rows;
  // Collected bottom up, then turned round.
  std::size_t at = bottom() + 1;
  while (at > 0 && rows.size() < static_cast<std::size_t>(height)) {
    --at;
    const std::vector<WrappedRow>& wrapped = rowsOf(at, width);
    const bool marked = marked_ == dropped_ + at;
    for (auto row = wrapped.rbegin(); row != wrapped.rend(); ++row) {
      if (rows.size() == static_cast<std::size_t>(height)) break;
      rows.push_back(*row);
      rows.back().marked = marked;
    }
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

void LineBatch::add(std::string_view text, std::string_view stamp, LineKind kind,
                    std::size_t senderBytes, std::uint8_t senderColor) {
  const auto pieces = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  bool stamped = false;  // a line left out had text, and so the stamp
  if (pieces > Scrollback::kCapacity) {
    // The lines this text makes before its last kCapacity would go at once, and every line
    // before them: they are only counted.
    std::size_t skip = pieces - Scrollback::kCapacity;
    passed_ += lines_.size() + skip;
    lines_.clear();
    std::size_t at = 0;
    for (; skip > 0; --skip) {
      const std::size_t end = text.find('\n', at);
      std::string_view piece = text.substr(at, end - at);
      if (piece.ends_with('\r')) piece.remove_suffix(1);
      stamped = stamped || !piece.empty();
      at = end + 1;
    }
    text.remove_prefix(at);
    senderBytes = 0;
  }
  // Room for the text's lines is made in one step, so that a long one does not hold the old
  // and the doubled room at once while it grows.
  const std::size_t needed = lines_.size() + std::min(pieces, Scrollback::kCapacity);
  if (needed > lines_.capacity()) lines_.reserve(std::max(needed, 2 * lines_.capacity()));
  const std::size_t first = lines_.size();
  appendShownText(lines_, text, stamp, kind, senderBytes);
  if (senderBytes > 0 && first < lines_.size()) lines_[first].senderColor = senderColor;
  if (!stamped) return;
  // The stamp went with the lines left out: the first line with text continues the text.
  for (std::size_t i = first; i < lines_.size(); ++i) {
    if (lines_[i].stamp.empty()) continue;
    lines_[i].stamp.clear();
    lines_[i].continuation = true;
    break;
  }
}

void LineBatch::moveInto(Scrollback& into) {
  if (passed_ > 0) into.passOver(std::exchange(passed_, 0));
  for (OutputLine& line : lines_) into.add(std::move(line));
  lines_.clear();
  if (lines_.capacity() > kKeptRoom) std::vector<OutputLine>().swap(lines_);
}
