// NAT-PMP and, for routers that speak only the newer protocol, PCP (its MAP
// opcode).
#include <openssl/rand.h>

#include <cstring>

#include "internal/portmapper/impl.h"
#include "internal/portmapper/udp.h"

namespace qm::portmapper {

namespace {

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

const errors::Error& noReply() {
  static const errors::Error e("no reply");
  return e;
}

}  // namespace

errors::Error pmpError(std::uint16_t code) {
  std::string text;
  switch (code) {
    case 1: text = "unsupported version"; break;
    case 2: text = "refused: port mapping is turned off on the router"; break;
    case 3: text = "the router has no internet connection"; break;
    case 4: text = "the router is out of mappings"; break;
    case 5: text = "unsupported request"; break;
    default: text = fmt::format("error {}", code);
  }
  return errors::Error::WithPayload(std::move(text), PMPCode{code});
}

errors::Error pcpError(std::uint8_t code) {
  std::string text;
  switch (code) {
    case 1: text = "unsupported version"; break;
    case 2: text = "refused: port mapping is turned off on the router"; break;
    case 7: text = "the router has no internet connection"; break;
    case 8: text = "the router is out of mappings"; break;
    case 11: text = "the router won't give that port"; break;
    default: text = fmt::format("error {}", code);
  }
  return errors::Error::WithPayload(std::move(text), PCPCode{code});
}

std::array<std::uint8_t, 2> pmpExternalRequest() { return {0, 0}; }

std::array<std::uint8_t, 12> pmpMapRequest(std::uint16_t internal, std::uint16_t suggested, std::uint32_t life) {
  std::array<std::uint8_t, 12> b{};
  b[1] = 1;
  put16(b, 4, internal);
  put16(b, 6, suggested);
  put32(b, 8, life);
  return b;
}

std::array<std::uint8_t, 60> pcpMapRequest(std::uint32_t life, Addr client, const Nonce& nonce, std::uint16_t internal,
                                           std::uint16_t suggestedPort, Addr suggestedAddr) {
  std::array<std::uint8_t, 60> b{};
  b[0] = 2;
  b[1] = 1;
  put32(b, 4, life);
  auto c16 = client.Unmap().Map().As16();
  std::memcpy(b.data() + 8, c16.data(), 16);
  std::memcpy(b.data() + 24, nonce.data(), nonce.size());
  b[36] = 17;
  put16(b, 40, internal);
  put16(b, 42, suggestedPort);
  auto s16 = suggestedAddr.Unmap().Map().As16();
  std::memcpy(b.data() + 44, s16.data(), 16);
  return b;
}

bool acceptsPMPExternal(std::span<const std::uint8_t> b) { return b.size() >= 4 && (b[0] != 0 || b[1] == 128); }

bool acceptsPMPMap(std::span<const std::uint8_t> b, std::uint16_t internal) {
  return b.size() >= 4 && b[0] == 0 && b[1] == 129 && (b.size() < 16 || be16(b, 8) == internal);
}

bool acceptsPCPMap(std::span<const std::uint8_t> b, const Nonce& nonce) {
  return b.size() >= 24 && b[1] == 129 && (b.size() < 36 || std::memcmp(b.data() + 24, nonce.data(), 12) == 0);
}

errors::Expected<pmpExternalAnswer> parsePMPExternal(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return errors::Fail("short reply");
  if (b[0] != 0) return pmpExternalAnswer{.external = {}, .otherVersion = true};
  if (std::uint16_t rc = be16(b, 2); rc != 0) return errors::Fail(pmpError(rc));
  if (b.size() < 12) return errors::Fail("short reply");
  return pmpExternalAnswer{.external = Addr::V4(b[8], b[9], b[10], b[11]), .otherVersion = false};
}

errors::Expected<pmpMapAnswer> parsePMPMap(std::span<const std::uint8_t> b, bool deletion) {
  if (b.size() < 4) return errors::Fail("short reply");
  if (std::uint16_t rc = be16(b, 2); rc != 0) return errors::Fail(pmpError(rc));
  if (b.size() < 16) return errors::Fail("short reply");
  if (deletion) return pmpMapAnswer{};
  pmpMapAnswer a{.port = be16(b, 10), .life = be32(b, 12)};
  if (a.port == 0 || a.life == 0) return errors::Fail("the router granted nothing");
  return a;
}

errors::Expected<pcpMapAnswer> parsePCPMap(std::span<const std::uint8_t> b, bool deletion) {
  if (b.size() < 4) return errors::Fail("malformed reply");
  // The result code comes first: a short error answer still says why.
  if (b[3] != 0) return errors::Fail(pcpError(b[3]));
  if (b[0] != 2 || b.size() < 60) return errors::Fail("malformed reply");
  if (deletion) return pcpMapAnswer{};
  std::array<std::uint8_t, 16> a16;
  std::memcpy(a16.data(), b.data() + 44, 16);
  Addr a = Addr::From16(a16).Unmap();
  pcpMapAnswer r{.external = AddrPort(a, be16(b, 42)), .life = be32(b, 4)};
  if (!a.Is4() || r.external.port() == 0 || r.life == 0) return errors::Fail("the router granted nothing usable");
  return r;
}

errors::Expected<std::vector<std::uint8_t>> Mapper::Impl::exchange(
    const task::Context& c, AddrPort gw, const std::function<bool(std::span<const std::uint8_t>)>& accept,
    std::span<const std::uint8_t> req, std::span<const std::chrono::milliseconds> waits) {
  auto conn = udpConn::Dial(gw);
  if (!conn) return std::unexpected(conn.error());
  std::vector<std::uint8_t> buf(1100);
  for (auto wait : waits) {
    if (c.Done()) return errors::Fail(*c.Err());
    if (!(*conn)->Send(req)) return errors::Fail(noReply());
    clock::MonoTime deadline = clk->MonoNow() + wait;
    for (;;) {
      auto r = (*conn)->ReadUntil(c, *clk, deadline, buf);
      if (r.end == udpConn::End::datagram) {
        std::span<const std::uint8_t> got(buf.data(), r.n);
        if (accept(got)) return std::vector<std::uint8_t>(got.begin(), got.end());
        continue;
      }
      if (r.end == udpConn::End::failed) return errors::Fail(noReply());
      break;  // the wait passed or the context ended
    }
  }
  if (c.Done()) return errors::Fail(*c.Err());
  return errors::Fail(noReply());
}

namespace {

class pmpLease : public lease {
 public:
  pmpLease(Mapper::Impl& m, Addr gw) : m_(m), gw_(gw, m.pmpPort) { RAND_bytes(nonce_.data(), nonce_.size()); }

