#include "internal/netaddr/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qm::netaddr {

namespace {

// The longest text inet_pton can accept for IPv6 (with an IPv4 tail).
constexpr std::size_t kMaxAddrText = 45;

bool parseInto(std::string_view s, Addr& out) {
  if (s.empty() || s.size() > kMaxAddrText) return false;
  char buf[kMaxAddrText + 1];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  bool v6 = s.find(':') != std::string_view::npos;
  if (!v6) {
    std::array<std::uint8_t, 4> b;
    if (inet_pton(AF_INET, buf, b.data()) != 1) return false;
    out = Addr::From4(b);
    return true;
  }
  std::array<std::uint8_t, 16> b;
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return false;
  out = Addr::From16(b);
  return true;
}

char* writeDec(char* p, unsigned v) {
  char tmp[8];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

char* writeV4(char* p, const std::uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i > 0) *p++ = '.';
    p = writeDec(p, b[i]);
  }
  return p;
}

char* writeHex16(char* p, unsigned v) {
  static constexpr char digits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      *p++ = digits[d];
      started = true;
    }
  }
  return p;
}

// RFC 5952: the longest run of at least two zero groups (the first of equal
// runs) becomes "::"; IPv4-mapped addresses end in dotted decimal.
char* writeV6(char* p, const Addr& a) {
  const auto& b = a.As16();
  if (a.Is4In6()) {
    std::memcpy(p, "::ffff:", 7);
    return writeV4(p + 7, b.data() + 12);
  }
  unsigned g[8];
  for (int i = 0; i < 8; i++) g[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLen) *p++ = ':';
    p = writeHex16(p, g[i]);
  }
  return p;
}

// Decimal without sign or leading zero, at most max.
bool parseDec(std::string_view s, unsigned max, unsigned& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

Addr Addr::FromSlice(std::span<const std::uint8_t> b) {
  if (b.size() == 4) return V4(b[0], b[1], b[2], b[3]);
  if (b.size() == 16) {
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), b.data(), 16);
    return From16(a);
  }
  return Addr();
}

errors::Expected<Addr> Addr::Parse(std::string_view s) {
  Addr a;
  if (!parseInto(s, a)) return errors::Fail("invalid IP address {:?}", s);
  return a;
}

bool Addr::IsUnspecified() const { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 127;
  return a == IPv6Loopback();
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.Is4()) {
    const auto* v = a.b_.data() + 12;
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  return a.Is6() && (a.b_[0] & 0xfe) == 0xfc;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  return a.Is6() && a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 224 && a.b_[13] == 0 && a.b_[14] == 0;
  return a.Is6() && a.b_[0] == 0xff && (a.b_[1] & 0x0f) == 0x02;
}

bool Addr::IsMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return (a.b_[12] & 0xf0) == 0xe0;
  return a.Is6() && a.b_[0] == 0xff;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr a = Unmap();
  if (a.Is4() && a.Uint32() == 0xffffffffu) return false;
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

bool Addr::IsCGNAT() const {
  Addr a = Unmap();
  return a.Is4() && a.b_[12] == 100 && (a.b_[13] & 0xc0) == 64;
}

std::size_t Addr::Format(char* buf) const {
  char* p = buf;
  if (Is4()) {
    p = writeV4(p, b_.data() + 12);
  } else if (Is6()) {
    p = writeV6(p, *this);
  } else {
    static constexpr std::string_view kInvalidText = "invalid IP";
    std::memcpy(p, kInvalidText.data(), kInvalidText.size());
    p += kInvalidText.size();
  }
  return static_cast<std::size_t>(p - buf);
}

std::string Addr::String() const {
  char buf[kMaxTextLen];
  return std::string(buf, Format(buf));
}

errors::Expected<AddrPort> AddrPort::Parse(std::string_view s) {
  auto bad = [&] { return errors::Fail("invalid address and port {:?}", s); };
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = s.substr(0, colon);
  std::string_view portText = s.substr(colon + 1);
  bool bracketed = false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  unsigned port = 0;
  // Ports may carry leading zeros ("0080"), addresses may not.
  if (portText.empty() || portText.size() > 5) return bad();
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || ptr != portText.data() + portText.size() || port > 65535) return bad();
  Addr a;
  if (!parseInto(host, a) || a.Is6() != bracketed) return bad();
  return AddrPort(a, static_cast<std::uint16_t>(port));
}

