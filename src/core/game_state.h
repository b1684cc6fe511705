// What the client knows of the game account over time: the six resource totals at each
// refresh (changes, rates), thresholds the user set on them (alerts), and the game's top
// five with how it moved. No terminal, clock or socket in it: times come in as arguments
// (milliseconds on a clock that never goes back), and front ends draw what it returns.
//
// Values from the server are untrusted. A total that does not parse as a whole number of
// at most 18 digits (commas allowed between digits) is kept only as its text: it has no
// change and no rate and fires no alert. A total that jumps by more than kImplausibleJump
// between two refreshes starts its series afresh there, so one wild value cannot make
// every rate nonsense. Memory is bounded by count as well as by time: at most kMaxSamples
// samples, none older than the rate window but the last two.
//
// Threads: one object belongs to one thread (or to callers holding one lock).
// Nothing here raises but std::bad_alloc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace game {

inline constexpr std::size_t kTotalCount = 6;
// The order the server's resource message and the front ends use.
enum class Total { influence, food, minerals, energy, researchPoints, power };
// "Influence", "Food", "Minerals", "Energy", "Research Points", "Power".
std::string_view totalName(Total total);
// The total a name means, ignoring case: the names above, and "ResearchPoints", "Research"
// and "RP" for research points.
std::optional<Total> totalNamed(std::string_view name);

// A value with thousands separators: 1984 -> "1,984", -12000 -> "-12,000".
std::string groupedNumber(std::int64_t value);
// A change with its sign: "+24", "-1,200", "+0".
std::string signedChange(std::int64_t change);

inline constexpr std::int64_t kRateWindowMs = 30 * 60 * 1000;
inline constexpr std::size_t kMaxSamples = 64;
// Far beyond what any refresh of a real game adds, far below what could overflow.
inline constexpr std::int64_t kImplausibleJump = 1'000'000'000'000;

// One total as a panel shows it.
struct TotalView {
  std::string shown;                       // as the server sent it; empty before any
  std::optional<std::int64_t> value;       // parsed, when it parsed
  std::optional<std::int64_t> lastChange;  // since the refresh before the last
  std::optional<std::int64_t> sinceLogin;  // since the first refresh of the account
  std::optional<double> ratePerHour;       // over the window, from two samples or more
  // It parsed, but moved by more than kImplausibleJump at the last refresh: a front end
  // shows it as it came, with no change and no rate.
  bool jumped = false;
  bool fell() const { return lastChange && *lastChange < 0; }
  bool rose() const { return lastChange && *lastChange > 0; }
};

struct Alert {
  enum class Direction { below, above };
  Total total = Total::food;
  Direction direction = Direction::below;
  std::int64_t threshold = 0;
};
// "Food < 2000", as "@alert" lists it.
std::string alertText(const Alert& alert);
// The line a crossing shows: "Food fell below 2000 (1,984)", "Power rose above 1000 (1,024)".
std::string crossingText(const Alert& alert, std::int64_t value);

// "@alert" and what follows it, read.
struct ListAlerts {};
struct ClearAlert {
  std::size_t number;  // 1-based, as listed
};
struct AddAlert {
  Alert alert;
};
struct AlertMistake {
  std::string text;  // what to show, e.g. "Usage: @alert TOTAL < N | TOTAL > N | clear N"
};
using AlertCommand = std::variant<ListAlerts, ClearAlert, AddAlert, AlertMistake>;
// `arguments` is what follows "@alert" (may be empty or start with blanks).
AlertCommand readAlertCommand(std::string_view arguments);

// One entry of a top-five answer.
struct Ranked {
  int rank = 0;
  std::string name;
  std::int64_t score = 0;
  std::string scoreLabel;  // the word before the score ("power"), or "score"
};
// The entries of an answer made of numbered lines "N. NAME ... SCORE ...", in order; empty
// when any line has another shape, the ranks do not count 1, 2, 3 ..., or there are none.
std::vector<Ranked> readTopFive(std::string_view text);
// How each entry moved from `before` to `after`, one text per entry that changed, in the
// new order: "carol up 1 to 2nd, power +40", "bob down 2 to 4th", "alice power +12",
// "dave new at 5th"; then "erin left the list" for each that is gone.
std::vector<std::string> topFiveMovements(const std::vector<Ranked>& before,
                                          const std::vector<Ranked>& after);
// "1st", "2nd", "3rd", "4th", "11th", "21st".
std::string ordinal(int n);

class GameState {
 public:
  // The game login was confirmed for `account`. The same account as before carries on
  // with its history and its alerts' state (a short drop must not zero the rates or fire
  // the alerts again); another starts afresh, and alerts already past fire once more.
  void loggedIn(std::string_view account);
  // The account's name, empty before any login.
  const std::string& account() const { return account_; }

  // A refresh came in with the six totals as the server wrote them, in Total's order.
  // Returns the lines of the alerts it crossed, each once per crossing.
  std::vector<std::string> refreshed(const std::array<std::string, kTotalCount>& shown,
                                     std::int64_t now);
  TotalView total(Total which) const;
  // When the last refresh came in; nullopt before any.
  std::optional<std::int64_t> lastRefresh() const;
  // "Food 5,002 (+24) · Minerals 3,001 (+0) · ...": a value with its change where both are
  // known, the text alone otherwise.
  std::string changesLine() const;

  // Alerts a user may set: enough for every total both ways, several times over.
  static constexpr std::size_t kMaxAlerts = 32;
  bool alertsFull() const { return alerts_.size() >= kMaxAlerts; }
  // Adds an alert (the caller checks alertsFull first; past the bound nothing is added);
  // returns its crossing line when the latest value is already past it.
  std::optional<std::string> addAlert(const Alert& alert);
  // Removes alert `number` (1-based); false when there is none of that number.
  bool clearAlert(std::size_t number);
  std::vector<Alert> alerts() const;
  // Whether an alert fired at the last refresh or since (a panel marks it); cleared by the
  // next refresh that fires none.
  bool alerting() const { return alerting_; }

  // A top-five answer arrived. When it has the numbered shape it is remembered, and the
  // movements since the last one are returned (none for the first, or when nothing moved);
  // an answer of another shape returns nothing and is not tracked.
  std::vector<std::string> topFive(std::string_view text);
  const std::vector<Ranked>& latestTopFive() const { return topFive_; }

 private:
  struct Sample {
    std::int64_t time;
    std::array<std::optional<std::int64_t>, kTotalCount> values;
  };
  struct Watched {
    Alert alert;
    std::optional<bool> past;  // unknown until a value is seen
  };
  std::optional<std::string> check(Watched& watched, std::int64_t value);
  void forget(std::int64_t now);

  std::string account_;
  std::array<std::string, kTotalCount> shown_;
  std::deque<Sample> samples_;
  // Per total: the first value of the account, and where its series started (the first
  // sample time after an implausible jump).
  std::array<std::optional<std::int64_t>, kTotalCount> firstValue_;
  std::array<std::int64_t, kTotalCount> seriesStart_{};
  std::array<bool, kTotalCount> jumped_{};  // at the last refresh
  std::vector<Watched> alerts_;
  bool alerting_ = false;
  std::vector<Ranked> topFive_;
};

}  // namespace game
