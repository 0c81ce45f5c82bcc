// The allowed-IPs table: longest-prefix match from an address to a peer, for
// IPv4 and IPv6. One hash table per prefix length in use; a lookup probes the
// lengths present from the longest down. Each value's prefixes are indexed
// too, so that replacing or listing one peer's entries costs that peer's
// share only.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "internal/netaddr/netaddr.h"

namespace qm::wg {

template <class V>
class AllowedIPs {
 public:
  // Enters the prefix for v; a prefix held by another value moves to v.
  void Insert(netaddr::Prefix p, V v) {
    if (!p.IsValid()) return;
    p = p.Masked();
    Table& t = table(p.addr());
    auto& m = t.byLen[p.bits()];
    auto [it, added] = m.try_emplace(keyOf(p.addr(), p.bits()), v);
    if (!added) {
      if (it->second == v) return;
      forget(it->second, p);
      it->second = v;
    }
    byValue_[v].push_back(p);
    t.noteLen(p.bits());
  }

  // Removes the prefix when v holds it.
  void Remove(netaddr::Prefix p, V v) {
    if (!p.IsValid()) return;
    p = p.Masked();
    Table& t = table(p.addr());
    auto& m = t.byLen[p.bits()];
    auto it = m.find(keyOf(p.addr(), p.bits()));
    if (it == m.end() || it->second != v) return;
    m.erase(it);
    forget(v, p);
    t.dropEmpty();
  }

  // Removes every prefix of v, in time proportional to their number.
  void RemoveByValue(V v) {
    auto owned = byValue_.find(v);
    if (owned == byValue_.end()) return;
    for (const netaddr::Prefix& p : owned->second) table(p.addr()).byLen[p.bits()].erase(keyOf(p.addr(), p.bits()));
    byValue_.erase(owned);
    v4_.dropEmpty();
    v6_.dropEmpty();
  }

  // The value of the longest prefix holding a, or V{} when none does.
  V Lookup(netaddr::Addr a) const {
    const Table& t = a.Is4() ? v4_ : v6_;
    for (int len : t.lens) {
      const auto& m = t.byLen[len];
      auto it = m.find(keyOf(a, len));
      if (it != m.end()) return it->second;
    }
    return V{};
  }

  // The prefixes v holds, IPv4 first, each family by length then address.
  std::vector<netaddr::Prefix> Entries(V v) const {
    auto owned = byValue_.find(v);
    if (owned == byValue_.end()) return {};
    std::vector<netaddr::Prefix> out = owned->second;
    std::sort(out.begin(), out.end(), [](const netaddr::Prefix& a, const netaddr::Prefix& b) {
      if (a.addr().Is4() != b.addr().Is4()) return a.addr().Is4();
      if (a.bits() != b.bits()) return a.bits() < b.bits();
      return a.addr() < b.addr();
    });
    return out;
  }

 private:
  struct K {
    std::uint64_t hi = 0, lo = 0;
    bool operator==(const K&) const = default;
  };
  struct KHash {
    std::size_t operator()(const K& k) const { return std::hash<std::uint64_t>()(k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo); }
  };
  struct Table {
    std::array<std::unordered_map<K, V, KHash>, 129> byLen;
    std::vector<int> lens;  // lengths in use, longest first
    void noteLen(int len) {
      if (std::find(lens.begin(), lens.end(), len) == lens.end()) {
        lens.push_back(len);
        std::sort(lens.rbegin(), lens.rend());
      }
    }
    void dropEmpty() {
      std::erase_if(lens, [&](int len) { return byLen[len].empty(); });
    }
  };

  Table& table(netaddr::Addr a) { return a.Is4() ? v4_ : v6_; }

  void forget(V v, const netaddr::Prefix& p) {
    auto owned = byValue_.find(v);
    if (owned == byValue_.end()) return;
    std::erase(owned->second, p);
    if (owned->second.empty()) byValue_.erase(owned);
  }

  static K keyOf(netaddr::Addr a, int len) {
    K k;
    if (a.Is4()) {
      std::uint64_t v = a.Uint32();
      k.lo = len == 0 ? 0 : (v & (~std::uint64_t(0) << (32 - len)) & 0xffffffffULL);
      return k;
    }
    const auto& b = a.As16();
    for (int i = 0; i < 8; i++) {
      k.hi = k.hi << 8 | b[i];
      k.lo = k.lo << 8 | b[8 + i];
    }
    if (len <= 64) {
      k.hi = len == 0 ? 0 : k.hi & (~std::uint64_t(0) << (64 - len));
      k.lo = 0;
    } else if (len < 128) {
      k.lo &= ~std::uint64_t(0) << (128 - len);
    }
    return k;
  }

  static netaddr::Prefix prefixOf(const K& k, int len, bool four) {
    if (four) return netaddr::Prefix(netaddr::Addr::FromUint32(static_cast<std::uint32_t>(k.lo)), len);
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 8; i++) {
      b[i] = static_cast<std::uint8_t>(k.hi >> (56 - 8 * i));
      b[8 + i] = static_cast<std::uint8_t>(k.lo >> (56 - 8 * i));
    }
    return netaddr::Prefix(netaddr::Addr::From16(b), len);
  }

  Table v4_, v6_;
  // The prefixes each value holds (masked), so that a peer's own entries
  // are found without scanning everyone's.
  std::unordered_map<V, std::vector<netaddr::Prefix>> byValue_;
};

// Lookups for a run of packets, which mostly share their address: the last
// address's answer is reused. Valid while the table is not changed.
template <typename V>
class LastLookup {
 public:
  explicit LastLookup(const AllowedIPs<V>& t) : t_(t) {}
  V operator()(netaddr::Addr a) {
    if (a != last_) {
      last_ = a;
      value_ = t_.Lookup(a);
    }
    return value_;
  }

 private:
  const AllowedIPs<V>& t_;
  netaddr::Addr last_;
  V value_{};
};

}  // namespace qm::wg
