#include "internal/client/records/records.h"

namespace qm::client {

void copySecurity(const SecurityReport& r, mapRequest& req) {
  req.lockdown = r.Lockdown;
  req.dockerPublic = r.DockerPublic;
  req.lockdownOpen = r.LockdownOpen;
  req.lockdownSSH = r.LockdownSSH;
  req.firewall = r.Firewall;
  req.health = r.Health;
}

bool Status::SameContent(const Status& o) const {
  // Member by member, without a copy of thousands of peers: every member of
  // the file but its time (seq is not in the file).
  return std::apply(
      [&](const auto&... f) {
        return ((f.name == "updatedAt" || this->*(f.member) == o.*(f.member)) && ...);
      },
      jsonFields());
}

}  // namespace qm::client
