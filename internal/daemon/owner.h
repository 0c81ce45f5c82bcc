// The node's owner on this machine: the local user whose files received
// drops become and who, beside root, may read the copies sent to the node.
// It is the user who last brought the node up through the local API (never
// root: `sudo` keeps the one recorded before), else the user of the active
// session on the machine's first seat as logind records it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qm::daemon {

// Where logind records the first seat's active session.
inline constexpr std::string_view kSeatFile = "/run/systemd/seats/seat0";

// A person's account: not root, with a home folder that exists.
struct LocalUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};
std::optional<LocalUser> LookupUser(uid_t uid);

// The user of the seat's active session ("ACTIVE_UID=" in the seat file);
// none without a session, or when it is root's.
std::optional<uid_t> ActiveSeatUser(const std::string& seatFile = std::string(kSeatFile));

}  // namespace qm::daemon
