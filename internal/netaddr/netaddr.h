// IP addresses, address-and-port pairs and prefixes as small values.
//
// Addr holds an IPv4 or IPv6 address (no zone: ZonedAddrPort carries one) in 17 bytes and never
// allocates. Text forms follow the usual rules: dotted decimal for IPv4,
// RFC 5952 for IPv6 (lower case, the longest run of two or more zero groups
// shortened to "::", IPv4-mapped addresses as ::ffff:a.b.c.d). An IPv4 address
// and its IPv4-mapped IPv6 form are different values; Unmap turns the second
// into the first.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/errors/errors.h"

struct sockaddr;
struct sockaddr_storage;

namespace qm::netaddr {

// Longest text any of the types below produces: "[" IPv6 "]:" port.
inline constexpr std::size_t kMaxTextLen = 1 + 45 + 2 + 5;

class Addr {
 public:
  // The zero Addr is invalid (neither IPv4 nor IPv6).
  constexpr Addr() = default;

  static constexpr Addr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    Addr r;
    r.kind_ = kV4;
    r.b_[10] = 0xff;
    r.b_[11] = 0xff;
    r.b_[12] = a;
    r.b_[13] = b;
    r.b_[14] = c;
    r.b_[15] = d;
    return r;
  }
  static constexpr Addr From4(const std::array<std::uint8_t, 4>& a) { return V4(a[0], a[1], a[2], a[3]); }
  static constexpr Addr From16(const std::array<std::uint8_t, 16>& a) {
    Addr r;
    r.kind_ = kV6;
    r.b_ = a;
    return r;
  }
  // 4 bytes give IPv4, 16 bytes IPv6; any other length an invalid Addr.
  static Addr FromSlice(std::span<const std::uint8_t> b);
  // From the host-order IPv4 number (0x7f000001 is 127.0.0.1).
  static constexpr Addr FromUint32(std::uint32_t v) {
    return V4(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
  }

  // Parses "192.0.2.1" or "2001:db8::1" (also "::ffff:192.0.2.1"). Zones,
  // leading zeros in IPv4 parts and surrounding blanks are refused.
  static errors::Expected<Addr> Parse(std::string_view s);

  static constexpr Addr IPv4Unspecified() { return V4(0, 0, 0, 0); }
  static constexpr Addr IPv6Unspecified() { return From16({}); }
  static constexpr Addr IPv6Loopback() {
    std::array<std::uint8_t, 16> b{};
    b[15] = 1;
    return From16(b);
  }

  constexpr bool IsValid() const { return kind_ != kInvalid; }
  constexpr bool Is4() const { return kind_ == kV4; }
  constexpr bool Is6() const { return kind_ == kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  constexpr bool Is4In6() const {
    if (kind_ != kV6) return false;
    for (int i = 0; i < 10; i++) {
      if (b_[i] != 0) return false;
    }
    return b_[10] == 0xff && b_[11] == 0xff;
  }
  // The IPv4 address inside an IPv4-mapped address; every other Addr as is.
  constexpr Addr Unmap() const {
    if (!Is4In6()) return *this;
    Addr r = *this;
    r.kind_ = kV4;
    return r;
  }
  // The IPv4-mapped form of an IPv4 address; every other Addr as is.
  constexpr Addr Map() const {
    if (kind_ != kV4) return *this;
    Addr r = *this;
    r.kind_ = kV6;
    return r;
  }
  // 32, 128, or 0 for an invalid Addr.
  constexpr int BitLen() const { return kind_ == kV4 ? 32 : kind_ == kV6 ? 128 : 0; }

  // The 4 bytes of an IPv4 address (also of an IPv4-mapped one).
  constexpr std::array<std::uint8_t, 4> As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }
  // The 16-byte form; an IPv4 address in its IPv4-mapped form.
  constexpr std::array<std::uint8_t, 16> As16() const { return b_; }
  // The address bytes (4 for IPv4, 16 for IPv6, none when invalid), viewing
  // this Addr: keep it alive while the span is used.
  std::span<const std::uint8_t> Bytes() const {
    return kind_ == kV4 ? std::span<const std::uint8_t>(b_).subspan(12)
                        : kind_ == kV6 ? std::span<const std::uint8_t>(b_) : std::span<const std::uint8_t>();
  }
  constexpr std::uint32_t Uint32() const {
    return std::uint32_t(b_[12]) << 24 | std::uint32_t(b_[13]) << 16 | std::uint32_t(b_[14]) << 8 | b_[15];
  }

  // Classification; an IPv4-mapped address is judged by its IPv4 address
  // except for IsUnspecified.
  bool IsUnspecified() const;  // 0.0.0.0, ::
  bool IsLoopback() const;     // 127.0.0.0/8, ::1
  bool IsPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;    // 169.254/16, fe80::/10
  bool IsLinkLocalMulticast() const;  // 224.0.0.0/24, ff02::/16
  bool IsMulticast() const;           // 224/4, ff00::/8
  bool IsGlobalUnicast() const;       // valid, not any of the above, not broadcast
  bool IsCGNAT() const;               // 100.64.0.0/10, the mesh address range

  // Text form; "invalid IP" for an invalid Addr.
  std::string String() const;
  // Writes the text form to buf (at least kMaxTextLen bytes) and returns
  // its length.
  std::size_t Format(char* buf) const;

  friend constexpr bool operator==(const Addr&, const Addr&) = default;
  // Invalid before IPv4 before IPv6, then by the bytes.
  friend constexpr std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
    return a.b_ <=> b.b_;
  }

