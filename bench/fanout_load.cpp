// Load generator for the fan-out benchmark, and the raw relay it is compared against.
//
//   fanout_load load  --port P --clients N --lines L --server-pid PID [--rounds R]
//               [--deadline S]
//   fanout_load relay --port P [--deadline S]
//   fanout_load gather --port P [--deadline S]
//   fanout_load floor --port P [--deadline S]
//   fanout_load storm --port P --clients N --rule each|coalesce --server-pid PID
//               [--spread S] [--deadline S]
//
// load: opens N connections to 127.0.0.1:P, logs each on, waits until the logon traffic
// has died down, then lets L of the clients say one chat line each, all at once, and
// counts the messages that arrive (a start marker each) until every line has reached every
// client; with --rounds R it does that R times over, each round waiting for the one before
// to be complete (other clients speak in each round). It prints one line of JSON: the
// elapsed time, the messages and bytes counted, the server's CPU time over the measured
// phase, read from /proc/PID, each of these also round by round, and the server's
// resident memory before the connections were opened and, at the end, once they have been
// idle for two seconds (VmRSS from /proc/PID/status).
//
// relay: accepts connections and copies every byte read from any of them to all of them,
// one send per read and connection, with no parsing.
// gather: the reference, the least a fan-out costs. Like relay, but the bytes of every
// read of one wait for events are gathered first and go to each connection in one send,
// as a server that queues its replies per connection does. Both relay raw bytes: each
// client of the load says one short line, which one read takes whole, so the messages
// arrive intact.
// floor: the least that sending a line to every connection can cost, for the load with one
// line a round: a bare loop with no chat room and no queues. A connection's first message
// (its logon) is sent back to it alone, which is all the load waits for; after that, what
// the reads of one wait for events bring is sent to every connection with one sendmsg()
// each, as the server sends each connection what one pass queued for it. The bytes each
// connection gets are then the line the load sent, which has the fields and the size of the
// server's relay of it (the load reports the bytes counted, so that this can be checked).
//
// storm: a logon storm with clients that ask for the user list as the chat client does.
// Opens N connections, then logs them on one after the other, spread evenly over --spread
// seconds (default 2). Every connection reads its messages; for one that says the list
// changed (refresh_chat = yes) it asks for the list again: with --rule each at once, every
// time (what the client used to do), with --rule coalesce as the client's own
// UserListRequests decides (at most one request unanswered). Runs until every connection's
// latest list holds all N users and nothing has come for half a second; prints one line
// of JSON: the seconds until every list was current and until it was quiet, the bytes and
// messages the server sent (counted on arrival), the lists among them, the requests sent,
// and the server's CPU time over the storm.
//
// All stop by themselves after --deadline seconds (default 60) at the latest, and use only
// the loopback address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/user_list_requests.h"
#include "wire/message.h"
#include "wire/message_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fanout_load: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

void raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Sends all of the bytes, one sendmsg() of one piece while the socket takes them whole.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    const ssize_t n = ::sendmsg(fd, &header, MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) die("send stalled");
    } else if (n < 0 && errno != EINTR) {
      die("send");
    }
  }
}

// CPU time of a process in nanoseconds (scheduler accounting) and in clock ticks.
struct CpuTime {
  std::int64_t nanoseconds = 0;
  std::int64_t ticks = 0;
};

CpuTime cpuOf(long pid) {
  CpuTime t;
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  sched >> t.nanoseconds;
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(statFile, line);
  // Fields after the command name, which ends at the last ')': state is field 3, utime 14.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) t.ticks += std::stoll(field);
  }
  return t;
}

// This process's own CPU time in nanoseconds: the load generator shares the machine with
// the server, so its own work is reported beside the server's.
std::int64_t ownCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// A "VmRSS"-like line of /proc/PID/status in KiB; 0 when it cannot be read.
std::int64_t statusKib(long pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::atoll(line.c_str() + key.size() + 1);
  }
  return 0;
}

