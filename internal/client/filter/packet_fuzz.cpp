// Fuzz target for the filter's packet parser: whatever a peer sends, parsing
// stays inside the packet, and the verdicts and counts agree with it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/client/filter/filter.h"
#include "internal/client/filter/flows.h"
#include "internal/client/filter/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::client;
  std::span<const std::uint8_t> in(data, size);
  packetInfo p;
  bool ok = parse(in, p);
  if (ok) {
    std::size_t hlen = std::size_t{data[0] & 0x0fu} * 4;
    if (size < 20 || hlen < 20 || hlen > size || data[0] >> 4 != 4) std::abort();
    if (p.hasPorts && (p.fragment || size < hlen + 4 || (p.proto != kProtoTCP && p.proto != kProtoUDP))) std::abort();
  }
  flow f;
  if (outFlow(in, f) && !ok) std::abort();
  if (ok && answeredFlow(p, f) && f.local != p.dst) std::abort();

  static const auto rules = compileFilter(PacketFilter{.rules = {
      {.src = {"0.0.0.0/0"}, .dst = {"100.64.0.0/10"}, .proto = "tcp", .ports = {{22, 22}, {8000, 9000}}},
      {.src = {"100.64.0.0/10"}, .dst = {"0.0.0.0/0"}, .proto = "any", .ports = {{0, 65535}}},
  }});
  if (ok && rulesAdmit(rules, p) && !(p.src >> 22 == (100u << 2 | 1u) || p.proto == kProtoTCP)) std::abort();

  flowCounter c(qm::clock::Time{});
  {
    qm::task::MutexLock lock(c.mu);
    c.addLocked(in, Passage::kLeaving);
    c.addLocked(in, Passage::kBlocked);
  }
  auto r = c.take(qm::clock::Time{});
  if (ok != r.has_value()) std::abort();
  if (r) {
    std::uint64_t tx = 0, blocked = 0;
    for (const auto& e : r->conns) tx += e.txBytes, blocked += e.blocked;
    if (r->conns.empty() || r->conns.size() > 2 || tx != size || blocked != 1) std::abort();
  }
  return 0;
}