 private:
  static constexpr std::uint8_t kInvalid = 0, kV4 = 1, kV6 = 2;
  std::array<std::uint8_t, 16> b_{};
  std::uint8_t kind_ = kInvalid;
};

class AddrPort {
 public:
  constexpr AddrPort() = default;
  constexpr AddrPort(Addr a, std::uint16_t port) : addr_(a), port_(port) {}

  // Parses "192.0.2.1:41642" or "[2001:db8::1]:41642"; brackets are
  // required around IPv6 and refused around IPv4.
  static errors::Expected<AddrPort> Parse(std::string_view s);

  // From a socket address of family AF_INET or AF_INET6 (an IPv4-mapped
  // IPv6 address stays IPv6); an invalid AddrPort for anything else.
  static AddrPort FromSockaddr(const sockaddr* sa, socklen_t len);
  static AddrPort FromSockaddr(const sockaddr_storage& ss);
  // Fills ss and returns its length, or 0 for an invalid address. With
  // mapV4 an IPv4 address is written as AF_INET6 ::ffff:a.b.c.d, for
  // sockets of family AF_INET6.
  socklen_t ToSockaddr(sockaddr_storage& ss, bool mapV4 = false) const;

  constexpr const Addr& addr() const { return addr_; }
  constexpr std::uint16_t port() const { return port_; }
  constexpr bool IsValid() const { return addr_.IsValid(); }

  // "192.0.2.1:41642", "[::1]:41642"; "invalid AddrPort" when invalid.
  std::string String() const;
  std::size_t Format(char* buf) const;

  friend constexpr bool operator==(const AddrPort&, const AddrPort&) = default;
  friend constexpr std::strong_ordering operator<=>(const AddrPort&, const AddrPort&) = default;

 private:
  Addr addr_;
  std::uint16_t port_ = 0;
};

// An address and port with the zone that an IPv6 link-local address needs
// to mean anything ("[fe80::1%eth0]:53": the interface it is reached
// through, by name or number). Without a zone it is an AddrPort.
class ZonedAddrPort {
 public:
  ZonedAddrPort() = default;
  ZonedAddrPort(AddrPort ap) : ap_(ap) {}  // NOLINT: every AddrPort is one
  ZonedAddrPort(AddrPort ap, std::string zone) : ap_(ap), zone_(std::move(zone)) {}

