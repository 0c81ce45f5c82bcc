// The inbound packet filter: the layer of the engine's device chain right
// under the WireGuard device. Packets from peers (Write) pass when they
// answer a flow this node started lately or when a rule of the network
// map's filter admits them, and are dropped silently otherwise; while no
// filter is in force every packet passes. Packets toward peers (Read) are
// never filtered, only remembered. While flow logging is on, every packet
// in both directions is also counted for the map request's flow report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/client/filter/flows.h"
#include "internal/client/filter/rules.h"
#include "internal/client/records/records.h"
#include "internal/clock/clock.h"
#include "internal/task/mutex.h"
#include "internal/tun/tun.h"

namespace qm::client {

// The device's own operations are called by the WireGuard device's tasks,
// Read and Write concurrently; set, setFlowLogging and takeFlows by the map
// loop.
//
// Locks: mu_ (reader/writer) guards what the map sets; packet paths hold it
// shared only to copy that out. flowMu_ guards the return-traffic table,
// for one batch of Read or one lookup of Write. A counter's own lock is
// taken before flowMu_ and mu_ (in Write it is held across the batch and
// the inner write); mu_ and flowMu_ are never held together. No lock is
// held while the inner device reads.
// Who may receive a new flow from a peer on this node: asked for the first
// packet of a TCP connection (SYN without ACK) and for a UDP datagram that
// answers nothing this node sent, with the protocol, the destination
// address and port (host order); false refuses the packet, which is
// answered as a closed port would be (a TCP reset, an ICMP port
// unreachable), the answer handed up among the packets Read gives.
using portGate = std::function<bool(std::uint8_t proto, std::uint32_t dst, std::uint16_t port)>;

class filterTUN final : public tun::Device {
 public:
  explicit filterTUN(std::shared_ptr<tun::Device> inner, const clock::Clock* clk = &clock::System(),
                     std::size_t maxReturnFlows = returnTable::kDefaultLimit);

  // The map's filter: absent turns filtering off; present turns it on with
  // its usable rules (none at all admits only return traffic). The
  // return-traffic table stays as it is.
  void set(const std::optional<PacketFilter>& filter) QM_EXCLUDES(mu_);
  // On starts a counting period unless one runs; off drops the counter and
  // what it counted.
  void setFlowLogging(bool on) QM_EXCLUDES(mu_);
  // The gate for new flows, in force whether or not a filter is; none
  // removes it.
  void setPortGate(portGate gate) QM_EXCLUDES(mu_);
  // The counts since logging came on or the last take; none when logging is
  // off or nothing was counted.
  std::optional<FlowReport> takeFlows() QM_EXCLUDES(mu_);

  // The verdict on one arriving packet (also counted as return traffic).
  bool allowIn(std::span<const std::uint8_t> pkt) QM_EXCLUDES(mu_, flowMu_);
  // Flows in the return-traffic table now.
  std::size_t returnFlows() QM_EXCLUDES(flowMu_);

  errors::Expected<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                     std::size_t offset) override QM_EXCLUDES(mu_, flowMu_);
  errors::Expected<std::size_t> Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) override
      QM_EXCLUDES(mu_, flowMu_);
  errors::Expected<std::string> Name() override { return inner_->Name(); }
  errors::Expected<int> MTU() override { return inner_->MTU(); }
  std::size_t BatchSize() const override { return inner_->BatchSize(); }
  int File() const override { return inner_->File(); }
  void Wake() override { inner_->Wake(); }
  errors::Expected<void> Close() override { return inner_->Close(); }

 private:
  using ruleList = std::vector<compiledRule>;
  // What a batch works with, copied under mu_.
  struct settings {
    bool active = false;
    std::shared_ptr<const ruleList> rules;
    std::shared_ptr<flowCounter> counter;
    std::shared_ptr<const portGate> gate;
  };
  // The gate's verdict on an arriving packet.
  bool gateAdmits(std::span<const std::uint8_t> pkt, const portGate& gate, clock::MonoTime now) QM_EXCLUDES(flowMu_);
  settings current() QM_EXCLUDES(mu_);
  bool verdict(std::span<const std::uint8_t> pkt, const ruleList& rules, clock::MonoTime now) QM_EXCLUDES(flowMu_);
  errors::Expected<std::size_t> writeFiltered(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset,
                                              const settings& s) QM_EXCLUDES(flowMu_);

  std::shared_ptr<tun::Device> inner_;
  const clock::Clock* clk_;
  task::SharedMutex mu_;
  bool active_ QM_GUARDED_BY(mu_) = false;
  std::shared_ptr<const ruleList> rules_ QM_GUARDED_BY(mu_) = std::make_shared<const ruleList>();
  std::shared_ptr<flowCounter> counter_ QM_GUARDED_BY(mu_);
  std::shared_ptr<const portGate> gate_ QM_GUARDED_BY(mu_);
  // Answers to refused packets, waiting for Read (at most kMaxAnswers).
  static constexpr std::size_t kMaxAnswers = 64;
  task::Mutex answerMu_;
  std::deque<std::vector<std::uint8_t>> answers_ QM_GUARDED_BY(answerMu_);
  // Moves waiting answers into bufs; their count.
  std::size_t takeAnswers(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                          std::size_t offset) QM_EXCLUDES(answerMu_);
  task::Mutex flowMu_;
  returnTable flows_ QM_GUARDED_BY(flowMu_);
};

}  // namespace qm::client
