#include "internal/relay/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include "internal/httpc/url.h"
#include "internal/netio/tcp_stream.h"
#include "internal/netio/upgrade_client.h"
#include "internal/text/text.h"

namespace qm::relay {

const errors::Error ErrTimeout("i/o timeout");

namespace {

using namespace std::chrono_literals;

}  // namespace

errors::Expected<RelayAddress> ParseURL(std::string_view url) {
  auto d = httpc::ParseDialURL(url);
  if (!d) return errors::Fail("relay: bad URL {}", text::Quote(url));
  return RelayAddress{.tls = d->tls, .host = d->host, .port = d->port, .hostHeader = d->hostHeader};
}

errors::Expected<std::unique_ptr<Conn>> Dial(const task::Context& ctx, std::string_view url, std::string_view ticket,
                                             const DialOptions& opts) {
  auto addr = ParseURL(url);
  if (!addr) return errors::Fail(addr.error());

  // The whole exchange runs within the caller's deadline, or 15 s.
  task::Context dctx = ctx;
  task::CancelFunc cancel;
  if (!ctx.Deadline()) {
    auto w = task::WithTimeout(ctx, 15s);
    dctx = w.ctx;
    cancel = w.cancel;
  }

  netio::UpgradeRequest req;
  req.tls = addr->tls;
  req.host = addr->host;
  req.port = addr->port;
  req.target = std::string(kPath);
  req.headers = {{"Host", addr->hostHeader}, {"Upgrade", std::string(kProtocol)}, {"Connection", "Upgrade"}};
  req.extraCAFile = opts.extraCAFile;
  auto resp = netio::DialUpgrade(dctx, req);
  if (!resp) {
    cancel();
    return errors::Fail(resp.error());
  }
  if (resp->status != 101) {
    cancel();
    return errors::Fail("relay: upgrade refused: {}", resp->StatusText());
  }
  auto c = Handshake(dctx, std::move(resp->stream), ticket, resp->remote, opts);
  cancel();
  return c;
}

errors::Expected<std::unique_ptr<Conn>> Handshake(const task::Context& ctx, std::unique_ptr<netio::Stream> s,
                                                  std::string_view ticket, std::optional<netaddr::AddrPort> remote,
                                                  const DialOptions& opts) {
  std::unique_ptr<Conn> c(new Conn(std::move(s), opts, ctx.Clock()));
  auto fail = [&](const errors::Error& e) -> errors::Expected<std::unique_ptr<Conn>> {
    c->conn_->Close();
    return errors::Fail(e);
  };
  auto hello = EncodeFrame(FrameType::Hello,
                           {std::span(reinterpret_cast<const std::uint8_t*>(ticket.data()), ticket.size())});
  if (!hello) return fail(hello.error());
  if (auto w = c->conn_->Write(ctx, *hello); !w) return fail(w.error());
  std::vector<std::uint8_t> body;
  auto h = c->br_.Read(ctx, body);
  if (!h) return fail(h.error());
  switch (static_cast<FrameType>(h->type)) {
    case FrameType::Welcome:
      break;
    case FrameType::Error:
      return fail(*ParseIncoming(h->type, body).failure);
    default:
      return fail(errors::Errorf("relay: unexpected reply to hello"));
  }
  c->start(ParseUDPOffer(body), remote);
  return c;
}

Conn::Conn(std::unique_ptr<netio::Stream> s, const DialOptions& opts, const clock::Clock& clk)
    : opts_(opts), clk_(clk), conn_(std::move(s)), br_(*conn_) {}

Conn::~Conn() {
  Close();
  group_.Stop();
}

std::int64_t Conn::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clk_.MonoNow().time_since_epoch()).count();
}

void Conn::start(std::optional<UDPOffer> offer, std::optional<netaddr::AddrPort> remote) {
  established_ = clk_.MonoNow();
  lastRecv_ = nowNanos();
  if (offer && offer->port != 0 && remote && remote->IsValid()) {
    udpTo_ = netaddr::AddrPort(remote->addr().Unmap(), offer->port);
    sid_ = offer->sid;
    auto local = udpTo_.addr().Is4() ? netaddr::Addr::IPv4Unspecified() : netaddr::Addr::IPv6Unspecified();
    if (auto u = UDPSocket::Listen(netaddr::AddrPort(local, 0))) udp_ = std::move(*u);
  }
  group_.Go([this](const task::Context& ctx) { readTCP(ctx); });
  group_.Go([this](const task::Context& ctx) { watchdog(ctx); });
  if (udp_) {
    group_.Go([this](const task::Context&) { readUDP(); });
    group_.Go([this](const task::Context& ctx) { bindLoop(ctx); });
  }
}

void Conn::fail(const errors::Error& err) {
  {
    task::MutexLock lock(errMu_);
    if (err_) return;
    err_ = err;
    failed_ = true;
  }
  frames_.Close();
  conn_->Close();
  if (udp_) udp_->Shutdown();
  // Ends the waits of the connection's own tasks; they are joined by the
  // destructor, never here, since fail may run on one of them.
  life_.cancel();
}

void Conn::Close() { fail(netio::ErrClosed); }

