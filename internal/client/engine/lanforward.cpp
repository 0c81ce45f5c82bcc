#include "internal/client/engine/lanforward.h"

#include "internal/lancast/forwarder.h"

namespace qm::client {

namespace {

class lanCast final : public lanForwarder {
 public:
  explicit lanCast(lancast::Forwarder::Config cfg) : fw_(std::move(cfg)) {}
  void Set(netaddr::Addr self, const std::vector<netaddr::Addr>& peers) override { fw_.Set(self, peers); }
  status Status() override {
    lancast::Forwarder::Stats s = fw_.Status();
    return {s.problem, s.peers, s.carried};
  }

 private:
  lancast::Forwarder fw_;
};

}  // namespace

std::shared_ptr<lanForwarder> newLANForwarder(const std::string& iface, logger::Logf logf) {
  return std::make_shared<lanCast>(lancast::Forwarder::Config{.logf = std::move(logf), .skip = iface});
}

}  // namespace qm::client
