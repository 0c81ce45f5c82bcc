// The client side of an HTTP/1.1 upgrade: dial TCP or TLS, send one request
// with the caller's headers, read the response head and, on 101, hand the
// connection over as a Stream for the protocol that follows. Used for the
// relay connection and the terminal dialer; knows nothing of either.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"
#include "internal/netio/stream.h"
#include "internal/task/context.h"

namespace qm::netio {

struct UpgradeRequest {
  bool tls = false;
  // Host name or IP literal (IPv6 without brackets) to dial; with TLS also
  // the server name sent (not for IP literals) and checked in the certificate.
  std::string host;
  std::uint16_t port = 0;
  std::string target = "/";
  // Header lines in this order, written exactly as given (the caller supplies
  // Host, Upgrade and Connection).
  std::vector<std::pair<std::string, std::string>> headers;
  // A PEM file of further trusted roots, beside the system's (tests).
  std::string extraCAFile;
  std::chrono::milliseconds connectTimeout{10000};
  // TCP keep-alive probe period; zero leaves keep-alive off.
  std::chrono::seconds keepAlive{30};
  // Most body bytes kept from a response that is not 101.
  std::size_t maxBody = 64 * 1024;
  // When not zero: the TLS handshake also falls within connectTimeout
  // (counted from the start of the dial), and sending the request and
  // reading the answer get this long from the end of it.
  std::chrono::milliseconds exchangeTimeout{0};
};

struct UpgradeResponse {
  int status = 0;
  // The status line's text after the code, e.g. "Not Found".
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body of a response other than 101 (cut at maxBody).
  std::string body;
  // On 101: the connection, delivering first any bytes that arrived behind
  // the response head. Calls on it that a context aborts close it.
  std::unique_ptr<Stream> stream;
  // The peer's address (an IPv4-mapped one as plain IPv4).
  netaddr::AddrPort remote;

  // "101 Switching Protocols"
  std::string StatusText() const;
};

// Dials and exchanges the request and response head, all within the
// context's lifetime (the connect step also within connectTimeout). Any
// failure closes what was opened. A response other than 101 comes back as a
// value, not an error, with its body read and the connection closed.
errors::Expected<UpgradeResponse> DialUpgrade(const task::Context& ctx, const UpgradeRequest& req);

}  // namespace qm::netio