AddrPort AddrPort::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return AddrPort(Addr::From4(b), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in;
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in.sin6_addr, 16);
    return AddrPort(Addr::From16(b), ntohs(in.sin6_port));
  }
  return {};
}

AddrPort AddrPort::FromSockaddr(const sockaddr_storage& ss) {
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), sizeof ss);
}

socklen_t AddrPort::ToSockaddr(sockaddr_storage& ss, bool mapV4) const {
  std::memset(&ss, 0, sizeof ss);
  if (addr_.Is4() && !mapV4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    auto b = addr_.As4();
    std::memcpy(&in.sin_addr, b.data(), 4);
    std::memcpy(&ss, &in, sizeof in);
    return sizeof in;
  }
  if (addr_.IsValid()) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port_);
    std::memcpy(&in.sin6_addr, addr_.As16().data(), 16);
    std::memcpy(&ss, &in, sizeof in);
    return sizeof in;
  }
  return 0;
}

std::size_t AddrPort::Format(char* buf) const {
  char* p = buf;
  if (!addr_.IsValid()) {
    static constexpr std::string_view kInvalidText = "invalid AddrPort";
    std::memcpy(p, kInvalidText.data(), kInvalidText.size());
    return kInvalidText.size();
  }
  if (addr_.Is6()) *p++ = '[';
  p += addr_.Format(p);
  if (addr_.Is6()) *p++ = ']';
  *p++ = ':';
  p = writeDec(p, port_);
  return static_cast<std::size_t>(p - buf);
}

std::string AddrPort::String() const {
  char buf[kMaxTextLen];
  return std::string(buf, Format(buf));
}

namespace {

// An interface name or number as a zone: 1 to 15 bytes, none of them blank,
// "%", "/" or a bracket.
bool validZone(std::string_view z) {
  if (z.empty() || z.size() >= IF_NAMESIZE) return false;
  return std::none_of(z.begin(), z.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '/' || c == '[' || c == ']' || c == 0x7f;
  });
}

}  // namespace

errors::Expected<std::pair<Addr, std::string>> ZonedAddrPort::ParseAddr(std::string_view s) {
  std::size_t pct = s.find('%');
  auto a = Addr::Parse(s.substr(0, pct));
  if (!a) return std::unexpected(a.error());
  if (pct == std::string_view::npos) return std::pair<Addr, std::string>(*a, std::string());
  std::string_view zone = s.substr(pct + 1);
  if (!a->Is6() || !validZone(zone)) return errors::Fail("invalid zoned address {:?}", s);
  return std::pair<Addr, std::string>(*a, std::string(zone));
}

errors::Expected<ZonedAddrPort> ZonedAddrPort::Parse(std::string_view s) {
  std::size_t pct = s.find('%');
  if (pct == std::string_view::npos) {
    auto ap = AddrPort::Parse(s);
    if (!ap) return std::unexpected(ap.error());
    return ZonedAddrPort(*ap);
  }
  auto bad = [&] { return errors::Fail("invalid address and port {:?}", s); };
  std::size_t close = s.find(']', pct);
  if (s.empty() || s.front() != '[' || close == std::string_view::npos) return bad();
  std::string_view zone = s.substr(pct + 1, close - pct - 1);
  if (!validZone(zone)) return bad();
  std::string rest = std::string(s.substr(0, pct)) + std::string(s.substr(close));
  auto ap = AddrPort::Parse(rest);
  if (!ap) return bad();
  return ZonedAddrPort(*ap, std::string(zone));
}

