// A small HTTP/1.1 server with plain values for requests and answers. Each
// connection has its own thread and the handler runs on it, so a handler may
// block (long polls, upgraded streams) without stalling other connections.
//
// Answers always carry Content-Length and are never chunked. An HTTP/1.0
// request gets "Connection: close" and the connection is closed after the
// answer; HTTP/1.1 connections are kept alive unless the client asks to close.
// A handler's context ends when the server stops or when the client goes away
// while it waits for its answer. A handler may answer 101 with an upgrade
// function, which then receives the connection as a Stream (bytes the client
// sent right behind the request come first).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netio/stream.h"
#include "internal/task/context.h"

namespace qm::netio {

struct Header {
  std::string name;
  std::string value;
};

// Case-insensitive lookup in a header list: the first value, or "".
std::string_view FindHeader(const std::vector<Header>& headers, std::string_view name);

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  int version = 11;    // 10 or 11
  std::vector<Header> headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the client
  std::string localAddr;   // "ip:port" the client reached

  std::string_view Get(std::string_view name) const { return FindHeader(headers, name); }
  // The path of the target, without the query.
  std::string_view Path() const;
};

// Receives the connection after a 101 answer. The context ends when the
// server stops; the server also closes the stream then.
using UpgradeFunc = std::function<void(const task::Context&, std::unique_ptr<Stream>)>;

struct Response {
  Response() = default;
  explicit Response(int status) : status(status) {}

  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Only with status 101: takes over the connection once the answer is out.
  UpgradeFunc upgrade;

  // Replaces every header of that name with one value.
  Response& Set(std::string_view name, std::string_view value);
  std::string_view Get(std::string_view name) const { return FindHeader(headers, name); }
};

using Handler = std::function<Response(const task::Context&, const Request&)>;

struct ServerOptions {
  // Time allowed to read a request's header (for the first request of a
  // connection counted from the accept); zero for no limit.
  std::chrono::milliseconds readHeaderTimeout{0};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(2)};
  // Larger request bodies are refused with 413 and the connection closed.
  std::size_t maxBodyBytes = 1 << 20;
  std::size_t maxHeaderBytes = 16 << 10;
  logger::Logf logf;
};

class HTTPServer {
 public:
  // Listens on "host:port" (port 0 picks a free one) and starts serving.
  static errors::Expected<std::unique_ptr<HTTPServer>> Listen(std::string_view address, Handler handler,
                                                             ServerOptions opts = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The bound address, "ip:port".
  std::string Address() const;
  std::uint16_t Port() const;

  // Stops accepting and closes idle connections at once, lets requests in
  // progress finish for at most `grace`, then ends every handler's context,
  // closes every connection (upgraded ones too) and waits for their threads.
  void Shutdown(std::chrono::milliseconds grace);
  // Shutdown without grace. Neither may be called from a handler.
  void Close() { Shutdown(std::chrono::milliseconds(0)); }

  // Connections being served now, upgraded ones included (for tests).
  std::size_t Connections() const;

  struct Impl;

 private:
  explicit HTTPServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::netio
