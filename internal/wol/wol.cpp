#include "internal/wol/wol.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <map>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace qm::wol {

namespace {

constexpr std::string_view kVirtual[] = {
    "lo",    "tun",   "tap",    "wg",     "utun",   "corvale", "quillmere", "lumenhoff", "docker",
    "veth",  "br-",   "virbr",  "vmnet",  "vboxnet", "vethernet", "zt",      "ham",       "awdl",
    "llw",   "bridge", "anpi",  "ap1",    "gif",    "stf",     "p2p"};

constexpr std::size_t kMaxIfaces = 8;
constexpr std::chrono::milliseconds kPassGap{200};

bool isPrivate(const netaddr::Addr& a) {
  for (const char* p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) {
    if (netaddr::Prefix::Parse(p)->Contains(a)) return true;
  }
  return false;
}

std::optional<std::array<std::uint8_t, 6>> parseMAC(std::string_view s) {
  std::array<std::uint8_t, 6> out{};
  std::size_t i = 0;
  for (std::size_t n = 0; n < 6; ++n) {
    if (n > 0) {
      if (i >= s.size() || (s[i] != ':' && s[i] != '-')) return std::nullopt;
      ++i;
    }
    if (i + 2 > s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
      return std::nullopt;
    }
    out[n] = static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::string macText(const std::vector<std::uint8_t>& mac) {
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) out += fmt::format("{}{:02x}", i ? ":" : "", mac[i]);
  return out;
}

// The system's interfaces with their hardware and IPv4 addresses, in the
// order the system lists them.
std::vector<SystemIface> systemIfaces() {
  std::vector<SystemIface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  auto find = [&](const char* name) -> SystemIface& {
    for (auto& i : out) {
      if (i.name == name) return i;
    }
    out.push_back({.name = name});
    return out.back();
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    SystemIface& i = find(a->ifa_name);
    i.up = (a->ifa_flags & IFF_UP) != 0;
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      i.mac.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (a->ifa_addr->sa_family == AF_INET && a->ifa_netmask != nullptr) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      int bits = std::countl_one(mask);
      if (bits != 32 && (mask << bits) != 0) bits = 0;  // not one run of ones
      std::uint32_t host = ntohl(sin->sin_addr.s_addr);
      auto addr = netaddr::Addr::From4({static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                                        static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)});
      i.addrs.push_back(netaddr::Prefix(addr, bits));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

bool isVirtual(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(std::begin(kVirtual), std::end(kVirtual), [&](std::string_view p) { return lower.starts_with(p); });
}

std::vector<Iface> selectIfaces(const std::vector<SystemIface>& system) {
  std::vector<Iface> out;
  for (const auto& i : system) {
    if (!i.up || i.loopback || i.mac.size() != 6 || isVirtual(i.name)) continue;
    for (const auto& p : i.addrs) {
      if (!p.addr().Is4() || !isPrivate(p.addr())) continue;
      if (p.bits() < 8 || p.bits() > 30) continue;
      out.push_back({i.name, macText(i.mac), p.String()});
    }
    if (out.size() >= kMaxIfaces) break;
  }
  return out;
}

std::vector<Iface> Ifaces() { return selectIfaces(systemIfaces()); }

netaddr::Addr broadcast(const netaddr::Addr& addr, int bits) {
  auto b = addr.As4();
  std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  std::uint32_t hostMask = bits >= 32 ? 0 : (bits <= 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> bits));
  v |= hostMask;
  return netaddr::Addr::From4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

std::array<std::uint8_t, 102> MagicPacket(const std::array<std::uint8_t, 6>& mac) {
  std::array<std::uint8_t, 102> p{};
  std::fill(p.begin(), p.begin() + 6, 0xFF);
  for (std::size_t r = 0; r < 16; ++r) std::copy(mac.begin(), mac.end(), p.begin() + 6 + r * 6);
  return p;
}

errors::Expected<int> Wake(const task::Context& ctx, const std::vector<std::string>& macs,
                           const std::vector<std::string>& networks, const std::vector<Iface>& lan) {
  std::vector<std::array<std::uint8_t, 102>> packets;
  for (const auto& m : macs) {
    if (auto mac = parseMAC(m)) packets.push_back(MagicPacket(*mac));
  }
  if (packets.empty()) return errors::Fail("no network card to wake");

  std::optional<errors::Error> last;
  int used = 0;
  for (const auto& l : lan) {
    auto own = netaddr::Prefix::Parse(l.prefix);
    if (!own || !own->addr().Is4()) continue;
    bool match = std::any_of(networks.begin(), networks.end(), [&](const std::string& n) {
      auto p = netaddr::Prefix::Parse(n);
      return p && p->bits() == own->bits() && p->Masked() == own->Masked();
    });
    if (!match) continue;

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errors::Error::FromErrno(errno, "socket");
      continue;
    }
    int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    auto a4 = own->addr().As4();
    std::memcpy(&local.sin_addr, a4.data(), 4);
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      last = errors::Error::FromErrno(errno, fmt::format("bind {}", own->addr().String()));
      ::close(fd);
      continue;
    }
    const netaddr::Addr targets[] = {broadcast(own->addr(), own->bits()), netaddr::Addr::From4({255, 255, 255, 255})};
    bool sent = false;
    for (int pass = 0; pass < 3; ++pass) {
      if (pass > 0 && !ctx.Sleep(kPassGap)) break;
      for (const auto& packet : packets) {
        for (const auto& to : targets) {
          for (std::uint16_t port : {9, 7}) {
            sockaddr_in dst{};
            dst.sin_family = AF_INET;
            dst.sin_port = htons(port);
            auto t4 = to.As4();
            std::memcpy(&dst.sin_addr, t4.data(), 4);
            if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) < 0) {
              last = errors::Error::FromErrno(errno, fmt::format("send to {}:{}", to.String(), port));
            } else {
              sent = true;
            }
          }
        }
      }
    }
    ::close(fd);
    if (sent) used++;
  }
  if (used > 0) return used;
  if (last) return std::unexpected(*last);
  return errors::Fail("this machine isn't on that network now");
}

}  // namespace qm::wol
