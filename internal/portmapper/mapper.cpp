#include <random>

#include "internal/portmapper/impl.h"
#include "internal/portmapper/udp.h"

namespace qm::portmapper {

namespace {

const netaddr::Prefix kSharedSpace = *netaddr::Prefix::Parse("100.64.0.0/10");

}  // namespace

bool Public(Addr a) {
  a = a.Unmap();
  if (!a.Is4()) return false;
  if (a.IsUnspecified() || a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast()) return false;
  if (kSharedSpace.Contains(a)) return false;
  return a != Addr::V4(255, 255, 255, 255);
}

errors::Error notPublic(Addr a) {
  return errors::Error::WithPayload(
      fmt::format("the router's outside address {} is not public: it is behind another NAT", a), notPublicError{a});
}

Mapper::Impl::Impl(Options o)
    : opts(std::move(o)), logf(opts.Logf), clk(opts.Clock != nullptr ? opts.Clock : &clock::System()) {
  auto c = task::WithCancel(task::WithClock(task::Context(), *clk));
  ctx = c.ctx;
  cancel = c.cancel;
  // No connection is reused; redirects are never followed (httpc's rule).
  if (auto h = httpc::Client::New({.forbidReuse = true})) http = *h;
  randPort = [] {
    static thread_local std::mt19937 gen(std::random_device{}());
    return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 59999)(gen));
  };
}

Mapper::Mapper(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Mapper> Mapper::New(Options opts) {
  return std::unique_ptr<Mapper>(new Mapper(std::make_unique<Impl>(std::move(opts))));
}

Mapper::~Mapper() { Close(); }

Mapper& Mapper::Start() {
  task::MutexLock lock(impl_->closeMu);
  if (!impl_->started && !impl_->ctx.Done()) {
    impl_->started = true;
    impl_->th.Go([i = impl_.get()](const task::Context&) { i->run(); });
  }
  return *this;
}

portmapper::Mapping Mapper::Mapping() {
  task::MutexLock lock(impl_->mu);
  return impl_->cur;
}

void Mapper::Refresh() { impl_->wake.Notify(); }

void Mapper::Close() {
  task::MutexLock lock(impl_->closeMu);
  impl_->cancel();
  impl_->th.Stop();
}

void Mapper::Impl::run() {
  std::unique_ptr<lease> l;
  for (;;) {
    std::string reason;
    if (l) {
      if (auto r = l->renew(ctx); !r) {
        // A renewal that the shutdown cut short is dropped as it is.
        if (!ctx.Done()) l->release();
        reason = r.error().message();
        l.reset();
      }
    }
    if (!l && !ctx.Done()) {
      auto p = probe(ctx);
      if (p) {
        l = std::move(*p);
      } else {
        reason = p.error().message();
      }
    }
    if (ctx.Done()) break;
    set(l.get(), reason);

    std::chrono::nanoseconds wait = retryWait;
    if (l) wait = std::max<std::chrono::nanoseconds>(l->lifetime() / 2, minRenew);
    task::Wake w = wake.Wait(ctx, wait);
    if (ctx.Done()) break;
    if (w == task::Wake::Signaled) set(nullptr, "the network changed");
  }
  if (l) l->release();
}

void Mapper::Impl::set(const lease* l, const std::string& reason) {
  portmapper::Mapping m;
  std::string line;
  if (l != nullptr) {
    m = portmapper::Mapping{.Protocol = l->protocol(), .External = l->external()};
    line = fmt::format("port mapping: {}, {}", m.Protocol, m.External);
  } else {
    line = "port mapping: none (" + reason + ")";
  }
  bool changed, say = false;
  {
    task::MutexLock lock(mu);
    changed = !(m == cur);
    cur = m;
    if (line != said && reason != "the network changed") {
      say = true;
      said = line;
    }
  }
  if (say) logf("{}", line);
  if (changed && opts.OnChange) opts.OnChange();
}

errors::Expected<std::unique_ptr<lease>> Mapper::Impl::probe(const task::Context& c) {
  if (opts.Local) {
    for (const auto& p : opts.Local()) {
      if (Public(p.addr())) return errors::Fail("not needed: this machine has the public address {}", p.addr());
    }
  }
  if (!opts.Gateway) return errors::Fail("no way to find the router here");
  auto g = opts.Gateway();
  if (!g) return errors::Fail("no router found: {}", g.error());
  Addr gw = g->Unmap();
  if (!gw.Is4()) return errors::Fail("router {} is not IPv4", gw);

  auto pmp = pmpAcquire(c, gw);
  if (pmp) return pmp;
  if (pmp.error().As<notPublicError>() != nullptr || c.Done()) return pmp;

  auto upnp = upnpAcquire(c, gw);
  if (upnp) return upnp;
  if (upnp.error().As<notPublicError>() != nullptr || c.Done()) return upnp;
  return errors::Fail("router {}: NAT-PMP/PCP: {}; UPnP: {}", gw, pmp.error(), upnp.error());
}

errors::Expected<httpc::Response> Mapper::Impl::httpDo(const task::Context& c, httpc::Request req) {
  if (!http) return errors::Fail("no HTTP client");
  auto [rc, stop] = task::WithTimeout(c, httpLimit);
  auto r = http->Do(rc, req);
  stop();
  return r;
}

}  // namespace qm::portmapper
