// The clipboard and drop commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/corvale/commands.h"
#include "internal/daemon/localapi/records.h"

namespace qm::corvale {

using daemon::PeerView;
using daemon::Snapshot;

errors::Expected<void> clipboardCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> dropCmd(Env& env, const std::vector<std::string>& args);

// The size of a file as the user reads it.
std::string sizeText(std::int64_t bytes);
// One of the person's own devices by name, mesh address or full name.
errors::Expected<PeerView> findPeer(const std::string& asked, const Snapshot& status);

}  // namespace qm::corvale
