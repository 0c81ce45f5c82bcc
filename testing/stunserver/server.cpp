#include "testing/stunserver/server.h"

#include <vector>

#include "internal/stun/stun.h"

namespace qm::stuntest {

std::vector<std::uint8_t> Response(std::span<const std::uint8_t, 12> txid, netaddr::AddrPort from) {
  netaddr::Addr a = from.addr().Unmap();
  std::size_t alen = a.Is4() ? 4 : 16;
  std::vector<std::uint8_t> r(20 + 4 + 4 + alen);
  r[0] = 0x01;
  r[1] = 0x01;
  r[3] = static_cast<std::uint8_t>(4 + 4 + alen);
  std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
  std::copy(mask, mask + 4, r.begin() + 4);
  std::copy(txid.begin(), txid.end(), r.begin() + 8);
  std::copy(txid.begin(), txid.end(), mask + 4);
  std::uint8_t* at = r.data() + 20;
  at[1] = 0x20;  // XOR-MAPPED-ADDRESS
  at[3] = static_cast<std::uint8_t>(4 + alen);
  at[5] = a.Is4() ? 1 : 2;
  std::uint16_t port = from.port() ^ 0x2112;
  at[6] = static_cast<std::uint8_t>(port >> 8);
  at[7] = static_cast<std::uint8_t>(port);
  auto bytes = a.Bytes();
  for (std::size_t i = 0; i < alen; i++) at[8 + i] = bytes[i] ^ mask[i];
  return r;
}

errors::Expected<std::unique_ptr<Server>> Server::Start(netaddr::AddrPort local) {
  std::unique_ptr<Server> s(new Server());
  auto sock = relay::UDPSocket::Listen(local);
  if (!sock) return std::unexpected(sock.error());
  s->sock_ = std::move(*sock);
  s->addr_ = netaddr::AddrPort(local.addr(), s->sock_->LocalPort());
  s->thread_ = std::thread([p = s.get()] { p->loop(); });
  return s;
}

Server::~Server() {
  sock_->Shutdown();
  thread_.join();
}

void Server::loop() {
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    auto r = sock_->RecvFrom(buf);
    if (!r) return;
    std::span<const std::uint8_t> req(buf.data(), r->n);
    // A Binding request: type 0x0001 with the cookie.
    if (!stun::Is(req) || req[0] != 0 || req[1] != 1) continue;
    auto resp = Response(req.subspan<8, 12>(), r->from);
    if (sock_->SendTo(resp, r->from)) answered_++;
  }
}

}  // namespace qm::stuntest
