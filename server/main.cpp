// kq7com-server: a small local server that speaks the KQ7Com wire protocol, for trying the
// client without the community server.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory.h"
#include "program_version.h"
#include "server/accounts.h"
#include "server/chat_server.h"

namespace {

constexpr std::string_view kProgram = "kq7com-server";
// The limit returned by raiseDescriptorLimit() is compared with this number, and a warning is
// printed when the limit is lower.
constexpr std::uint64_t kWantedDescriptors = 1100;
// The largest budget an option takes: 1 TiB.
constexpr std::uint64_t kMaxMebibytes = std::uint64_t{1} << 20;
// The largest chat rate an option takes, in lines a second.
constexpr std::uint64_t kMaxChatLines = 1'000'000;

// A mistake in the command line: shown with a pointer to --help, exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Defaults in the text come from a default-constructed ServerSettings, so the help follows the
// settings. Shifts by 20 and 10 turn bytes into MiB and KiB.
std::string helpText() {
  const ServerSettings defaults;
  std::string text =
      "Usage: kq7com-server [--listen ADDR[:PORT]]... [--port N] [--files DIR]\n"
      "                     [--accounts FILE]\n"
      "                     [--input-budget MIB] [--stall-timeout SECONDS]\n"
      "                     [--output-limit KIB] [--output-budget MIB]\n"
      "                     [--chat-rate LINES] [--chat-volume KIB]\n"
      "       kq7com-server --hash-password NAME [PASSWORD]\n"
      "       kq7com-server --help\n"
      "       kq7com-server --version\n"
      "\n"
      "A local server for the KQ7Com chat client: chat, user lists, server information,\n"
      "file downloads and the game commands (login, resources, top five).\n"
      "\n"
      "Options:\n"
      "  --listen ADDR[:PORT]\n"
      "                    address to listen on: dotted IPv4 (default 127.0.0.1; 0.0.0.0\n"
      "                    is every interface) or IPv6 in brackets ([::1], [::]); may be\n"
      "                    given more than once, e.g. --listen 127.0.0.1:9002\n"
      "                    --listen [::1]:9002\n"
      "  --port N          TCP port for addresses given without one, 0 to 65535\n"
      "                    (default 9002); 0 lets the system choose. Each address and\n"
      "                    port is logged at start: \"listening on ADDR:PORT\"\n"
      "  --files DIR       directory whose regular files clients may download\n"
      "                    (default: " +
      std::string(kDefaultFilesDir) +
      " in the current directory, made when\n"
      "                    missing; subdirectories and names starting with '.' are not\n"
      "                    served)\n"
      "  --accounts FILE   game accounts to use instead of the built-in ones; it must\n"
      "                    not lie inside the files directory, and should be readable\n"
      "                    by its owner alone (chmod 600)\n"
      "  --input-budget MIB\n"
      "                    memory unfinished messages hold across all connections\n"
      "                    (pair slots, key and value buffers; default " +
      std::to_string(defaults.inputBudget >> 20) +
      ");\n"
      "                    past it, the connections holding the most are closed\n"
      "  --stall-timeout SECONDS\n"
      "                    an unfinished message that does not come 16 KiB closer to\n"
      "                    its end in this long closes its connection (default " +
      std::to_string(defaults.stallMillis / 1000) +
      ")\n"
      "  --output-limit KIB\n"
      "                    replies waiting for one client above which its requests are\n"
      "                    not read until it takes them (default " +
      std::to_string(defaults.outputLimit >> 10) +
      "; files do not count)\n"
      "  --output-budget MIB\n"
      "                    output held across all connections (default " +
      std::to_string(defaults.outputBudget >> 20) +
      "); past it, the\n"
      "                    connections with the most waiting are closed\n"
      "  --chat-rate LINES chat lines a second one sender may average (default " +
      std::to_string(defaults.room.chatLimits.linesPerSecond) +
      ")\n"
      "  --chat-volume KIB KiB of chat text a second one sender may average (default " +
      std::to_string(defaults.room.chatLimits.bytesPerSecond >> 10) +
      ");\n"
      "                    both may be used " +
      std::to_string(defaults.room.chatLimits.burstSeconds) +
      " seconds' worth at once; lines past\n"
      "                    them are not relayed and the sender is told so\n"
      "  --hash-password NAME [PASSWORD]\n"
      "                    print an accounts-file line for NAME with a fresh Argon2id hash\n"
      "                    and exit; without PASSWORD, the first line of standard input\n"
      "                    is used\n"
      "  --help            show this text and exit\n"
      "  --version         show the version and exit\n"
      "\n"
      "Accounts file: one account a line, name:hash, where hash is the Argon2id string\n"
      "that --hash-password writes. Six optional fields set the starting resources:\n"
      "  name:hash:influence:food:minerals:energy:research:power\n"
      "Older lines name:salt:sha256 are still accepted. Blank lines and lines starting\n"
      "with '#' are skipped.\n"
      "\n"
      "Game logins: one waits per connection and 4 per address (more are told to try\n"
      "again); after 3 failures of one name from one address each check waits longer\n"
      "(1, 2, 4 s, at most 30 s); an address gets at most 10,000 checks a day; 20\n"
      "failures close the connection.\n"
      "\n"
      "Built-in game accounts (name / password):\n";
  // Each built-in login is listed with its password, one line each.
  for (const DemoLogin& login : kDemoLogins) {
    text += "  " + std::string(login.name) + " / " + std::string(login.password) + "\n";
  }
  text +=
      "\n"
      "The log goes to standard error, one line per event. Lines wait in a 1 MiB buffer\n"
      "while the reader is slow; when it is full, lines about connections and chat are\n"
      "left out first (\"log: N lines dropped\" says how many), security lines are kept.\n"
      "SIGINT or SIGTERM stops the server; the exit status is then 0. See\n"
      "kq7com-server(8).\n";
  return text;
}

std::uint16_t portNumber(std::string_view text) {
  unsigned value = 0;
  // from_chars into an unsigned value accepts neither a sign nor spaces. A value too large for
  // unsigned fails with an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The checks reject an empty value, "9002x" (which stops short of the end) and "70000" (which
  // passes 65535). "0" is allowed.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535) {
    throw UsageError("invalid port '" + std::string(text) + "': expected 0 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

// A whole number from 1 to max for a size or time option.
std::uint64_t positiveNumber(std::string_view option, std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  // Same parse as portNumber(), into 64 bits.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Zero is refused as well as anything past max. For example "0" and "86401" both fail for
  // --stall-timeout.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > max) {
    throw UsageError("invalid value '" + std::string(text) + "' for " + std::string(option) +
                     ": expected 1 to " + std::to_string(max));
  }
  return value;
}

int hashPassword(const std::vector<std::string_view>& args) {
  // Only the name, or the name and the password, may follow the option.
  if (args.empty() || args.size() > 2) {
    throw UsageError("--hash-password takes a name and, optionally, a password");
  }
  std::string password;
  if (args.size() == 2) {
    password = args[1];
  } else if (!std::getline(std::cin, password)) {
    throw std::runtime_error("no password given on standard input");
  } else if (!password.empty() && password.back() == '\r') {
    password.pop_back();
  }
  // The line is written to standard output, so it can be redirected straight into an accounts
  // file.
  std::cout << accountLine(args[0], password) << "\n";
  return 0;
}

// The default files folder is made when it is missing, so that the server starts with no
// options; one named on the command line must exist.
void makeDefaultFilesDir() {
  // mkdir returns 0 only when it made the directory. An existing one, or any failure, is passed
  // over silently, and the room reports a directory it cannot open.
  if (::mkdir(std::string(kDefaultFilesDir).c_str(), 0755) == 0) {
    std::cerr << "made the files directory " << kDefaultFilesDir
              << ": put the files clients may download there\n";
  }
}

// Every file in the files folder is served but the accounts file itself, so a copy of it
// there (an editor's "accounts.txt~", a backup) would hand out every password hash. The
// folder's whole tree is refused, through any symbolic links.
void refuseAccountsAmongFiles(const std::string& accounts, const std::filesystem::path& files) {
  std::error_code error;
  // canonical() resolves every symbolic link and relative part, so the two paths are compared as
  // the files they really are.
  const std::filesystem::path file = std::filesystem::canonical(accounts, error);
  // A missing file is reported by the accounts loader, a missing folder by the room.
  if (error) return;
  const std::filesystem::path folder = std::filesystem::canonical(files, error);
  if (error) return;
  // The comparison is by path component, not by characters. /srv/files/a/accounts lies inside
  // /srv/files, but /srv/files2/accounts does not, because the components "files" and "files2"
  // differ.
  const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  // The whole folder path matches the start of the file's path only when the file is somewhere in
  // its tree.
  if (end == folder.end()) {
    throw std::runtime_error("the accounts file " + accounts + " lies inside the files directory " +
                             files.string() +
                             ", whose files any client may download (copies of it such as " +
                             accounts + "~ included): keep it elsewhere");
  }
}

// Password hashes are for the server alone: a file others can read is a copy waiting to
// be made.
void warnIfOthersCanRead(const std::string& accounts) {
  struct stat info {};
  // Nothing is said when stat fails or when neither group nor others may read.
  if (::stat(accounts.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  char mode[8];
  // The permission bits print as four octal digits, for example 0644. Eight bytes hold them and
  // the terminating zero.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  std::cerr << "warning: the accounts file " << accounts << " can be read by "
            << ((info.st_mode & S_IROTH) != 0 ? "every user" : "its group") << " (mode " << mode
            << "); 'chmod 600 " << accounts << "' keeps its password hashes private\n";
}

// An atomic pointer so that the signal handler can read it. It is null before the server exists
// and again after run() returns.
std::atomic<ChatServer*> runningServer{nullptr};

extern "C" void onStopSignal(int) {
  // A signal that arrives while the pointer is null does nothing.
  if (ChatServer* server = runningServer.load()) server->stop();
}

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  // The empty mask and zero flags leave the rest of sigaction at its zeroed defaults.
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // Sends never raise SIGPIPE; this covers anything else that writes to a closed pipe.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// Options are read left to right, and a later one of the same kind replaces an earlier one.
// --listen is the exception, because each one adds an address.
int serve(const std::vector<std::string_view>& args) {
  ServerSettings settings;
  std::vector<ListenArgument> listen;
  std::uint16_t port = protocol::kDefaultPort;
  std::optional<std::string> accountsFile;
  bool filesGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view option = args[i];
    // The lambda advances i past the value, so the value is never read as an option. An option
    // given last with no value is a usage error.
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= args.size()) throw UsageError("missing value after " + std::string(option));
      return args[++i];
    };
    if (option == "--listen") {
      try {
        // A bad address becomes a usage error, so it ends with exit status 2 and the pointer to
        // --help.
        listen.push_back(parseListenArgument(value()));
      } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
      }
    } else if (option == "--port") {
      port = portNumber(value());
    } else if (option == "--files") {
      settings.room.filesDir = std::string(value());
      filesGiven = true;
    } else if (option == "--accounts") {
      accountsFile = std::string(value());
    } else if (option == "--input-budget") {
      // At most 2^20 MiB, which is 2^40 bytes after the shift, so the result fits in 64 bits.
      settings.inputBudget = positiveNumber(option, value(), kMaxMebibytes) << 20;
    } else if (option == "--stall-timeout") {
      // Seconds become milliseconds, up to 86400 seconds (one day).
      settings.stallMillis =
          static_cast<std::int64_t>(positiveNumber(option, value(), 86400)) * 1000;
    } else if (option == "--output-limit") {
      // The limit is given in KiB, up to 2^30 KiB, which is 1 TiB once shifted to bytes.
      settings.outputLimit = positiveNumber(option, value(), kMaxMebibytes << 10) << 10;
    } else if (option == "--output-budget") {
      settings.outputBudget = positiveNumber(option, value(), kMaxMebibytes) << 20;
    } else if (option == "--chat-rate") {
      settings.room.chatLimits.linesPerSecond = positiveNumber(option, value(), kMaxChatLines);
    } else if (option == "--chat-volume") {
      // KiB a second, up to 2^20 KiB, which is 1 GiB a second once shifted.
      settings.room.chatLimits.bytesPerSecond = positiveNumber(option, value(), kMaxMebibytes)
                                                << 10;
    } else {
      throw UsageError("unknown option '" + std::string(option) + "'");
    }
  }
  if (listen.empty()) listen.push_back({"127.0.0.1", std::nullopt});
  // Whatever listen list the default settings held is replaced by the one parsed here.
  settings.listen.clear();
  for (const ListenArgument& l : listen) settings.listen.push_back({l.host, l.port.value_or(port)});
  // The position check comes before loading, so the accounts are never read from a served folder.
  // The read-permission warning follows a successful load.
  if (accountsFile) {
    refuseAccountsAmongFiles(*accountsFile, settings.room.filesDir);
    settings.room.accounts = Accounts::load(*accountsFile);
    warnIfOthersCanRead(*accountsFile);
  }
  // Only the default folder is made; a folder named with --files must already exist.
  if (!filesGiven) makeDefaultFilesDir();

