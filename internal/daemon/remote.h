// Remote-screen links and session reports through the local API: the
// desktop app asks which machine carries a remote-screen id (POST
// remote-link) and reports each session's state (POST remote-session),
// whose answer says whether the workspace ends it. A session reported "on"
// counts for whoever waits for remote sessions to be quiet (self-update)
// before the report goes out, so it counts even when the report fails.
#pragma once

#include <functional>
#include <string>

#include "internal/client/records/feature_records.h"
#include "internal/daemon/feature.h"
#include "internal/daemon/localapi/records.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/task/context.h"

namespace qm::daemon {

// The machine that carries a remote-screen id.
using client::RemoteHost;

// Body of POST remote-session.
struct RemoteSessionReport {
  std::string id;
  std::string viewer;
  std::string state;
  bool operator==(const RemoteSessionReport&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("id", &RemoteSessionReport::id), Field("viewer", &RemoteSessionReport::viewer),
                           Field("state", &RemoteSessionReport::state));
  }
};

struct RemoteSessionAnswer {
  bool end = false;
  std::string reason;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("end", &RemoteSessionAnswer::end), Field("reason", &RemoteSessionAnswer::reason));
  }
};

struct RemoteScreensConfig {
  // Told before each session report with the state "on".
  std::function<void()> sessionOn;
  // The host of a remote-screen id; none: remote control isn't available.
  std::function<errors::Expected<RemoteHost>(const task::Context&, const std::string& remoteId)> link;
  // The reason a session must end ("" to go on); none: remote control isn't
  // available.
  std::function<errors::Expected<std::string>(const task::Context&, const RemoteSessionReport&)> report;
};

class RemoteScreens final : public Feature {
 public:
  explicit RemoteScreens(RemoteScreensConfig cfg) : cfg_(std::move(cfg)) {}

  std::string_view Name() const override { return "remote screens"; }
  // POST remote-link (within 30 s) and POST remote-session (within 15 s).
  void AddRoutes(Routes& routes) override;

 private:
  RemoteScreensConfig cfg_;
};

}  // namespace qm::daemon