errors::Expected<socklen_t> ZonedAddrPort::ToSockaddr(sockaddr_storage& ss) const {
  socklen_t len = ap_.ToSockaddr(ss);
  if (len == 0) return errors::Fail("invalid address");
  if (zone_.empty()) return len;
  unsigned index = 0;
  auto [ptr, ec] = std::from_chars(zone_.data(), zone_.data() + zone_.size(), index);
  if (ec != std::errc() || ptr != zone_.data() + zone_.size()) index = ::if_nametoindex(zone_.c_str());
  if (index == 0) return errors::Fail("{}: no such interface", String());
  reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id = index;
  return len;
}

std::string ZonedAddrPort::String() const {
  if (zone_.empty()) return ap_.String();
  return fmt::format("[{}%{}]:{}", ap_.addr(), zone_, ap_.port());
}

errors::Expected<Prefix> Prefix::Parse(std::string_view s) {
  std::size_t slash = s.rfind('/');
  Addr a;
  unsigned bits = 0;
  if (slash == std::string_view::npos || !parseInto(s.substr(0, slash), a) ||
      !parseDec(s.substr(slash + 1), static_cast<unsigned>(a.BitLen()), bits)) {
    return errors::Fail("invalid prefix {:?}", s);
  }
  return Prefix(a, static_cast<int>(bits));
}

Prefix PrefixOf(Addr ip, int bits) { return Prefix(ip, bits).Masked(); }

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  std::array<std::uint8_t, 16> b = addr_.As16();
  int keep = bits_ + (addr_.Is4() ? 96 : 0);
  for (int i = 0; i < 16; i++) {
    int left = keep - 8 * i;
    if (left >= 8) continue;
    b[i] &= left <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - left));
  }
  Addr m = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  return Prefix(m, bits_);
}

bool Prefix::Contains(Addr ip) const {
  if (!IsValid() || !ip.IsValid() || ip.Is4() != addr_.Is4()) return false;
  // The leading bits compared in place (this sits on the packet path).
  std::array<std::uint8_t, 16> a = ip.As16(), p = addr_.As16();
  int keep = bits_ + (addr_.Is4() ? 96 : 0);
  auto whole = static_cast<std::size_t>(keep / 8);
  if (std::memcmp(a.data(), p.data(), whole) != 0) return false;
  int rest = keep % 8;
  if (rest == 0) return true;
  auto m = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & m) == (p[whole] & m);
}

bool Prefix::Overlaps(Prefix o) const {
  if (!IsValid() || !o.IsValid() || addr_.Is4() != o.addr_.Is4()) return false;
  int min = bits_ < o.bits_ ? bits_ : o.bits_;
  return PrefixOf(addr_, min) == PrefixOf(o.addr_, min);
}

std::size_t Prefix::Format(char* buf) const {
  if (!IsValid()) {
    static constexpr std::string_view kInvalidText = "invalid Prefix";
    std::memcpy(buf, kInvalidText.data(), kInvalidText.size());
    return kInvalidText.size();
  }
  char* p = buf + addr_.Format(buf);
  *p++ = '/';
  p = writeDec(p, static_cast<unsigned>(bits_));
  return static_cast<std::size_t>(p - buf);
}

std::string Prefix::String() const {
  char buf[kMaxTextLen];
  return std::string(buf, Format(buf));
}

}  // namespace qm::netaddr

std::size_t std::hash<qm::netaddr::Addr>::operator()(const qm::netaddr::Addr& a) const noexcept {
  std::uint64_t h = static_cast<std::uint64_t>(a.BitLen());
  const auto& b = a.As16();
  std::uint64_t hi, lo;
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  h = qm::netaddr::mix(qm::netaddr::mix(h, hi), lo);
  return static_cast<std::size_t>(h);
}

std::size_t std::hash<qm::netaddr::AddrPort>::operator()(const qm::netaddr::AddrPort& a) const noexcept {
  return std::hash<qm::netaddr::Addr>()(a.addr()) * 31 + a.port();
}

std::size_t std::hash<qm::netaddr::Prefix>::operator()(const qm::netaddr::Prefix& p) const noexcept {
  return std::hash<qm::netaddr::Addr>()(p.addr()) * 131 + static_cast<std::size_t>(p.bits() + 1);
}
