// The kq7com-server program itself: options, exit statuses, the start-up log line and
// the signals that stop it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/accounts.h"
#include "server_test_support.h"

// The server child is spawned with the test's own environment.
extern char** environ;

namespace {

using testsupport::logonMessage;
using testsupport::request;
using testsupport::WireClient;

// The program under test with its three standard streams on pipes.
class ServerProcess {
 public:
  // Makes three pipes and spawns KQ7_SERVER_BINARY with them as its standard input, output and
  // error. It then writes input to the child's standard input and closes it, so the child sees end
  // of file after that text. Raises when a pipe or the spawn fails.
  explicit ServerProcess(const std::vector<std::string>& args, const std::string& input = "") {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these pipe ends out of the child. Only the dup2 copies on 0, 1 and 2, which
    // do not carry the flag, survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // argv[0] is the binary's path, followed by the given arguments.
    std::vector<std::string> all = {KQ7_SERVER_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers point into all, which must stay alive until posix_spawn returns.
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int error =
        ::posix_spawn(&pid_, KQ7_SERVER_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed just above, so these read ends reach end of file once the child
    // exits. wait() depends on that to stop reading.
    out_.reset(out[0]);
    err_.reset(err[0]);
    // out_ and err_ are already set, so their own destructors close them while this throw unwinds.
    // The class destructor does not run for a constructor that throws.
    if (error != 0) {
      ::close(in[1]);
      throw std::runtime_error("cannot start " + std::string(KQ7_SERVER_BINARY));
    }
    // Small enough for the pipe: the write cannot block.
    [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
  }

  // A server that wait() never reaped is killed and reaped here, so a failing test leaves no
  // running process behind.
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads standard error until it holds text; raises when it does not in time.
  void awaitError(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWait;
    // Searches everything collected so far, so text logged before this call is found at once.
    // readFrom raises on timeout, and end of file raises here.
    while (error_.find(text) == std::string::npos) {
      if (!readFrom(err_, error_, deadline)) {
        throw std::runtime_error("no '" + text + "' in: " + error_);
      }
    }
  }

  // The port of the "listening on ADDRESS:PORT" line.
  std::uint16_t listeningPort(const std::string& address = "127.0.0.1") {
    const std::string prefix = "listening on " + address + ":";
    awaitError(prefix);
    // find returns the first such line, which awaitError has made sure exists. at then indexes the
    // first digit of the port.
    const std::size_t at = error_.find(prefix) + prefix.size();
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWait;
    while (error_.find('\n', at) == std::string::npos) {
      if (!readFrom(err_, error_, deadline)) throw std::runtime_error("no port in: " + error_);
    }
    return static_cast<std::uint16_t>(std::stoi(error_.substr(at)));
  }

  // Waits for the exit, collecting both outputs; the exit status, or -1 for a signal.
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWait;
    // By short-circuit order, standard output is read to end of file first and standard error
    // after it, each read bounded by the same deadline.
    while (readFrom(out_, output_, deadline) || readFrom(err_, error_, deadline)) {
    }
    int status = 0;
    // waitpid returns 0 while the child still runs, so this polls every 10 ms until the child is
    // reaped or the deadline passes.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no exit");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Marks the pid as reaped, so the destructor does not signal a pid the system may have given
    // to another process.
    exited_ = true;
    // A child ended by a signal reports -1, which no test here expects as its status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void signal(int number) { ::kill(pid_, number); }
  const std::string& output() const { return output_; }
  const std::string& error() const { return error_; }

 private:
  // One read into text; false at end of file.
  static bool readFrom(const UniqueFd& fd, std::string& text,
                       std::chrono::steady_clock::time_point deadline) {
    // An empty descriptor counts as end of file.
    if (!fd) return false;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remaining time is worked out again on each pass, so retries after EINTR or a poll
      // timeout still end at the deadline.
      if (left.count() <= 0) throw std::runtime_error("timed out; so far: " + text);
      pollfd p{fd.get(), POLLIN, 0};
      // A poll that times out or fails loops back, where the deadline check above raises.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end of file, and any other read error is treated the same way.
      if (n <= 0) return false;
      text.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  }

  // Stays -1 until posix_spawn fills it in.
  pid_t pid_ = -1;
  bool exited_ = false;
  UniqueFd out_;
  UniqueFd err_;
  // output_ and error_ keep every byte read across calls, so later searches also see lines read
  // earlier.
  std::string output_;
  std::string error_;
};

// Each option, with its argument name, must appear in the help text. Each built-in login must
// appear as its own line, '  NAME / PASSWORD'.
TEST(ServerProgram, HelpExplainsEveryOptionAndTheBuiltInAccounts) {
  ServerProcess help({"--help"});
  ASSERT_EQ(help.wait(), 0);
  for (const char* option :
       {"--listen ADDR", "--port N", "--files DIR", "--accounts FILE", "--input-budget MIB",
        "--stall-timeout SECONDS", "--output-limit KIB", "--output-budget MIB", "--chat-rate LINES",
        "--chat-volume KIB", "--hash-password NAME [PASSWORD]", "--help", "--version"}) {
    EXPECT_NE(help.output().find(option), std::string::npos) << option;
  }
  for (const DemoLogin& login : kDemoLogins) {
    const std::string line = "  " + std::string(login.name) + " / " + std::string(login.password);
    EXPECT_NE(help.output().find(line + "\n"), std::string::npos) << line;
  }
}

TEST(ServerProgram, ListensOnEveryAddressGivenAndChatCrossesFromIpv4ToIpv6) {
  // Skips instead of failing when this machine cannot bind ::1.
  if (const std::string problem = testsupport::ipv6LoopbackProblem(); !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  ScratchDir dir;
  // One address with its own port, one that takes --port's.
  ServerProcess server({"--listen", "127.0.0.1:0", "--listen", "[::1]", "--port", "0", "--files",
                        dir.path().string()});
  // With port 0, each listener gets its own free port, read back from its log line. The IPv6
  // listener is logged as [::1].
  const std::uint16_t v4 = server.listeningPort();
  const std::uint16_t v6 = server.listeningPort("[::1]");
  testsupport::WireClient alice(v4);
  alice.send(logonMessage("alice"));
  alice.receive();
  // bob connects over IPv6 to ::1, while alice uses IPv4.
  testsupport::WireClient bob(v6, 0, AF_INET6);
  bob.send(logonMessage("bob"));
  EXPECT_EQ(bob.receive().getMsg(), "Welcome to the local KQ7Com server, bob");
  // The connection log names the peer in brackets together with bob's own local port. That shows
  // the server saw this connection arrive over IPv6.
  server.awaitError(" from [::1]:" + std::to_string(bob.localPort()) + "\n");
  bob.send(request(msgChat, "over six", "bob"));
  // Other traffic, such as notice of bob's logon, may reach alice first, so non-chat messages are
  // skipped.
  message heard = alice.receive();
  while (heard.type != msgChat) heard = alice.receive();
  EXPECT_EQ(heard.getMsg(), "over six");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

TEST(ServerProgram, VersionIsTheClientsRelease) {
  ServerProcess version({"--version"});
  ASSERT_EQ(version.wait(), 0);
  // Exact text on standard output, and nothing on standard error.
  EXPECT_EQ(version.output(), "kq7com-server 0.70\n");
  EXPECT_EQ(version.error(), "");
}

// Usage errors found before starting exit with 2. Failures while starting, such as a broken
// accounts file, a missing files directory or an address that cannot be bound, exit with 1.
TEST(ServerProgram, BadStartsExitWithAReason) {
  ScratchDir dir;
  const std::string badAccounts = dir.write("accounts.txt", "# ok\nbroken\n").string();
  const std::string missingDir = (dir.path() / "missing").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Case kCases[] = {
      {{"--port", "70000"}, 2, "kq7com-server: invalid port '70000': expected 0 to 65535\n"},
      {{"--port", "-1"}, 2, "kq7com-server: invalid port '-1': expected 0 to 65535\n"},
      {{"--port"}, 2, "kq7com-server: missing value after --port\n"},
      {{"--verbose"}, 2, "kq7com-server: unknown option '--verbose'\n"},
      {{"--input-budget", "0"},
       2,
       "kq7com-server: invalid value '0' for --input-budget: expected 1 to 1048576\n"},
      {{"--output-budget", "1048577"},
       2,
       "kq7com-server: invalid value '1048577' for --output-budget: expected 1 to 1048576\n"},
      {{"--output-limit", "64k"},
       2,
       "kq7com-server: invalid value '64k' for --output-limit: expected 1 to 1073741824\n"},
      {{"--stall-timeout", "-5"},
       2,
       "kq7com-server: invalid value '-5' for --stall-timeout: expected 1 to 86400\n"},
      {{"--chat-rate", "0"},
       2,
       "kq7com-server: invalid value '0' for --chat-rate: expected 1 to 1000000\n"},
      {{"--chat-volume", "x"},
       2,
       "kq7com-server: invalid value 'x' for --chat-volume: expected 1 to 1048576\n"},
      {{"--hash-password"},
       2,
       "kq7com-server: --hash-password takes a name and, optionally, a password\n"},
      {{"--accounts", badAccounts, "--files", dir.sub("files").string()},
       1,
       "kq7com-server: " + badAccounts + ", line 2: expected name:hash or name:salt:hash"},
      {{"--files", missingDir, "--port", "0"},
       1,
       "kq7com-server: Unable to open files directory '" + missingDir +
           "': No such file or directory\n"},
      {{"--listen", "300.1.2.3", "--port", "0", "--files", dir.path().string()},
       1,
       "kq7com-server: Unable to listen on 300.1.2.3:0: not a numeric IPv4 or IPv6 address\n"},
      {{"--listen", "[::1", "--files", dir.path().string()},
       2,
       "kq7com-server: invalid address '[::1': expected [IPV6] or [IPV6]:PORT\n"},
      {{"--listen", "[::1]9002", "--files", dir.path().string()},
       2,
       "kq7com-server: invalid address '[::1]9002': expected [IPV6] or [IPV6]:PORT\n"},
      {{"--listen", "127.0.0.1:99999", "--files", dir.path().string()},
       2,
       "kq7com-server: invalid port in '127.0.0.1:99999': expected 0 to 65535\n"},
      {{"--listen", "[::1]:x", "--files", dir.path().string()},
       2,
       "kq7com-server: invalid port in '[::1]:x': expected 0 to 65535\n"},
      {{"--listen", "127.0.0.1:0", "--listen", "[1::2::3]:0", "--files", dir.path().string()},
       1,
       "kq7com-server: Unable to listen on [1::2::3]:0: not a numeric IPv4 or IPv6 address\n"},
  };
  for (const Case& c : kCases) {
    ServerProcess process(c.args);
    // c.args[0] names the case in a failure message.
    EXPECT_EQ(process.wait(), c.status) << c.args[0];
    // Only a prefix is compared, so text after the expected line, as in the accounts case, does
    // not fail the case.
    EXPECT_EQ(process.error().substr(0, c.error.size()), c.error) << c.args[0];
  }
}

TEST(ServerProgram, ServesUntilInterruptedOrTerminatedThenExitsCleanly) {
  ScratchDir dir;
  // Both signals must stop the server the same way: exit status 0, every connection closed, and
  // the count of open connections in the log, which is 1 here for zed.
  for (int number : {SIGINT, SIGTERM}) {
    ServerProcess server({"--port", "0", "--files", dir.path().string()});
    WireClient client(server.listeningPort());
    client.send(logonMessage("zed"));
    EXPECT_EQ(client.receive().getMsg(), "Welcome to the local KQ7Com server, zed");
    // Waiting for the logon line makes sure the connection is counted before the signal arrives.
    server.awaitError("zed logged on");

    server.signal(number);
    EXPECT_EQ(server.wait(), 0) << strsignal(number);
    // The client must see the server close its side.
    client.expectClosed();
    EXPECT_NE(server.error().find("stopping: closing 1 connections\nstopped\n"), std::string::npos)
        << server.error();
  }
}

TEST(ServerProgram, TheInputOptionsBoundUnfinishedMessages) {
  ScratchDir dir;
  // --input-budget is in MiB and --stall-timeout in seconds, both 1 here.
  ServerProcess server({"--port", "0", "--files", dir.path().string(), "--input-budget", "1",
                        "--stall-timeout", "1"});
  const std::uint16_t port = server.listeningPort();
  // Two messages that stop one byte short of their end: together past 1 MiB. However the
  // server's reads interleave them, the larger holds more when the budget is passed.
  const auto unfinished = [](std::size_t length) {
    // Serializing the whole message and dropping its last byte leaves it never complete. The
    // 900000 + 200000 bytes of text come to about 1100000, past the 1048576 bytes of 1 MiB.
    const std::string whole = request(msgChat, std::string(length, 'x')).serialize();
    return whole.substr(0, whole.size() - 1);
  };
  WireClient larger(port);
  larger.sendRaw(unfinished(900'000));
  // Waiting for this line before the second client connects makes larger connection 1 in the log.
  server.awaitError("connection 1 from");
  WireClient smaller(port);
  smaller.sendRaw(unfinished(200'000));
  larger.expectClosed();
  server.awaitError(
      "connection 1 closed: unfinished messages passed the input budget of 1 MiB; this one held");
  // The other gets no further byte and is given up after a second.
  smaller.expectClosed();
  // Once larger is gone, smaller is under the budget, so it is dropped by the 1 s stall timeout
  // instead.
  server.awaitError(
      "connection 2 closed: an unfinished message came less than 16 KiB closer to its end in 1 s");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

TEST(ServerProgram, TheOutputOptionsBoundWhatWaitsForClients) {
  ScratchDir dir;
  const std::filesystem::path files = dir.sub("files");
  // 8 << 20 is 8388608 bytes of 'b', far more than the socket buffers hold, so most of the
  // download stays queued in the server.
  dir.write("files/big.bin", std::string(std::size_t{8} << 20, 'b'));
  ServerProcess server({"--port", "0", "--files", files.string(), "--output-limit", "64",
                        "--output-budget", "1", "--chat-volume", "100000"});
  const std::uint16_t port = server.listeningPort();

  // A client that reads nothing: a file holds up its queue, and the replies behind it pass
  // 64 KiB (about 150 KiB), far below 64 MiB.
  WireClient greedy(port, 4096);
  // greedy never reads, and its receive buffer was set to 4096 bytes, so unread replies back up in
  // the server quickly.
  greedy.send(logonMessage("greedy"));
  std::string burst = testsupport::downloadRequest("big.bin", "greedy").serialize();
  // The download request and 1000 CHAT_SEND_SERVER_INFO commands go out as one burst, so their
  // replies pile up behind the file.
  for (int i = 0; i < 1000; ++i) {
    burst += request(msgCommand, "CHAT_SEND_SERVER_INFO", "greedy").serialize();
  }
  greedy.sendRaw(burst);
  // Passing --output-limit, 64 KiB here, makes the server pause reading greedy's requests rather
  // than close it.
  server.awaitError(
      "connection 1: more than 64 KiB waiting to be sent: reading no more requests until the "
      "client takes it\n");

  // Chat it does not read passes the output budget of 1 MiB: the client with the most
  // waiting goes. The talker's 200 KiB lines pass the default chat allowance, so they are
  // relayed only because the option raised it.
  WireClient talker(port);
  // talker keeps reading, so its own queue never grows.
  talker.send(logonMessage("talker"));
  EXPECT_EQ(talker.receive().getMsg(), "Welcome to the local KQ7Com server, talker");
  // Eight lines of 200 KiB make 1600 KiB of chat, and greedy does not read its copy, taking the
  // total past the 1 MiB budget. talker reads each line back, so greedy holds the most waiting
  // output.
  for (int i = 0; i < 8; ++i) {
    talker.send(request(msgChat, std::string(200 * 1024, 'c'), "talker"));
    message m = talker.receive();
    while (m.type != msgChat) m = talker.receive();
  }
  // The rest of the line gives the amount greedy held, which varies, so only the start is awaited.
  server.awaitError(
      "connection 1 closed: output waiting across connections passed 1 MiB; this one had ");
  greedy.expectClosed();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

// A fresh accounts-file line for name, made by the program itself.
std::string accountLineFor(const std::string& name, const std::string& password) {
  // Raises when the program exits with a nonzero status. Otherwise it returns the program's
  // standard output as printed.
  ServerProcess hash({"--hash-password", name, password});
  if (hash.wait() != 0) throw std::runtime_error("--hash-password failed: " + hash.error());
  return hash.output();
}

// The start is refused, with exit status 1 and one exact line, whenever the accounts file lies
// under the files directory. This holds even when the path goes through a symbolic link or a
// subfolder.
TEST(ServerProgram, AnAccountsFileInsideTheFilesDirectoryStopsTheStart) {
  ScratchDir dir;
  const std::filesystem::path files = dir.sub("files");
  dir.sub("files/deeper");
  std::filesystem::create_directory_symlink(files, dir.path() / "link");
  const std::string line = accountLineFor("zed", "secret");
  struct Case {
    std::string filesDir;
    std::string accounts;
  };
  // The array is built before the loop, so files/accounts.txt, written by the first case, also
  // exists for the next two, which reach it through link.
  const Case kCases[] = {
      {files.string(), dir.write("files/accounts.txt", line).string()},
      // Through a symbolic link to the folder, and in a folder below it.
      {(dir.path() / "link").string(), (files / "accounts.txt").string()},
      {files.string(), (dir.path() / "link" / "accounts.txt").string()},
      {dir.path().string(), dir.write("files/deeper/accounts.txt", line).string()},
  };
  for (const Case& c : kCases) {
    ServerProcess process({"--port", "0", "--files", c.filesDir, "--accounts", c.accounts});
    EXPECT_EQ(process.wait(), 1) << c.accounts;
    // The message also warns that an editor's copy named with a trailing ~ would be exposed.
    EXPECT_EQ(process.error(), "kq7com-server: the accounts file " + c.accounts +
                                   " lies inside the files directory " + c.filesDir +
                                   ", whose files any client may download (copies of it such as " +
                                   c.accounts + "~ included): keep it elsewhere\n")
        << c.accounts;
  }
}

// The warning names who can read the file and gives its mode in octal. The server still starts and
// exits with 0 in each case.
TEST(ServerProgram, AnAccountsFileOthersCanReadIsWarnedAbout) {
  ScratchDir dir;
  const std::string files = dir.sub("files").string();
  const std::string file = dir.write("accounts.txt", accountLineFor("zed", "secret")).string();
  struct Case {
    std::filesystem::perms mode;
    std::string warning;  // empty: none
  };
  using std::filesystem::perms;
  // owner_read|owner_write|group_read|others_read is 0644, readable by everyone.
  // owner_read|group_read is 0440, readable by the group. 0600 gives no warning.
  const Case kCases[] = {
      {perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
       "warning: the accounts file " + file + " can be read by every user (mode 0644); 'chmod " +
           "600 " + file + "' keeps its password hashes private\n"},
      {perms::owner_read | perms::group_read,
       "warning: the accounts file " + file + " can be read by its group (mode 0440); 'chmod " +
           "600 " + file + "' keeps its password hashes private\n"},
      {perms::owner_read | perms::owner_write, ""},
  };
  for (const Case& c : kCases) {
    std::filesystem::permissions(file, c.mode);
    ServerProcess server({"--port", "0", "--files", files, "--accounts", file});
    // Waits until the server is running before signalling it; wait() then collects the rest of the
    // log.
    server.listeningPort();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    if (c.warning.empty()) {
      EXPECT_EQ(server.error().find("warning:"), std::string::npos) << server.error();
    } else {
      EXPECT_NE(server.error().find(c.warning), std::string::npos) << server.error();
    }
    EXPECT_NE(server.error().find("listening on"), std::string::npos);
  }
}

// With no --files option, the server makes kq7com-files in its working directory and serves only
// from it. Its neighbours, the accounts file, the ~ copy and notes.txt, are all reported as not
// found.
TEST(ServerProgram, WithoutTheFilesOptionOnlyItsOwnFolderIsServed) {
  // The working directory holds what a user keeps next to the server: the accounts file,
  // the copy an editor leaves, other notes.
  ScratchDir dir;
  const std::string line = accountLineFor("zed", "secret");
  dir.write("accounts.txt", line);
  // Mode 0600, so the check for no warning at the end holds.
  std::filesystem::permissions(
      dir.path() / "accounts.txt",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  dir.write("accounts.txt~", line);
  dir.write("notes.txt", "private");
  // std::optional lets the server be made inside the block and still outlive it.
  std::optional<ServerProcess> server;
  {
    // The server is spawned while the working directory is dir, so accounts.txt and the default
    // files folder resolve there.
    const ScopedCurrentPath in(dir.path());
    server.emplace(std::vector<std::string>{"--port", "0", "--accounts", "accounts.txt"});
  }
  WireClient client(server->listeningPort());
  server->awaitError("made the files directory kq7com-files");
  for (const char* name : {"accounts.txt~", "notes.txt", "accounts.txt"}) {
    client.send(testsupport::downloadRequest(name));
    EXPECT_EQ(client.receive().getMsg(), "File not found: " + std::string(name));
  }
  // A file added after the start can be downloaded at once.
  dir.write("kq7com-files/welcome.txt", "hello");
  client.send(testsupport::downloadRequest("welcome.txt"));
  EXPECT_EQ(client.receive().getValue("file_data"), "hello");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
  EXPECT_EQ(server->error().find("warning:"), std::string::npos) << server->error();
}

// --hash-password takes the password from its argument or, when there is none, from standard input
// with the line ending removed. So 'from stdin\r\n' verifies as 'from stdin'.
TEST(ServerProgram, HashedPasswordLinesWorkAsAnAccountsFile) {
  ScratchDir dir;
  ServerProcess fromArgument({"--hash-password", "zed", "secret words"});
  ASSERT_EQ(fromArgument.wait(), 0);
  ServerProcess fromInput({"--hash-password", "yan"}, "from stdin\r\n");
  ASSERT_EQ(fromInput.wait(), 0);
  // An argon2id line with memory 65536 KiB, 2 passes and 1 lane.
  EXPECT_TRUE(fromArgument.output().starts_with("zed:$argon2id$v=19$m=65536,t=2,p=1$"))
      << fromArgument.output();

  const std::string file =
      dir.write("accounts.txt", fromArgument.output() + fromInput.output()).string();
  // A hard link among the files served is the same file: it is never sent.
  const std::filesystem::path files = dir.sub("files");
  // The link lies under the files directory but is the accounts file itself, so the download below
  // must still be refused.
  std::filesystem::create_hard_link(file, files / "accounts.txt");
  // The lines are also loaded in this process and checked without the server.
  const Accounts accounts = Accounts::load(file);
  EXPECT_NE(accounts.verify("zed", "secret words"), nullptr);
  EXPECT_NE(accounts.verify("yan", "from stdin"), nullptr);

  ServerProcess server({"--port", "0", "--files", files.string(), "--accounts", file});
  WireClient client(server.listeningPort());
  client.send(testsupport::logonMessage("tester"));
  client.receive();
  struct Case {
    const char* user;
    const char* password;
    const char* reply;
  };
  const Case kCases[] = {
      {"zed", "secret words", "Login successful"},
      {"yan", "from stdin", "Login successful"},
      {"demo", "demo", "Login failed"},  // the file replaces the built-in accounts
  };
  for (const Case& c : kCases) {
    message login = request(msgCommand, "KQ7_LOGIN");
    login.setValue("username", c.user);
    login.setValue("password", c.password);
    client.send(login);
    EXPECT_EQ(client.receive().getMsg(), c.reply) << c.user;
  }
  client.send(testsupport::downloadRequest("accounts.txt"));
  EXPECT_EQ(client.receive().getMsg(), "File not found: accounts.txt");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  // Every line is argon2id, so no note about old hashes appears.
  EXPECT_EQ(server.error().find("old, fast password hashes"), std::string::npos);
}

// Lines of salt and hex SHA-256 still log in. The start-up log names them once, in file order,
// skipping the argon2id line.
TEST(ServerProgram, OldAccountsFilesStillWorkAndTheLogSaysHowToUpgrade) {
  ScratchDir dir;
  ServerProcess hash({"--hash-password", "zed", "new one"});
  ASSERT_EQ(hash.wait(), 0);
  // Lines an earlier server wrote: salt and salted SHA-256 in hexadecimal.
  const std::string file =
      dir.write("accounts.txt",
                "demo:5eed0001c0ffee01:"
                "064f1a02c5f8a57547ee8fcbbc3bb432a386ac481b71ccae486e0cb19b8ecef0\n" +
                    hash.output() +
                    "alice:a11ce5a17c0ffee2:"
                    "2f582befdb4d314b00dc1a07e290782dc9229bcef64e78e3bd55ef9d5a5012ff\n")
          .string();
  ServerProcess server({"--port", "0", "--files", dir.sub("files").string(), "--accounts", file});
  const std::uint16_t port = server.listeningPort();
  server.awaitError(
      "accounts with old, fast password hashes (salted SHA-256): demo, alice; to upgrade one, "
      "replace its name:salt:hash with the line that 'kq7com-server --hash-password NAME' "
      "prints (keep any resources after it)\n");
  WireClient client(port);
  client.send(testsupport::logonMessage("tester"));
  client.receive();
  for (const auto& [user, password] :
       {std::pair{"demo", "demo"}, std::pair{"zed", "new one"}, std::pair{"alice", "wonderland"}}) {
    message login = request(msgCommand, "KQ7_LOGIN");
    login.setValue("username", user);
    login.setValue("password", password);
    client.send(login);
    EXPECT_EQ(client.receive().getMsg(), "Login successful") << user;
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  // Once, at the start.
  const std::string& log = server.error();
  // find and rfind agree only when the text appears once, and awaitError has already seen it at
  // least once.
  EXPECT_EQ(log.find("old, fast"), log.rfind("old, fast"));
}

}  // namespace