  const std::uint64_t descriptors = raiseDescriptorLimit();
  // Large messages arrive in buffers of up to a MiB each, thousands over a flood; held in
  // the heap, the holes left between live ones were not given back and resident memory
  // grew to about twice the input budget. Freed heap top is given back by the event loop
  // once it has been quiet for a second, not at once.
  keepLargeBlocksApart(std::size_t{128} << 10, std::size_t{64} << 20);
  // The room inside the server opens the files folder here and may throw, ending with exit status
  // 1.
  ChatServer server(std::move(settings));
  // The warning is printed after the server is made, so it is not printed when making the server
  // fails.
  if (descriptors < kWantedDescriptors) {
    std::cerr << "only " << descriptors
              << " open descriptors are allowed: fewer than 1000 clients can connect\n";
  }
  // The pointer is stored before the handlers are installed, so a stop signal handled by
  // onStopSignal always finds the server.
  runningServer.store(&server);
  installSignalHandlers();
  server.run();
  // Cleared before the server is destroyed at the end of this scope, so a late signal does
  // nothing.
  runningServer.store(nullptr);
  std::cerr << "stopped\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own name is left out.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    // --help, --version and --hash-password count only as the first argument. Anywhere else,
    // serve() rejects them as unknown options.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      std::cout << helpText();
      return 0;
    }
    // The server ships with the client and carries its release number.
    if (!args.empty() && args[0] == "--version") {
      std::cout << kProgram << " " << kProgramVersion << "\n";
      return 0;
    }
    if (!args.empty() && args[0] == "--hash-password") {
      return hashPassword({args.begin() + 1, args.end()});
    }
    return serve(args);
  } catch (const UsageError& e) {
    std::cerr << kProgram << ": " << e.what() << "\nTry '" << kProgram
              << " --help' for more information.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    // Any other error, such as an unreadable accounts file or a folder that cannot be opened, ends
    // with status 1.
    return 1;
  }
}
