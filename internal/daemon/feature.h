// A feature of the service as one unit: its name, what it does on the
// service's events (each status record, the end of the service's work, the
// start), its own routes on the local API's table, each with its gate and
// body limit, and its stop. The service runs a registry of them: the
// composition root adds each feature once, the registry hands their hooks to
// the service and their routes to the local API, and stops them in the
// reverse of the order they were added.
//
// The routes of a feature that a build or a service lacks are one list
// (AbsentRoutes): each answers 409 "<what> isn't available on this service
// yet" behind the gate and limit the feature itself would give it.
//
// A registry is used from the one thread that builds and ends the service;
// what it hands out (hooks, routes) runs on the service's and the local
// API's threads and reaches only the features, which stay until Stop.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/daemon/routes.h"
#include "internal/daemon/service.h"

namespace qm::daemon {

class Feature {
 public:
  virtual ~Feature() = default;

  // A short lower-case name for logs ("reboots", "self-update").
  virtual std::string_view Name() const = 0;
  // Adds what it does on the service's events to hooks.
  virtual void Hook(Hooks& hooks) { (void)hooks; }
  // Adds its routes. A route already on the table stays (Routes::Add
  // refuses the second), so a feature never takes another's path.
  virtual void AddRoutes(Routes& routes) { (void)routes; }
  // Ends its work and waits for what it started; called once the service
  // has stopped, so that no hook runs any more. Idempotent.
  virtual void Stop() {}
};

class FeatureRegistry {
 public:
  FeatureRegistry() = default;
  // Stops what is still running, as Stop does.
  ~FeatureRegistry() { Stop(); }
  FeatureRegistry(const FeatureRegistry&) = delete;
  FeatureRegistry& operator=(const FeatureRegistry&) = delete;

  // Adds a feature the registry owns; gives it back for the wiring that
  // needs its own interface.
  template <class T>
  T& Add(std::unique_ptr<T> feature) {
    T& ref = *feature;
    owned_.push_back(std::move(feature));
    order_.push_back(&ref);
    return ref;
  }
  // Adds a feature its caller keeps until after Stop.
  void Add(Feature& feature) { order_.push_back(&feature); }

  // Every feature's hooks, in the order the features were added.
  void Hook(Hooks& hooks) const;
  // Every feature's routes, in the order the features were added, then the
  // absent features' routes (AbsentRoutes) on the paths still free.
  void AddRoutes(Routes& routes) const;
  // The registry's routes as one group for the local API; the registry must
  // outlive the API it is given to.
  RouteGroup Routing() const {
    return [this](Routes& routes) { AddRoutes(routes); };
  }
  // Stops every feature, the last added first; a second call does nothing.
  void Stop();

  const std::vector<Feature*>& All() const { return order_; }

 private:
  std::vector<std::unique_ptr<Feature>> owned_;
  std::vector<Feature*> order_;
  bool stopped_ = false;
};

// The routes of the features a service lacks: every path in the one list of
// feature routes that is not on the table yet answers that its feature
// isn't available (409), behind the gate and body limit its feature gives
// it.
void AbsentRoutes(Routes& routes);

}  // namespace qm::daemon
