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

}  // namespace qm::client
