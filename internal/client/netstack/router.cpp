#include "internal/client/netstack/router.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "internal/text/text.h"

namespace qm::client {
namespace {

// The most recent router; read and replaced atomically.
std::atomic<std::shared_ptr<netstackRouter>>& current() {
  static std::atomic<std::shared_ptr<netstackRouter>> r;
  return r;
}

const netaddr::Prefix kMesh(netaddr::Addr::V4(100, 64, 0, 0), 10);
const netaddr::Prefix kLoopback(netaddr::Addr::V4(127, 0, 0, 0), 8);
const netaddr::Prefix kMulticast(netaddr::Addr::V4(224, 0, 0, 0), 4);
const netaddr::Prefix kLinkLocal(netaddr::Addr::V4(169, 254, 0, 0), 16);

}  // namespace

bool forwardable(std::span<const std::uint8_t> pkt, const std::vector<netaddr::Prefix>& routes,
                 const std::set<netaddr::Addr>& apps, netaddr::Addr self) {
  if (pkt.size() < 20 || pkt[0] >> 4 != 4) return false;
  auto src = netaddr::Addr::V4(pkt[12], pkt[13], pkt[14], pkt[15]);
  auto dst = netaddr::Addr::V4(pkt[16], pkt[17], pkt[18], pkt[19]);
  if (!kMesh.Contains(src) || kMesh.Contains(dst) || dst == self) return false;
  if (kLoopback.Contains(dst) || kMulticast.Contains(dst) || kLinkLocal.Contains(dst) ||
      dst == netaddr::Addr::V4(0, 0, 0, 0) || dst == netaddr::Addr::V4(255, 255, 255, 255)) {
    return false;
  }
  if (apps.contains(dst)) return true;
  return std::any_of(routes.begin(), routes.end(), [&](const netaddr::Prefix& p) { return p.Contains(dst); });
}

bool forSystem(std::span<const std::uint8_t> pkt, const std::vector<netaddr::Prefix>& routes,
               const std::set<netaddr::Addr>& apps, const std::set<netaddr::Addr>& local) {
  netaddr::Addr dst;
  if (pkt.size() >= 20 && pkt[0] >> 4 == 4) {
    dst = netaddr::Addr::V4(pkt[16], pkt[17], pkt[18], pkt[19]);
  } else if (pkt.size() >= 40 && pkt[0] >> 4 == 6) {
    std::array<std::uint8_t, 16> a;
    std::copy_n(pkt.begin() + 24, 16, a.begin());
    dst = netaddr::Addr::From16(a);
  } else {
    return false;
  }
  if (local.contains(dst) || apps.contains(dst)) return true;
  return std::any_of(routes.begin(), routes.end(), [&](const netaddr::Prefix& p) { return p.Contains(dst); });
}

netstackRouter::netstackRouter(std::shared_ptr<tun::Device> inner, logger::Logf logf, forwarderFactory make,
                               const clock::Clock& clk)
    : inner_(std::move(inner)), logf_(std::move(logf)), make_(std::move(make)), clk_(clk) {}

netstackRouter::~netstackRouter() { (void)Close(); }

void netstackRouter::emit(std::span<const std::uint8_t> pkt) {
  {
    task::MutexLock lock(qmu_);
    if (done_ || fromStack_.size() >= kQueue) return;
    bool first = fromStack_.empty();
    std::vector<std::uint8_t> v;
    if (!spare_.empty()) {
      v = std::move(spare_.back());
      spare_.pop_back();
    }
    v.assign(pkt.begin(), pkt.end());
    fromStack_.push_back(std::move(v));
    if (!first) return;
    qcv_.NotifyAll();
  }
  // A Read finding the queue non-empty does not wait on the system.
  inner_->Wake();
}

std::size_t netstackRouter::takeStack(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                      std::size_t offset) {
  task::MutexLock lock(qmu_);
  std::size_t n = 0;
  for (; n < bufs.size() && !fromStack_.empty(); n++) {
    const auto& p = fromStack_.front();
    auto room = bufs[n].size() > offset ? bufs[n].size() - offset : 0;
    auto k = std::min(room, p.size());
    std::memcpy(bufs[n].data() + offset, p.data(), k);
    sizes[n] = k;
    if (spare_.size() < kSpare && p.capacity() <= kSpareSize) spare_.push_back(std::move(fromStack_.front()));
    fromStack_.pop_front();
  }
  return n;
}

errors::Expected<std::size_t> netstackRouter::Read(std::span<const std::span<std::uint8_t>> bufs,
                                                   std::span<std::size_t> sizes, std::size_t offset) {
  for (;;) {
    bool stackFirst = false, waiting = false, osPaused = false;
    {
      task::UniqueLock lock(qmu_);
      if (osErr_) {
        auto e = *osErr_;
        osErr_.reset();
        return std::unexpected(e);
      }
      auto stackOrDone = [&]() QM_REQUIRES(qmu_) { return done_ || !fromStack_.empty(); };
      if (osFailed_) {
        qcv_.Wait(lock, stackOrDone);
      } else if (osRetry_) {
        // Until the pause ends only the stack's packets can come.
        if (!qcv_.WaitUntil(lock, clk_, *osRetry_, stackOrDone)) osRetry_.reset();
      }
      if (done_) return std::unexpected(tun::ErrClosed);
      osPaused = osFailed_ || osRetry_.has_value();
      waiting = !fromStack_.empty();
      stackFirst = waiting && stackTurn_;
      if (waiting) stackTurn_ = !stackTurn_;
    }
    std::size_t n = 0;
    if (stackFirst || osPaused) n = takeStack(bufs, sizes, offset);
    if (!osPaused && n < bufs.size()) {
      // With the stack's packets waiting, only what the system has ready.
      if (waiting) inner_->Wake();
      auto r = inner_->Read(bufs.subspan(n), sizes.subspan(n), offset);
      if (!r) {
        osReadFailed(r.error());
        if (n == 0) return std::unexpected(r.error());
        task::MutexLock lock(qmu_);
        osErr_ = r.error();
        return n;
      }
      {
        task::MutexLock lock(qmu_);
        osPause_ = std::chrono::milliseconds(0);
      }
      n += *r;
      if (!stackFirst) n += takeStack(bufs.subspan(n), sizes.subspan(n), offset);
    }
    if (n > 0) return n;
  }
}

void netstackRouter::osReadFailed(const errors::Error& err) {
  std::chrono::milliseconds pause;
  {
    task::MutexLock lock(qmu_);
    if (err.Is(tun::ErrClosed)) {
      osFailed_ = true;
      return;
    }
    bool first = osPause_.count() == 0;
    osPause_ = first ? kReadRetryFirst : std::min(osPause_ * 2, std::chrono::milliseconds(kReadRetryMax));
    osRetry_ = clk_.MonoNow() + osPause_;
    if (!first) return;
    pause = osPause_;
  }
  logf_("tunnel: reading from the system: {}; trying again in {}", err, text::FormatDuration(pause));
}

errors::Expected<std::size_t> netstackRouter::Write(std::span<const std::span<std::uint8_t>> bufs,
                                                    std::size_t offset) {
  std::vector<std::span<std::uint8_t>> kept;
  {
    task::MutexLock lock(mu_);
    if (fwd_ || local_) {
      static const std::set<netaddr::Addr> none;
      const std::set<netaddr::Addr>& apps = apps_ ? *apps_ : none;
      std::vector<std::span<const std::uint8_t>> forwarded;
      kept.reserve(bufs.size());
      for (auto b : bufs) {
        std::span<const std::uint8_t> pkt = b.size() > offset ? b.subspan(offset) : std::span<std::uint8_t>();
        if (fwd_ && forwardable(pkt, routes_, apps, self_)) {
          forwarded.push_back(pkt);
        } else if (!local_ || forSystem(pkt, routes_, apps, *local_)) {
          kept.push_back(b);
        }
      }
      if (!forwarded.empty()) fwd_->injectAll(forwarded);
      if (kept.empty()) return bufs.size();
    }
  }
  // Nothing taken out: the batch goes on in place.
  if (kept.empty() || kept.size() == bufs.size()) return inner_->Write(bufs, offset);
  if (auto r = inner_->Write(kept, offset); !r) return std::unexpected(r.error());
  return bufs.size();
}

errors::Expected<void> netstackRouter::updateLocked() {
  bool none = routes_.empty() && (!apps_ || apps_->empty());
  if (none || closed_) {
    if (fwd_) {
      fwd_->close();
      fwd_.reset();
    }
    return {};
  }
  if (fwd_) return {};
  auto f = make_([this](std::span<const std::uint8_t> pkt) { emit(pkt); });
  if (!f) return std::unexpected(f.error());
  fwd_ = std::move(*f);
  return {};
}

errors::Expected<void> netstackRouter::serve(const std::vector<netaddr::Prefix>& routes, netaddr::Addr self) {
  task::MutexLock lock(mu_);
  routes_ = routes;
  if (self.IsValid()) self_ = self;
  return updateLocked();
}

errors::Expected<void> netstackRouter::setApps(const std::vector<netaddr::Addr>& addrs, bool add) {
  task::MutexLock lock(mu_);
  if (!add || !apps_) apps_.emplace();
  apps_->insert(addrs.begin(), addrs.end());
  return updateLocked();
}

void netstackRouter::setLocal(const std::vector<netaddr::Addr>& addrs) {
  task::MutexLock lock(mu_);
  local_.emplace(addrs.begin(), addrs.end());
}

bool netstackRouter::forwarding() {
  task::MutexLock lock(mu_);
  return fwd_ != nullptr;
}

errors::Expected<void> netstackRouter::Close() {
  bool first = false;
  {
    task::MutexLock q(qmu_);
    first = !done_;
    done_ = true;
    qcv_.NotifyAll();
  }
  if (first) {
    {
      task::MutexLock lock(mu_);
      closed_ = true;
      routes_.clear();
      apps_.reset();
      (void)updateLocked();
    }
    auto self = current().load();
    if (self.get() == this) current().compare_exchange_strong(self, nullptr);
  }
  return inner_->Close();
}

std::shared_ptr<netstackRouter> currentRouter() { return current().load(); }

std::shared_ptr<netstackRouter> newRouter(std::shared_ptr<tun::Device> inner, const std::string&, logger::Logf logf,
                                          forwarderFactory make, const clock::Clock& clk) {
  auto r = std::make_shared<netstackRouter>(std::move(inner), std::move(logf), std::move(make), clk);
  current().store(r);
  return r;
}

errors::Expected<void> enableForwarding(const std::string&, const std::vector<netaddr::Addr>& addrs) {
  auto r = currentRouter();
  if (!r) return std::unexpected(errors::Errorf("the tunnel isn't running"));
  return r->setApps(addrs, false);
}

errors::Expected<void> addForwarding(const std::vector<netaddr::Addr>& addrs) {
  auto r = currentRouter();
  if (!r) return std::unexpected(errors::Errorf("the tunnel isn't running"));
  return r->setApps(addrs, true);
}

}  // namespace qm::client
