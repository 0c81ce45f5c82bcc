#include <thread>
#include <utility>

#include "internal/magicsock/conn_impl.h"
#include "internal/relay/backoff.h"
#include "internal/relay/conn.h"
#include "internal/task/group.h"

namespace qm::magicsock {

namespace {

class relayConnLink final : public relayLink {
 public:
  explicit relayConnLink(std::unique_ptr<relay::Conn> c) : c_(std::move(c)) {}
  errors::Expected<void> Send(std::span<const std::uint8_t> pkt, const Key& dst) override {
    return c_->Send(pkt, dst.bytes);
  }
  errors::Expected<relay::Frame> Recv() override { return c_->Recv(); }
  errors::Expected<void> KeepAlive() override { return c_->KeepAlive(); }
  errors::Expected<void> RenewTicket(const std::string& ticket) override { return c_->RenewTicket(ticket); }
  bool UDP() const override { return c_->UDP(); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<relay::Conn> c_;
};

}  // namespace

relayDialer defaultRelayDialer() {
  return [](const task::Context& ctx, const std::string& url,
            const std::string& ticket) -> errors::Expected<std::shared_ptr<relayLink>> {
    auto c = relay::Dial(ctx, url, ticket);
    if (!c) return std::unexpected(c.error());
    return std::shared_ptr<relayLink>(std::make_shared<relayConnLink>(std::move(*c)));
  };
}

void Conn::Impl::setRelay(const std::string& url, const std::string& ticket) {
  bool urlChanged, ticketChanged;
  std::shared_ptr<relayLink> rc;
  {
    task::MutexLock lock(mu);
    urlChanged = url != relayURL;
    ticketChanged = ticket != relayTicket;
    relayURL = url;
    relayTicket = ticket;
    rc = relayConn;
  }
  if (rc && urlChanged) {
    rc->Close();
  } else if (rc && ticketChanged) {
    if (auto r = rc->RenewTicket(ticket); !r) relayFailed(rc, r.error());
  }
  relayWake.Notify();
}

void Conn::Impl::relayFailed(const std::shared_ptr<relayLink>& c, const errors::Error& err) {
  c->Close();
  task::MutexLock lock(mu);
  if (relayConn == c) relayErr = err;
}

bool Conn::Impl::relayConnected(const std::shared_ptr<relayLink>& c, const std::string& url) {
  Mono t = now();
  std::vector<outPacket> out;
  {
    task::MutexLock lock(mu);
    if (isClosed()) return false;
    relayConn = c;
    relayErr.reset();
    bool tell = std::exchange(endpointsUntold, false);
    for (auto& [k, p] : peers) {
      p->lastRelayPing = kNever;
      p->nextPunch = kNever;
      p->punchWait = Mono{0};
      const auto* init = pendingInitLocked(*p, t);
      if (init != nullptr && !freshLocked(*p, t)) {
        out.push_back(outPacket{*init, {}, p->key, nullptr});
        p->initResends++;
      }
      // A new relay connection may come with a new network: probe and
      // punch at once.
      repunchLocked(p.get(), t, tell, out);
    }
  }
  logf("relay {}: connected", url);
  sendAll(out);
  return true;
}

void Conn::Impl::relayLoop(const task::Context& ctx) {
  // Failed dials and connections that die young double the wait up to 30 s;
  // one that lived 30 s or more earns an immediate redial.
  relay::Backoff backoff;
  while (!ctx.Done()) {
    std::string url, ticket;
    {
      task::MutexLock lock(mu);
      url = relayURL;
      ticket = relayTicket;
    }
    if (url.empty() || ticket.empty()) {
      if (relayWake.Wait(ctx) == task::Wake::Cancelled) return;
      continue;
    }
    auto dctx = task::WithTimeout(ctx, kRelayDialTimeout);
    auto dialed = hooks.dialRelay(dctx.ctx, url, ticket);
    dctx.cancel();
    if (!dialed) {
      if (ctx.Done()) return;
      bool repeated;
      {
        task::MutexLock lock(mu);
        repeated = relayErr && relayErr->message() == dialed.error().message();
        relayErr = dialed.error();
      }
      if (!repeated) logf("relay {}: {} (retrying)", url, dialed.error());
      if (relayWake.Wait(ctx, backoff.AfterFailure()) == task::Wake::Cancelled) return;
      continue;
    }
    std::shared_ptr<relayLink> c = std::move(*dialed);
    if (!relayConnected(c, url)) {
      c->Close();
      return;
    }
    auto began = clk->MonoNow();
    task::Group keepalive(ctx);
    keepalive.Go([c](const task::Context& kctx) {
      while (kctx.Sleep(kRelayKeepAlive)) {
        if (!c->KeepAlive()) {
          c->Close();
          return;
        }
      }
    });
    errors::Error err = readRelay(c);
    keepalive.Stop();
    c->Close();
    bool closing;
    {
      task::MutexLock lock(mu);
      if (relayConn == c) relayConn.reset();
      closing = isClosed();
      if (!closing) relayErr = err;
    }
    if (closing) return;
    logf("relay {}: disconnected ({}); reconnecting", url, err);
    auto wait = backoff.AfterDrop(clk->MonoNow() - began);
    if (wait > task::SteadyClock::duration::zero() && relayWake.Wait(ctx, wait) == task::Wake::Cancelled) return;
  }
}

errors::Error Conn::Impl::readRelay(const std::shared_ptr<relayLink>& c) {
  for (;;) {
    auto f = c->Recv();
    if (!f) return f.error();
    Key src{f->Src};
    if (f->PeerGone) {
      task::MutexLock lock(mu);
      auto it = peers.find(src);
      if (it != peers.end()) it->second->relayGoneAt = now();
      continue;
    }
    if (disco::Looks(f->Packet)) {
      handleDisco(f->Packet, {}, nullptr, &src);
      continue;
    }
    wg::EndpointPtr ep;
    {
      task::MutexLock lock(mu);
      auto it = peers.find(src);
      if (it == peers.end()) continue;
      it->second->lastRecv = now();
      it->second->relayGoneAt = kNever;
      ep = it->second->ep;
    }
    deliver(f->Packet, std::move(ep));
  }
}

void Conn::SetRelay(const std::string& url, const std::string& ticket) { impl_->setRelay(url, ticket); }

RelayState Conn::RelayStatus() {
  task::MutexLock lock(impl_->mu);
  return RelayState{impl_->relayURL, impl_->relayConn != nullptr,
                    impl_->relayErr ? impl_->relayErr->message() : std::string()};
}

bool Conn::RelayUDP() {
  std::shared_ptr<relayLink> rc;
  {
    task::MutexLock lock(impl_->mu);
    rc = impl_->relayConn;
  }
  return rc && rc->UDP();
}

}  // namespace qm::magicsock
