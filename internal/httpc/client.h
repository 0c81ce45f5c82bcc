// An HTTP client over libcurl. One Client keeps one pool of connections that
// every request shares; several tasks may use it at once. A request ends when
// its context ends (at once, also in the middle of a long poll), when the
// client's per-request limit passes, or when its body limit is reached.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/task/context.h"

namespace qm::httpc {

// Wrapped by the error of a request that ran past the client's limit.
extern const errors::Error Timeout;  // "timeout exceeded"

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // A body read in pieces as it goes out, in place of `body`: each call puts
  // up to n bytes into buf and gives how many (0 only at the end); an error
  // ends the request with it. It runs on the client's worker thread.
  // bodySize is the exact length announced (Content-Length).
  std::function<errors::Expected<std::size_t>(char* buf, std::size_t n)> bodyReader;
  std::uint64_t bodySize = 0;
  // How many body bytes to read for an answer with this status; nothing for
  // all of it. Once the limit is reached the transfer ends there (the rest is
  // never read and the connection is not reused). Unset: read everything.
  std::function<std::optional<std::size_t>(int status)> bodyLimit;
  // The answer's body handed over in pieces as they arrive (within
  // bodyLimit), in place of collecting it in the response's `body`; an error
  // ends the request with it. It runs on the client's worker thread.
  std::function<errors::Expected<void>(int status, std::string_view data)> bodySink;
};

struct Response {
  int status = 0;
  std::string reason;  // the status line's phrase as sent ("Not Found"); empty over HTTP/2
  std::vector<Header> headers;
  std::string body;
  bool truncated = false;  // the body limit cut the body short

  // "404 Not Found": the code and, when there is one, the phrase.
  std::string StatusText() const;
  // Case-insensitive; the first value or "".
  std::string_view Get(std::string_view name) const;
};

struct Options {
  // Limit for a whole request: connecting, sending, waiting and reading the
  // body. Zero for none (the context still applies).
  std::chrono::milliseconds timeout{0};
  // Limit for making each connection; zero for the transport's own (300 s).
  std::chrono::milliseconds connectTimeout{0};
  // PEM file of further certificate authorities trusted besides the system's.
  std::string extraCAFile;
  // Use the proxy that the environment names (http_proxy ...); off by default.
  bool proxyFromEnvironment = false;
  std::string userAgent;
  // Every connection serves one request and is closed after it.
  bool forbidReuse = false;
};

class Client {
 public:
  static errors::Expected<std::shared_ptr<Client>> New(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the answer. Transport failures read
  // `<Method> "<url>": <cause>`, like `Post "http://h/x": context canceled`;
  // the cause (the context's error, Timeout) stays in the chain.
  errors::Expected<Response> Do(const task::Context& ctx, const Request& req);

  // Closes the connections that no request uses now; requests in flight
  // finish on their own connections, which are closed after them.
  void CloseIdleConnections();

  const Options& options() const { return opts_; }

  struct Pool;
  struct Impl;

 private:
  explicit Client(Options opts);
  Options opts_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::httpc
