// Who holds a local TCP port that the app wanted: found through the
// system's socket table (/proc/net/tcp and tcp6) and the processes' open
// files, as far as this user may read them.
#pragma once

#include <cstdint>
#include <string>

#include "internal/errors/errors.h"

namespace qm::desktop {

// The program listening on the port: "\"<name>\" (process <pid>)" when its
// process can be seen, else "a program of user <name>" from the socket's
// owner, else "another program". procRoot: where /proc is (tests).
std::string PortHolder(std::uint16_t port, const std::string& procRoot = "/proc");

// Why a listener on "ip:port" could not open, for the log: with the holder
// of the port when it is taken (and, when that is root's, that the service
// receives on it unless it runs with --app-receives).
std::string ListenFailure(const std::string& addr, const errors::Error& err);

}  // namespace qm::desktop
