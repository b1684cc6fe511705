/*
 * Turns the resource totals the server shows into numbers and tracks them, parses the "@alert"
 * command, and compares successive top-five lists. Each refresh() parses the six shown strings
 * into a timed Sample, restarts a total's series when it jumps implausibly, trims old samples and
 * reports alerts that newly crossed their threshold. total() derives the last change, the change
 * since the first value and an hourly rate from those samples. loggedIn() with a new account wipes
 * the samples and baselines but keeps the alerts and the top-five list.
 */
#include "core/game_state.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "core/ascii_text.h"

namespace game {
namespace {

// Indexed by the Total's numeric value through indexOf, so this order must match the enum's;
// totalNamed also accepts "ResearchPoints", "Research" and "RP".
constexpr std::array<std::string_view, kTotalCount> kNames = {
    "Influence", "Food", "Minerals", "Energy", "Research Points", "Power"};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Carriage returns go too, so a line split from "\r\n" text at '\n' loses its '\r'.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (isBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A whole number of at most 18 digits, commas allowed between digits; a leading sign.
std::optional<std::int64_t> parseTotal(std::string_view text) {
  // Commas are skipped wherever they fall between the end digits: "-1,234" gives -1234 and "1,,2"
  // gives 12, while ",12" and "12," fail the end check. A sign with nothing after it is rejected.
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !isDigit(text.front()) || !isDigit(text.back())) return std::nullopt;
  std::int64_t value = 0;
  int digits = 0;
  for (const char c : text) {
    if (c == ',') continue;
    // The cap of 18 digits keeps value under 10^18, well inside int64_t, so the multiply cannot
    // overflow.
    if (!isDigit(c) || ++digits > 18) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::size_t indexOf(Total total) {
  return static_cast<std::size_t>(total);
}

}  // namespace

// which must be a real Total; the index into kNames is not checked.
std::string_view totalName(Total total) {
  return kNames[indexOf(total)];
}

std::optional<Total> totalNamed(std::string_view name) {
  for (std::size_t i = 0; i < kTotalCount; ++i) {
    if (equalsIgnoringAsciiCase(name, kNames[i])) return static_cast<Total>(i);
  }
  if (equalsIgnoringAsciiCase(name, "ResearchPoints") ||
      equalsIgnoringAsciiCase(name, "Research") || equalsIgnoringAsciiCase(name, "RP")) {
    return Total::researchPoints;
  }
  return std::nullopt;
}

// Commas go before each digit whose remaining count is a multiple of three: 1234567 has 7 digits,
// so commas precede indexes 1 and 4, giving "1,234,567".
std::string groupedNumber(std::int64_t value) {
  // Through the unsigned magnitude: the most negative value has no positive twin.
  std::uint64_t magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                      : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return value < 0 ? "-" + out : out;
}

// Zero counts as a rise and shows as "+0".
std::string signedChange(std::int64_t change) {
  return change < 0 ? groupedNumber(change) : "+" + groupedNumber(change);
}

std::string alertText(const Alert& alert) {
  return std::string(totalName(alert.total)) +
         (alert.direction == Alert::Direction::below ? " < " : " > ") +
         std::to_string(alert.threshold);
}

std::string crossingText(const Alert& alert, std::int64_t value) {
  return std::string(totalName(alert.total)) +
         (alert.direction == Alert::Direction::below ? " fell below " : " rose above ") +
         std::to_string(alert.threshold) + " (" + groupedNumber(value) + ")";
}

// The first '<' or '>' splits name from threshold: "Food < 1,000" gives an Alert for Food, below,
// 1000. Without one only "clear N" is taken, with N counted from 1 as clearAlert expects; "clear"
// alone has no blank and gets the usage text.
AlertCommand readAlertCommand(std::string_view arguments) {
  static constexpr std::string_view kUsage =
      "Usage: @alert TOTAL < N, @alert TOTAL > N, @alert clear N, or @alert alone to list";
  arguments = trimmed(arguments);
  if (arguments.empty()) return ListAlerts{};
  const std::size_t operatorAt = arguments.find_first_of("<>");
  if (operatorAt == std::string_view::npos) {
    const std::size_t gap = arguments.find_first_of(" \t");
    if (gap == std::string_view::npos ||
        !equalsIgnoringAsciiCase(arguments.substr(0, gap), "clear")) {
      return AlertMistake{std::string(kUsage)};
    }
    // The substring starts at the blank; parseTotal trims it.
    const std::optional<std::int64_t> number = parseTotal(arguments.substr(gap));
    if (!number || *number < 1)
      return AlertMistake{"No such alert: " + std::string(trimmed(arguments.substr(gap)))};
    return ClearAlert{static_cast<std::size_t>(*number)};
  }
  const std::string_view name = trimmed(arguments.substr(0, operatorAt));
  const std::optional<Total> total = totalNamed(name);
  if (!total) {
    return AlertMistake{"Unknown total: " + std::string(name) +
                        " (Influence, Food, Minerals, Energy, Research, Power)"};
  }
  const std::optional<std::int64_t> threshold = parseTotal(arguments.substr(operatorAt + 1));
  if (!threshold) return AlertMistake{std::string(kUsage)};
  return AddAlert{Alert{
      *total, arguments[operatorAt] == '<' ? Alert::Direction::below : Alert::Direction::above,
      *threshold}};
}

std::string ordinal(int n) {
  // Last two digits 11 to 13 always take "th" (11th, 112th); otherwise the last digit decides:
  // 21st, 102nd.
  const int lastTwo = n % 100;
  const char* suffix = "th";
  if (lastTwo < 11 || lastTwo > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return std::to_string(n) + suffix;
}

// One malformed line makes the whole result empty, and line k must carry rank k, so ranks run 1,
// 2, 3 with none skipped or repeated.
std::vector<Ranked> readTopFive(std::string_view text) {
  std::vector<Ranked> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    // "N. NAME ... SCORE ..."
    std::size_t i = 0;
    int rank = 0;
    while (i < line.size() && isDigit(line[i]) && rank < 1000) rank = rank * 10 + (line[i++] - '0');
    if (i == 0 || i + 1 >= line.size() || line[i] != '.' || !isBlank(line[i + 1])) return {};
    line = trimmed(line.substr(i + 1));
    const std::size_t nameEnd = line.find_first_of(" \t");
    Ranked entry;
    entry.rank = rank;
    entry.name = std::string(line.substr(0, nameEnd));
    if (entry.name.empty() || static_cast<int>(entries.size()) + 1 != rank) return {};
    const std::string_view rest = nameEnd == std::string_view::npos ? "" : line.substr(nameEnd);
    // The score is the first run of digits and commas after the name; a '-' just before it makes
    // it negative.
    const std::size_t digit = rest.find_first_of("0123456789");
    if (digit == std::string_view::npos) return {};
    std::size_t digitEnd = digit;
    while (digitEnd < rest.size() && (isDigit(rest[digitEnd]) || rest[digitEnd] == ',')) ++digitEnd;
    const bool negative = digit > 0 && rest[digit - 1] == '-';
    const std::optional<std::int64_t> score = parseTotal(rest.substr(digit, digitEnd - digit));
    if (!score) return {};
    entry.score = negative ? -*score : *score;
    // The label is the word just before the number: "(power 1234)" -> "power".
    std::size_t wordEnd = digit - (negative ? 1 : 0);
    while (wordEnd > 0 && isBlank(rest[wordEnd - 1])) --wordEnd;
    // Walks back over blanks, then letters: in " (power 1,234)" the label is "power"; with no word
    // there it is "score".
    std::size_t wordStart = wordEnd;
    while (wordStart > 0 && (std::isalpha(static_cast<unsigned char>(rest[wordStart - 1])) != 0))
      --wordStart;
    entry.scoreLabel =
        wordStart < wordEnd ? std::string(rest.substr(wordStart, wordEnd - wordStart)) : "score";
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> topFiveMovements(const std::vector<Ranked>& before,
                                          const std::vector<Ranked>& after) {
  // Keys view the names inside before, which outlives the map; with a name twice in before,
  // emplace keeps the first.
  std::map<std::string_view, const Ranked*> old;
  for (const Ranked& entry : before) old.emplace(entry.name, &entry);
  std::vector<std::string> lines;
  for (const Ranked& entry : after) {
    const auto found = old.find(entry.name);
    if (found == old.end()) {
      lines.push_back(entry.name + " new at " + ordinal(entry.rank));
      continue;
    }
    const Ranked& was = *found->second;
    old.erase(found);
    // Example: A at 1st with 100, then 2nd with 150, gives "A down 1 to 2nd, power +50"; an entry
    // with neither change adds nothing.
    std::string line = entry.name;
    if (entry.rank != was.rank) {
      line += (entry.rank < was.rank ? " up " : " down ") +
              std::to_string(std::abs(entry.rank - was.rank)) + " to " + ordinal(entry.rank);
    }
    if (entry.score != was.score) {
      if (entry.rank != was.rank) line += ",";
      // Both scores are at most 18 digits, so the difference cannot overflow.
      line += " " + entry.scoreLabel + " " + signedChange(entry.score - was.score);
    }
    if (line.size() > entry.name.size()) lines.push_back(std::move(line));
  }
  // Entries still in old were not in after; walking before lists them in their old order.
  for (const Ranked& entry : before) {
    if (old.contains(entry.name)) lines.push_back(entry.name + " left the list");
  }
  return lines;
}

void GameState::loggedIn(std::string_view account) {
  // The same account keeps everything; a new one clears each alert's past state so that alerts
  // fire afresh on its first refresh.
  if (account == account_) return;
  account_ = std::string(account);
  shown_ = {};
  samples_.clear();
  firstValue_ = {};
  seriesStart_ = {};
  jumped_ = {};
  alerting_ = false;
  for (Watched& watched : alerts_) watched.past.reset();
}

std::optional<std::string> GameState::check(Watched& watched, std::int64_t value) {
  // past starts empty, so a first value already past the threshold counts as crossing. For "below
  // 100", values 150, 90, 80, 120, 70 report at 90 and at 70 only.
  const bool past = watched.alert.direction == Alert::Direction::below
                        ? value < watched.alert.threshold
                        : value > watched.alert.threshold;
  const bool crossed = past && watched.past != true;
  watched.past = past;
  if (!crossed) return std::nullopt;
  return crossingText(watched.alert, value);
}

// The size cap goes first; the window trim always leaves two samples so that a last change and a
// rate stay possible.
void GameState::forget(std::int64_t now) {
  while (samples_.size() > kMaxSamples) samples_.pop_front();
  while (samples_.size() > 2 && now - samples_.front().time > kRateWindowMs) samples_.pop_front();
}

std::vector<std::string> GameState::refreshed(const std::array<std::string, kTotalCount>& shown,
                                              std::int64_t now) {
  Sample sample{now, {}};
  // Taken before the push below, which could move the deque's elements.
  const Sample* previous = samples_.empty() ? nullptr : &samples_.back();
  for (std::size_t i = 0; i < kTotalCount; ++i) {
    sample.values[i] = parseTotal(shown[i]);
    // Jump flags speak only of this refresh; a total that fails to parse stays empty and leaves
    // its baselines alone.
    jumped_[i] = false;
    if (!sample.values[i]) continue;
    const std::optional<std::int64_t> before = previous ? previous->values[i] : std::nullopt;
    if (!firstValue_[i]) {
      firstValue_[i] = sample.values[i];
      seriesStart_[i] = now;
    } else if (before && std::abs(*sample.values[i] - *before) > kImplausibleJump) {
      seriesStart_[i] = now;
      jumped_[i] = true;
    }
  }
  shown_ = shown;
  samples_.push_back(sample);
  forget(now);
  std::vector<std::string> lines;
  for (Watched& watched : alerts_) {
    const std::optional<std::int64_t> value = sample.values[indexOf(watched.alert.total)];
    if (!value) continue;
    if (std::optional<std::string> line = check(watched, *value)) lines.push_back(std::move(*line));
  }
  // Only crossings from this refresh count; a refresh with none clears it.
  alerting_ = !lines.empty();
  return lines;
}

TotalView GameState::total(Total which) const {
  const std::size_t i = indexOf(which);
  TotalView view;
  view.shown = shown_[i];
  if (samples_.empty()) return view;
  const Sample& last = samples_.back();
  view.value = last.values[i];
  if (!view.value) return view;
  view.jumped = jumped_[i];
  // Two refreshes may come in the same millisecond (one read can bring both): only a jump
  // parts them, not a shared time.
  if (samples_.size() > 1 && !jumped_[i]) {
    const std::optional<std::int64_t> before = samples_[samples_.size() - 2].values[i];
    if (before) view.lastChange = *view.value - *before;
  }
  // A value more than kImplausibleJump from the first one gets no since-login figure.
  if (firstValue_[i] && std::abs(*view.value - *firstValue_[i]) <= kImplausibleJump) {
    view.sinceLogin = *view.value - *firstValue_[i];
  }
  // The oldest value of this series within the window before the last refresh, against
  // the newest: a view drawn long after it still shows the rate it had.
  for (const Sample& sample : samples_) {
    // Samples are in time order, so the first one kept is the oldest in the series and window.
    // Example: 1000 at time 0 and 1500 at 1,800,000 ms give 500 × 3,600,000 / 1,800,000 = 1000 per
    // hour; if that oldest shares the last one's time there is no rate.
    const bool inWindow = last.time - sample.time <= kRateWindowMs;
    if (sample.time < seriesStart_[i] || !inWindow || !sample.values[i]) continue;
    if (sample.time < last.time) {
      view.ratePerHour = static_cast<double>(*view.value - *sample.values[i]) * 3'600'000.0 /
                         static_cast<double>(last.time - sample.time);
    }
    break;
  }
  return view;
}

std::optional<std::int64_t> GameState::lastRefresh() const {
  if (samples_.empty()) return std::nullopt;
  return samples_.back().time;
}

std::string GameState::changesLine() const {
  std::string line;
  for (std::size_t i = 0; i < kTotalCount; ++i) {
    const TotalView view = total(static_cast<Total>(i));
    if (i > 0) line += " \xC2\xB7 ";
    line += kNames[i];
    line += ' ';
    // A total that did not parse shows the server's own text.
    line += view.value ? groupedNumber(*view.value) : view.shown;
    if (view.lastChange) line += " (" + signedChange(*view.lastChange) + ")";
  }
  return line;
}

std::optional<std::string> GameState::addAlert(const Alert& alert) {
  // When full nothing is added and nothing returned, the same as an alert added without a
  // crossing.
  if (alertsFull()) return std::nullopt;
  alerts_.push_back(Watched{alert, std::nullopt});
  if (samples_.empty()) return std::nullopt;
  const std::optional<std::int64_t> value = samples_.back().values[indexOf(alert.total)];
  if (!value) return std::nullopt;
  // The new alert is checked against the latest refresh at once, so a total already past its
  // threshold reports now.
  std::optional<std::string> line = check(alerts_.back(), *value);
  if (line) alerting_ = true;
  return line;
}

bool GameState::clearAlert(std::size_t number) {
  // number counts from 1, in the order alerts() lists them.
  if (number < 1 || number > alerts_.size()) return false;
  alerts_.erase(alerts_.begin() + static_cast<std::ptrdiff_t>(number - 1));
  return true;
}

std::vector<Alert> GameState::alerts() const {
  std::vector<Alert> out;
  for (const Watched& watched : alerts_) out.push_back(watched.alert);
  return out;
}

std::vector<std::string> GameState::topFive(std::string_view text) {
  std::vector<Ranked> entries = readTopFive(text);
  // An unreadable list gives nothing and keeps the previous one, so the next comparison is against
  // the last good list; the first list gives no movements.
  if (entries.empty()) return {};
  std::vector<std::string> movements;
  if (!topFive_.empty()) movements = topFiveMovements(topFive_, entries);
  topFive_ = std::move(entries);
  return movements;
}

}  // namespace game
