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
  Status a = *this;
  a.updatedAt = o.updatedAt;
  a.seq = o.seq;
  return a == o;
}

}  // namespace qm::client
