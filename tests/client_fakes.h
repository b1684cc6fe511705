// Test doubles for the client logic: a scripted server link and hooks that record what
// the client shows.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/comshared.h"
#include "core/comtcp_link.h"
#include "wire/message.h"

// A link whose reads are scripted and whose sends are recorded, one entry per message.
class FakeLink : public ServerLink {
 public:
  bool isAlive = true;
  bool isConnected = true;
  // What connect() raises (empty: it succeeds and the link is connected).
  std::string connectFailure;
  std::vector<std::string> connectedTo;  // the hosts, in order
  std::vector<std::uint16_t> connectedPorts;
  std::vector<std::string> sent;
  std::deque<ReadResult> results;  // for closed/lost entries
  std::deque<std::string> reads;   // data, handed out in order after `results` is empty
  int wakes = 0;

  bool alive() const override { return isAlive; }
  bool connected() const override { return isConnected; }
  void connect(const std::string& host, std::uint16_t port) override {
    connectedTo.push_back(host);
    connectedPorts.push_back(port);
    if (!connectFailure.empty()) throw std::runtime_error(connectFailure);
    isConnected = true;
  }
  SendResult send(std::string_view bytes) override {
    if (!isAlive || !isConnected) return SendResult::notConnected;
    sent.emplace_back(bytes);
    return SendResult::sent;
  }
  ReadResult receive(std::span<char> buffer) override;
  void waitReadable(std::chrono::milliseconds) override {}
  void wake() override { ++wakes; }
  // Ends the connection as the real link does: the next receive() says ended.
  bool disconnect() override {
    if (!isConnected) return false;
    isConnected = false;
    results.push_front({ReadResult::Kind::ended, 0});
    return true;
  }
  void close() override { isAlive = false; }

  // The sent messages parsed back.
  std::vector<message> sentMessages() const;
};

// Hooks that record every call; `lines` holds shown texts, hints as "hint:" + text.
struct Recorded {
  std::vector<std::string> lines;
  // For each of `lines`, the hook that showed it: "message", "error", "server",
  // "chat:" + the sender, or "hint".
  std::vector<std::string> kinds;
  std::vector<std::vector<std::string>> userLists;
  std::vector<std::vector<std::string>> resources;
  int filesReceived = 0;
  int connectedCalls = 0;
  int promptsCancelled = 0;  // promptCancelled calls
  // Each connectionChanged call: "connecting host:port", "connected", "lost",
  // "notConnected".
  std::vector<std::string> phases;
  // Each downloadProgress call as "name received/total".
  std::vector<std::string> progress;
};

// A client state with a FakeLink and recording hooks. The screen name is "Bob".
struct ClientFixture {
  ClientFixture();
  // Hands each read to the client in turn, with as many receive steps as it takes (a
  // read larger than the receive buffer takes more than one), until the link is closed.
  void receive(const std::vector<std::string>& reads);
  // Asks for a file as the user does ("@download", then the name), leaving no trace in
  // `seen`; true when the request went out.
  bool requestFile(const std::string& name);
  ClientState state;
  FakeLink* link;  // owned by state.tcpSocket
  std::shared_ptr<Recorded> seen = std::make_shared<Recorded>();
};