// Counts start markers in a byte stream that arrives in pieces: each marker once, in the
// read where it ends. Only the stream's last marker-length-minus-one bytes are kept, for a
// marker that begins in earlier reads and ends in this one.
class MarkerCounter {
 public:
  std::uint64_t feed(std::string_view bytes) {
    std::uint64_t found = 0;
    // A marker that began before this read ends within its first kKeep bytes. Joined with
    // the kept bytes that is at most 2 * kKeep bytes: room for one marker, never two.
    if (!tail_.empty()) {
      std::array<char, 2 * kKeep> edge{};
      const std::size_t head = std::min(bytes.size(), kKeep);
      std::copy(tail_.begin(), tail_.end(), edge.begin());
      std::copy_n(bytes.begin(), head, edge.begin() + tail_.size());
      if (std::string_view(edge.data(), tail_.size() + head).find(kMessageMarker) !=
          std::string_view::npos) {
        ++found;
      }
    }
    // One found across the edge begins in the kept bytes, so it is none of these.
    for (std::size_t at = bytes.find(kMessageMarker); at != std::string_view::npos;
         at = bytes.find(kMessageMarker, at + kMessageMarker.size())) {
      ++found;
    }
    // The last kKeep bytes of the stream, which can reach back over several short reads.
    if (bytes.size() >= kKeep) {
      tail_.assign(bytes.substr(bytes.size() - kKeep));
    } else {
      tail_.append(bytes);
      if (tail_.size() > kKeep) tail_.erase(0, tail_.size() - kKeep);
    }
    return found;
  }

 private:
  static constexpr std::size_t kKeep = kMessageMarker.size() - 1;
  // Two markers can never overlap, as the marker's first byte occurs in it only once: so
  // one found across the edge and those found in this read are all distinct, and the
  // search in this read may skip a whole marker after each one it finds.
  static_assert(kMessageMarker.find(kMessageMarker.front(), 1) == std::string_view::npos);

  std::string tail_;  // at most kKeep bytes
};

std::string wireMessage(msgType type, const std::string& from, const std::string& text) {
  message m(-1, from, text, type);
  m.setValue("_msgTime", "Mon, 05 Jan 2009 07:03:09 UTC");
  m.setValue("_msgVersion", "0.70");
  return m.serialize();
}

std::string logonMessage(int i) {
  const std::string name = "load" + std::to_string(i);
  message logon(-1, name, "INFO_LOGON", msgInfo);
  logon.setValue("screen_name", name);
  logon.setValue("logon_msg", "\r\n" + name + " has logged on\r\n");
  logon.setValue("_msgTime", "Mon, 05 Jan 2009 07:03:09 UTC");
  logon.setValue("_msgVersion", "0.70");
  return logon.serialize();
}

// A JSON list of numbers: seconds to the microsecond, counts whole.
template <class T>
std::string jsonList(const std::vector<T>& values) {
  std::string text = "[";
  for (const T& value : values) {
    if (text.size() > 1) text += ", ";
    if constexpr (std::is_floating_point_v<T>) {
      std::array<char, 32> item{};
      std::snprintf(item.data(), item.size(), "%.6f", value);
      text += item.data();
    } else {
      text += std::to_string(value);
    }
  }
  return text + "]";
}

