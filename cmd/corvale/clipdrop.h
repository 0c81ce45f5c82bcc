// The clipboard and drop commands.
#pragma once

#include <chrono>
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
// How long a send took, to a tenth of a second ("1.2s", "300ms", "2m5.1s").
std::string elapsedText(std::chrono::nanoseconds took);
// One of the person's own devices by name, mesh address or full name.
errors::Expected<PeerView> findPeer(const std::string& asked, const Snapshot& status);

}  // namespace qm::corvale
