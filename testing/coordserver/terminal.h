// Remote terminal sessions through the test coordination server. The
// dashboard's side (a test client) asks for a shell on a machine; the server
// lists "terminal:<session id>" in that machine's map, takes the machine's
// dial-out on /machine/terminal/<session id>, and relays the bytes of the
// two connections both ways until one of them ends. A machine whose last map
// request said terminal sessions are off is refused to the dashboard.
#pragma once

#include <memory>
#include <string>

#include "internal/errors/errors.h"
#include "internal/task/context.h"
#include "internal/terminal/conn.h"
#include "internal/terminal/frame.h"

namespace qm::coordtest {

// The dashboard's side: opens a session on the machine with the id through
// the server at serverURL and sends the start frame. A refusal comes back as
// terminal::RefusedError. The machine has 30 s to dial in.
errors::Expected<std::unique_ptr<terminal::Conn>> OpenDashboardTerminal(const task::Context& ctx,
                                                                        const std::string& serverURL,
                                                                        const std::string& nodeID,
                                                                        const terminal::Start& start);

}  // namespace qm::coordtest