  AddrPort external() const override { return ext_; }
  std::chrono::seconds lifetime() const override { return life_; }
  std::string protocol() const override { return pcp_ ? "PCP" : "NAT-PMP"; }

  errors::Expected<void> renew(const task::Context& c) override {
    if (!pcp_) {
      auto raw = m_.exchange(c, gw_, acceptsPMPExternal, pmpExternalRequest(), m_.pmpTries);
      if (!raw) return std::unexpected(raw.error());
      auto ext = parsePMPExternal(*raw);
      if (!ext) return std::unexpected(ext.error());
      if (ext->otherVersion) {
        pcp_ = true;
      } else {
        if (!Public(ext->external)) return errors::Fail(notPublic(ext->external));
        auto got = pmpMap(c, ext_.port(), kRequestLifetime, m_.pmpTries);
        if (!got) return std::unexpected(got.error());
        ext_ = AddrPort(ext->external, got->port);
        life_ = std::chrono::seconds(got->life);
        return {};
      }
    }
    auto got = pcpMap(c, kRequestLifetime, ext_, m_.pmpTries);
    if (!got) return std::unexpected(got.error());
    ext_ = got->external;
    life_ = std::chrono::seconds(got->life);
    // The grant stays in ext_, so that pmpAcquire withdraws it.
    if (!Public(ext_.addr())) return errors::Fail(notPublic(ext_.addr()));
    return {};
  }

  void release() override {
    auto [c, stop] = task::WithTimeout(task::WithClock(task::Context(), *m_.clk), 1s);
    const std::chrono::milliseconds waits[] = {250ms, 250ms};
    if (pcp_) {
      (void)pcpMap(c, 0, {}, waits);
    } else {
      (void)pmpMap(c, 0, 0, waits);
    }
    stop();
  }

 private:
  errors::Expected<pmpMapAnswer> pmpMap(const task::Context& c, std::uint16_t suggested, std::uint32_t life,
                                        std::span<const std::chrono::milliseconds> waits) {
    std::uint16_t port = m_.opts.Port;
    if (suggested == 0 && life != 0) suggested = port;
    auto raw = m_.exchange(
        c, gw_, [port](std::span<const std::uint8_t> b) { return acceptsPMPMap(b, port); },
        pmpMapRequest(port, suggested, life), waits);
    if (!raw) return std::unexpected(raw.error());
    return parsePMPMap(*raw, life == 0);
  }

  errors::Expected<pcpMapAnswer> pcpMap(const task::Context& c, std::uint32_t life, AddrPort prev,
                                        std::span<const std::chrono::milliseconds> waits) {
    auto client = localAddrFor(gw_.addr());
    if (!client) return std::unexpected(client.error());
    std::uint16_t sugPort = life == 0 ? 0 : m_.opts.Port;
    Addr sugAddr = Addr::IPv4Unspecified();
    if (prev.IsValid()) {
      sugPort = prev.port();
      sugAddr = prev.addr();
    }
    Nonce n = nonce_;
    auto raw = m_.exchange(
        c, gw_, [n](std::span<const std::uint8_t> b) { return acceptsPCPMap(b, n); },
        pcpMapRequest(life, *client, nonce_, m_.opts.Port, sugPort, sugAddr), waits);
    if (!raw) return std::unexpected(raw.error());
    return parsePCPMap(*raw, life == 0);
  }

  Mapper::Impl& m_;
  AddrPort gw_;
  bool pcp_ = false;
  Nonce nonce_{};
  AddrPort ext_;
  std::chrono::seconds life_{0};
};

}  // namespace

errors::Expected<std::unique_ptr<lease>> Mapper::Impl::pmpAcquire(const task::Context& c, Addr gw) {
  auto l = std::make_unique<pmpLease>(*this, gw);
  auto r = l->renew(c);
  if (r) return std::unique_ptr<lease>(std::move(l));
  if (l->external().IsValid()) l->release();
  return std::unexpected(r.error());
}

}  // namespace qm::portmapper
