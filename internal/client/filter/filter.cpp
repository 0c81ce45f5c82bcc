#include "internal/client/filter/filter.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace qm::client {

namespace {

// The packet in buf from offset on, at most size bytes long.
std::span<const std::uint8_t> packetAt(std::span<std::uint8_t> buf, std::size_t offset,
                                       std::size_t size = SIZE_MAX) {
  if (offset > buf.size()) return {};
  return buf.subspan(offset, std::min(size, buf.size() - offset));
}

}  // namespace

filterTUN::filterTUN(std::shared_ptr<tun::Device> inner, const clock::Clock* clk, std::size_t maxReturnFlows)
    : inner_(std::move(inner)), clk_(clk), flows_(maxReturnFlows) {}

void filterTUN::set(const std::optional<PacketFilter>& filter) {
  auto rules = std::make_shared<const ruleList>(filter ? compileFilter(*filter) : ruleList{});
  task::WriterLock lock(mu_);
  active_ = filter.has_value();
  rules_ = std::move(rules);
}

void filterTUN::setFlowLogging(bool on) {
  task::WriterLock lock(mu_);
  if (!on) {
    counter_.reset();
  } else if (!counter_) {
    counter_ = std::make_shared<flowCounter>(clk_->Now());
  }
}

void filterTUN::setPortGate(portGate gate) {
  auto g = gate ? std::make_shared<const portGate>(std::move(gate)) : nullptr;
  task::WriterLock lock(mu_);
  gate_ = std::move(g);
}

std::optional<FlowReport> filterTUN::takeFlows() {
  auto c = current().counter;
  if (!c) return std::nullopt;
  return c->take(clk_->Now());
}

filterTUN::settings filterTUN::current() {
  task::ReaderLock lock(mu_);
  return settings{active_, rules_, counter_, gate_};
}

std::size_t filterTUN::returnFlows() {
  task::MutexLock lock(flowMu_);
  return flows_.size();
}

bool filterTUN::verdict(std::span<const std::uint8_t> pkt, const ruleList& rules, clock::MonoTime now) {
  packetInfo p;
  if (!parse(pkt, p)) return false;
  if (flow f; answeredFlow(p, f)) {
    task::MutexLock lock(flowMu_);
    if (flows_.answer(f, now)) return true;
  }
  return rulesAdmit(rules, p);
}

bool filterTUN::gateAdmits(std::span<const std::uint8_t> pkt, const portGate& gate, clock::MonoTime now) {
  packetInfo p;
  if (!parse(pkt, p) || !p.hasPorts || p.fragment) return true;
  if (p.proto == kProtoTCP) {
    // The flags byte: 13 bytes into the TCP header.
    std::size_t ihl = static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
    if (pkt.size() <= ihl + 13) return true;
    std::uint8_t flags = pkt[ihl + 13];
    constexpr std::uint8_t kSYN = 0x02, kACK = 0x10;
    if ((flags & kSYN) == 0 || (flags & kACK) != 0) return true;
  } else if (p.proto == kProtoUDP) {
    if (flow f; answeredFlow(p, f)) {
      task::MutexLock lock(flowMu_);
      if (flows_.answer(f, now)) return true;
    }
  } else {
    return true;
  }
  return gate(p.proto, p.dst, p.dstPort);
}

bool filterTUN::allowIn(std::span<const std::uint8_t> pkt) {
  settings s = current();
  return verdict(pkt, *s.rules, clk_->MonoNow());
}

std::size_t filterTUN::takeAnswers(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                   std::size_t offset) {
  task::MutexLock lock(answerMu_);
  std::size_t n = 0;
  while (!answers_.empty() && n < bufs.size() && n < sizes.size()) {
    const auto& a = answers_.front();
    if (offset <= bufs[n].size() && bufs[n].size() - offset >= a.size()) {
      std::copy(a.begin(), a.end(), bufs[n].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[n++] = a.size();
    }
    answers_.pop_front();
  }
  return n;
}

errors::Expected<std::size_t> filterTUN::Read(std::span<const std::span<std::uint8_t>> bufs,
                                              std::span<std::size_t> sizes, std::size_t offset) {
  // Answers to refused packets go first, uncounted and unremembered: they
  // start no flow of this node's.
  if (std::size_t a = takeAnswers(bufs, sizes, offset); a > 0) return a;
  auto n = inner_->Read(bufs, sizes, offset);
  if (n && *n == 0) return takeAnswers(bufs, sizes, offset);
  if (!n) return n;
  std::size_t count = std::min({*n, bufs.size(), sizes.size()});
  auto packet = [&](std::size_t i) { return packetAt(bufs[i], offset, sizes[i]); };
  settings s = current();
  if (s.counter && count > 0) {
    task::MutexLock lock(s.counter->mu);
    for (std::size_t i = 0; i < count; i++) s.counter->addLocked(packet(i), Passage::kLeaving);
  }
  // The gate, too, lets answers to this node's own datagrams through.
  if ((s.active || s.gate) && count > 0) {
    clock::MonoTime now = clk_->MonoNow();
    task::MutexLock lock(flowMu_);
    for (std::size_t i = 0; i < count; i++) {
      if (flow f; outFlow(packet(i), f)) flows_.touch(f, now);
    }
    flows_.sweep(now);
  }
  return n;
}

errors::Expected<std::size_t> filterTUN::Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) {
  settings s = current();
  if (!s.active && !s.gate) {
    if (s.counter) {
      task::MutexLock lock(s.counter->mu);
      for (const auto& b : bufs) s.counter->addLocked(packetAt(b, offset), Passage::kDelivered);
    }
    return inner_->Write(bufs, offset);
  }
  if (s.counter) {
    // Held across the batch and the inner write, so that a report never
    // splits a batch.
    task::MutexLock lock(s.counter->mu);
    return writeFiltered(bufs, offset, s);
  }
  return writeFiltered(bufs, offset, s);
}

errors::Expected<std::size_t> filterTUN::writeFiltered(std::span<const std::span<std::uint8_t>> bufs,
                                                       std::size_t offset, const settings& s) {
  // The buffers that pass, reused by each writing thread.
  thread_local std::vector<std::span<std::uint8_t>> kept;
  kept.clear();
  clock::MonoTime now = clk_->MonoNow();
  bool answered = false;
  for (const auto& b : bufs) {
    auto pkt = packetAt(b, offset);
    bool ok = !s.active || verdict(pkt, *s.rules, now);
    if (ok && s.gate && !gateAdmits(pkt, *s.gate, now)) {
      ok = false;
      if (auto a = closedPortAnswer(pkt); !a.empty()) {
        task::MutexLock lock(answerMu_);
        if (answers_.size() < kMaxAnswers) {
          answers_.push_back(std::move(a));
          answered = true;
        }
      }
    }
    if (s.counter) {
      s.counter->mu.AssertHeld();
      s.counter->addLocked(pkt, ok ? Passage::kDelivered : Passage::kBlocked);
    }
    if (ok) kept.push_back(b);
  }
  if (answered) inner_->Wake();
  if (!kept.empty()) {
    auto w = kept.size() == bufs.size() ? inner_->Write(bufs, offset) : inner_->Write(kept, offset);
    if (!w) return w;
  }
  return bufs.size();
}

}  // namespace qm::client
