// A small HTTP/1.1 server with plain values for requests and answers.
//
// One I/O thread reads every connection's requests and writes the answers;
// an idle connection costs one descriptor and no thread. Each request's
// handler runs on a worker thread, so a handler may block (long polls,
// upgraded streams) without stalling other connections; there are never more
// workers than connections, and connections are capped.
//
// A request goes through three steps: its head is read (within the header
// time-out), the owner's head hook decides at once whether to refuse it and
// how many body bytes to read, and only then is the body read (within the
// body time-out) and the handler called. A refusal from the hook is sent
// without reading any of the body, and the connection closes after it.
//
// Answers always carry Content-Length and are never chunked. An HTTP/1.0
// request gets "Connection: close" and the connection is closed after the
// answer; HTTP/1.1 connections are kept alive unless the client asks to close
// or the answer says "Connection: close". A request with more than one Host
// header is refused with 400. A handler's context ends when the server stops
// or when the client goes away while it waits for its answer. A handler may
// answer 101 with an upgrade function, which then receives the connection as
// a Stream (bytes the client sent right behind the request come first).
//
// A head hook may also ask for a request's body as a stream (a file of any
// size): the server then reads none of it, the handler reads it straight
// from the connection through Request::stream while it runs, with no overall
// time limit, only the idle time-out between pieces, and the connection
// closes after the answer.
//
// A handler that waits long for something other than its client (a
// person's approval) answers later: it returns Response::Deferred with a
// function that the server calls, still on the handler's thread, with a
// Later handle. Once that function returns, the thread is free; the
// connection waits for the answer on the server's I/O side, with no thread,
// still watched for its client going away, and the answer, whenever it
// comes, is written as any other (write time-out, keep-alive or close).
//
// At the connection cap a new connection takes the place of the connection
// that has waited longest for a request; when every connection is busy the
// new one is answered 503 and closed. A cap per source address works the
// same way among that source's connections, and closes without an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netio/stream.h"
#include "internal/task/context.h"
#include "internal/task/pool.h"

namespace qm::netio {

struct Header {
  std::string name;
  std::string value;
};

// Case-insensitive lookup in a header list: the first value, or "".
std::string_view FindHeader(const std::vector<Header>& headers, std::string_view name);

// The body of a streamed request, read by the handler while it runs.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to buf.size() bytes of the body; 0 once every byte the head announced
  // has been read. Errors: the client ended the connection early
  // (ErrBodyCutShort), sent nothing for the idle time-out (ErrBodyIdle), or
  // the handler's context ended.
  virtual errors::Expected<std::size_t> Read(std::span<char> buf) = 0;
  // The bytes still to come.
  virtual std::uint64_t Remaining() const = 0;
};
// "the body was cut short", "the body stopped arriving".
extern const errors::Error ErrBodyCutShort;
extern const errors::Error ErrBodyIdle;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  int version = 11;    // 10 or 11
  std::vector<Header> headers;
  std::string body;
  // The body was longer than the limit the head hook chose (with
  // passOversize): body is empty, and the connection closes after the answer.
  bool bodyTooLarge = false;
  std::string remoteAddr;  // "ip:port" of the client
  std::string localAddr;   // "ip:port" the client reached
  // Set while the handler of a streamed request runs (body stays empty);
  // null otherwise.
  BodyStream* stream = nullptr;

  std::string_view Get(std::string_view name) const { return FindHeader(headers, name); }
  // The path of the target, without the query.
  std::string_view Path() const;
};

// Receives the connection after a 101 answer. The context ends when the
// server stops; the server also closes the stream then.
using UpgradeFunc = std::function<void(const task::Context&, std::unique_ptr<Stream>)>;

struct Response;

// The answer to a request whose handler returned without it. Whoever holds
// the handle answers once, from any task; the connection waits until then.
// Dropping the last handle without answering answers 500.
class Later {
 public:
  virtual ~Later() = default;
  // The request's context: it ends when the client goes away or the server
  // stops (after its grace), and once the request is answered. The holder
  // answers soon after it ends: the server waits for the answer to close
  // the connection.
  virtual const task::Context& ctx() const = 0;
  // Gives the answer; only the first call counts. A 101 or another
  // deferred answer counts as 500.
  virtual void Answer(Response resp) = 0;
};
// Called once with the handle; it must not keep references into the
// request, which is gone once it returns.
using LaterFunc = std::function<void(std::shared_ptr<Later>)>;

struct Response {
  Response() = default;
  explicit Response(int status) : status(status) {}

  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Only with status 101: takes over the connection once the answer is out.
  UpgradeFunc upgrade;
  // With status 101 and an upgrade function: the server writes no answer at
  // all and hands the connection over right away; the upgrade function
  // answers the request itself (a websocket handshake, which the handler
  // has checked before).
  bool upgradeAnswers = false;
  // Set by Deferred: the answer comes later through a Later handle, and
  // everything else of this response is ignored.
  LaterFunc later;

