// The local API's route table under "/localapi/v0/". A path outside the
// table answers 404 and a known path with another method 405, both as plain
// text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/server.h"

namespace qm::daemon {

struct LocalAPI::Routes {
  struct Call {
    const task::Context& ctx;
    const netio::Request& req;
    std::string id;  // the "{id}" segment of the path, unescaped
  };
  struct Route {
    std::string_view method;
    std::string_view pattern;  // below "/localapi/v0/"; "{id}" is one segment
    std::function<netio::Response(Call&)> handle;
  };

  Routes(LocalAPI& api, Service& svc);
  netio::Response Dispatch(const task::Context& ctx, const netio::Request& req);

  LocalAPI& api;
  Service& svc;
  std::vector<Route> table;
};

}  // namespace qm::daemon