  // What AddrPort::Parse reads, and "[fe80::1%eth0]:53".
  static errors::Expected<ZonedAddrPort> Parse(std::string_view s);
  // A bare address, zone optional: "fe80::1%eth0", "192.0.2.1".
  static errors::Expected<std::pair<Addr, std::string>> ParseAddr(std::string_view s);

  const AddrPort& addrPort() const { return ap_; }
  const Addr& addr() const { return ap_.addr(); }
  std::uint16_t port() const { return ap_.port(); }
  const std::string& zone() const { return zone_; }

  // The socket address with the zone's interface index as its scope; an
  // error for an invalid address or an interface that does not exist.
  errors::Expected<socklen_t> ToSockaddr(sockaddr_storage& ss) const;
  // "[fe80::1%eth0]:53"; AddrPort's text without a zone.
  std::string String() const;

  friend bool operator==(const ZonedAddrPort&, const ZonedAddrPort&) = default;

 private:
  AddrPort ap_;
  std::string zone_;
};

class Prefix {
 public:
  constexpr Prefix() = default;
  // bits outside 0..BitLen of the address give an invalid Prefix. The
  // address is kept as given; Masked clears the host bits.
  constexpr Prefix(Addr a, int bits) {
    if (a.IsValid() && bits >= 0 && bits <= a.BitLen()) {
      addr_ = a;
      bits_ = static_cast<std::int16_t>(bits);
    }
  }

  // Parses "10.1.0.0/16" or "fd7a::/48". Host bits may be set (they are
  // kept); the bit count is decimal without a sign or leading zero.
  static errors::Expected<Prefix> Parse(std::string_view s);

  constexpr const Addr& addr() const { return addr_; }
  // The prefix length, or -1 when invalid.
  constexpr int bits() const { return bits_; }
  constexpr bool IsValid() const { return bits_ >= 0; }
  constexpr bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // The same prefix with the host bits cleared.
  Prefix Masked() const;
  // True when ip is of the same family and inside. An IPv4-mapped address
  // is not inside an IPv4 prefix (Unmap it first).
  bool Contains(Addr ip) const;
  bool Overlaps(Prefix o) const;

  // "10.1.0.0/16"; "invalid Prefix" when invalid.
  std::string String() const;
  std::size_t Format(char* buf) const;

  friend constexpr bool operator==(const Prefix&, const Prefix&) = default;
  friend constexpr std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
    if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
    return a.bits_ <=> b.bits_;
  }

 private:
  Addr addr_;
  std::int16_t bits_ = -1;
};

// The prefix of the given length that holds ip (host bits cleared); an
// invalid Prefix when bits is out of range.
Prefix PrefixOf(Addr ip, int bits);

}  // namespace qm::netaddr

template <>
struct std::hash<qm::netaddr::Addr> {
  std::size_t operator()(const qm::netaddr::Addr& a) const noexcept;
};
template <>
struct std::hash<qm::netaddr::AddrPort> {
  std::size_t operator()(const qm::netaddr::AddrPort& a) const noexcept;
};
template <>
struct std::hash<qm::netaddr::Prefix> {
  std::size_t operator()(const qm::netaddr::Prefix& p) const noexcept;
};

namespace qm::netaddr::detail {
template <class T>
struct Formatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    char buf[kMaxTextLen];
    std::size_t n = v.Format(buf);
    return std::copy(buf, buf + n, ctx.out());
  }
};
}  // namespace qm::netaddr::detail

template <>
struct fmt::formatter<qm::netaddr::Addr> : qm::netaddr::detail::Formatter<qm::netaddr::Addr> {};
template <>
struct fmt::formatter<qm::netaddr::AddrPort> : qm::netaddr::detail::Formatter<qm::netaddr::AddrPort> {};
template <>
struct fmt::formatter<qm::netaddr::Prefix> : qm::netaddr::detail::Formatter<qm::netaddr::Prefix> {};
