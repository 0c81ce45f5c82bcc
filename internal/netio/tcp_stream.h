// A TCP connection as a netio::Stream, and the small address helpers that go
// with it. Blocking calls wait in poll() together with a wake-up descriptor,
// so a context or Close ends them at once. One reader and one writer may work
// at the same time from two threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.h"
#include "internal/netio/stream.h"
#include "internal/task/context.h"
#include "internal/task/wakefd.h"

struct addrinfo;

namespace qm::netio {

// The error of a call on a stream after Close: "use of closed network connection".
extern const errors::Error ErrClosed;

// Splits "host:port", "[v6]:port" or ":port" into host and port.
// Errors: "address %s: missing port in address", "address %s: too many colons in address".
errors::Expected<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins host and port, with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The addresses of host and port (a number) for TCP sockets, in a list that
// frees itself. An empty host is every local address when passive (to listen
// on), the loopback otherwise. Errors read "lookup <host>: <cause>".
using AddrList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;
errors::Expected<AddrList> LookupTCP(const std::string& host, const std::string& port, bool passive);

// A listening TCP socket bound to "host:port" (port 0 picks a free one; an
// empty host prefers IPv4), and its address family in *family when given.
// Errors read "listen tcp <address>: <cause>".
errors::Expected<int> ListenTCP(std::string_view address, int* family = nullptr);

struct DialOptions {
  // Limit for the connect itself, on top of the context; zero for none.
  std::chrono::milliseconds connectTimeout{0};
  // TCP keep-alive period; zero leaves keep-alive off.
  std::chrono::seconds keepAlive{0};
  // The IPv4 address to send from (for IPv4 destinations); empty: the system's choice.
  std::string localIP;
};

class TCPStream final : public Stream {
 public:
  // Connects to "host:port" (the host a name or an address literal).
  // Errors read "dial tcp <address>: <cause>".
  static errors::Expected<std::unique_ptr<TCPStream>> Dial(const task::Context& ctx, std::string_view address,
                                                           const DialOptions& opts = {});
  // Takes over a connected socket. `pending` holds bytes already read from
  // it, which Read delivers before anything from the socket.
  static errors::Expected<std::unique_ptr<TCPStream>> Adopt(int fd, std::string pending = {});

  ~TCPStream() override;
  TCPStream(const TCPStream&) = delete;
  TCPStream& operator=(const TCPStream&) = delete;

  errors::Expected<std::size_t> Read(const task::Context& ctx, std::span<std::uint8_t> buf) override;
  errors::Expected<void> Write(const task::Context& ctx, std::span<const std::uint8_t> data) override;
  void Close() override;

  // "ip:port" of either end ("[v6]:port" for IPv6); empty when unknown.
  const std::string& RemoteAddress() const { return remote_; }
  const std::string& LocalAddress() const { return local_; }

  // Puts bytes in front of what Read delivers next (bytes read ahead by a
  // parser before the stream changed hands).
  void Unread(std::string bytes);
  // The socket, still owned by this stream (for a layer that duplicates it).
  int NativeHandle() const { return fd_; }
  // Takes the bytes read ahead that Read would deliver first.
  std::string TakePending();

  // Shuts down the sending side; the peer reads the end of the stream.
  void CloseWrite();

  // Waits until the peer has shut down its side or the connection broke,
  // without consuming data; false when the context ended or Close was called
  // first. Used to notice a client that went away while it waits for an answer.
  bool WaitPeerGone(const task::Context& ctx);

 private:
  TCPStream(int fd, task::WakeFd readWake, task::WakeFd writeWake, std::string pending);
  // Waits for `events` on the socket or a wake-up; an error when the context
  // ended or the stream was closed.
  errors::Expected<void> waitFor(const task::Context& ctx, short events, const task::WakeFd& wake);

  int fd_;
  task::WakeFd readWake_;   // ends a blocked Read
  task::WakeFd writeWake_;  // ends a blocked Write
  std::string pending_;
  std::size_t pendingOff_ = 0;
  std::atomic<bool> closed_{false};
  std::string remote_;
  std::string local_;
};

}  // namespace qm::netio
