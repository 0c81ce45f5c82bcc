// LAN game forwarding in the engine: the lancast forwarder behind the
// engine's lanForwarder slot, made for the engine's TUN interface (which it
// never captures) and logging through the engine's log function.
#pragma once

#include <memory>
#include <string>

#include "internal/client/engine/engine_parts.h"
#include "internal/logger/logger.h"

namespace qm::client {

std::shared_ptr<lanForwarder> newLANForwarder(const std::string& iface, logger::Logf logf);

}  // namespace qm::client
