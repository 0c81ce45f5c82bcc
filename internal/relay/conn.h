// One connection to a relay server: an HTTP/1.1 upgrade (plain or TLS) to a
// framed protocol carrying packets addressed by node key, with an optional
// UDP path for small packets once the relay has answered a bind ping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"
#include "internal/netio/stream.h"
#include "internal/relay/frame.h"
#include "internal/relay/frameio.h"
#include "internal/relay/udp.h"
#include "internal/task/context.h"
#include "internal/task/mutex.h"
#include "internal/task/group.h"
#include "internal/task/queue.h"

namespace qm::relay {

// A connection closed by its own side fails with netio::ErrClosed.
// A relay that sent nothing for the read timeout, or a frame write that
// did not finish within the write timeout.
extern const errors::Error ErrTimeout;  // "i/o timeout"

struct DialOptions {
  // A PEM file of further trusted roots, beside the system's.
  std::string extraCAFile;
  // The silence after which the connection counts as dead, and the time a
  // frame write may take.
  std::chrono::milliseconds readTimeout{90000};
  std::chrono::milliseconds writeTimeout{10000};
  // Timings of the UDP path: bind pings while it works and while it does
  // not, and the age at which the last bind pong no longer counts.
  std::chrono::milliseconds bindIntervalOK{5000};
  std::chrono::milliseconds bindIntervalProbe{2000};
  std::chrono::milliseconds udpValidFor{16000};
};

class Conn {
 public:
  static constexpr std::size_t kQueueCapacity = 512;

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends a packet to the node `dst`: over the UDP path while it works and
  // the packet is at most 1400 bytes, else (or when that write fails) as a
  // send frame. More than 65536 bytes give ErrFrameTooLarge.
  errors::Expected<void> Send(std::span<const std::uint8_t> pkt, const Key& dst);
  // The next frame; once the connection failed, the queued frames and then
  // the failure's error. An ended context gives its error.
  errors::Expected<Frame> Recv();
  errors::Expected<Frame> Recv(const task::Context& ctx);
  errors::Expected<void> KeepAlive();
  errors::Expected<void> RenewTicket(std::string_view ticket);
  // True while the UDP path works: a matching bind pong came less than the
  // validity time ago.
  bool UDP() const;
  // Fails the connection with netio::ErrClosed; safe from any thread, repeatable.
  void Close();
  // The error that failed the connection, if it has failed.
  std::optional<errors::Error> Err() const;
  // When the hello exchange succeeded.
  task::SteadyClock::time_point EstablishedAt() const { return established_; }
  // Frames waiting for Recv.
  std::size_t Queued() const { return frames_.Size(); }
  // The relay's UDP endpoint, when it offered a UDP path.
  std::optional<netaddr::AddrPort> UDPEndpoint() const;

 private:
  friend errors::Expected<std::unique_ptr<Conn>> Handshake(const task::Context&, std::unique_ptr<netio::Stream>,
                                                           std::string_view, std::optional<netaddr::AddrPort>,
                                                           const DialOptions&);
  Conn(std::unique_ptr<netio::Stream> s, const DialOptions& opts, const clock::Clock& clk);

  errors::Expected<void> writeFrame(FrameType type, std::initializer_list<std::span<const std::uint8_t>> parts);
  void start(std::optional<UDPOffer> offer, std::optional<netaddr::AddrPort> remote);
  void fail(const errors::Error& err);
  void readTCP(const task::Context& ctx);
  void readUDP();
  void bindLoop(const task::Context& ctx);
  void watchdog(const task::Context& ctx);
  std::int64_t nowNanos() const;

  const DialOptions opts_;
  // The dialing context's: it times the silence, the writes and the UDP path.
  const clock::Clock& clk_;
  std::unique_ptr<netio::Stream> conn_;
  FrameReader br_;
  // Locks, in the order in which they may be held together: wmu_ (one
  // frame write at a time), then errMu_.
  task::Mutex wmu_;
  std::vector<std::uint8_t> wbuf_ QM_GUARDED_BY(wmu_);
  task::Queue<Frame> frames_{kQueueCapacity};

  mutable task::Mutex errMu_ QM_ACQUIRED_AFTER(wmu_);
  std::optional<errors::Error> err_ QM_GUARDED_BY(errMu_);
  std::atomic<bool> failed_{false};

  std::unique_ptr<UDPSocket> udp_;
  netaddr::AddrPort udpTo_;
  SessionID sid_{};
  std::atomic<std::uint64_t> nonce_{0};
  std::atomic<std::int64_t> udpOKAt_{0};  // clk_'s monotonic reading, nanoseconds; 0: no pong yet

  std::atomic<std::int64_t> lastRecv_{0};    // clk_'s monotonic reading, nanoseconds
  std::atomic<std::int64_t> writeStart_{0};  // the frame write in progress; 0: none
  task::SteadyClock::time_point established_{};

  // Cancelled when the connection fails; the group's context follows it.
  task::WithCancelResult life_ = task::WithCancel(task::WithClock(task::Context(), clk_));
  // Last: its threads use the members above, and it is stopped first.
  task::Group group_{life_.ctx};
};

// Dials the relay at `url` ("http" or "https", the path is ignored),
// upgrades to the relay protocol and sends the hello with the ticket. Within
// the context's deadline, or 15 s when it has none.
errors::Expected<std::unique_ptr<Conn>> Dial(const task::Context& ctx, std::string_view url, std::string_view ticket,
                                             const DialOptions& opts = {});

// The hello exchange over an already upgraded stream, then the connection's
// tasks. `remote` is the relay's address, needed for its UDP path.
errors::Expected<std::unique_ptr<Conn>> Handshake(const task::Context& ctx, std::unique_ptr<netio::Stream> s,
                                                  std::string_view ticket, std::optional<netaddr::AddrPort> remote,
                                                  const DialOptions& opts = {});

// The address to dial for a relay URL: host, port and whether it is TLS.
struct RelayAddress {
  bool tls = false;
  std::string host;        // without brackets
  std::uint16_t port = 0;  // the URL's, or the scheme's default
  std::string hostHeader;  // the URL's host part as written, with its port if given
};
errors::Expected<RelayAddress> ParseURL(std::string_view url);

}  // namespace qm::relay
