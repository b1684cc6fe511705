/*
 * Turns the arguments into a CommandLine, and from that into the texts, status and settings the
 * program starts with. parseCommandLine checks each option as it is met and the conflicts between
 * options only after all are read, raising CommandLineError. readCommandLine turns that error into
 * standard-error text with status 2, and turns --help or --version into standard-output text with
 * status 0. settingsInEffect lays the command line's values over settings such as readSettingsFile
 * returns.
 */
#include "app/command_line.h"

#include "core/ascii_text.h"
#include "core/client_constants.h"
#include "core/server_address.h"
#include "program_version.h"

namespace {

// The name is typed into the screen-name prompt for the user, so it must be a line the
// prompt takes whole and keeps: no key that edits or ends the line, no more than a line
// holds, and nothing the prompt itself refuses.
void checkName(std::string_view name) {
  // "|" is tested first, so a name that breaks several rules gets the "|" message.
  if (name.find('|') != std::string_view::npos) {
    throw CommandLineError("A screen name cannot contain '|'");
  }
  if (hasControlCharacter(name)) {
    throw CommandLineError("A screen name cannot contain control characters");
  }
  // The limit is kMaxLineBytes, the length of a typed line.
  if (name.size() > kMaxLineBytes) {
    throw CommandLineError("A screen name is at most " + std::to_string(kMaxLineBytes) + " bytes");
  }
}

// Control characters and overlong text are refused before parsing. A std::runtime_error from
// parseServerAddress becomes a CommandLineError with the same reason. The no-host error is caught
// first and rethrown as it is; otherwise the second handler, which also matches it, would wrap it
// again.
void checkServer(std::string_view where) {
  if (hasControlCharacter(where) || where.size() > kMaxLineBytes) {
    throw CommandLineError("invalid server address for --connect");
  }
  try {
    if (parseServerAddress(where, protocol::kDefaultPort).host.empty()) {
      throw CommandLineError("--connect needs a host name or address");
    }
  } catch (const CommandLineError&) {
    throw;
  } catch (const std::runtime_error& bad) {
    throw CommandLineError(bad.what());
  }
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view option = args[i];
    std::optional<std::string_view> attached;
    // Only long options split at "=": "--name=a=b" gives the value "a=b", and "--name=" gives an
    // empty one. "-x=1" stays whole and is refused as unknown.
    if (option.starts_with("--")) {
      if (const std::size_t equals = option.find('='); equals != std::string_view::npos) {
        attached = option.substr(equals + 1);
        option = option.substr(0, equals);
      }
    }
    // Without "=", value() consumes the next argument whatever it is, so in "--name --plain" the
    // name is "--plain".
    const auto value = [&]() -> std::string {
      if (attached) return std::string(*attached);
      if (i + 1 >= args.size()) {
        throw CommandLineError("missing value after " + std::string(option));
      }
      return std::string(args[++i]);
    };
    // A second value is refused whatever it is. Because the value is checked before set, a bad
    // second value raises its check's message instead of "given twice".
    const auto set = [&](auto& field, auto given) {
      if (field) throw CommandLineError(std::string(option) + " given twice");
      field = std::move(given);
    };
    // "--plain=" with an empty value is still a value and is refused.
    const auto flag = [&](bool& field) {
      if (attached) throw CommandLineError(std::string(option) + " takes no value");
      if (field) throw CommandLineError(std::string(option) + " given twice");
      field = true;
    };
    if (option == "--name") {
      std::string name = value();
      checkName(name);
      set(options.name, std::move(name));
    } else if (option == "--connect") {
      std::string where = value();
      checkServer(where);
      set(options.connectTo, std::move(where));
    } else if (option == "--plain") {
      flag(options.plain);
    } else if (option == "--tui") {
      flag(options.tui);
    } else if (option == "--json") {
      flag(options.json);
    } else if (option == "--config") {
      set(options.configFile, value());
    } else if (option == "--no-config") {
      flag(options.noConfig);
    } else if (option == "--no-log") {
      flag(options.noLog);
    } else if (option == "--print-config") {
      flag(options.printConfig);
    } else if (option == "--help") {
      flag(options.help);
    } else if (option == "--version") {
      flag(options.version);
    } else if (option.starts_with('-')) {
      throw CommandLineError("unknown option '" + std::string(option) + "'");
    } else {
      throw CommandLineError("unexpected argument '" + std::string(option) + "'");
    }
  }
  // Conflicts are tested only after every option has passed its own checks.
  if (options.plain && options.tui) {
    throw CommandLineError("--plain and --tui cannot be used together");
  }
  // Here plain and tui are not both set, so the one named is the one given.
  if (options.json && (options.plain || options.tui)) {
    throw CommandLineError(std::string(options.plain ? "--plain" : "--tui") +
                           " and --json cannot be used together");
  }
  if (options.configFile && options.noConfig) {
    throw CommandLineError("--config and --no-config cannot be used together");
  }
  return options;
}

