// Who calls the local API on Linux. A program's path is no boundary here:
// any user can run the installed app with a library preloaded, hand it a
// connected socket, or mount something else over its path in a namespace of
// their own. What the kernel does vouch for is the user who made the
// caller's socket, which the socket diagnostics name for the exact
// connection (no walk over processes or descriptors). The app's actions are
// therefore open to the user who may act as the node's owner: root, or the
// owner.
#include "internal/daemon/server.h"
#include "internal/sockowner/sockowner.h"

namespace qm::daemon {

AppCheck LinuxAppCheck() {
  AppCheck c;
  c.byUser = true;
  c.callerUID = [](std::string_view remote, std::string_view local) -> errors::Expected<uid_t> {
    // The caller's end: its address is local to that socket.
    auto end = sockowner::TCPEnd(remote, local);
    if (!end) return std::unexpected(end.error());
    return end->uid;
  };
  return c;
}

}  // namespace qm::daemon
