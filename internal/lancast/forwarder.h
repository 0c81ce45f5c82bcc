// The LAN game forwarder: while the map names LAN peers, this machine's own
// UDP broadcasts and multicasts on its physical networks are captured and a
// unicast copy of each goes from the node's mesh address to every LAN
// peer's, through a raw socket (the operating system adds the IPv4 header).
//
// Threads: Set, Close and Status run on the engine's map loop; seen runs on
// the watcher's capture tasks; keepUp (the 10 s interface rescan) on a task
// of its own. The forwarder's lock is taken before its watcher's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/lancast/lancast.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

namespace qm::lancast {

// At most this many LAN peers receive copies.
inline constexpr std::size_t kMaxPeers = 32;
// How often the interfaces are scanned again while forwarding is on.
inline constexpr std::chrono::seconds kRescanEvery{10};

// One interface of a scan.
struct nic {
  std::string name;
  std::vector<netaddr::Prefix> addrs;  // its IPv4 addresses with their mask lengths
  bool broadcast = false;              // it may be captured
  bool operator==(const nic&) const = default;
};

// The interfaces that are up and not loopback, with their IPv4 addresses;
// those with the broadcast flag, other than skip and without a mesh address,
// may be captured.
std::vector<nic> nics(const std::string& skip);

// The callback of a capture: one captured IPv4 packet (after its link
// header).
using seenFunc = std::function<void(std::span<const std::uint8_t>)>;

// The capture of this machine's broadcasts on the wanted interfaces.
class watcher {
 public:
  virtual ~watcher() = default;
  // Ends every capture; a closed watcher opens nothing again. Capture tasks
  // may still be ending: they are joined when the watcher is destroyed.
  virtual void close() = 0;
  // Captures on the scan's interfaces marked broadcast, and on no others.
  virtual void refresh(const std::vector<nic>& scan) = 0;
};

// This platform's watcher: packet filter devices on macOS, packet sockets
// on Linux.
std::unique_ptr<watcher> newWatcher(seenFunc seen, logger::Logf logf);

// The send side of the forwarder: a raw IPv4 socket for UDP.
class sender {
 public:
  virtual ~sender() = default;
  // Sends a UDP header and payload from src to dst.
  virtual errors::Expected<void> send(std::span<const std::uint8_t> udp, netaddr::Addr src, netaddr::Addr dst) = 0;
};

// A raw IPv4 socket for protocol UDP that reads nothing; each copy leaves
// with src as its source address, the one its checksum was computed over.
errors::Expected<std::unique_ptr<sender>> openRawSender();

class Forwarder {
 public:
  struct Config {
    logger::Logf logf;
    // The tunnel's own interface: never captured.
    std::string skip;
    const clock::Clock* clk = &clock::System();
    // Defaults: openRawSender, newWatcher, and nics(skip).
    std::function<errors::Expected<std::unique_ptr<sender>>()> openSender;
    std::function<std::unique_ptr<watcher>(seenFunc, logger::Logf)> newWatcher;
    std::function<std::vector<nic>()> scan;
  };
  struct Stats {
    int peers = 0;             // of the running forwarding; 0 while off
    std::uint64_t carried = 0;  // broadcasts forwarded since switched on
    std::string problem;       // why the last switch-on failed
  };

  explicit Forwarder(Config cfg);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Forwards this machine's broadcasts from self to the first 32 peers;
  // no peers switches forwarding off.
  void Set(netaddr::Addr self, const std::vector<netaddr::Addr>& peers) QM_EXCLUDES(mu_);
  void Close() QM_EXCLUDES(mu_) { Set(netaddr::Addr(), {}); }
  Stats Status() QM_EXCLUDES(mu_);

  // One captured IPv4 packet.
  void seen(std::span<const std::uint8_t> packet) QM_EXCLUDES(mu_);

 private:
  // What a switch-off leaves to be joined once the lock is let go.
  struct retired {
    std::unique_ptr<watcher> watch;
    std::unique_ptr<task::Group> keepUp;
  };

  errors::Expected<void> onLocked() QM_REQUIRES(mu_);
  void offLocked() QM_REQUIRES(mu_);
  void keepUp(watcher* w, task::Context stop) QM_EXCLUDES(mu_);
  // Joins the tasks and frees the watchers of earlier switch-offs.
  void reap() QM_EXCLUDES(mu_);

  Config cfg_;
  task::Mutex mu_;
  netaddr::Addr self_ QM_GUARDED_BY(mu_);
  std::vector<netaddr::Addr> peers_ QM_GUARDED_BY(mu_);
  std::unique_ptr<sender> conn_ QM_GUARDED_BY(mu_);  // present exactly while forwarding is on
  std::unique_ptr<watcher> watch_ QM_GUARDED_BY(mu_);
  task::CancelFunc stop_ QM_GUARDED_BY(mu_);
  std::unique_ptr<task::Group> keepUp_ QM_GUARDED_BY(mu_);  // runs keepUp while forwarding is on
  std::string problem_ QM_GUARDED_BY(mu_);
  std::vector<netaddr::Prefix> own_ QM_GUARDED_BY(mu_);
  std::optional<gate> gate_ QM_GUARDED_BY(mu_);
  std::vector<retired> retired_ QM_GUARDED_BY(mu_);
  std::atomic<std::uint64_t> carried_{0};
};

}  // namespace qm::lancast
