// The transport's port mapper: the mapper of internal/portmapper behind the
// transport's portMapper interface.
#include "internal/magicsock/conn_impl.h"
#include "internal/portmapper/portmapper.h"

namespace qm::magicsock {

namespace {

class realPortMapper : public portMapper {
 public:
  explicit realPortMapper(std::unique_ptr<portmapper::Mapper> m) : m_(std::move(m)) {}
  Mapping Current() override {
    portmapper::Mapping c = m_->Mapping();
    return Mapping{.Protocol = std::move(c.Protocol), .External = c.External};
  }
  void Refresh() override { m_->Refresh(); }
  void Close() override { m_->Close(); }

 private:
  std::unique_ptr<portmapper::Mapper> m_;
};

}  // namespace

std::shared_ptr<portMapper> Conn::Impl::newRealPortMapper(std::uint16_t mapPort, std::function<void()> onChange) {
  portmapper::Options o;
  o.Port = mapPort;
  o.Gateway = opts.Gateway;
  o.Local = hooks.localNetworks ? hooks.localNetworks : std::function<std::vector<netaddr::Prefix>()>(LocalNetworks);
  o.OnChange = std::move(onChange);
  o.Logf = logf;
  o.Clock = clk;
  auto m = portmapper::Mapper::New(std::move(o));
  m->Start();
  return std::make_shared<realPortMapper>(std::move(m));
}

}  // namespace qm::magicsock
