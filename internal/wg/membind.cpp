#include "internal/wg/membind.h"

#include <algorithm>
#include <cstring>

namespace qm::wg {

std::shared_ptr<MemBind> MemNetwork::NewBind(netaddr::Addr ip) { return std::make_shared<MemBind>(shared_from_this(), ip); }

void MemNetwork::SetTap(Tap tap) {
  task::MutexLock lock(mu_);
  tap_ = std::move(tap);
}

bool MemNetwork::Deliver(std::span<const std::uint8_t> packet, netaddr::AddrPort from, netaddr::AddrPort to) {
  Tap tap;
  {
    task::MutexLock lock(mu_);
    tap = tap_;
  }
  if (tap && !tap(packet, from, to)) return true;
  task::MutexLock lock(mu_);
  auto it = binds_.find(to);
  if (it == binds_.end()) return false;
  it->second->push(packet, from);
  return true;
}

void MemBind::push(std::span<const std::uint8_t> packet, netaddr::AddrPort from) {
  task::MutexLock lock(mu_);
  if (!open_ || queue_.size() >= 4096) return;
  queue_.push_back({{packet.begin(), packet.end()}, from});
  cv_.NotifyAll();
}

netaddr::AddrPort MemBind::Local() {
  task::MutexLock lock(mu_);
  return {ip_, port_};
}

errors::Expected<Bind::Opened> MemBind::Open(std::uint16_t port) {
  std::uint64_t gen = 0;
  {
    task::MutexLock nlock(net_->mu_);
    task::MutexLock lock(mu_);
    if (open_) return errors::Fail("mem bind: already open");
    if (port == 0) {
      while (net_->binds_.contains({ip_, net_->nextPort_})) net_->nextPort_++;
      port = net_->nextPort_++;
    }
    if (net_->binds_.contains({ip_, port})) return errors::Fail("mem bind: port {} in use", port);
    net_->binds_[{ip_, port}] = this;
    port_ = port;
    open_ = true;
    gen = generation_;
  }
  Opened o;
  o.port = port;
  o.receivers.push_back([this, gen](std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                    std::span<EndpointPtr> eps) -> errors::Expected<std::size_t> {
    task::UniqueLock lock(mu_);
    cv_.Wait(lock, [&]() QM_REQUIRES(mu_) { return generation_ != gen || !queue_.empty(); });
    if (generation_ != gen) return std::unexpected(ErrBindClosed);
    std::size_t n = 0;
    while (n < bufs.size() && !queue_.empty()) {
      auto& d = queue_.front();
      std::size_t len = std::min(d.data.size(), bufs[n].size());
      std::memcpy(bufs[n].data(), d.data.data(), len);
      sizes[n] = len;
      auto& ep = endpoints_[d.from];
      if (!ep) ep = std::make_shared<AddrEndpoint>(d.from);
      eps[n] = ep;
      queue_.pop_front();
      n++;
    }
    return n;
  });
  return o;
}

errors::Expected<void> MemBind::Close() {
  task::MutexLock nlock(net_->mu_);
  task::MutexLock lock(mu_);
  if (!open_) return {};
  net_->binds_.erase({ip_, port_});
  open_ = false;
  generation_++;
  queue_.clear();
  cv_.NotifyAll();
  return {};
}

errors::Expected<void> MemBind::Send(std::span<const std::span<const std::uint8_t>> bufs, const EndpointPtr& ep) {
  auto* a = dynamic_cast<AddrEndpoint*>(ep.get());
  if (!a) return errors::Fail("mem bind: unknown endpoint type");
  netaddr::AddrPort from = Local();
  for (auto b : bufs) net_->Deliver(b, from, a->AddrPort());
  return {};
}

errors::Expected<EndpointPtr> MemBind::ParseEndpoint(std::string_view text) {
  auto ap = netaddr::AddrPort::Parse(text);
  if (!ap) return std::unexpected(ap.error());
  return std::make_shared<AddrEndpoint>(*ap);
}

}  // namespace qm::wg
