// The engine's router layer over the forwarding router and userspace stack
// of internal/client/netstack.
#pragma once

#include <memory>

#include "internal/client/engine/engine_parts.h"
#include "internal/client/netstack/router.h"

namespace qm::client {

class forwardingRouter final : public routerLayer {
 public:
  forwardingRouter(std::shared_ptr<tun::Device> below, const std::string& iface, logger::Logf logf = logger::Logf(),
                   const clock::Clock& clk = clock::System())
      : forwardingRouter(newRouter(std::move(below), iface, std::move(logf), newForwarder, clk)) {}
  errors::Expected<void> serve(const std::vector<netaddr::Prefix>& p, netaddr::Addr self) override {
    return router_->serve(p, self);
  }
  void closeServer() override { router_->closeServer(); }
  void setLocal(const std::vector<netaddr::Addr>& addrs) override { router_->setLocal(addrs); }

 private:
  explicit forwardingRouter(std::shared_ptr<netstackRouter> r) : routerLayer(r), router_(std::move(r)) {}
  std::shared_ptr<netstackRouter> router_;
};

}  // namespace qm::client