  // An answer given later: the server calls start with the handle, on the
  // handler's thread, and releases the thread when start returns.
  static Response Deferred(LaterFunc start) {
    Response r;
    r.later = std::move(start);
    return r;
  }

  // Replaces every header of that name with one value.
  Response& Set(std::string_view name, std::string_view value);
  std::string_view Get(std::string_view name) const { return FindHeader(headers, name); }
};

using Handler = std::function<Response(const task::Context&, const Request&)>;

// The answer itself: a deferred answer is started with a handle on ctx (a
// child of it, which ends when the answer is given) and waited for on the
// calling thread; any other answer as it is. For callers of a handler that
// are not the server (a handler of handlers, a test).
Response Settle(const task::Context& ctx, Response resp);

// What the head hook decides about a request whose head has been read.
struct Admission {
  // When set, this answer goes out at once, no body is read, and the
  // connection closes after it.
  std::optional<Response> refuse;
  // The most body bytes read.
  std::size_t bodyLimit = 0;
  // A longer body: false answers 413 and closes; true passes the request to
  // the handler with bodyTooLarge set (the handler decides the answer) and
  // closes the connection after the answer.
  bool passOversize = false;
  // The handler reads the body itself through Request::stream (at most
  // bodyLimit bytes, a Content-Length required: without one the request is
  // refused with 411). The connection closes after the answer.
  bool stream = false;
};

// Sees each request's head (method, target, headers, addresses; no body).
// It runs on the server's I/O thread: it must not block.
using HeadHook = std::function<Admission(const Request& head)>;

struct ServerOptions {
  // Time allowed to read a request's header (for the first request of a
  // connection counted from the accept, for later ones from their first
  // byte); zero for no limit.
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};
  // Time allowed to read a request's body once its head is in; zero for no
  // limit.
  std::chrono::milliseconds readBodyTimeout{std::chrono::seconds(30)};
  // Time allowed to send an answer; zero for no limit.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  // A streamed body that sends nothing for this long ends with ErrBodyIdle;
  // zero for no limit.
  std::chrono::milliseconds streamIdleTimeout{std::chrono::seconds(60)};
  // The clock of handlers' contexts and of the idle time-out of streamed
  // bodies; none: the machine's.
  const clock::Clock* clk = nullptr;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  // Connections served at once, upgraded ones included.
  std::size_t maxConnections = 256;
  // Connections from one source address (a request in progress or waiting
  // for one; upgraded ones no longer count); zero for no limit. At this cap
  // the source's own connection that has waited longest for a request gives
  // way to its new one, or the new one is closed at once.
  std::size_t maxPerSource = 0;
  // The body limit when there is no head hook: larger bodies are refused
  // with 413 and the connection closed.
  std::size_t maxBodyBytes = 1 << 20;
  std::size_t maxHeaderBytes = 16 << 10;
  // Optional; without it every request is admitted with maxBodyBytes.
  HeadHook onHead;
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

  // A server without a listener of its own: it serves the connections given
  // to ServeConnection (a listener that looks at connections first).
  static std::unique_ptr<HTTPServer> Serve(Handler handler, ServerOptions opts = {});

  // Serves a connected socket, which the server then owns (closed at once
  // when the server stops). remoteAddr and localAddr ("ip:port") are what
  // requests report; empty ones are read from the socket. Safe from any
  // thread.
  void ServeConnection(int fd, std::string remoteAddr = {}, std::string localAddr = {});

  // The bound address, "ip:port" (empty without a listener).
  std::string Address() const;
  std::uint16_t Port() const;

  // Stops accepting and closes idle connections at once, lets requests in
  // progress finish for at most `grace`, then ends every handler's context,
  // closes every connection (upgraded ones too) and waits for every thread
  // of the server (I/O thread and workers).
  void Shutdown(std::chrono::milliseconds grace);
  // Shutdown without grace. Neither may be called from a handler.
  void Close() { Shutdown(std::chrono::milliseconds(0)); }

  // Connections being served now, upgraded ones included (for tests).
  std::size_t Connections() const;
  // The threads of handlers and upgraded connections, alive and idle (for
  // tests).
  task::Pool::Counts Threads() const;

  // Waits until ctx ends (no error) or serving fails: the listener broke
  // ("accept tcp <address>: <cause>"). Transient accept failures (no
  // descriptors or memory left) are retried with a capped backoff and do not
  // end serving.
  errors::Expected<void> Wait(const task::Context& ctx);

  struct Impl;

 private:
  explicit HTTPServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::netio
