// The two tables the filter layer keeps about connections: the flows this
// node started (whose answers pass the filter), and the per-connection
// counters that flow logging reports to the coordination server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>

#include "internal/client/filter/packet.h"
#include "internal/client/records/records.h"
#include "internal/clock/clock.h"
#include "internal/task/mutex.h"

namespace qm::client {

// The flows that left this node lately, by the time of their last packet.
// A flow is honoured for 300 s after its last packet in either direction.
// The table holds at most `limit` flows: a new flow at the limit pushes out
// the one that has been quiet longest, so that nothing a peer makes this
// node send can grow it without end. Not locked: its owner locks it.
class returnTable {
 public:
  static constexpr std::chrono::seconds kTTL{300};
  static constexpr std::chrono::seconds kSweepEvery{30};
  static constexpr std::size_t kDefaultLimit = 65536;

  explicit returnTable(std::size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}

  // A leaving packet of f at now.
  void touch(const flow& f, clock::MonoTime now);
  // True when f is known and younger than the TTL; it is then touched.
  bool answer(const flow& f, clock::MonoTime now);
  // At most every 30 s: forgets the flows older than the TTL.
  void sweep(clock::MonoTime now);
  std::size_t size() const { return index_.size(); }
  std::size_t limit() const { return limit_; }

 private:
  struct entry {
    flow key;
    clock::MonoTime at;
  };
  using order = std::list<entry>;
  void refresh(order::iterator it, clock::MonoTime now);

  std::size_t limit_;
  order order_;  // least recently used first; times never decrease along it
  std::unordered_map<flow, order::iterator, flowHash> index_;
  clock::MonoTime lastSweep_{};
};

// One connection in the counter's terms, the same as the return-traffic
// table's: `local` and `localPort` on this node's side, `remote` and
// `remotePort` on the peer's.
using flowKey = flow;

struct flowStats {
  std::uint64_t txPkts = 0;
  std::uint64_t txBytes = 0;
  std::uint64_t rxPkts = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t blocked = 0;
};

// What became of a packet the flow counter sees.
enum class Passage {
  kLeaving,    // sent toward a peer
  kDelivered,  // arrived from a peer and passed the filter
  kBlocked,    // arrived from a peer and dropped by the filter
};

// The packets and bytes of each connection over one period, from its start
// to the next take.
class flowCounter {
 public:
  static constexpr std::size_t kMaxKeys = 8000;
  static constexpr std::size_t kMaxReport = 2000;

  explicit flowCounter(clock::Time start) : start_(start) {}

  // Counts one packet as what happened to it. Packets that are not IPv4 or
  // do not parse are not counted, nor those of a new connection once
  // kMaxKeys are known.
  void addLocked(std::span<const std::uint8_t> pkt, Passage how) QM_REQUIRES(mu);
  // Ends the period at now and starts the next one; no report when nothing
  // was counted. A report keeps the kMaxReport heaviest connections.
  std::optional<FlowReport> take(clock::Time now) QM_EXCLUDES(mu);

  task::Mutex mu;

 private:
  clock::Time start_ QM_GUARDED_BY(mu);
  std::unordered_map<flowKey, flowStats, flowHash> conns_ QM_GUARDED_BY(mu);
};

}  // namespace qm::client