int connectTo(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    die("connect");
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

int runLoad(std::uint16_t port, int clients, int lines, int rounds, long serverPid,
            double deadlineSeconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(deadlineSeconds);
  raiseFileLimit();
  const std::int64_t rssBefore = serverPid > 0 ? statusKib(serverPid, "VmRSS") : 0;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) die("epoll_create1");
  std::vector<int> fds;
  std::vector<MarkerCounter> counters(static_cast<std::size_t>(clients));
  const sockaddr_in address = loopback(port);
  const auto open = [&](int i) {
    const int fd = connectTo(address);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<std::uint32_t>(i);
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl");
    fds.push_back(fd);
  };
  // Whether each connection has heard anything yet: its welcome, once logged on.
  std::vector<bool> heard(static_cast<std::size_t>(clients));

  std::vector<char> buffer(256 * 1024);
  std::vector<epoll_event> events(1024);
  std::uint64_t counted = 0;
  std::uint64_t countedBytes = 0;
  // Reads whatever is ready, waiting at most waitMs; returns false when nothing came.
  const auto pump = [&](int waitMs) {
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), waitMs);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int e = 0; e < n; ++e) {
      const std::uint32_t i = events[static_cast<std::size_t>(e)].data.u32;
      while (true) {
        const ssize_t got = ::recv(fds[i], buffer.data(), buffer.size(), 0);
        if (got > 0) {
          counted +=
              counters[i].feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
          countedBytes += static_cast<std::uint64_t>(got);
          heard[i] = true;
          // A short read emptied the socket: epoll reports it again when more comes, and
          // a call that only says so would double the system calls of a wide fan-out.
          if (static_cast<std::size_t>(got) < buffer.size()) break;
          continue;
        }
        if (got == 0) {
          std::fprintf(stderr, "fanout_load: connection %u closed by the server\n", i);
          std::exit(2);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno != EINTR) die("recv");
      }
    }
    return n > 0;
  };

  // Log every client on; each logon is announced to those already there. Connections are
  // opened a batch at a time, each batch logged on before the next is opened: a connection
  // past the listen backlog completes on this side but waits for the server's retried
  // handshake, seconds later, and the logon traffic would seem to have settled meanwhile.
  constexpr int kBatch = 1000;
  for (int i = 0; i < clients; ++i) {
    if (i % kBatch == 0) {
      for (int k = i; k < std::min(clients, i + kBatch); ++k) open(k);
    }
    sendAll(fds[static_cast<std::size_t>(i)], logonMessage(i));
    while (pump(0)) {
    }
    if ((i + 1) % kBatch == 0 || i + 1 == clients) {
      while (!std::all_of(heard.begin() + (i / kBatch) * kBatch, heard.begin() + i + 1,
                          [](bool b) { return b; })) {
        pump(100);
        if (Clock::now() > deadline) {
          std::fprintf(stderr, "fanout_load: a batch of logons was not answered in time\n");
          return 2;
        }
      }
    }
  }
  // Settled once nothing has come for half a second.
  while (pump(500)) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "fanout_load: the logon traffic did not settle in time\n");
      return 2;
    }
  }
  const std::uint64_t setupMessages = counted;

  // One round: L clients, others each round, say a line each at once; it ends when every
  // line has reached every client.
  const std::uint64_t perRound =
      static_cast<std::uint64_t>(lines) * static_cast<std::uint64_t>(clients);
  std::vector<double> roundSeconds;
  std::vector<std::int64_t> roundServerCpu, roundServerTicks, roundLoadCpu;
  std::vector<std::uint64_t> roundBytes;
  std::uint64_t received = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::pair<std::size_t, std::string>> chat;
    for (int k = 0; k < lines; ++k) {
      const int speaker =
          static_cast<int>((static_cast<std::int64_t>(round) * lines + k) % clients);
      chat.emplace_back(
          static_cast<std::size_t>(speaker),
          wireMessage(msgChat, "load" + std::to_string(speaker),
                      "fan-out line " + std::to_string(k) + " of round " + std::to_string(round) +
                          " with some ordinary chat text of a typical length"));
    }
    counted = 0;
    countedBytes = 0;
    const CpuTime before = serverPid > 0 ? cpuOf(serverPid) : CpuTime{};
    const std::int64_t ownBefore = ownCpuNs();
    const auto start = Clock::now();
    for (const auto& [speaker, bytes] : chat) sendAll(fds[speaker], bytes);
    auto last = start;
    while (counted < perRound && Clock::now() < deadline) {
      if (pump(100)) last = Clock::now();
    }
    const CpuTime after = serverPid > 0 ? cpuOf(serverPid) : CpuTime{};
    roundLoadCpu.push_back(ownCpuNs() - ownBefore);
    roundSeconds.push_back(std::chrono::duration<double>(last - start).count());
    roundServerCpu.push_back(after.nanoseconds - before.nanoseconds);
    roundServerTicks.push_back(after.ticks - before.ticks);
    roundBytes.push_back(countedBytes);
    received += counted;
    if (counted != perRound) break;
  }
  const auto sum = [](const auto& values) {
    return std::accumulate(values.begin(), values.end(),
                           typename std::decay_t<decltype(values)>::value_type{});
  };
  const std::uint64_t expected = perRound * static_cast<std::uint64_t>(rounds);
  // The memory of the connections, read after everything else: they stay connected and
  // idle for two seconds first, since the server gives the memory its traffic freed back
  // once it has been quiet for a second (and a burst that came right after would pay for
  // that in page faults, so the chat lines are not made to wait for it).
  if (serverPid > 0) ::usleep(2000000);
  const std::int64_t rssConnected = serverPid > 0 ? statusKib(serverPid, "VmRSS") : 0;
  std::printf(
      "{\"clients\": %d, \"lines\": %d, \"rounds\": %d, \"expected\": %llu, "
      "\"received\": %llu, \"received_bytes\": %llu, \"setup_messages\": %llu, "
      "\"seconds\": %.6f, \"server_cpu_ns\": %lld, \"server_cpu_ticks\": %lld, "
      "\"server_rss_kib_before\": %lld, \"server_rss_kib_connected\": %lld, "
      "\"load_cpu_ns\": %lld, \"round_seconds\": %s, \"round_server_cpu_ns\": %s, "
      "\"round_load_cpu_ns\": %s, \"round_bytes\": %s}\n",
      clients, lines, rounds, static_cast<unsigned long long>(expected),
      static_cast<unsigned long long>(received), static_cast<unsigned long long>(sum(roundBytes)),
      static_cast<unsigned long long>(setupMessages), sum(roundSeconds),
      static_cast<long long>(sum(roundServerCpu)), static_cast<long long>(sum(roundServerTicks)),
      static_cast<long long>(rssBefore), static_cast<long long>(rssConnected),
      static_cast<long long>(sum(roundLoadCpu)), jsonList(roundSeconds).c_str(),
      jsonList(roundServerCpu).c_str(), jsonList(roundLoadCpu).c_str(),
      jsonList(roundBytes).c_str());
  for (int fd : fds) ::close(fd);
  ::close(epoll);
  return received == expected ? 0 : 1;
}