std::string helpText() {
  std::string text(kUsageLine);
  text +=
      "\n"
      "\n"
      "A terminal chat client for the KQ7Com community server.\n"
      "\n"
      "Options:\n"
      "  --name NAME              answer the screen-name prompt with NAME\n"
      "  --connect HOST[:PORT]    once the screen name is given, connect as \"@connect\"\n"
      "                           would: HOST is a name, a dotted IPv4 address or an IPv6\n"
      "                           address in brackets ([::1]:9002); PORT is 1 to 65535\n"
      "                           (default 9002)\n"
      "  --plain                  the plain console: keys echoed as typed, no line editing\n"
      "  --tui                    the full screen: output window with scrollback\n"
      "                           (PageUp, PageDown, End), status bar, user list (F2)\n"
      "  --json                   for programs: no terminal; events as JSON Lines on\n"
      "                           standard output, requests as JSON Lines on standard\n"
      "                           input (see kq7com(1))\n"
      "  --config FILE            read the settings from FILE instead of\n"
      "                           $XDG_CONFIG_HOME/kq7com/config (~/.config/kq7com/config)\n"
      "  --no-config              read no settings file\n"
      "  --no-log                 keep no chat log (the logs are under\n"
      "                           $XDG_STATE_HOME/kq7com/logs, ~/.local/state/kq7com/logs)\n"
      "  --print-config           write the settings in effect, with comments, and exit\n"
      "  --help                   show this text and exit\n"
      "  --version                show the version and exit\n"
      "\n"
      "Without options the client asks for the screen name; \"@connect\" then asks for the\n"
      "server. \"@quit\" ends it.\n";
  return text;
}

// A field is replaced only when the command line gives it. --json and the config options leave the
// settings as they are, and --no-log can turn logging off but never on.
Settings settingsInEffect(Settings fromFile, const CommandLine& options) {
  if (options.name) fromFile.name = options.name;
  if (options.connectTo) fromFile.server = options.connectTo;
  if (options.plain) fromFile.frontEnd = FrontEndChoice::plain;
  if (options.tui) fromFile.frontEnd = FrontEndChoice::fullScreen;
  if (options.noLog) fromFile.logging = false;
  return fromFile;
}

Settings readSettingsFile(
    const CommandLine& options,
    const std::function<std::optional<std::string>(std::string_view)>& environment,
    const std::function<std::optional<std::string>(const std::string&, std::size_t)>& readFile) {
  // An empty path from settingsPath also means the defaults, with nothing read.
  if (options.noConfig) return {};
  const std::string path = options.configFile ? *options.configFile : settingsPath(environment);
  if (path.empty()) return {};
  std::optional<std::string> text;
  try {
    // One byte more than a settings file may have: the reader refuses such a file with
    // its own words, and a much larger one is refused without being read whole.
    text = readFile(path, kMaxSettingsBytes + 1);
  } catch (const std::runtime_error& failure) {
    // Read errors are raised as SettingsError, so the caller handles one kind.
    throw SettingsError(failure.what());
  }
  // A missing file is fine at the usual path, but it is an error when --config named it.
  if (!text) {
    if (options.configFile) throw SettingsError(path + ": no such file");
    return {};
  }
  return readSettings(*text, path);
}

std::string versionText() {
  return "kq7com " + std::string(kProgramVersion) + "\n";
}

Startup readCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  // argv[0], the program name, is skipped.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Startup startup;
  try {
    startup.options = parseCommandLine(args);
  } catch (const CommandLineError& mistake) {
    startup.standardError =
        "kq7com: " + std::string(mistake.what()) + "\n" + std::string(kUsageLine) + "\n";
    startup.exitStatus = 2;
    return startup;
  }
  // --help wins when both flags are given. Every option has already been parsed, so "--help
  // --bogus" still fails with status 2.
  if (startup.options.help) {
    startup.standardOutput = helpText();
    startup.exitStatus = 0;
  } else if (startup.options.version) {
    startup.standardOutput = versionText();
    startup.exitStatus = 0;
  }
  // With neither flag, exitStatus stays empty and the caller goes on to run the client.
  return startup;
}