std::optional<errors::Error> Conn::Err() const {
  task::MutexLock lock(errMu_);
  return err_;
}

std::optional<netaddr::AddrPort> Conn::UDPEndpoint() const {
  if (!udp_) return std::nullopt;
  return udpTo_;
}

bool Conn::UDP() const {
  // A failed connection has given its UDP socket up.
  if (!udp_ || failed_) return false;
  std::int64_t at = udpOKAt_.load();
  if (at == 0) return false;
  return nowNanos() - at < std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.udpValidFor).count();
}

errors::Expected<void> Conn::writeFrame(FrameType type, std::initializer_list<std::span<const std::uint8_t>> parts) {
  task::MutexLock lock(wmu_);
  if (auto r = AppendFrame(wbuf_, type, parts); !r) return r;
  if (failed_) return errors::Fail(netio::ErrClosed);
  writeStart_ = nowNanos();
  auto r = conn_->Write(group_.ctx(), wbuf_);
  writeStart_ = 0;
  // A write cut short by the failure reports what failed the connection
  // (a stalled write: the timeout).
  if (!r && failed_) return errors::Fail(Err().value_or(netio::ErrClosed));
  return r;
}

errors::Expected<void> Conn::Send(std::span<const std::uint8_t> pkt, const Key& dst) {
  if (pkt.size() > kMaxPacket) return errors::Fail(ErrFrameTooLarge);
  if (pkt.size() <= kMaxUDPPacket && UDP()) {
    thread_local std::vector<std::uint8_t> d;
    EncodeUDPSend(d, sid_, dst, pkt);
    if (udp_->SendTo(d, udpTo_)) return {};
  }
  return writeFrame(FrameType::Send, {dst, pkt});
}

errors::Expected<Frame> Conn::Recv() {
  static const task::Context background;
  return Recv(background);
}

errors::Expected<Frame> Conn::Recv(const task::Context& ctx) {
  if (auto f = frames_.Pop(ctx)) return std::move(*f);
  if (auto e = ctx.Err()) return errors::Fail(*e);
  return errors::Fail(Err().value_or(netio::ErrClosed));
}

errors::Expected<void> Conn::KeepAlive() { return writeFrame(FrameType::KeepAlive, {}); }

errors::Expected<void> Conn::RenewTicket(std::string_view ticket) {
  return writeFrame(FrameType::RenewTicket,
                    {std::span(reinterpret_cast<const std::uint8_t*>(ticket.data()), ticket.size())});
}

void Conn::readTCP(const task::Context& ctx) {
  std::vector<std::uint8_t> body;
  for (;;) {
    auto h = br_.Read(ctx, body);
    if (!h) {
      fail(h.error());
      return;
    }
    lastRecv_ = nowNanos();
    Incoming in = ParseIncoming(h->type, body);
    if (in.kind == Incoming::Fail) {
      fail(*in.failure);
      return;
    }
    if (in.kind == Incoming::Deliver && !frames_.Push(ctx, std::move(in.frame))) return;
  }
}

void Conn::readUDP() {
  std::array<std::uint8_t, 2048> buf{};
  for (;;) {
    auto r = udp_->RecvFrom(buf);
    if (!r) return;
    if (r->n == 0 || r->from != udpTo_) continue;
    ClientDatagram d = ParseClientDatagram(std::span(buf.data(), r->n));
    switch (d.kind) {
      case ClientDatagram::Pong:
        if (d.nonce == nonce_.load()) udpOKAt_ = nowNanos();
        break;
      case ClientDatagram::Deliver:
        frames_.TryPush(std::move(d.frame));
        break;
      case ClientDatagram::Ignore:
        break;
    }
  }
}

void Conn::bindLoop(const task::Context& ctx) {
  while (!ctx.Done()) {
    std::uint64_t nonce = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof(nonce)) != 1) {
      nonce = static_cast<std::uint64_t>(nowNanos());
    }
    nonce_ = nonce;
    [[maybe_unused]] auto r = udp_->SendTo(EncodeBindPing(sid_, nonce), udpTo_);
    if (!ctx.Sleep(UDP() ? opts_.bindIntervalOK : opts_.bindIntervalProbe)) return;
  }
}

void Conn::watchdog(const task::Context& ctx) {
  using std::chrono::nanoseconds;
  const std::int64_t readLimit = std::chrono::duration_cast<nanoseconds>(opts_.readTimeout).count();
  const std::int64_t writeLimit = std::chrono::duration_cast<nanoseconds>(opts_.writeTimeout).count();
  while (!ctx.Done()) {
    std::int64_t now = nowNanos();
    std::int64_t next = lastRecv_.load() + readLimit;
    if (now >= next) {
      fail(ErrTimeout);
      return;
    }
    // A write seen in progress is checked again exactly when its time is up;
    // with none in progress the next look is one write timeout away, so no
    // write outlives its limit unseen.
    std::int64_t ws = writeStart_.load();
    if (ws != 0 && now >= ws + writeLimit) {
      fail(ErrTimeout);
      return;
    }
    next = std::min(next, ws != 0 ? ws + writeLimit : now + writeLimit);
    ctx.SleepUntil(task::SteadyClock::time_point(nanoseconds(next)));
  }
}

}  // namespace qm::relay
