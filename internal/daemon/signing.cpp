#include "internal/daemon/signing.h"

#include "internal/client/lockactions.h"
#include "internal/jsonx/jsonx.h"

namespace qm::daemon {

namespace {

class clientSigning final : public DeviceSigning {
 public:
  explicit clientSigning(Service& svc) : svc_(svc) {}

  errors::Expected<jsonx::Raw> GetLock(const task::Context& ctx) override {
    auto s = client::GetLock(ctx, svc_.StateDir());
    if (!s) return std::unexpected(s.error());
    auto text = jsonx::Marshal(*s);
    if (!text) return std::unexpected(text.error());
    return jsonx::Raw{std::move(*text)};
  }
  InitResult LockInit(const task::Context& ctx, const std::vector<std::string>& keys,
                      const std::vector<std::string>& machines) override {
    auto r = client::LockInit(ctx, svc_.StateDir(), keys, machines);
    return {std::move(r.secrets), std::move(r.names), std::move(r.error)};
  }
  errors::Expected<std::vector<std::string>> LockChangeKeys(const task::Context& ctx,
                                                            const std::vector<std::string>& keys,
                                                            bool remove) override {
    return client::LockChangeKeys(ctx, svc_.StateDir(), keys, remove);
  }
  errors::Expected<std::vector<std::string>> LockSign(const task::Context& ctx,
                                                      const std::vector<std::string>& machines) override {
    auto r = client::LockSign(ctx, svc_.StateDir(), machines);
    if (r.error) return std::unexpected(*r.error);
    return std::move(r.names);
  }
  errors::Expected<void> LockDisable(const task::Context& ctx, const std::string& secret) override {
    return client::LockDisable(ctx, svc_.StateDir(), secret);
  }

 private:
  Service& svc_;
};

}  // namespace

std::shared_ptr<DeviceSigning> ClientDeviceSigning(Service& svc) { return std::make_shared<clientSigning>(svc); }

void ClientDeviceSigningRoutes(Routes& routes, Service& svc) { DeviceSigningRoutes(routes, svc, ClientDeviceSigning(svc)); }

}  // namespace qm::daemon
