// Websockets over plain blocking calls: the server side of an upgrade that
// the HTTP server hands over, and a client dialer for ws:// addresses.
//
// Each websocket owns one I/O thread. One reader and one writer may work at
// the same time from two threads (writes are serialised among themselves);
// pings from the peer are answered while a read waits. A call whose context
// ends closes the connection, so a caller sets a write deadline with
// task::WithTimeout on the context it passes. No networking library header
// appears here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netio/http_server.h"
#include "internal/task/context.h"

namespace qm::netio {

enum class WSKind : std::uint8_t {
  Text = 1,    // a text message (UTF-8)
  Binary = 2,  // a binary message
};

struct WSMessage {
  WSKind kind = WSKind::Text;
  std::string data;
};

// What Read gives once the peer sent a close frame: "websocket: closed by the peer".
extern const errors::Error WSClosedByPeer;
// What Read gives for a message over the read limit: "websocket: message too big".
extern const errors::Error WSMessageTooBig;

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next text or binary message; control frames are dealt with on the
  // way. A message longer than the read limit fails the connection.
  errors::Expected<WSMessage> Read(const task::Context& ctx);
  // Writes one whole message.
  errors::Expected<void> Write(const task::Context& ctx, WSKind kind, std::span<const std::uint8_t> data);
  errors::Expected<void> WriteText(const task::Context& ctx, std::string_view text);
  // A ping control frame without data.
  errors::Expected<void> Ping(const task::Context& ctx);
  // Sends a close frame (normal closure) within the context's time and then
  // closes the connection.
  void CloseGracefully(const task::Context& ctx);
  // Closes at once and wakes blocked calls; safe from any thread, more than once.
  void Close();

  // The most bytes of one message that Read accepts.
  void SetReadLimit(std::size_t bytes);
  // "ip:port" of the peer as the connection reported it ("" when unknown).
  const std::string& RemoteAddress() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs an accepted websocket; the context ends when the HTTP server stops.
using WSHandler = std::function<void(const task::Context&, std::unique_ptr<WebSocket>)>;

struct WSAcceptOptions {
  std::size_t readBufferBytes = 4096;
  std::size_t writeBufferBytes = 65536;
  std::size_t readLimit = 1 << 20;
  // Decides on the request (its Origin and Host); null accepts every request.
  std::function<bool(const Request&)> checkOrigin;
  // Time for the handshake's answer to go out.
  std::chrono::milliseconds handshakeTimeout{10000};
  logger::Logf logf;
};

// True when the request asks for a websocket upgrade.
bool IsWebSocketUpgrade(const Request& req);

// The answer of an HTTP handler to a websocket upgrade request: 400 "not a
// websocket handshake" for another request, 403 "origin not allowed" when
// the origin check refuses, otherwise the handshake, after which onOpen runs
// with the websocket on the server's worker.
Response AcceptWebSocket(const Request& req, WSAcceptOptions opts, WSHandler onOpen);

struct WSDialOptions {
  // Sent as the Origin header when not empty.
  std::string origin;
  // Further header lines of the upgrade request.
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t readLimit = 1 << 20;
  // The IPv4 address to dial from; empty: the system's choice.
  std::string localIP;
  // wss://: a PEM file of further trusted roots, and the name checked in the
  // certificate when it is not the URL's host (a dial to an address).
  std::string extraCAFile;
  std::string tlsServerName;
  // Time for the connection and the handshake together.
  std::chrono::milliseconds handshakeTimeout{10000};
};

// The payload (errors::Error::As) of a dial whose answer was not 101.
struct WSHandshakeStatus {
  int status = 0;
};

// Dials "ws://host:port/path?query" (or "wss://", TLS checked against the
// system's roots and extraCAFile) and performs the handshake. Errors read
// "websocket dial <url>: <cause>"; an answer other than 101 reads "bad
// handshake: status <code>" and carries a WSHandshakeStatus.
errors::Expected<std::unique_ptr<WebSocket>> DialWebSocket(const task::Context& ctx, std::string_view url,
                                                         const WSDialOptions& opts = {});

}  // namespace qm::netio
