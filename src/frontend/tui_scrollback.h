// The full-screen front end's output window as a model with no terminal in it: the lines
// shown so far (the newest of them, bounded in number and in bytes), how they wrap to a width, and
// where the window stands when the user scrolls back.
//
// Not thread-safe: the front end holds its lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a line is, for the colour it is drawn in.
enum class LineKind : std::uint8_t {
  plain,    // the client's own word: states, prompts, help, lists
  own,      // typed by the user, or a chat line under the user's name
  error,    // a failure
  server,   // a text the server wrote for people
  chat,     // another person's chat line
  mention,  // another person's chat line naming the user
  earlier,  // a line of an earlier run, from its log: dimmed
};

struct OutputLine {
  std::string stamp;          // "HH:MM" on the first row of a text; empty on the rows that follow
  bool continuation = false;  // a later row of a text of several rows: indented
  std::string text;           // screen-safe UTF-8 without line breaks
  LineKind kind = LineKind::plain;
  // A chat line's sender: text starts with "[" and this many bytes of name (0: none).
  std::uint32_t senderBytes = 0;
  std::uint8_t senderColor = 0;  // the sender's colour (SenderColors), 0: none
  // A continuation's indentation: the cells of its text's stamp and the space after it.
  std::uint8_t indentCells = 0;
};

// One character as the screen draws it: a code point with the zero-width ones after it.
struct ScreenGlyph {
  std::string_view bytes;  // a piece of the text, or a replacement mark of static storage
  int cells = 1;           // 0 only for zero-width code points with nothing to sit on
};
// The glyphs of valid UTF-8 text (screen-safe text is), measured with displayWidth. A
// joiner (U+200D) is left out, and a code point with no width (an unassigned one) is a
// replacement mark, so that the terminal draws exactly what was measured.
std::vector<ScreenGlyph> screenGlyphs(std::string_view text);
// The cells those glyphs take, without making them; the count stops once it passes
// stopPast (what it returns then is more than stopPast).
int screenCells(std::string_view text, int stopPast = std::numeric_limits<int>::max());

// Cuts one shown text into window lines at its line breaks ("\r\n" or "\n"). An empty
// piece is a blank line; the first piece that is not empty carries the stamp, the ones
// after it are continuations. Text that is not screen-safe is made so, tabs become spaces.
// senderBytes: for a chat line "[" + sender + "] ...", the sender's length in bytes; it is
// kept on the first line (as much of it as that line holds).
std::vector<OutputLine> splitShownText(std::string_view text, std::string_view stamp, LineKind kind,
                                       std::size_t senderBytes = 0);
// The same, appended to `lines` (a burst of texts costs no list each).
void appendShownText(std::vector<OutputLine>& lines, std::string_view text, std::string_view stamp,
                     LineKind kind, std::size_t senderBytes = 0);

// One screen row of a wrapped line: at most the width's cells, as UTF-8.
struct WrappedRow {
  std::string text;
  LineKind kind = LineKind::plain;
  std::size_t textStart = 0;      // bytes of `text` that are stamp or indentation
  bool first = false;             // the row that starts a text (a sender's name is on it)
  std::uint32_t senderBytes = 0;  // on the first row, as OutputLine::senderBytes
  std::uint8_t senderColor = 0;   // as OutputLine::senderColor
  bool marked = false;            // a row of the line Scrollback::mark names
};

// The rows a line takes at `width` columns (at least 1): the stamp and a space first, then
// the text, broken at spaces. The rows after the first are indented by the cells the stamp
// and its space take (indentCells for a continuation) while that leaves the text at least
// half the row. A word is never cut when a row can hold it: it
// moves to the next row (indented when that holds it, else from the left edge). A word
// longer than a row is cut where the row ends and goes on at the left edge of the next,
// without indentation, so that a link copied from the screen holds no added spaces.
// The text is measured chunkBytes at a time (about; any size gives the same rows), so that
// a long line's wrapping holds little besides its rows.
inline constexpr std::size_t kWrapChunkBytes = 16384;
std::vector<WrappedRow> wrapLine(const OutputLine& line, int width,
                                 std::size_t chunkBytes = kWrapChunkBytes);

class Scrollback {
 public:
  static constexpr std::size_t kCapacity = 10000;
  // Bytes of text (stamps included) kept at most, whatever the lines hold.
  static constexpr std::size_t kTextBound = std::size_t{16} << 20;
  explicit Scrollback(std::size_t capacity = kCapacity, std::size_t textBound = kTextBound);

  // Appends a line; the oldest go while more than the capacity are kept or their text
  // passes the text bound (the newest line always stays). While scrolled back the window
  // stays where it is and the line counts as new below.
  void add(OutputLine line);
  // As if `count` lines were added and at once pushed out by at least a capacity's worth
  // of lines that follow: every line kept goes too, and the lines count as new below.
  void passOver(std::size_t count);
  std::size_t size() const { return lines_.size(); }
  // Bytes of text the kept lines hold, as counted against the text bound.
  std::size_t textBytes() const { return textBytes_; }
  const OutputLine& line(std::size_t i) const { return lines_[i]; }

