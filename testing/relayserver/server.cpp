#include "testing/relayserver/server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/netaddr/netaddr.h"
#include "internal/netio/http_server.h"
#include "internal/relay/frame.h"
#include "internal/relay/frameio.h"
#include "internal/relay/udp.h"
#include "internal/task/context.h"

namespace qm::relaytest {

namespace {

using namespace std::chrono_literals;
using relay::FrameType;
using relay::Key;
using relay::SessionID;

constexpr auto kHelloTimeout = 10s;
constexpr auto kWriteTimeout = 5s;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The node key a ticket names: 64 hex digits or 44 base64 characters.
std::optional<Key> ticketKey(std::string_view t) {
  Key k{};
  if (t.size() == 64) {
    for (std::size_t i = 0; i < 32; i++) {
      int hi = hexDigit(t[2 * i]), lo = hexDigit(t[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return k;
  }
  if (t.size() == 44 && t.back() == '=') {
    unsigned char out[33];
    int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(t.data()), 44);
    if (n != 33) return std::nullopt;  // 32 bytes and the padding's zero
    std::copy_n(out, 32, k.begin());
    return k;
  }
  return std::nullopt;
}

struct Client {
  Key key{};
  SessionID sid{};
  std::unique_ptr<netio::Stream> stream;
  std::mutex wmu;
  bool silent = false;
  std::optional<netaddr::AddrPort> udpAddr;  // guarded by Impl::mu
};

}  // namespace

struct Server::Impl {
  Options opts;
  Faults faults;
  std::unique_ptr<netio::HTTPServer> http;
  std::unique_ptr<relay::UDPSocket> udp;
  std::thread udpThread;
  std::once_flag closeOnce;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<Key, std::shared_ptr<Client>> byKey;
  std::map<SessionID, std::shared_ptr<Client>> bySid;
  Stats stats;

  netio::Response handle(const netio::Request& req) {
    netio::Response r;
    if (req.Path() != relay::kPath) {
      r.status = 404;
      r.body = "not found\n";
      return r;
    }
    std::string up(req.Get("Upgrade"));
    for (auto& c : up) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (up != relay::kProtocol) {
      r.status = 426;
      r.body = "relay upgrade required\n";
      return r;
    }
    if (faults.refuseUpgrade) {
      r.status = 403;
      r.body = "refused\n";
      return r;
    }
    r.status = 101;
    r.Set("Upgrade", relay::kProtocol);
    r.Set("Connection", "Upgrade");
    r.upgrade = [this](const task::Context& ctx, std::unique_ptr<netio::Stream> s) { serve(ctx, std::move(s)); };
    return r;
  }

  bool write(const task::Context& ctx, Client& c, FrameType type,
             std::initializer_list<std::span<const std::uint8_t>> parts) {
    auto f = relay::EncodeFrame(type, parts);
    if (!f) return false;
    return writeRaw(ctx, c, *f);
  }

  bool writeRaw(const task::Context& ctx, Client& c, std::span<const std::uint8_t> b) {
    auto w = task::WithTimeout(ctx, kWriteTimeout);
    std::lock_guard lock(c.wmu);
    bool ok = c.stream->Write(w.ctx, b).has_value();
    w.cancel();
    if (!ok) c.stream->Close();
    return ok;
  }

  void serve(const task::Context& ctx, std::unique_ptr<netio::Stream> s) {
    auto c = std::make_shared<Client>();
    c->stream = std::move(s);
    relay::FrameReader br(*c->stream);
    std::vector<std::uint8_t> body;
    {
      auto h = task::WithTimeout(ctx, kHelloTimeout);
      auto f = br.Read(h.ctx, body);
      h.cancel();
      if (!f || f->type != static_cast<std::uint8_t>(FrameType::Hello)) {
        c->stream->Close();
        return;
      }
    }
    std::string ticket(body.begin(), body.end());
    auto key = ticketKey(ticket);
    if (faults.errorFrame || !key) {
      opts.logf("relay test: refusing hello");
      const std::string& t = opts.errorText;
      write(ctx, *c, FrameType::Error, {std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size())});
      c->stream->Close();
      return;
    }
    c->key = *key;
    RAND_bytes(c->sid.data(), static_cast<int>(c->sid.size()));
    c->silent = faults.silence;
    bool ok;
    if (udp) {
      auto offer = relay::EncodeUDPOffer({udp->LocalPort(), c->sid});
      ok = write(ctx, *c, FrameType::Welcome, {offer});
    } else {
      ok = write(ctx, *c, FrameType::Welcome, {});
    }
    if (!ok || faults.dropAfterWelcome) {
      c->stream->Close();
      return;
    }
    if (faults.oversizeHeader) {
      const std::uint32_t n = relay::kMaxBody + 1;
      std::uint8_t head[5] = {5, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
      writeRaw(ctx, *c, head);
    }
    if (faults.shortReceive) {
      std::vector<std::uint8_t> shortBody(31, 0x42);
      write(ctx, *c, FrameType::Receive, {shortBody});
    }
    std::shared_ptr<Client> replaced;
    {
      std::lock_guard lock(mu);
      auto& slot = byKey[c->key];
      if (slot) {
        replaced = slot;
        bySid.erase(slot->sid);
      }
      slot = c;
      bySid[c->sid] = c;
    }
    cv.notify_all();
    if (replaced) replaced->stream->Close();
    opts.logf("relay test: node {:02x}{:02x}{:02x}{:02x} connected", c->key[0], c->key[1], c->key[2], c->key[3]);

    for (;;) {
      auto f = br.Read(ctx, body);
      if (!f) break;
      switch (static_cast<FrameType>(f->type)) {
        case FrameType::Send:
          if (body.size() >= relay::kKeyLen) {
            Key dst;
            std::copy_n(body.begin(), relay::kKeyLen, dst.begin());
            forwardStream(ctx, *c, dst, std::span(body).subspan(relay::kKeyLen));
          }
          break;
        case FrameType::RenewTicket: {
          std::lock_guard lock(mu);
          stats.renewals++;
          break;
        }
        case FrameType::KeepAlive: {
          {
            std::lock_guard lock(mu);
            stats.keepalives++;
          }
          // Answering keepalives keeps the node's read deadline fed.
          if (!c->silent) write(ctx, *c, FrameType::KeepAlive, {});
          break;
        }
        default:
          break;
      }
    }
    {
      std::lock_guard lock(mu);
      auto it = byKey.find(c->key);
      if (it != byKey.end() && it->second == c) byKey.erase(it);
      auto st = bySid.find(c->sid);
      if (st != bySid.end() && st->second == c) bySid.erase(st);
    }
    cv.notify_all();
    c->stream->Close();
  }

  // Counts a forwarded packet before sending it, so that whoever has received
  // it also sees it counted; a send that fails takes the count back.
  void forward(std::uint64_t Stats::*counter, const std::function<bool()>& send) {
    {
      std::lock_guard lock(mu);
      ++(stats.*counter);
    }
    if (send()) return;
    std::lock_guard lock(mu);
    --(stats.*counter);
  }

  void forwardStream(const task::Context& ctx, Client& src, const Key& dst, std::span<const std::uint8_t> pkt) {
    std::shared_ptr<Client> to;
    {
      std::lock_guard lock(mu);
      auto it = byKey.find(dst);
      if (it != byKey.end()) to = it->second;
      if (!to) stats.peerGone++;
    }
    if (!to) {
      if (!src.silent) write(ctx, src, FrameType::PeerGone, {dst});
      return;
    }
    if (to->silent) return;
    forward(&Stats::streamForwarded, [&] { return write(ctx, *to, FrameType::Receive, {src.key, pkt}); });
  }

  void udpLoop() {
    std::vector<std::uint8_t> buf(2048);
    std::vector<std::uint8_t> out;
    for (;;) {
      auto r = udp->RecvFrom(buf);
      if (!r) return;
      auto d = relay::ParseServerDatagram(std::span(buf.data(), r->n));
      if (d.kind == relay::ServerDatagram::Ignore) continue;
      std::shared_ptr<Client> src, dst;
      std::optional<netaddr::AddrPort> dstAddr;
      {
        std::lock_guard lock(mu);
        auto it = bySid.find(d.sid);
        if (it == bySid.end() || it->second->silent) continue;
        src = it->second;
        src->udpAddr = r->from;
        if (d.kind == relay::ServerDatagram::Ping) {
          stats.pongs++;
        } else {
          auto dt = byKey.find(d.dst);
          if (dt == byKey.end()) {
            stats.peerGone++;
          } else {
            dst = dt->second;
            dstAddr = dst->udpAddr;
          }
        }
      }
      if (d.kind == relay::ServerDatagram::Ping) {
        [[maybe_unused]] auto w = udp->SendTo(relay::EncodeBindPong(d.nonce), r->from);
        continue;
      }
      if (!dst) {
        [[maybe_unused]] auto w = udp->SendTo(relay::EncodeUDPPeerGone(d.dst), r->from);
        continue;
      }
      if (dst->silent) continue;
      if (dstAddr) {
        out = relay::EncodeUDPReceive(src->key, d.packet);
        forward(&Stats::udpForwarded, [&] { return udp->SendTo(out, *dstAddr).has_value(); });
      } else {
        forward(&Stats::streamForwarded,
                [&] { return write(task::Context(), *dst, FrameType::Receive, {src->key, d.packet}); });
      }
    }
  }

  void close() {
    std::call_once(closeOnce, [this] {
      if (http) http->Close();
      if (udp) udp->Shutdown();
      if (udpThread.joinable()) udpThread.join();
      std::lock_guard lock(mu);
      byKey.clear();
      bySid.clear();
    });
  }
};

errors::Expected<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  Impl* p = impl.get();
  auto http = netio::HTTPServer::Listen(
      impl->opts.listen, [p](const task::Context&, const netio::Request& req) { return p->handle(req); });
  if (!http) return errors::Fail(http.error());
  impl->http = std::move(*http);
  if (impl->opts.udp) {
    auto host = netaddr::AddrPort::Parse(impl->http->Address());
    if (!host) {
      impl->close();
      return errors::Fail(host.error());
    }
    auto u = relay::UDPSocket::Listen(netaddr::AddrPort(host->addr(), 0));
    if (!u) {
      impl->close();
      return errors::Fail(u.error());
    }
    impl->udp = std::move(*u);
    impl->udpThread = std::thread([p] { p->udpLoop(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Close(); }

void Server::Close() { impl_->close(); }

std::uint16_t Server::TCPPort() const { return impl_->http->Port(); }

std::uint16_t Server::UDPPort() const { return impl_->udp ? impl_->udp->LocalPort() : 0; }

std::string Server::URL() const { return "http://" + impl_->http->Address(); }

Faults& Server::faults() { return impl_->faults; }

Stats Server::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

std::size_t Server::Clients() const {
  std::lock_guard lock(impl_->mu);
  return impl_->byKey.size();
}

std::size_t Server::Connections() const { return impl_->http->Connections(); }

bool Server::WaitClients(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->byKey.size() == n; });
}

}  // namespace qm::relaytest
