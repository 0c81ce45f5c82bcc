#include "internal/client/filter/flows.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::client {

void returnTable::refresh(order::iterator it, clock::MonoTime now) {
  // Callers on different threads read the time before they take the lock;
  // keeping the newest time at the back keeps the list in time order.
  if (!order_.empty()) now = std::max(now, order_.back().at);
  it->at = now;
  order_.splice(order_.end(), order_, it);
}

void returnTable::touch(const flow& f, clock::MonoTime now) {
  if (auto it = index_.find(f); it != index_.end()) {
    refresh(it->second, now);
    return;
  }
  if (index_.size() >= limit_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back({f, order_.empty() ? now : std::max(now, order_.back().at)});
  index_.emplace(f, std::prev(order_.end()));
}

bool returnTable::answer(const flow& f, clock::MonoTime now) {
  auto it = index_.find(f);
  if (it == index_.end() || now - it->second->at >= kTTL) return false;
  refresh(it->second, now);
  return true;
}

void returnTable::sweep(clock::MonoTime now) {
  if (now - lastSweep_ < kSweepEvery) return;
  lastSweep_ = now;
  while (!order_.empty() && now - order_.front().at > kTTL) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

void flowCounter::addLocked(std::span<const std::uint8_t> pkt, Passage how) {
  packetInfo p;
  if (!parse(pkt, p)) return;
  flowKey k = how == Passage::kLeaving ? flowKey{p.proto, p.src, p.srcPort, p.dst, p.dstPort}
                      : flowKey{p.proto, p.dst, p.dstPort, p.src, p.srcPort};
  auto it = conns_.find(k);
  if (it == conns_.end()) {
    if (conns_.size() >= kMaxKeys) return;
    it = conns_.emplace(k, flowStats{}).first;
  }
  flowStats& s = it->second;
  switch (how) {
    case Passage::kLeaving:
      s.txPkts++;
      s.txBytes += pkt.size();
      break;
    case Passage::kBlocked:
      s.blocked++;
      break;
    case Passage::kDelivered:
      s.rxPkts++;
      s.rxBytes += pkt.size();
      break;
  }
}

std::optional<FlowReport> flowCounter::take(clock::Time now) {
  std::unordered_map<flowKey, flowStats, flowHash> conns;
  clock::Time start;
  {
    task::MutexLock lock(mu);
    conns.swap(conns_);
    start = std::exchange(start_, now);
  }
  if (conns.empty()) return std::nullopt;
  FlowReport r;
  r.start = start.UTC();
  r.end = now.UTC();
  r.conns.reserve(conns.size());
  for (const auto& [k, s] : conns) {
    r.conns.push_back(FlowConn{
        .proto = protoName(k.proto),
        .src = endpointText(k.local, k.localPort),
        .dst = endpointText(k.remote, k.remotePort),
        .txPkts = s.txPkts,
        .txBytes = s.txBytes,
        .rxPkts = s.rxPkts,
        .rxBytes = s.rxBytes,
        .blocked = s.blocked,
    });
  }
  if (r.conns.size() > kMaxReport) {
    auto weight = [](const FlowConn& c) { return c.txBytes + c.rxBytes + c.blocked; };
    std::partial_sort(r.conns.begin(), r.conns.begin() + kMaxReport, r.conns.end(),
                      [&](const FlowConn& a, const FlowConn& b) { return weight(a) > weight(b); });
    r.conns.resize(kMaxReport);
  }
  return r;
}

}  // namespace qm::client
