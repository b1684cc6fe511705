// The command line: what each argument list gives or why it is refused, what the entry
// writes and returns for it, and the keys --name and --connect type for the user.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/startup_keys.h"
#include "session_fixture.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string_view>;
using Lines = std::vector<std::string>;

// Each case lists its arguments and the CommandLine they should give. The fields are compared one
// at a time, so a mismatch names the field that differs.
TEST(ParseCommandLine, ReadsEachOption) {
  struct Case {
    Args args;
    CommandLine expected;
  };
  // These helpers build a CommandLine with only one field set, leaving every other field at its
  // default.
  const auto named = [](std::string name) {
    CommandLine c;
    c.name = std::move(name);
    return c;
  };
  const auto connecting = [](std::string where) {
    CommandLine c;
    c.connectTo = std::move(where);
    return c;
  };
  CommandLine all;
  all.plain = true;
  all.name = "a b";
  all.connectTo = "h";
  CommandLine plain, help, version, fullScreen;
  // The chained assignment sets one flag in each of four separate objects.
  plain.plain = help.help = version.version = fullScreen.tui = true;
  CommandLine noLog;
  noLog.noLog = true;
  // This copy of `all` swaps --plain for --tui, and its case also uses the `--connect=h` form,
  // showing that neither option order nor value form changes the result.
  CommandLine fullScreenAll = all;
  fullScreenAll.plain = false;
  fullScreenAll.tui = true;
  // The value after --name is taken as given, even when it looks like an option ("--plain"). With
  // the = form, only the first '=' splits, so "--name=a=b" gives "a=b".
  const Case kCases[] = {
      {{}, CommandLine{}},
      {{"--name", "alice"}, named("alice")},
      {{"--name=alice"}, named("alice")},
      {{"--name="}, named("")},
      {{"--name", ""}, named("")},
      {{"--name", "--plain"}, named("--plain")},
      {{"--name", "K\xc3\xa4the \xe6\xbc\xa2"}, named("K\xc3\xa4the \xe6\xbc\xa2")},
      {{"--name=a=b"}, named("a=b")},
      {{"--connect", "localhost:9003"}, connecting("localhost:9003")},
      {{"--connect=[::1]:9002"}, connecting("[::1]:9002")},
      {{"--connect", "::1"}, connecting("::1")},
      {{"--plain"}, plain},
      {{"--tui"}, fullScreen},
      {{"--no-log"}, noLog},
      {{"--name", "a b", "--tui", "--connect=h"}, fullScreenAll},
      {{"--help"}, help},
      {{"--version"}, version},
      {{"--plain", "--name", "a b", "--connect", "h"}, all},
      {{"--connect", "h", "--name", "a b", "--plain"}, all},
  };
  for (const Case& c : kCases) {
    std::string shown;
    // The joined arguments label each failed expectation.
    for (std::string_view arg : c.args) shown.append(arg).append(" ");
    const CommandLine got = parseCommandLine(c.args);
    EXPECT_EQ(got.help, c.expected.help) << shown;
    EXPECT_EQ(got.version, c.expected.version) << shown;
    EXPECT_EQ(got.plain, c.expected.plain) << shown;
    EXPECT_EQ(got.tui, c.expected.tui) << shown;
    EXPECT_EQ(got.noLog, c.expected.noLog) << shown;
    EXPECT_EQ(got.name, c.expected.name) << shown;
    EXPECT_EQ(got.connectTo, c.expected.connectTo) << shown;
  }
}