// One connection of the storm: a client's view of the server.
struct StormClient {
  int fd = -1;
  MessageStream stream;
  message record;
  UserListRequests requests;
  bool current = false;  // its latest list holds every user
};

int runStorm(std::uint16_t port, int clients, long serverPid, double deadlineSeconds, bool coalesce,
             double spreadSeconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(deadlineSeconds);
  raiseFileLimit();
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) die("epoll_create1");
  const sockaddr_in address = loopback(port);
  std::vector<StormClient> conns(static_cast<std::size_t>(clients));
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = connectTo(address);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<std::uint32_t>(i);
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, conns[i].fd, &event) != 0) die("epoll_ctl");
  }
  message ask(-1, "load", "CHAT_SEND_USER_LIST", msgCommand);
  ask.setValue("_msgTime", "Mon, 05 Jan 2009 07:03:09 UTC");
  ask.setValue("_msgVersion", "0.70");
  const std::string request = ask.serialize();

  std::uint64_t bytes = 0, messages = 0, lists = 0, requestsSent = 0;
  int currentCount = 0;
  std::vector<char> buffer(256 * 1024);
  std::vector<epoll_event> events(1024);
  const auto handle = [&](StormClient& c) {
    ++messages;
    const std::string* refresh = c.record.findValue("refresh_chat");
    const bool asks = refresh != nullptr && *refresh == "yes";
    const bool isList = c.record.type == msgData && c.record.getMsg() == "USER_LIST";
    if (isList) {
      ++lists;
      if (!c.current && c.record.getValue("user_count") == std::to_string(clients)) {
        c.current = true;
        ++currentCount;
      }
    }
    if (coalesce ? c.requests.onMessage(asks, isList) : asks) {
      sendAll(c.fd, request);
      ++requestsSent;
    }
    c.record.clearValues();
  };
  const auto pump = [&](int waitMs) {
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), waitMs);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int e = 0; e < n; ++e) {
      StormClient& c = conns[events[static_cast<std::size_t>(e)].data.u32];
      while (true) {
        const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
        if (got == 0) {
          std::fprintf(stderr, "fanout_load: a connection was closed by the server\n");
          std::exit(2);
        }
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR) continue;
          die("recv");
        }
        bytes += static_cast<std::uint64_t>(got);
        std::string_view input(buffer.data(), static_cast<std::size_t>(got));
        while (!input.empty()) {
          const MessageStream::Step step = c.stream.next(input, c.record);
          if (step.outcome == MessageStream::Outcome::complete) handle(c);
          input.remove_prefix(step.used);
        }
      }
    }
    return n > 0;
  };

  const CpuTime before = serverPid > 0 ? cpuOf(serverPid) : CpuTime{};
  const std::int64_t ownBefore = ownCpuNs();
  const auto start = Clock::now();
  const auto spread = std::chrono::duration<double>(spreadSeconds);
  int loggedOn = 0;
  auto currentAt = start;
  auto last = start;
  while (Clock::now() < deadline) {
    const auto now = Clock::now();
    while (loggedOn < clients && now - start >= spread * loggedOn / clients) {
      sendAll(conns[static_cast<std::size_t>(loggedOn)].fd, logonMessage(loggedOn));
      ++loggedOn;
    }
    const bool allCurrent = currentCount == clients;
    int waitMs = 100;
    if (loggedOn < clients) {
      const auto due =
          start + std::chrono::duration_cast<Clock::duration>(spread * loggedOn / clients);
      waitMs = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count(), 0, 100));
    } else if (allCurrent) {
      waitMs = 500;
    }
    const bool got = pump(waitMs);
    if (got) last = Clock::now();
    if (!allCurrent && currentCount == clients) currentAt = Clock::now();
    if (!got && allCurrent && waitMs == 500) break;
  }
  const CpuTime after = serverPid > 0 ? cpuOf(serverPid) : CpuTime{};
  std::printf(
      "{\"clients\": %d, \"rule\": \"%s\", \"spread_seconds\": %.3f, "
      "\"seconds_until_current\": %.6f, \"seconds_until_quiet\": %.6f, \"all_current\": %s, "
      "\"bytes\": %llu, \"messages\": %llu, \"lists\": %llu, \"requests\": %llu, "
      "\"server_cpu_ns\": %lld, \"server_cpu_ticks\": %lld, \"load_cpu_ns\": %lld}\n",
      clients, coalesce ? "coalesce" : "each", spreadSeconds,
      std::chrono::duration<double>(currentAt - start).count(),
      std::chrono::duration<double>(last - start).count(),
      currentCount == clients ? "true" : "false", static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(messages), static_cast<unsigned long long>(lists),
      static_cast<unsigned long long>(requestsSent),
      static_cast<long long>(after.nanoseconds - before.nanoseconds),
      static_cast<long long>(after.ticks - before.ticks),
      static_cast<long long>(ownCpuNs() - ownBefore));
  for (const StormClient& c : conns) ::close(c.fd);
  ::close(epoll);
  return currentCount == clients ? 0 : 1;
}

