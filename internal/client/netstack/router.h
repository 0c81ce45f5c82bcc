// The forwarding router: the device layer between the inbound filter and
// the port-rewriting layer. Packets from peers toward the subnets this node
// serves, the exit-node route or application addresses go to the userspace
// forwarding stack; everything else goes on to the operating system. Toward
// the WireGuard device it merges the operating system's packets with the
// stack's.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "internal/client/netstack/forwarder.h"
#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/context.h"
#include "internal/task/mutex.h"
#include "internal/tun/tun.h"

namespace qm::client {

// Whether a packet from a peer is one the node forwards itself.
bool forwardable(std::span<const std::uint8_t> pkt, const std::vector<netaddr::Prefix>& routes,
                 const std::set<netaddr::Addr>& apps, netaddr::Addr self);

// Whether a packet from a peer that the stack does not take may go on to
// the operating system: its destination is one of this node's own
// addresses, or lies inside what the node forwards for (its routes, the
// exit route among them, and the application addresses). Anything else
// would reach, through a system that forwards IP, networks the node does
// not offer.
bool forSystem(std::span<const std::uint8_t> pkt, const std::vector<netaddr::Prefix>& routes,
               const std::set<netaddr::Addr>& apps, const std::set<netaddr::Addr>& local);

// Makes the stack; tests give their own.
using forwarderFactory = std::function<errors::Expected<std::unique_ptr<forwarder>>(forwarder::emitFunc)>;

// Read reads the system's packets on the caller's thread and merges the
// stack's, taking turns while both wait; the stack wakes a Read waiting on
// the system. The stack's packets wait in a queue of kQueue; one that finds
// it full is dropped (the stack's TCP sends it again), since the stack hands
// them over holding its own lock; their buffers are used again (up to kSpare
// of them, of at most kSpareSize bytes each). Write hands a batch's forwarded packets to
// the stack at once. A failed read of the system is reported once and tried again
// after a pause that doubles while the failures go on (kReadRetryFirst up
// to kReadRetryMax); meanwhile the stack's packets still come.
// Locks: mu_ (the forwarding state) is taken before qmu_ (the stack's queue);
// Write holds mu_ across a batch so the stack cannot close mid-injection.
class netstackRouter final : public tun::Device {
 public:
  static constexpr std::size_t kQueue = 1024;
  static constexpr std::size_t kSpare = 256;
  static constexpr std::size_t kSpareSize = 2048;
  static constexpr std::chrono::milliseconds kReadRetryFirst{10};
  static constexpr std::chrono::milliseconds kReadRetryMax{2000};

  netstackRouter(std::shared_ptr<tun::Device> inner, logger::Logf logf, forwarderFactory make = newForwarder,
                 const clock::Clock& clk = clock::System());
  ~netstackRouter() override;

  // Replaces the served prefixes; an invalid self keeps the earlier one.
  errors::Expected<void> serve(const std::vector<netaddr::Prefix>& routes, netaddr::Addr self) QM_EXCLUDES(mu_);
  // Drops the served prefixes; keeps the application addresses.
  void closeServer() QM_EXCLUDES(mu_) { (void)serve({}, netaddr::Addr()); }
  // Sets (or with add, extends) the application addresses.
  errors::Expected<void> setApps(const std::vector<netaddr::Addr>& addrs, bool add) QM_EXCLUDES(mu_);
  // This node's own addresses (its mesh address, the service addresses it
  // hosts). From the first call on, packets from peers that the stack does
  // not take reach the system only when forSystem admits them.
  void setLocal(const std::vector<netaddr::Addr>& addrs) QM_EXCLUDES(mu_);
  // Whether a stack is running.
  bool forwarding() QM_EXCLUDES(mu_);

  // A failure of the system's side comes once; the system is read again
  // after the pause (for good only once the device is closed), and the
  // stack's packets come meanwhile.
  errors::Expected<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                     std::size_t offset) override QM_EXCLUDES(mu_, qmu_);
  errors::Expected<std::size_t> Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) override
      QM_EXCLUDES(mu_);
  errors::Expected<std::string> Name() override { return inner_->Name(); }
  errors::Expected<int> MTU() override { return inner_->MTU(); }
  std::size_t BatchSize() const override { return inner_->BatchSize(); }
  void Wake() override { inner_->Wake(); }
  int File() const override { return inner_->File(); }
  errors::Expected<void> Close() override QM_EXCLUDES(mu_, qmu_);

 private:
  errors::Expected<void> updateLocked() QM_REQUIRES(mu_);
  // Records a failed read of the system: the pause before the next.
  void osReadFailed(const errors::Error& err) QM_EXCLUDES(qmu_);
  void emit(std::span<const std::uint8_t> pkt) QM_EXCLUDES(qmu_);
  // Moves queued stack packets into bufs; returns the count.
  std::size_t takeStack(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                        std::size_t offset) QM_EXCLUDES(qmu_);

  std::shared_ptr<tun::Device> inner_;
  logger::Logf logf_;
  forwarderFactory make_;
  const clock::Clock& clk_;

  task::Mutex mu_ QM_ACQUIRED_BEFORE(qmu_);
  std::vector<netaddr::Prefix> routes_ QM_GUARDED_BY(mu_);
  std::optional<std::set<netaddr::Addr>> apps_ QM_GUARDED_BY(mu_);
  netaddr::Addr self_ QM_GUARDED_BY(mu_);
  std::optional<std::set<netaddr::Addr>> local_ QM_GUARDED_BY(mu_);
  std::unique_ptr<forwarder> fwd_ QM_GUARDED_BY(mu_);
  bool closed_ QM_GUARDED_BY(mu_) = false;

  task::Mutex qmu_;
  task::CondVar qcv_;  // packets once the system failed or while it pauses
  std::deque<std::vector<std::uint8_t>> fromStack_ QM_GUARDED_BY(qmu_);
  std::vector<std::vector<std::uint8_t>> spare_ QM_GUARDED_BY(qmu_);  // emptied buffers of fromStack_
  std::optional<errors::Error> osErr_ QM_GUARDED_BY(qmu_);  // the failure, until reported
  bool osFailed_ QM_GUARDED_BY(qmu_) = false;               // the device is closed
  std::optional<clock::MonoTime> osRetry_ QM_GUARDED_BY(qmu_);  // no system read before
  std::chrono::milliseconds osPause_ QM_GUARDED_BY(qmu_){0};    // the last pause, 0 after a success
  bool done_ QM_GUARDED_BY(qmu_) = false;
  bool stackTurn_ QM_GUARDED_BY(qmu_) = false;
};

// The router of the running engine, if any.
std::shared_ptr<netstackRouter> currentRouter();
// Sets the application addresses on the running engine's router.
errors::Expected<void> enableForwarding(const std::string& iface, const std::vector<netaddr::Addr>& addrs);
errors::Expected<void> addForwarding(const std::vector<netaddr::Addr>& addrs);
// Makes a router and records it as the current one.
std::shared_ptr<netstackRouter> newRouter(std::shared_ptr<tun::Device> inner, const std::string& iface,
                                          logger::Logf logf, forwarderFactory make = newForwarder,
                                          const clock::Clock& clk = clock::System());

}  // namespace qm::client
