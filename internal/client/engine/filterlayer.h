// The engine's filter layer over the inbound packet filter and flow
// accounting of internal/client/filter.
#pragma once

#include <memory>

#include "internal/client/engine/engine_parts.h"
#include "internal/client/filter/filter.h"

namespace qm::client {

class inboundFilter final : public filterLayer {
 public:
  inboundFilter(std::shared_ptr<tun::Device> below, const clock::Clock* clk)
      : inboundFilter(std::make_shared<filterTUN>(std::move(below), clk)) {}
  void setFilter(const std::optional<PacketFilter>& f) override { filter_->set(f); }
  void setFlowLogs(bool on) override { filter_->setFlowLogging(on); }
  std::optional<FlowReport> takeFlows() override { return filter_->takeFlows(); }
  void setPortGate(portGate g) override { filter_->setPortGate(std::move(g)); }

 private:
  explicit inboundFilter(std::shared_ptr<filterTUN> f) : filterLayer(f), filter_(std::move(f)) {}
  std::shared_ptr<filterTUN> filter_;
};

}  // namespace qm::client
