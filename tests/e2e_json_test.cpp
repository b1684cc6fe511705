// The program interface end to end: kq7com --json on pipes against the local server, and
// the example bot driving it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A child with its standard input and output on pipes, working in dir.
class PipedProcess {
 public:
  PipedProcess(const fs::path& dir, std::vector<std::string> argv) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~PipedProcess() {
    closeInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  void send(std::string_view line) {
    std::string all(line);
    all += '\n';
    std::string_view rest = all;
    while (!rest.empty()) {
      const ssize_t n = ::write(input_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The next line (without its end), or nullopt at the end of output or after kWait.
  std::optional<std::string> line() {
    // A bot in Python beside two clients under a sanitizer is slow: a hang guard, longer here.
    const auto limit = std::chrono::steady_clock::now() + 3 * e2e::kWait;
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string got = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        all_ += got + "\n";
        return got;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads events until one matches; fails with the tail of what was seen.
  ::testing::AssertionResult waitFor(const std::function<bool(const Json&)>& wanted,
                                     Json* found = nullptr) {
    while (const auto text = line()) {
      const Json event = Json::parse(*text, nullptr, false);
      if (event.is_discarded()) return ::testing::AssertionFailure() << "not JSON: " << *text;
      if (wanted(event)) {
        if (found) *found = event;
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << "not seen; output ends with:\n" << e2e::tail(all_);
  }
  ::testing::AssertionResult waitFor(const std::string& kind, const std::string& key = "",
                                     const Json& value = nullptr, Json* found = nullptr) {
    return waitFor(
        [&](const Json& e) {
          return e.value("event", "") == kind &&
                 (key.empty() || (e.contains(key) && e[key] == value));
        },
        found);
  }
  // Reads events until each of `wanted` has matched one, in whatever order they come: a
  // request's answer and what the server sends back for it race each other.
  ::testing::AssertionResult waitForEach(std::vector<std::function<bool(const Json&)>> wanted) {
    std::vector<bool> seen(wanted.size(), false);
    return waitFor([&](const Json& e) {
      for (std::size_t i = 0; i < wanted.size(); ++i) seen[i] = seen[i] || wanted[i](e);
      return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
    });
  }
  static std::function<bool(const Json&)> is(const std::string& kind, const std::string& key = "",
                                             const Json& value = nullptr) {
    return [=](const Json& e) {
      return e.value("event", "") == kind && (key.empty() || (e.contains(key) && e[key] == value));
    };
  }
  // Everything read so far.
  const std::string& output() const { return all_; }
  std::optional<int> exitStatus() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    status_ = status;
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::string all_;
  std::optional<int> status_;
};

class JsonInterface : public e2e::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    if (IsSkipped()) return;
    std::ofstream(files / "map.txt") << "north\nsouth\n";
    server = std::make_unique<e2e::ServerProcess>(files, scratch.path() / "server.log");
  }
  // A client on its way to log on as name: everything after its greeting is still unread.
  std::unique_ptr<PipedProcess> started(const std::string& name) {
    auto client = std::make_unique<PipedProcess>(
        scratch.sub(name), std::vector<std::string>{KQ7COM_BINARY, "--json", "--no-config",
                                                    "--name", name, "--connect", "127.0.0.1"});
    EXPECT_TRUE(client->waitFor("hello", "version", 1));
    return client;
  }
  // A client that has logged on as name; what the server says next is still unread.
  std::unique_ptr<PipedProcess> connected(const std::string& name) {
    auto client = started(name);
    EXPECT_TRUE(client->waitFor("connection", "state", "connected"));
    return client;
  }
  // A client that has logged on as name and seen its first user list.
  std::unique_ptr<PipedProcess> joined(const std::string& name) {
    auto client = connected(name);
    EXPECT_TRUE(client->waitFor("users"));
    return client;
  }

  ScratchDir scratch{"kq7json"};
  fs::path files = scratch.sub("files");
  std::unique_ptr<e2e::ServerProcess> server;
};

TEST_F(JsonInterface, EveryRequestIsAnsweredAndItsEventsFollow) {
  if (IsSkipped()) return;
  auto amy = joined("amy");
  auto bob = joined("bob");
  EXPECT_TRUE(amy->waitFor("joined", "name", "bob"));

  // A relayed "@quit" is only text; a say is answered once it went out.
  bob->send(R"({"say":"@quit","id":1})");
  EXPECT_TRUE(bob->waitFor("done", "id", 1));
  Json chat;
  ASSERT_TRUE(amy->waitFor("chat", "from", "bob", &chat));
  EXPECT_EQ(chat["text"], "@quit");
  EXPECT_TRUE(chat["time"].get<std::string>().ends_with("Z"));

  bob->send(R"({"command":"@info","id":"i"})");
  EXPECT_TRUE(bob->waitForEach({PipedProcess::is("done", "id", "i"), [](const Json& e) {
                                  return e["event"] == "server" &&
                                         e["text"].get<std::string>().find("local server") !=
                                             std::string::npos;
                                }}));

  bob->send(R"({"download":"map.txt","id":2})");
  // The file may come before or after the request's answer: both, in either order.
  Json file;
  bool answered = false;
  ASSERT_TRUE(bob->waitFor([&](const Json& e) {
    if (e.value("event", "") == "done" && e.contains("id") && e["id"] == 2) answered = true;
    if (e.value("event", "") == "file" && e.value("name", "") == "map.txt") file = e;
    return answered && !file.is_null();
  }));
  EXPECT_EQ(file["saved"], true);
  EXPECT_EQ(readFile(file["path"].get<std::string>()), "north\nsouth\n");

  // While a question is pending only "answer" answers it.
  bob->send(R"({"command":"@download"})");
  EXPECT_TRUE(bob->waitFor("prompt", "kind", "fileName"));
  bob->send(R"({"say":"hi","id":3})");
  EXPECT_TRUE(bob->waitFor("error", "id", 3));
  bob->send(R"({"command":"@users","id":4})");
  EXPECT_TRUE(bob->waitFor("error", "id", 4));
  bob->send(R"({"answer":"none.txt","id":5})");
  EXPECT_TRUE(bob->waitFor("done", "id", 5));
  bob->send(R"({"answer":"x","id":6})");
  Json refused;
  ASSERT_TRUE(bob->waitFor("error", "id", 6, &refused));
  EXPECT_EQ(refused["error"], "no question is pending");

  // Bad lines are reported by number and the client goes on.
  bob->send("not json");
  bob->send(R"({"shout":"x"})");
  bob->send(std::string(1 << 20, 'x') + "yz");
  bob->send("{\"say\":\"caf\xc3\xa9 \xff\",\"id\":7}");
  ASSERT_TRUE(bob->waitFor("error", "error", "line 10: unknown request: shout"));
  ASSERT_TRUE(bob->waitFor("error", "error", "line 11: longer than 1048576 bytes"));
  EXPECT_TRUE(bob->waitFor("done", "id", 7));
  ASSERT_TRUE(amy->waitFor("chat", "from", "bob", &chat));
  EXPECT_EQ(chat["text"], "caf\xc3\xa9 \xef\xbf\xbd");

  // The end of input ends the client as "@quit" does.
  bob->closeInput();
  EXPECT_TRUE(bob->waitFor("quit", "status", 0));
  EXPECT_EQ(bob->exitStatus(), 0);
  EXPECT_TRUE(amy->waitFor("left", "name", "bob"));
}

TEST_F(JsonInterface, LoginInOneStepAndThePasswordNeverShows) {
  if (IsSkipped()) return;
  auto amy = joined("amy");
  amy->send(R"({"login":{"user":"demo","password":"Wr0ng-pass"},"id":1})");
  EXPECT_TRUE(amy->waitForEach({PipedProcess::is("done", "id", 1), PipedProcess::is("server")}));
  amy->send(R"({"login":{"user":"demo","password":"demo"},"id":2})");
  EXPECT_TRUE(amy->waitForEach(
      {PipedProcess::is("done", "id", 2), PipedProcess::is("login", "user", "demo")}));
  EXPECT_TRUE(amy->waitFor("resources"));
  amy->send(R"({"login":{"user":"demo","password":"Wr0ng-pass"}, oops})");
  amy->send(R"({"quit":true,"id":9})");
  EXPECT_TRUE(amy->waitFor("quit"));
  EXPECT_EQ(amy->output().find("Wr0ng"), std::string::npos) << e2e::tail(amy->output());
  EXPECT_EQ(amy->exitStatus(), 0);
}

TEST_F(JsonInterface, TheExampleBotGreetsAndAnswersTop) {
  if (IsSkipped()) return;
  auto amy = joined("amy");
  PipedProcess bot(scratch.sub("bot"),
                   {"python3", KQ7_GREETER_BOT, "--client", KQ7COM_BINARY, "--name", "Greeter"});
  // Users who were there before the bot are not greeted; the bot is on once listed.
  ASSERT_TRUE(amy->waitFor("joined", "name", "Greeter"));
  // The answer shows the bot has read its own first list (which came before this line).
  amy->send(R"({"say":"!top"})");
  Json top;
  ASSERT_TRUE(amy->waitFor(
      [](const Json& e) {
        return e["event"] == "chat" && e["from"] == "Greeter" &&
               e["text"].get<std::string>().starts_with("Top five: 1. ");
      },
      &top));
  EXPECT_NE(top["text"].get<std::string>().find("2. "), std::string::npos) << top.dump();
  // The server's notice of carl reaches the bot as soon as carl is logged on, so the
  // greeting may come before carl's own first list, even before the client says it is
  // connected: read everything after the client's first event.
  auto carl = started("carl");
  Json greeting;
  ASSERT_TRUE(carl->waitFor("chat", "from", "Greeter", &greeting));
  EXPECT_EQ(greeting["text"], "Welcome, carl! Say !top for the game's top five.");
}

// The settings file's mention words, game user, alerts and reconnect apply to the program
// interface; its front end, time, colours and log do not (the events carry their time).
TEST_F(JsonInterface, TakesTheSessionsSettingsFromTheFileAndNoneOfTheTerminals) {
  if (IsSkipped()) return;
  const fs::path config = scratch.path() / "amy.conf";
  const fs::path logs = scratch.path() / "logs";
  std::ofstream(config) << "[chat]\nname = amy\nserver = 127.0.0.1\nmentions = shield\n"
                           "front_end = full-screen\n"
                           "[display]\ntimestamps = on\ncolours = off\n"
                           "[log]\nenabled = on\nfolder = "
                        << logs.string() << "\n[game]\nuser = demo\nalert = Food < 1\n";
  auto amy = std::make_unique<PipedProcess>(
      scratch.sub("amy"),
      std::vector<std::string>{KQ7COM_BINARY, "--json", "--config", config.string()});
  ASSERT_TRUE(amy->waitFor("hello", "version", 1));
  // The game user logs in once the connect succeeds: only the password is asked for.
  ASSERT_TRUE(amy->waitFor("prompt", "kind", "gamePassword"));
  amy->send(R"({"answer":"demo","id":1})");
  ASSERT_TRUE(amy->waitFor("login", "user", "demo"));
  amy->send(R"({"command":"@alert","id":2})");
  ASSERT_TRUE(amy->waitFor("note", "text", "  1. Food < 1"));

  auto bob = joined("bob");
  bob->send(R"({"say":"raise the SHIELD","id":1})");
  bob->send(R"({"say":"shields are fine","id":2})");
  Json chat;
  ASSERT_TRUE(amy->waitFor("chat", "text", "raise the SHIELD", &chat));
  EXPECT_EQ(chat["mention"], true);
  ASSERT_TRUE(amy->waitFor("chat", "text", "shields are fine", &chat));
  EXPECT_EQ(chat["mention"], false);
  EXPECT_TRUE(chat["time"].get<std::string>().ends_with("Z"));

  // Reconnect is on unless the file turns it off.
  ASSERT_EQ(server->stop(SIGTERM), 0);
  EXPECT_TRUE(amy->waitFor("connection", "state", "reconnecting"));
  amy->closeInput();
  EXPECT_TRUE(amy->waitFor("quit", "status", 0));
  EXPECT_EQ(amy->exitStatus(), 0);
  EXPECT_FALSE(fs::exists(logs)) << "the program interface keeps no log";
}

}  // namespace
