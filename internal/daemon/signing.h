// Device signing through the control client, for the local API's lock
// routes: each call runs the control client's operation on the service's
// state directory.
#pragma once

#include <memory>

#include "internal/daemon/routes.h"
#include "internal/daemon/service.h"

namespace qm::daemon {

std::shared_ptr<DeviceSigning> ClientDeviceSigning(Service& svc);

// The lock routes, answered by the control client.
void ClientDeviceSigningRoutes(Routes& routes, Service& svc);

}  // namespace qm::daemon
