// Inside this package: a TLS client connection carried to a plain local
// socket, for layers that speak over a socket of their own (a websocket on
// wss://). One I/O thread copies bytes both ways.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.h"
#include "internal/task/context.h"

namespace qm::netio {

struct TLSPipeOptions {
  // The name sent (SNI) and checked in the certificate (an IP literal is
  // checked as an address and not sent).
  std::string serverName;
  // A PEM file of further trusted roots, beside the system's.
  std::string extraCAFile;
  // The IPv4 address to dial from; empty: the system's choice.
  std::string localIP;
};

// Dials "host:port", completes the TLS handshake within ctx and gives the
// plain end (a stream socket the caller owns) and the pipe's owner, which
// stops the copying and closes the connection when destroyed.
errors::Expected<std::pair<int, std::shared_ptr<void>>> DialTLSPipe(const task::Context& ctx, std::string_view address,
                                                                    const TLSPipeOptions& opts);

}  // namespace qm::netio
