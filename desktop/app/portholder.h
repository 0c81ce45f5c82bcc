// Who holds a local TCP address that the app wanted: the listener the kernel
// would hand new connections to (its socket diagnostics), and the process
// holding it, as far as this user may see.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace qm::desktop {

// The program listening on "ip:port": "\"<name>\" (process <pid>)" when its
// process can be seen, else "a program of user <name>" from the socket's
// owner, else "another program".
std::string PortHolder(std::string_view addr);

// Why a listener on "ip:port" could not open, for the log: with the holder
// of the port when it is taken (and, when that is root's, that the service
// receives on it unless it runs with --app-receives).
std::string ListenFailure(const std::string& addr, const errors::Error& err);

}  // namespace qm::desktop
