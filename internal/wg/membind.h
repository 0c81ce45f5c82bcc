// A transport in memory for tests: binds on one MemNetwork reach each other
// by address and port; a tap sees every datagram and may drop it.
#pragma once

#include <deque>
#include <functional>
#include <map>

#include "internal/task/mutex.h"
#include "internal/wg/bind.h"

namespace qm::wg {

class MemBind;

class MemNetwork : public std::enable_shared_from_this<MemNetwork> {
 public:
  // Returns false to drop the datagram.
  using Tap = std::function<bool(std::span<const std::uint8_t> packet, netaddr::AddrPort from, netaddr::AddrPort to)>;

  std::shared_ptr<MemBind> NewBind(netaddr::Addr ip);
  void SetTap(Tap tap);
  // Delivers a datagram as if `from` had sent it; false when nobody listens.
  bool Deliver(std::span<const std::uint8_t> packet, netaddr::AddrPort from, netaddr::AddrPort to);

 private:
  friend class MemBind;
  task::Mutex mu_;  // taken before a MemBind's
  std::map<netaddr::AddrPort, MemBind*> binds_ QM_GUARDED_BY(mu_);
  Tap tap_ QM_GUARDED_BY(mu_);
  std::uint16_t nextPort_ QM_GUARDED_BY(mu_) = 40000;
};

class MemBind : public Bind {
 public:
  MemBind(std::shared_ptr<MemNetwork> net, netaddr::Addr ip) : net_(std::move(net)), ip_(ip) {}
  ~MemBind() override { (void)Close(); }

  errors::Expected<Opened> Open(std::uint16_t port) override;
  errors::Expected<void> Close() override;
  errors::Expected<void> SetMark(std::uint32_t) override { return {}; }
  errors::Expected<void> Send(std::span<const std::span<const std::uint8_t>> bufs, const EndpointPtr& ep) override;
  errors::Expected<EndpointPtr> ParseEndpoint(std::string_view text) override;
  std::size_t BatchSize() const override { return 16; }

  // The address and port while open.
  netaddr::AddrPort Local();

 private:
  friend class MemNetwork;
  struct Datagram {
    std::vector<std::uint8_t> data;
    netaddr::AddrPort from;
  };
  void push(std::span<const std::uint8_t> packet, netaddr::AddrPort from);

  std::shared_ptr<MemNetwork> net_;
  netaddr::Addr ip_;
  task::Mutex mu_;
  task::CondVar cv_;
  std::deque<Datagram> queue_ QM_GUARDED_BY(mu_);
  std::uint16_t port_ QM_GUARDED_BY(mu_) = 0;
  std::uint64_t generation_ QM_GUARDED_BY(mu_) = 0;  // bumped by Close: ends the receive function of that open
  bool open_ QM_GUARDED_BY(mu_) = false;
  std::map<netaddr::AddrPort, EndpointPtr> endpoints_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::wg
