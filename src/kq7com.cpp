// The program entry: reads the command line, sets up the network side and the terminal,
// runs the two workers until the user quits, and ends with status 0, or 1 after a failure
// (2 after a mistake in the command line).
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "app/startup_keys.h"
#include "core/comtcp_link.h"
#include "core/comvars.h"
#include "core/refresh.h"
#include "frontend/comgui_none.h"
#include "frontend/console_mode.h"
#include "frontend/display_width.h"
#include "frontend/tui_frontend.h"
#include "platform/clock.h"
#include "platform/environment.h"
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

  // Sends never raise SIGPIPE; this covers standard output closed under a running client.
  std::signal(SIGPIPE, SIG_IGN);
  // A file half-written under a temporary name goes with the process, however it ends.
  RawTerminal::setSignalCleanup(removeUnfinishedFiles);
  std::atexit(removeUnfinishedFiles);
  StandardOutput screen;
  ConsoleOutput out(screen);
  // Outside the try block: a worker that did start before a failure may still be using
  // them while the failure is reported, and exit() below does not destroy them.
  std::int64_t lastRefreshTime = nowUnixMillis();
  ClientState state;
  std::unique_ptr<RawTerminal> terminal;
  std::unique_ptr<StartupKeys> keys;
  try {
    initNetwork(state);
    terminal = RawTerminal::open();
    keys = std::make_unique<StartupKeys>(*terminal, state, settings.name, settings.server);
    auto due = [&] { return refreshDue(state.gameLoggedIn, lastRefreshTime, nowUnixMillis); };
    // The full screen the settings ask for needs a terminal that can do it; --tui insists.
    if (settings.frontEnd == FrontEndChoice::fullScreen &&
        (startup.options.tui || mode != ConsoleMode::plain)) {
      runFullScreen(state, due, *keys);
    } else {
      initFrontEnd(state, due, *keys, out, mode);
    }
    state.tcpSocket->close();
    return state.exitStatus;
  } catch (const std::exception& failure) {
    out.write(std::string("Error: ") + failure.what() + "\n");
    // exit() rather than a return, which would destroy what a worker may still use; the
    // terminal settings come back through the exit handlers.
    std::exit(1);
  }
}