  // Whether the window shows the newest line at its bottom.
  bool following() const { return !anchored_; }
  // Lines added since the user scrolled back (0 while following).
  std::size_t newBelow() const { return newBelow_; }

  // A page is the window's height less one row, so one row of the last page stays in
  // view. Paging up stops when the oldest line is at the top; paging down onto the newest
  // line follows it again. height and width: the window's size.
  void pageUp(int height, int width);
  void pageDown(int height, int width);
  void toNewest();
  // Scrolls back to the oldest line kept, at the window's top (nothing to do when every
  // line fits in the window).
  void toOldest(int height, int width);

  // Every line added gets the next number, from 0; a kept line keeps its number while lines
  // come and go. firstNumber() is the oldest kept line's, endNumber() the next line's.
  std::uint64_t firstNumber() const { return dropped_; }
  std::uint64_t endNumber() const { return dropped_ + lines_.size(); }
  // The number of the newest kept line before `before` whose text holds `needle`, case
  // folded on both sides (Unicode's full folding: "STRASSE" finds "straße"); nullopt when
  // no such line is kept, or needle is empty. A line that wraps over several rows is
  // searched whole, so a word split by the wrap is found. Costs the kept lines' text.
  std::optional<std::uint64_t> findBefore(std::string_view needle, std::uint64_t before) const;
  // Brings line `number` into view: the window stays when the whole line is in it already,
  // else the line goes to the bottom row (or as low as a full window lets it; at the
  // newest line the window follows again). Nothing for a line no longer kept.
  void showLine(std::uint64_t number, int height, int width);
  // The line whose rows window() marks (WrappedRow::marked); nullopt: none.
  void mark(std::optional<std::uint64_t> number) { marked_ = number; }
  std::optional<std::uint64_t> marked() const { return marked_; }

  // The window's rows, top to bottom: the rows of the lines that end at the bottom line,
  // at most height of them (fewer when there are not as many). Only the lines in view are
  // wrapped, and a long line's rows are kept for the next call at the same width, so a
  // redraw costs what the window shows, not what its lines hold.
  std::vector<WrappedRow> window(int height, int width) const;

  // A line at least this long keeps its wrapped rows (for one width) between calls.
  static constexpr std::size_t kWrapKeptFrom = 2048;
  // Text bytes of the lines whose rows are kept, at most (the newest wrapped stays).
  static constexpr std::size_t kWrapKeptBytes = std::size_t{8} << 20;

 private:
  // Index into lines_ of the window's bottom line; lines_ is not empty.
  std::size_t bottom() const;
  // The lowest bottom line that still fills a window of that height.
  std::size_t lowestFullBottom(int height, int width) const;
  // wrapLine(line(i), width); valid until the next call.
  const std::vector<WrappedRow>& rowsOf(std::size_t i, int width) const;
  void forgetDropped();

  std::size_t capacity_;
  std::size_t textBound_;
  std::size_t textBytes_ = 0;
  std::deque<OutputLine> lines_;
  std::uint64_t dropped_ = 0;  // lines that went at the top: makes anchor_ absolute
  bool anchored_ = false;
  std::uint64_t anchor_ = 0;  // absolute number of the bottom line while scrolled back
  std::size_t newBelow_ = 0;
  std::optional<std::uint64_t> marked_;
  // Wrapped rows of long lines, by absolute line number.
  struct Wrapped {
    int width = 0;
    std::size_t bytes = 0;  // the line's text bytes
    std::vector<WrappedRow> rows;
  };
  mutable std::map<std::uint64_t, Wrapped> wrapped_;
  mutable std::size_t wrappedBytes_ = 0;  // text bytes of the lines in wrapped_
  mutable std::vector<WrappedRow> scratch_;
};

// What the network worker shows during one read, kept until it goes into the scrollback
// under the front end's lock in one go. The owner moves it in whenever full() says so; a
// text of more lines than a scrollback keeps makes only the lines that would stay (the
// others are counted, not made), so the batch never holds much more than a scrollback's
// worth of lines, and after a burst it gives its room back. Not thread-safe: one thread
// (the network worker) uses it.
class LineBatch {
 public:
  // Room for this many lines stays between batches; more is given back.
  static constexpr std::size_t kKeptRoom = 1024;

  // The lines of one shown text, as appendShownText makes them; the first, when it holds
  // the sender, gets senderColor.
  void add(std::string_view text, std::string_view stamp, LineKind kind,
           std::size_t senderBytes = 0, std::uint8_t senderColor = 0);
  bool empty() const { return lines_.empty() && passed_ == 0; }
  std::size_t size() const { return lines_.size(); }
  // As many lines as a scrollback keeps: time they went in.
  bool full() const { return lines_.size() >= Scrollback::kCapacity; }
  // Adds every line to `into`, oldest first, and leaves the batch empty.
  void moveInto(Scrollback& into);
  // Lines the batch has room for without asking for memory.
  std::size_t room() const { return lines_.capacity(); }

 private:
  std::vector<OutputLine> lines_;
  std::size_t passed_ = 0;  // lines shown before lines_ that no scrollback would keep
};