enum class Relay { eachRead, gather, floor };

int runRelay(std::uint16_t port, double deadlineSeconds, Relay kind) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(deadlineSeconds);
  raiseFileLimit();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) die("socket");
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback(port);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    die("bind");
  }
  if (::listen(listener, SOMAXCONN) != 0) die("listen");
  std::fprintf(stderr, "relay listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);

  std::vector<int> clients;
  // By descriptor: whether the floor has had the connection's first message (its logon).
  std::vector<bool> loggedOn;
  std::vector<char> buffer(64 * 1024);
  std::vector<epoll_event> events(256);
  std::string gathered;
  while (Clock::now() < deadline) {
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 200);
    gathered.clear();
    for (int e = 0; e < n; ++e) {
      const int fd = events[static_cast<std::size_t>(e)].data.fd;
      if (fd == listener) {
        while (true) {
          const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) break;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          epoll_event added{};
          added.events = EPOLLIN;
          added.data.fd = c;
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, c, &added);
          clients.push_back(c);
          if (loggedOn.size() <= static_cast<std::size_t>(c)) {
            loggedOn.resize(static_cast<std::size_t>(c) + 1);
          }
          loggedOn[static_cast<std::size_t>(c)] = false;
        }
        continue;
      }
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got == 0) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        clients.erase(std::remove(clients.begin(), clients.end(), fd), clients.end());
        // The load generator closes all its connections at the end: the run is over.
        if (clients.empty()) return 0;
        continue;
      }
      if (got < 0) continue;
      const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
      if (kind == Relay::floor && !loggedOn[static_cast<std::size_t>(fd)]) {
        loggedOn[static_cast<std::size_t>(fd)] = true;
        sendAll(fd, bytes);
      } else if (kind == Relay::eachRead) {
        for (int c : clients) sendAll(c, bytes);
      } else {
        gathered.append(bytes);
      }
    }
    if (!gathered.empty()) {
      for (int c : clients) sendAll(c, gathered);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fanout_load load|storm|relay|gather|floor --port P [options]\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::uint16_t port = 9002;
  int clients = 500;
  int lines = 200;
  int rounds = 1;
  long serverPid = 0;
  double deadline = 60;
  double spread = 2;
  std::string rule = "coalesce";
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--port")
      port = static_cast<std::uint16_t>(std::atoi(value));
    else if (option == "--clients")
      clients = std::atoi(value);
    else if (option == "--lines")
      lines = std::atoi(value);
    else if (option == "--rounds")
      rounds = std::atoi(value);
    else if (option == "--server-pid")
      serverPid = std::atol(value);
    else if (option == "--deadline")
      deadline = std::atof(value);
    else if (option == "--spread")
      spread = std::atof(value);
    else if (option == "--rule")
      rule = value;
  }
  clients = std::clamp(clients, 1, 16000);
  lines = std::clamp(lines, 1, 100000);
  deadline = std::clamp(deadline, 1.0, 300.0);
  rounds = std::clamp(rounds, 1, 100);
  if (mode == "load") return runLoad(port, clients, lines, rounds, serverPid, deadline);
  spread = std::clamp(spread, 0.0, 60.0);
  if (mode == "storm") {
    if (rule != "each" && rule != "coalesce") {
      std::fprintf(stderr, "fanout_load: --rule is each or coalesce\n");
      return 2;
    }
    return runStorm(port, clients, serverPid, deadline, rule == "coalesce", spread);
  }
  if (mode == "relay") return runRelay(port, deadline, Relay::eachRead);
  if (mode == "gather") return runRelay(port, deadline, Relay::gather);
  if (mode == "floor") return runRelay(port, deadline, Relay::floor);
  std::fprintf(stderr, "fanout_load: unknown mode %s\n", mode.c_str());
  return 2;
}
