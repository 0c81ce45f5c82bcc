// The knock listener's loop, shared by the service and the rescue process:
// it holds the knock port while it can and, while it cannot (another
// process holds the port, or the socket failed), tries again with a capped
// back-off and says so in the log.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/lockdown/system.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"

namespace qm::lockdown {

// Waits between tries: doubling from the first up to the cap. The short cap
// keeps a hand-over between the service and the rescue process quick.
inline constexpr std::chrono::seconds kListenRetryFirst{1};
inline constexpr std::chrono::seconds kListenRetryMax{10};
// A failure that keeps its reason is logged again this often.
inline constexpr std::chrono::minutes kListenRemind{10};

// Runs the layer's Listen until ctx ends, trying again after each failure.
// Lines begin with area ("lockdown", "rescue"): the first failure, a new
// reason, the same one every kListenRemind, and listening again after a
// failure. holding(true) runs once the socket holds the port,
// holding(false) once it let it go.
void ListenForKnocks(const task::Context& ctx, lockdownSystem& sys, const KnockHandler& handler,
                     const logger::Logf& logf, std::string_view area, const std::function<void(bool)>& holding = {});

}  // namespace qm::lockdown
