// Device signing through the control client, for the local API's lock
// routes: each call runs the control client's operation on the service's
// state directory.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"
#include "internal/daemon/routes.h"
#include "internal/daemon/service.h"

namespace qm::daemon {

std::shared_ptr<DeviceSigning> ClientDeviceSigning(Service& svc);

// The lock routes, answered by the control client.
void ClientDeviceSigningRoutes(Routes& routes, Service& svc);

// Device signing as a feature of the service: the lock routes
// (DeviceSigningRoutes) over the signing it is given.
class Signing final : public Feature {
 public:
  Signing(Service& svc, std::shared_ptr<DeviceSigning> signing) : svc_(svc), signing_(std::move(signing)) {}
  std::string_view Name() const override { return "device signing"; }
  void AddRoutes(Routes& routes) override { DeviceSigningRoutes(routes, svc_, signing_); }

 private:
  Service& svc_;
  std::shared_ptr<DeviceSigning> signing_;
};

}  // namespace qm::daemon
