// The machine's side of a remote terminal session: the dial-out to the
// coordination server (an HTTP/1.1 upgrade to "quillmere-terminal" over TCP
// or TLS) and the open frame stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/netio/stream.h"
#include "internal/task/context.h"
#include "internal/task/mutex.h"
#include "internal/terminal/frame.h"

namespace qm::terminal {

// The coordination server answered the upgrade with another status than
// 101: "terminal: the coordinator refused (<status>): <message>". A refusal
// does not get better by dialing again.
struct RefusedError {
  int Status = 0;
  std::string Message;  // the answer's body, at most 512 bytes, blanks trimmed
};

// The URL is not http or https with a host: "terminal: bad URL <quoted URL>".
struct DialOptions {
  // A PEM file of further trusted roots, beside the system's (tests).
  std::string extraCAFile;
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds exchangeTimeout{std::chrono::seconds(20)};
};

// One open stream. One task reads; any number write, each frame whole under
// the write lock; Close from any task ends pending reads and writes.
class Conn {
 public:
  // Times reads and writes on clk.
  Conn(std::unique_ptr<netio::Stream> stream, const clock::Clock& clk);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next frame within limit; the payload stays valid until the next Read.
  errors::Expected<Frame> Read(std::chrono::nanoseconds limit) QM_EXCLUDES(readMu_);
  // One frame, within 15 s.
  errors::Expected<void> Write(FrameType type, std::span<const std::uint8_t> payload) QM_EXCLUDES(writeMu_);
  // Data frames of at most 64 KiB each, in order; nothing for no bytes.
  errors::Expected<void> WriteData(std::span<const std::uint8_t> data) QM_EXCLUDES(writeMu_);
  void Close();

 private:
  errors::Expected<std::size_t> fill(const task::Context& ctx, std::span<std::uint8_t> out) QM_REQUIRES(readMu_);
  errors::Expected<void> writeLocked(FrameType type, std::span<const std::uint8_t> payload) QM_REQUIRES(writeMu_);

  std::unique_ptr<netio::Stream> stream_;
  task::Context base_;
  // readMu_ and writeMu_ are never held together.
  task::Mutex readMu_;
  std::vector<std::uint8_t> rbuf_ QM_GUARDED_BY(readMu_);  // 4 KiB read-ahead
  std::size_t rpos_ QM_GUARDED_BY(readMu_) = 0;
  std::size_t rend_ QM_GUARDED_BY(readMu_) = 0;
  std::vector<std::uint8_t> payload_ QM_GUARDED_BY(readMu_);  // reused from frame to frame
  task::Mutex writeMu_;
};

// Dials serverURL (its path without trailing "/", then "/machine/terminal/"
// and the escaped session id) with the node token; the connection and TLS
// handshake within 10 s, the request and answer within 20 s more, all within
// ctx. The stream's reads and writes are timed on ctx's clock.
errors::Expected<std::unique_ptr<Conn>> Dial(const task::Context& ctx, const std::string& serverURL,
                                             const std::string& nodeToken, const std::string& sessionID,
                                             const DialOptions& opts = {});

// Where Dial goes for a URL: exposed for tests.
struct Target {
  bool tls = false;
  std::string host;        // to dial, without brackets
  std::uint16_t port = 0;  // the URL's, else 80 or 443
  std::string hostHeader;  // the URL's host as written
  std::string path;        // the request target
};
errors::Expected<Target> ParseTarget(const std::string& serverURL, const std::string& sessionID);

}  // namespace qm::terminal
