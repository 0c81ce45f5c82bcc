// A relay server for tests: admits nodes by ticket (the ticket names the
// node key, as 64 hex digits or 44 base64 characters), forwards send frames
// and datagrams to the destination's connection, answers unknown
// destinations with peer-gone, offers a UDP path, and has switches that
// make it misbehave the ways a real relay can. Runs in-process (tests) or
// as the relayserver program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/errors/errors.h"
#include "internal/logger/logger.h"

namespace qm::relaytest {

// Each switch applies to connections that say hello after it is set.
struct Faults {
  std::atomic<bool> refuseUpgrade{false};     // answer the upgrade with 403 Forbidden
  std::atomic<bool> errorFrame{false};        // answer the hello with an error frame
  std::atomic<bool> oversizeHeader{false};    // after the welcome, a header announcing 65569 bytes
  std::atomic<bool> shortReceive{false};      // after the welcome, a receive frame of 31 bytes
  std::atomic<bool> silence{false};           // after the welcome, never send anything (no pongs either)
  std::atomic<bool> dropAfterWelcome{false};  // close the connection right after the welcome
};

struct Options {
  std::string listen = "127.0.0.1:0";
  bool udp = true;
  // The text of the error frame of Faults::errorFrame, and of a bad ticket.
  std::string errorText = "ticket refused";
  logger::Logf logf;
};

struct Stats {
  std::uint64_t streamForwarded = 0;  // receive frames written
  std::uint64_t udpForwarded = 0;     // receive datagrams sent
  std::uint64_t peerGone = 0;         // peer-gone notices sent (either way)
  std::uint64_t pongs = 0;
  std::uint64_t renewals = 0;
  std::uint64_t keepalives = 0;
};

class Server {
 public:
  static errors::Expected<std::unique_ptr<Server>> Start(Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t TCPPort() const;
  // 0 without a UDP path.
  std::uint16_t UDPPort() const;
  // "http://127.0.0.1:<port>"
  std::string URL() const;

  Faults& faults();
  Stats stats() const;
  // Nodes connected now.
  std::size_t Clients() const;
  // Connections the HTTP layer still serves (upgraded ones included).
  std::size_t Connections() const;
  // Waits until exactly `n` nodes are connected; false after `timeout`.
  bool WaitClients(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops serving, closes every connection and joins every thread.
  void Close();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::relaytest