TEST(ParseCommandLine, RefusesMistakesWithAOneLineReason) {
  struct Case {
    Args args;
    std::string reason;
  };
  // These sizes sit on either side of the limit: 65536 bytes is accepted (its case fails only on
  // the trailing "x"), while 65537 is refused.
  const std::string longName(65537, 'a');
  const std::string longestName(65536, 'a');
  const std::string badPort = "Invalid port '0': a port is a number from 1 to 65535";
  // The rules these reasons pin down: --help does not stop the check of later arguments, repeating
  // a flag is reported as "given twice" rather than as a conflict, and a port of 0 or an empty
  // port is refused.
  const Case kCases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-n", "x"}, "unknown option '-n'"},
      {{"--Name", "x"}, "unknown option '--Name'"},
      {{"--tui=yes"}, "--tui takes no value"},
      {{"--tui", "--tui"}, "--tui given twice"},
      {{"--tui", "--plain"}, "--plain and --tui cannot be used together"},
      {{"--plain", "--name", "a", "--tui"}, "--plain and --tui cannot be used together"},
      {{"--json", "--tui"}, "--tui and --json cannot be used together"},
      {{"--plain", "--json"}, "--plain and --json cannot be used together"},
      {{"--json=yes"}, "--json takes no value"},
      {{"-"}, "unknown option '-'"},
      {{"alice"}, "unexpected argument 'alice'"},
      {{"--name"}, "missing value after --name"},
      {{"--plain", "--connect"}, "missing value after --connect"},
      {{"--name", "a|b"}, "A screen name cannot contain '|'"},
      {{"--name=|"}, "A screen name cannot contain '|'"},
      {{"--name", "a\tb"}, "A screen name cannot contain control characters"},
      {{"--name", "a\rb"}, "A screen name cannot contain control characters"},
      {{"--name", "a\x7f"}, "A screen name cannot contain control characters"},
      {{"--name", "\x1b[A"}, "A screen name cannot contain control characters"},
      {{"--name", longName}, "A screen name is at most 65536 bytes"},
      {{"--name", "a", "--name", "b"}, "--name given twice"},
      {{"--connect", "a", "--connect=b"}, "--connect given twice"},
      {{"--plain", "--plain"}, "--plain given twice"},
      {{"--plain=yes"}, "--plain takes no value"},
      {{"--no-log", "--no-log"}, "--no-log given twice"},
      {{"--help="}, "--help takes no value"},
      {{"--connect", "host:0"}, badPort},
      {{"--connect", "[::1]:0"}, badPort},
      {{"--connect", "host:"}, "Invalid port '': a port is a number from 1 to 65535"},
      {{"--connect", "[::1"},
       "Invalid server address '[::1': an IPv6 address is written [ADDRESS] or [ADDRESS]:PORT"},
      {{"--connect", ""}, "--connect needs a host name or address"},
      {{"--connect", ":9002"}, "--connect needs a host name or address"},
      {{"--connect", "[]:9002"}, "--connect needs a host name or address"},
      {{"--connect", "a\rb"}, "invalid server address for --connect"},
      {{"--help", "--bogus"}, "unknown option '--bogus'"},
      {{"--name", longestName, "x"}, "unexpected argument 'x'"},
  };
  for (const Case& c : kCases) {
    std::string shown;
    // Each argument is cut to 20 characters so the 65536-byte names do not flood the failure
    // output.
    for (std::string_view arg : c.args) shown.append(arg.substr(0, 20)).append(" ");
    try {
      parseCommandLine(c.args);
      // Getting here means parseCommandLine raised nothing for input that should be refused.
      ADD_FAILURE() << shown << "was taken";
    } catch (const CommandLineError& e) {
      EXPECT_EQ(e.what(), c.reason) << shown;
    }
  }
}

// No exit status means the program goes on. Help and version exit with 0 and write to standard
// output, and mistakes exit with 2, writing the reason and the usage line to standard error.
TEST(ReadCommandLine, HelpAndVersionGoToStandardOutputMistakesToStandardError) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  const std::string usage =
      "Usage: kq7com [--name NAME] [--connect HOST[:PORT]] [--plain | --tui | --json] "
      "[--config FILE | --no-config] [--no-log] [--print-config] [--help] [--version]\n";
  const Case kCases[] = {
      {{"kq7com"}, std::nullopt, "", ""},
      {{"kq7com", "--name", "alice", "--plain"}, std::nullopt, "", ""},
      {{"kq7com", "--version"}, 0, "kq7com 0.70\n", ""},
      {{"kq7com", "--help"}, 0, helpText(), ""},
      {{"kq7com", "--version", "--help"}, 0, helpText(), ""},
      {{"kq7com", "--x"}, 2, "", "kq7com: unknown option '--x'\n" + usage},
      {{"kq7com", "--version", "--name"}, 2, "", "kq7com: missing value after --name\n" + usage},
      {{"kq7com", "--name", "a|b"}, 2, "", "kq7com: A screen name cannot contain '|'\n" + usage},
  };
  for (const Case& c : kCases) {
    // The argument count comes from the vector, and its pointers serve as argv.
    const Startup got = readCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    const std::string shown = c.argv.size() > 1 ? c.argv[1] : "(none)";
    EXPECT_EQ(got.exitStatus, c.status) << shown;
    EXPECT_EQ(got.standardOutput, c.out) << shown;
    EXPECT_EQ(got.standardError, c.err) << shown;
  }
  // The help text opens with exactly the usage line that the error output repeats.
  EXPECT_TRUE(helpText().starts_with(usage));
  EXPECT_TRUE(helpText().ends_with("\n"));
}

