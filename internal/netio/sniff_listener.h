// One TCP port for TLS and plain HTTP: a listener that looks at the first
// byte of each new connection and hands it to an HTTP server, either as it
// is or, when the byte starts a TLS handshake (0x16), after a TLS handshake
// whose certificate comes from a callback, through a local bridge (requests
// then still report the TCP peer's address).
//
// A connection that sends nothing within the first-byte time, or fails
// before its first byte, is closed without a word; so is the connection
// pending longest when the pending connections (all, or one source's) are at
// their cap and another comes. One I/O thread does the
// accepting, the looking, the handshakes and the bridging.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netio/http_server.h"
#include "internal/netio/tls_cert.h"

namespace qm::netio {

struct SniffOptions {
  std::chrono::milliseconds firstByteTimeout{std::chrono::seconds(10)};
  // Time for a TLS handshake once its first byte is in.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  // The certificate for each TLS handshake; an error fails that handshake.
  // Without it every TLS handshake fails.
  std::function<errors::Expected<std::shared_ptr<const Certificate>>()> getCertificate;
  // Connections looked at or in a TLS handshake at once. At the cap the one
  // pending longest is closed to make room for the new one.
  std::size_t maxPending = 256;
  // The same for the connections of one source address; zero for no limit.
  std::size_t maxPendingPerSource = 0;
  logger::Logf logf;
};

class SniffListener {
 public:
  // Listens on "host:port" (port 0 picks a free one) and hands connections
  // to server, which must outlive the listener or be closed after it.
  static errors::Expected<std::unique_ptr<SniffListener>> Listen(std::string_view address, HTTPServer& server,
                                                                 SniffOptions opts = {});
  ~SniffListener();
  SniffListener(const SniffListener&) = delete;
  SniffListener& operator=(const SniffListener&) = delete;

  // The bound address, "ip:port".
  std::string Address() const { return address_; }
  std::uint16_t Port() const { return port_; }

  // Stops accepting, closes the connections being looked at and every TLS
  // bridge, and waits for the listener's thread. Safe to call more than once.
  void Close();

  struct Impl;

 private:
  SniffListener(std::unique_ptr<Impl> impl, std::string address, std::uint16_t port);
  std::unique_ptr<Impl> impl_;
  std::string address_;
  std::uint16_t port_;
};

}  // namespace qm::netio
