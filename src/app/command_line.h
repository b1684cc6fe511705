// The program's command line:
//   kq7com [--name NAME] [--connect HOST[:PORT]] [--plain | --tui | --json]
//          [--config FILE | --no-config] [--no-log] [--print-config] [--help] [--version]
// With no arguments the client starts as it always has: it asks for the screen name and
// waits for "@connect".
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"

inline constexpr std::string_view kUsageLine =
    "Usage: kq7com [--name NAME] [--connect HOST[:PORT]] [--plain | --tui | --json] "
    "[--config FILE | --no-config] [--no-log] [--print-config] [--help] [--version]";

struct CommandLine {
  bool help = false;
  bool version = false;
  // The plain console even on a terminal that could do more.
  bool plain = false;
  // The full-screen front end.
  bool tui = false;
  // No terminal: JSON Lines on standard input and output, for programs.
  bool json = false;
  // The answer to the screen-name prompt.
  std::optional<std::string> name;
  // Where to connect once the screen name is answered: HOST, HOST:PORT or [IPV6]:PORT, as
  // it would be typed at the server prompt.
  std::optional<std::string> connectTo;
  // The settings file to read instead of the usual one; none at all with noConfig.
  std::optional<std::string> configFile;
  bool noConfig = false;
  // No chat log, whatever the settings say.
  bool noLog = false;
  // Write the settings in effect, as a file, to standard output and end.
  bool printConfig = false;
};

// A mistake in the command line; what() is the one-line reason.
class CommandLineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the arguments that follow the program name. A value follows its option as the
// next argument or after "=" ("--name=alice"). Raises CommandLineError for an unknown
// option or argument, a missing value, an option given twice, a value on a flag, more than
// one of --plain, --tui and --json, a name
// the screen-name prompt would refuse ("A screen name cannot contain '|'") or could not
// take as typed (control characters, more than a typed line holds), and an address with
// no host or a bad port. The host itself is looked up only when connecting.
CommandLine parseCommandLine(const std::vector<std::string_view>& args);

// The text of --help and of --version, each ending in a line end.
std::string helpText();
std::string versionText();

// The settings the client runs with: the file's, with what the command line gives instead
// (the name, the server, the front end, logging off with --no-log).
Settings settingsInEffect(Settings fromFile, const CommandLine& options);

// The settings file's settings: none (the defaults) with --no-config; else the file named
// by --config, or the one at settingsPath() when it exists. environment and readFile are
// as environmentValue and readSmallFile. Raises SettingsError with what to show: the
// file's mistake, a file that cannot be read, or a --config file that does not exist.
Settings readSettingsFile(
    const CommandLine& options,
    const std::function<std::optional<std::string>(std::string_view)>& environment,
    const std::function<std::optional<std::string>(const std::string&, std::size_t)>& readFile);

// What the program entry does first. For --help or --version the text is for standard
// output and the status is 0; for a mistake "kq7com: " + the reason, then the usage line,
// are for standard error and the status is 2. Otherwise there is no status and the options
// say how to run. The caller writes the texts: the client keeps iostreams out of the
// process, whose set-up alone costs it about half a MiB of resident memory.
struct Startup {
  std::optional<int> exitStatus;
  CommandLine options;
  std::string standardOutput;
  std::string standardError;
};
Startup readCommandLine(int argc, const char* const* argv);
