#include "internal/stun/stun.h"

#include <openssl/rand.h>

#include <cstring>
#include <optional>

namespace qm::stun {

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kAttrMappedAddress = 0x0001;
constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// An address value: reserved byte, family, port, address. With xorKey the
// port and address are XORed with the cookie and transaction id (the 16
// bytes starting at offset 4 of the header).
std::optional<netaddr::AddrPort> decodeAddress(std::span<const std::uint8_t> v, const std::uint8_t* xorKey) {
  if (v.size() < 8) return std::nullopt;
  std::size_t n = v[1] == 0x01 ? 4 : v[1] == 0x02 ? 16 : 0;
  if (n == 0 || v.size() < 4 + n) return std::nullopt;
  std::uint16_t port = u16(v.data() + 2);
  std::array<std::uint8_t, 16> a{};
  std::memcpy(a.data(), v.data() + 4, n);
  if (xorKey != nullptr) {
    port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    for (std::size_t i = 0; i < n; i++) a[i] ^= xorKey[i];
  }
  netaddr::Addr ip = n == 4 ? netaddr::Addr::V4(a[0], a[1], a[2], a[3]) : netaddr::Addr::From16(a).Unmap();
  return netaddr::AddrPort(ip, port);
}

}  // namespace

bool Is(std::span<const std::uint8_t> b) {
  return b.size() >= kHeaderLen && b[0] < 64 && u32(b.data() + 4) == kMagicCookie &&
         b.size() >= kHeaderLen + u16(b.data() + 2);
}

TxID NewTxID() {
  TxID id{};
  // RAND_bytes only fails when the system's random source is unusable; the
  // id then stays zero, which still pairs answers with requests.
  (void)RAND_bytes(id.data(), static_cast<int>(id.size()));
  return id;
}

std::array<std::uint8_t, kHeaderLen> Request(const TxID& txid) {
  std::array<std::uint8_t, kHeaderLen> r{};
  r[0] = kBindingRequest >> 8;
  r[1] = kBindingRequest & 0xff;
  r[4] = kMagicCookie >> 24;
  r[5] = (kMagicCookie >> 16) & 0xff;
  r[6] = (kMagicCookie >> 8) & 0xff;
  r[7] = kMagicCookie & 0xff;
  std::memcpy(r.data() + 8, txid.data(), txid.size());
  return r;
}

errors::Expected<netaddr::AddrPort> ParseResponse(std::span<const std::uint8_t> b, TxID& txid) {
  txid = {};
  if (!Is(b)) return errors::Fail("stun: not a binding success response");
  std::memcpy(txid.data(), b.data() + 8, txid.size());
  if (u16(b.data()) != kBindingSuccess) return errors::Fail("stun: not a binding success response");

  std::span<const std::uint8_t> attrs = b.subspan(kHeaderLen, u16(b.data() + 2));
  std::optional<netaddr::AddrPort> mapped;
  while (attrs.size() >= 4) {
    std::uint16_t type = u16(attrs.data());
    std::size_t len = u16(attrs.data() + 2);
    if (len > attrs.size() - 4) break;
    std::span<const std::uint8_t> value = attrs.subspan(4, len);
    if (type == kAttrXorMappedAddress) {
      if (auto ap = decodeAddress(value, b.data() + 4)) return *ap;
    } else if (type == kAttrMappedAddress) {
      if (auto ap = decodeAddress(value, nullptr)) mapped = ap;
    }
    std::size_t step = 4 + ((len + 3) & ~std::size_t{3});
    if (step >= attrs.size()) break;
    attrs = attrs.subspan(step);
  }
  if (mapped) return *mapped;
  return errors::Fail("stun: response has no mapped address");
}

}  // namespace qm::stun