// The user's keys; readKey raises once they are used up, which ends the test's reading.
class TypedKeys : public KeyboardInput {
 public:
  // The keys are copied into a deque so each read can pop the front one.
  explicit TypedKeys(std::string_view keys) : keys_(keys.begin(), keys.end()) {}
  std::optional<unsigned char> readKey(std::chrono::milliseconds) override {
    // Throwing here, rather than returning nothing, is what lets typeEverything tell the end of
    // input apart from an empty read.
    if (keys_.empty()) throw std::runtime_error("no more keys");
    const auto key = static_cast<unsigned char>(keys_.front());
    keys_.pop_front();
    return key;
  }

 private:
  std::deque<char> keys_;
};

// Reads lines up to each Enter and hands them to the session, as the input worker does,
// until the keys run out. The lines, and what is left of an unfinished one as the last.
Lines typeEverything(KeyboardInput& keys, ClientFixture& f) {
  Lines lines;
  std::string line;
  while (true) {
    std::optional<unsigned char> key;
    try {
      key = keys.readKey(-1ms);
    } catch (const std::runtime_error&) {
      break;
    }
    // A read that yields no key is skipped, and reading goes on.
    if (!key) continue;
    // Carriage return (13) ends a line. Every other byte, the '|' of a refused name included, is
    // kept in the line.
    if (*key != 13) {
      line.push_back(static_cast<char>(*key));
      continue;
    }
    lines.push_back(line);
    // Each line is recorded before it is handed to the fixture, so lines that StartupKeys types,
    // such as "@connect", show up in the result too.
    f.type(line);
    line.clear();
  }
  // An unfinished last line, such as "bo" in one of the cases, is kept. An empty remainder is
  // dropped.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(StartupKeys, TypeTheNameAndTheConnectEachWhenItsPromptIsUp) {
  struct Case {
    std::string what;
    std::optional<std::string> name;
    std::optional<std::string> connectTo;
    std::string userKeys;
    std::string connectFailure;
    Lines lines;
    std::string screenName;
    Lines connectedTo;
  };
  // With an empty --name, the name prompt gets an empty line and the session falls back to
  // "Guest". A --connect value waits until a name is accepted, so "a|b" is refused first and
  // "@connect" follows only "bob". A failed connect appears once in connectedTo and is not tried
  // again.
  const Case kCases[] = {
      {"no options: only the user's keys",
       std::nullopt,
       std::nullopt,
       "bob\r@users\r",
       "",
       {"bob", "@users"},
       "bob",
       {}},
      {"--name", "alice", std::nullopt, "hi\r", "", {"alice", "hi"}, "alice", {}},
      {"--name empty: Guest", "", std::nullopt, "", "", {""}, "Guest", {}},
      {"--name and --connect",
       "alice",
       "localhost:9003",
       "hi\r",
       "",
       {"alice", "@connect", "localhost:9003", "hi"},
       "alice",
       {"localhost"}},
      {"--connect waits for the name the user types, refused ones included",
       std::nullopt,
       "[::1]",
       "a|b\rbob\rhi\r",
       "",
       {"a|b", "bob", "@connect", "[::1]", "hi"},
       "bob",
       {"::1"}},
      {"--connect types nothing while the name prompt is up",
       std::nullopt,
       "h",
       "bo",
       "",
       {"bo"},
       "",
       {}},
      {"a failed connect is not tried again",
       "alice",
       "nowhere",
       "hi\r@info\r",
       "Unable to resolve host 'nowhere'",
       {"alice", "@connect", "nowhere", "hi", "@info"},
       "alice",
       {"nowhere"}},
  };
  for (const Case& c : kCases) {
    ClientFixture f;
    // Each case starts from a fresh fixture, and the case's connect failure is set on the link
    // before any key is read.
    f.ask("UserName");
    f.link->connectFailure = c.connectFailure;
    TypedKeys typed(c.userKeys);
    StartupKeys keys(typed, c.name, c.connectTo);
    // StartupKeys gets a way to read the session's current prompt, which decides when it types the
    // name and the connect lines.
    keys.watch([&f] { return f.session->prompt(); });
    EXPECT_EQ(typeEverything(keys, f), c.lines) << c.what;
    EXPECT_EQ(f.session->screenName(), c.screenName) << c.what;
    // Only the host reaches connect(), so "localhost:9003" is recorded as "localhost" and "[::1]"
    // as "::1".
    EXPECT_EQ(f.link->connectedTo, c.connectedTo) << c.what;
  }
}

}  // namespace
