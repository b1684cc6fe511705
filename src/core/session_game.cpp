// The game account in the session: the model fed by what the server sends, and "@alert".
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/client_constants.h"
#include "core/session.h"

void Session::presetAlerts(const std::vector<game::Alert>& alerts) {
  for (const game::Alert& alert : alerts) {
    if (game_.alertsFull()) return;
    // No value is known yet: nothing can fire before the first refresh.
    game_.addAlert(alert);
  }
}

void Session::alertCommand(std::string_view arguments) {
  const game::AlertCommand command = game::readAlertCommand(arguments);
  if (std::holds_alternative<game::ListAlerts>(command)) {
    const std::vector<game::Alert> alerts = game_.alerts();
    if (alerts.empty()) {
      note("No alerts set");
      return;
    }
    note("Alerts:");
    for (std::size_t i = 0; i < alerts.size(); ++i) {
      note("  " + std::to_string(i + 1) + ". " + game::alertText(alerts[i]));
    }
  } else if (const auto* clear = std::get_if<game::ClearAlert>(&command)) {
    const std::vector<game::Alert> alerts = game_.alerts();
    if (!game_.clearAlert(clear->number)) {
      error("No alert " + std::to_string(clear->number));
      return;
    }
    note("Alert cleared: " + game::alertText(alerts[clear->number - 1]));
  } else if (const auto* add = std::get_if<game::AddAlert>(&command)) {
    if (game_.alertsFull()) {
      error("Error: at most " + std::to_string(game::GameState::kMaxAlerts) + " alerts");
      return;
    }
    const std::optional<std::string> crossed = game_.addAlert(add->alert);
    note("Alert " + std::to_string(game_.alerts().size()) + " set: " + game::alertText(add->alert));
    if (crossed) {
      emit(event::GameAlert{*crossed});
      emitGamePanel(false);
    }
  } else if (const auto* wrong = std::get_if<game::AlertMistake>(&command)) {
    error(wrong->text);
  }
}

void Session::gameLoggedInNow() {
  // The login asks for the totals itself: the timer's two minutes count from here, or a
  // login late in a run would be followed at once by a second refresh, and a rate taken
  // over those few milliseconds would be nonsense.
  lastRefresh_ = now_.steadyMs;
  game_.loggedIn(gameUserName_);
  emitGamePanel(false);
}

void Session::gameRefreshed(const std::array<std::string, game::kTotalCount>& values) {
  lastRefreshWallMs_ = now_.wallMs;
  for (std::string& crossed : game_.refreshed(values, now_.steadyMs)) {
    emit(event::GameAlert{std::move(crossed)});
  }
  emitGamePanel(true);
}

// A server text while a top five is asked for is taken as its answer; one of another shape
// is shown as it came and not tracked.
void Session::serverTextForGame(const std::string& text) {
  if (topFiveAsked_ == 0) return;
  --topFiveAsked_;
  std::vector<std::string> movements = game_.topFive(text);
  if (game::readTopFive(text).empty()) return;
  for (std::string& movement : movements) note("  " + movement);
  emitGamePanel(false);
}

void Session::emitGamePanel(bool refreshed) {
  event::GamePanel panel;
  for (std::size_t i = 0; i < game::kTotalCount; ++i) {
    panel.totals[i] = game_.total(static_cast<game::Total>(i));
  }
  panel.changes = game_.changesLine();
  panel.refreshed = refreshed;
  if (game_.lastRefresh()) panel.lastRefreshWallMs = lastRefreshWallMs_;
  // The refresh timer's own due time (as deadline() counts it), not whatever the session
  // wakes for next: a line waiting for its echo must not move the countdown.
  if (gameLoggedIn_) panel.nextRefreshSteadyMs = lastRefresh_ + kRefreshIntervalMs + 1;
  panel.account = game_.account();
  panel.topFive = game_.latestTopFive();
  panel.alerting = game_.alerting();
  emit(std::move(panel));
}
