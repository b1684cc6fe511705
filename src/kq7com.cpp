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
#include "app/session_driver.h"
#include "app/startup_keys.h"
#include "frontend/comgui_none.h"
#include "frontend/console_mode.h"
#include "frontend/display_width.h"
#include "frontend/tui_frontend.h"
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
  try {
    const std::unique_ptr<RawTerminal> terminal = RawTerminal::open();
    StartupKeys keys(*terminal, settings.name, settings.server);
    const auto attach = [&keys, &settings](SessionDriver& driver) {
      driver.setReconnect(settings.reconnect);
      if (settings.gameUser) driver.setGameUser(*settings.gameUser);
      keys.watch([&driver] { return driver.prompt(); });
    };
    // The full screen the settings ask for needs a terminal that can do it; --tui insists.
    const bool fullScreen = settings.frontEnd == FrontEndChoice::fullScreen &&
                            (startup.options.tui || mode != ConsoleMode::plain);
    return fullScreen ? runFullScreen(keys, attach) : runConsole(keys, out, mode, attach);
  } catch (const std::exception& failure) {
    out.write(std::string("Error: ") + failure.what() + "\n");
    return 1;
  }
}
