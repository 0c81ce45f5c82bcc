// Serving services to peers as a feature of the service: GET and POST
// serve (ServeRoutes) over the served services' configuration it is given.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"
#include "internal/daemon/routes.h"

namespace qm::daemon {

class Serving final : public Feature {
 public:
  explicit Serving(std::shared_ptr<ServeConfig> serve) : serve_(std::move(serve)) {}
  std::string_view Name() const override { return "serving"; }
  void AddRoutes(Routes& routes) override { ServeRoutes(routes, serve_); }

 private:
  std::shared_ptr<ServeConfig> serve_;
};

}  // namespace qm::daemon
