// The program entry: reads the command line, sets up the network side and the terminal,
// runs the two workers until the user quits, and ends with status 0, or 1 after a failure
// (2 after a mistake in the command line).
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/chat_log.h"
#include "app/command_line.h"
#include "app/input_history.h"
#include "app/logging_view.h"
#include "app/session_driver.h"
#include "app/startup_keys.h"
#include "frontend/console_mode.h"
#include "frontend/console_view.h"
#include "frontend/display_width.h"
#include "frontend/full_screen.h"
#include "frontend/json_frontend.h"
#include "platform/background_output.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/memory.h"
#include "platform/terminal.h"
#include "platform/unfinished_files.h"

int main(int argc, char** argv) {
  const Startup startup = readCommandLine(argc, argv);
  std::fputs(startup.standardOutput.c_str(), stdout);
  std::fputs(startup.standardError.c_str(), stderr);
  if (startup.exitStatus) return *startup.exitStatus;
  // The settings file is read before the terminal is touched, so that its mistakes are
  // plain lines on standard error.
  Settings settings;
  try {
    settings = settingsInEffect(readSettingsFile(startup.options, environmentValue, readSmallFile),
                                startup.options);
  } catch (const SettingsError& mistake) {
    std::fputs(("kq7com: " + std::string(mistake.what()) + "\n").c_str(), stderr);
    return 2;
  }
  if (startup.options.printConfig) {
    std::fputs(settingsText(settings).c_str(), stdout);
    return 0;
  }
  const ConsoleMode mode = chooseConsoleMode(settings.frontEnd == FrontEndChoice::plain);
  // Widths are measured with the locale's tables, as the terminal library draws.
  useUtf8Locale();

  // A flood of long lines (a shown text is cut at 1 MiB) makes large blocks by the hundred,
  // on more than one thread: they go back to the system when freed.
  keepLargeBlocksApart(std::size_t{1} << 20, std::size_t{4} << 20);
  // Sends never raise SIGPIPE; this covers standard output closed under a running client.
  std::signal(SIGPIPE, SIG_IGN);
  // A file half-written under a temporary name goes with the process, however it ends.
  RawTerminal::setSignalCleanup(removeUnfinishedFiles);
  std::atexit(removeUnfinishedFiles);
  StandardOutput screen;
  if (startup.options.json) {
    // The program interface takes what the session does from the settings, as the
    // interactive front ends do (reconnect on unless turned off); the time, colours, the
    // front end and the log are for people at a terminal, and its events carry their time.
    const auto attachJson = [&settings](SessionDriver& driver) {
      driver.presetAlerts(settings.alerts);
      driver.setReconnect(settings.reconnect.value_or(true));
      driver.setMentionWords(settings.mentions);
      if (settings.gameUser) driver.setGameUser(*settings.gameUser);
    };
    try {
      return runJsonFrontEnd(0, screen, settings.name, settings.server, attachJson);
    } catch (const std::exception& failure) {
      std::fputs(("kq7com: " + std::string(failure.what()) + "\n").c_str(), stderr);
      return 1;
    }
  }
  BackgroundOutput background(screen);
  ConsoleOutput out(background);
  try {
    const std::unique_ptr<RawTerminal> terminal = RawTerminal::open();
    StartupKeys keys(*terminal, settings.name, settings.server);
    // The full screen the settings ask for needs a terminal that can do it; --tui insists.
    const bool fullScreen = settings.frontEnd == FrontEndChoice::fullScreen &&
                            (startup.options.tui || mode != ConsoleMode::plain);
    // The consoles end their lines themselves, so a burst reaches the screen in blocks
    // rather than line by line; the full screen's library keeps the settings it finds.
    if (!fullScreen && outputIsTerminal()) {
      if (terminal->passOutputThrough()) screen.endLinesWithCrLf();
      background.start();
    }
    // The plain console keeps a lost connection lost unless the settings say otherwise.
    const bool reconnect = settings.reconnect.value_or(fullScreen || mode != ConsoleMode::plain);
    const auto attach = [&keys, &settings, reconnect](SessionDriver& driver) {
      driver.presetAlerts(settings.alerts);
      driver.setReconnect(reconnect);
      driver.setMentionWords(settings.mentions);
      if (settings.gameUser) driver.setGameUser(*settings.gameUser);
      keys.watch([&driver] { return driver.prompt(); });
    };
    const std::string state =
        stateFolder(environmentValue("XDG_STATE_HOME"), environmentValue("HOME"));
    FrontEndExtras extras;
    // The log and the history belong to the front ends that edit lines; the plain console
    // keeps a log only when the settings ask for one.
    const bool editing = fullScreen || mode != ConsoleMode::plain;
    std::optional<LoggingView> logging;
    std::string logFolder = settings.logFolder;
    if (logFolder.starts_with("~/")) {
      const std::optional<std::string> home = environmentValue("HOME");
      logFolder = home && home->starts_with('/') ? *home + logFolder.substr(1) : "";
    } else if (logFolder.empty() && !state.empty()) {
      logFolder = state + "/logs";
    }
    ChatLog log(logFolder, [&logging](const std::string& text) {
      if (logging) logging->report(text);
    });
    if (settings.logging.value_or(editing) && !logFolder.empty()) {
      extras.wrapView = [&](SessionView& view) -> SessionView& {
        return logging.emplace(view, log, nowUnixMillis);
      };
      if (fullScreen) {
        const std::string server = settings.server ? logFolderOfServer(*settings.server) : "";
        extras.earlierLines = log.lastLines(server.empty() ? "local" : server, 20);
      }
    }
    // Unset, the full screen shows the time and the consoles do not.
    extras.timeFormat = settings.timestamps.value_or(fullScreen) ? settings.timestampFormat : "";
    extras.colours = settings.colours;
    TypedHistory history(editing && !state.empty() ? state + "/history" : "", nowSteadyMillis);
    extras.history = history.earlier();
    extras.typed = [&history](const std::string& line) { history.add(line); };
    const int status = fullScreen ? runFullScreen(keys, attach, extras)
                                  : runConsole(keys, out, mode, attach, extras);
    // What the consoles showed last reaches the screen before its settings come back.
    out.flush();
    history.save();
    return status;
  } catch (const std::exception& failure) {
    out.write(std::string("Error: ") + failure.what() + "\n");
    return 1;
  }
}
