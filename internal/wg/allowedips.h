// The allowed-IPs table: longest-prefix match from an address to a peer, for
// IPv4 and IPv6. One hash table per prefix length in use; a lookup probes the
// lengths present from the longest down.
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
    Table& t = table(p.addr());
    auto& m = t.byLen[p.bits()];
    m[keyOf(p.addr(), p.bits())] = v;
    t.noteLen(p.bits());
  }

  // Removes the prefix when v holds it.
  void Remove(netaddr::Prefix p, V v) {
    if (!p.IsValid()) return;
    Table& t = table(p.addr());
    auto& m = t.byLen[p.bits()];
    auto it = m.find(keyOf(p.addr(), p.bits()));
    if (it != m.end() && it->second == v) m.erase(it);
    t.dropEmpty();
  }

  void RemoveByValue(V v) {
    for (Table* t : {&v4_, &v6_}) {
      for (auto& m : t->byLen) std::erase_if(m, [&](const auto& e) { return e.second == v; });
      t->dropEmpty();
    }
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
    std::vector<netaddr::Prefix> out;
    for (bool four : {true, false}) {
      const Table& t = four ? v4_ : v6_;
      for (int len = 0; len <= (four ? 32 : 128); len++) {
        std::vector<netaddr::Prefix> here;
        for (const auto& [k, val] : t.byLen[len]) {
          if (val == v) here.push_back(prefixOf(k, len, four));
        }
        std::sort(here.begin(), here.end());
        out.insert(out.end(), here.begin(), here.end());
      }
    }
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
};

}  // namespace qm::wg
