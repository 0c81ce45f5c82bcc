// A userspace WireGuard device: peers, handshakes, sessions and timers over a
// TUN device and a pluggable UDP transport, configured through the text
// protocol of wireguard-tools ("set" and "get" key=value lines).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/tun/tun.h"
#include "internal/wg/bind.h"
#include "internal/wg/cookie.h"
#include "internal/wg/pool.h"
#include "internal/wgkey/wgkey.h"

namespace qm::wg {

struct Logger {
  logger::Logf verbose;  // chatty state changes
  logger::Logf errorf;   // failures worth a line
};

struct Options {
  // The clock of timers and sessions (its monotonic readings and timers)
  // and of handshake timestamps and the last-handshake report (its wall
  // time); none means the machine's. Timers run on the clock's timers: on
  // its timer thread, or, for a FakeClock, in the Advance that reaches them.
  const clock::Clock* clk = nullptr;
  // Threads that seal and open packets; 0 means one per core.
  std::size_t workers = 0;
  // Replaces the queue-length test for "under load" (cookies required).
  std::function<bool()> underLoad;
  // Random numbers for spreading the first handshakes of peers switched on
  // together; none means a generator seeded by the system.
  std::function<std::uint64_t()> random;
  // Shortens the time after which the initiator rekeys (for rekey tests).
  std::chrono::nanoseconds rekeyAfterTime{0};
  // Where the device's threads and packet batches come from and go back to
  // when it closes; none means the process's SharedPool().
  std::shared_ptr<Pool> pool;
  // How late a peer timer may fire so that timers close together fire in
  // one wake-up: the device wakes only at multiples of it and then fires
  // every timer due. None means DefaultTimerSlack with the machine's clock
  // and exact timers (0) with any other (a test's).
  std::optional<std::chrono::nanoseconds> timerSlack;
};

// The timer slack with the machine's clock: far below the jitter of the
// handshake timers (a third of a second) and the shortest peer timer (five
// seconds), and thousands of peers' timers wake the device twenty times a
// second instead of once per timer.
inline constexpr std::chrono::milliseconds DefaultTimerSlack{50};

// The error of a configuration request carries the errno that the text
// protocol reports ("errno=22").
struct IpcErrno {
  int value = 0;
};

// One peer's counters.
struct PeerStats {
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  std::int64_t lastHandshakeNanos = 0;  // Unix time of the last completed handshake; 0 for none
  bool operator==(const PeerStats&) const = default;
};

class Device {
 public:
  Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<Bind> bind, Logger log, Options opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies "set" lines (without the "set=1" line and the final blank line).
  errors::Expected<void> IpcSet(std::string_view text);
  // The "get" lines, each ending in a line feed (without "errno=0").
  errors::Expected<std::string> IpcGet();
  // Sets the device's private key as "private_key=" does, without the key
  // passing through text.
  void SetPrivateKey(const wgkey::PrivateKey& key);

  // The counters of the peer with this public key, nothing when the device
  // has no such peer. A lookup and three atomic reads: cheap enough for
  // every status request, and no secret passes through it.
  std::optional<PeerStats> Stats(const wgkey::NodeKey& publicKey);
  // The counters of many peers in one pass: out[i] for keys[i], nothing
  // for a key the device has no peer for. The peer table is locked once for
  // all of them and no peer is held, where one Stats call per peer locks it
  // and takes a reference each time. out has the size of keys.
  void Stats(std::span<const wgkey::NodeKey> keys, std::span<std::optional<PeerStats>> out);

  // Tells the device that the peer with this public key may be reachable
  // again (its addresses changed, say): a peer whose handshakes went
  // unanswered takes up its persistent keepalive again. Nothing for an
  // unknown peer or one that is not resting.
  void Wake(const wgkey::NodeKey& publicKey);

  // Opens the transport on the listen port and starts the receive path.
  errors::Expected<void> Up();
  // Closes the transport; the device can come up again.
  errors::Expected<void> Down();
  // Stops everything and closes the TUN device and the transport.
  void Close();

  // Runs one datagram through the receive path on the calling thread.
  void ReceiveSync(std::span<const std::uint8_t> datagram, const EndpointPtr& from);
  // Runs datagrams through the receive path on the calling thread as one
  // batch, as if read together.
  struct Datagram {
    std::span<const std::uint8_t> data;
    EndpointPtr from;
  };
  void ReceiveSync(std::span<const Datagram> datagrams);

  // The local index of a peer's newest session, 0 when it has none (tests).
  std::uint32_t LocalIndexForTest(std::string_view publicKeyHex);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Serves the configuration protocol on the UNIX socket
// /var/run/wireguard/<name>.sock (the directory can be changed) until the
// returned object is destroyed.
class UAPIServer {
 public:
  virtual ~UAPIServer() = default;
  virtual std::string Path() const = 0;
};
errors::Expected<std::unique_ptr<UAPIServer>> ServeUAPI(Device& dev, std::string_view name,
                                                        std::string_view dir = "/var/run/wireguard");

}  // namespace qm::wg
