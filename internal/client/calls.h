// The thin feature calls of the coordination server that the service makes:
// remote-screen links and sessions, the clipboard and drops, and terminal
// sessions. Each reads the server and the node token from the node state at
// the call; none keeps state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/client/records/feature_records.h"
#include "internal/drop/records.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/task/context.h"
#include "internal/terminal/conn.h"

namespace qm::client {

// Remote screens, the clipboard and drops. ReportClip sends the image alone
// when there is one. ReportRemoteSession gives the reason to end the session
// ("admin" when the server ends it without one), empty to go on.
errors::Expected<RemoteHost> LinkRemote(const task::Context& ctx, const std::string& stateDir,
                                        const std::string& remoteID);
errors::Expected<void> ReportClip(const task::Context& ctx, const std::string& stateDir, const std::string& text,
                                  const jsonx::Bytes& image);
errors::Expected<drop::WebClip> FetchWebClip(const task::Context& ctx, const std::string& stateDir, const std::string& id);
errors::Expected<void> ReportDrop(const task::Context& ctx, const std::string& stateDir, const drop::DropReport& drop);
errors::Expected<std::string> ReportRemoteSession(const task::Context& ctx, const std::string& stateDir,
                                                  const std::string& id, const std::string& viewer,
                                                  const std::string& state);

// Opens the stream of a remote terminal session through the coordination
// server named in the node state (as saved), with the node token; a
// terminal::RefusedError when the server turns it down.
errors::Expected<std::unique_ptr<terminal::Conn>> DialTerminal(const task::Context& ctx, const std::string& stateDir,
                                                               const std::string& sessionID,
                                                               const terminal::DialOptions& opts = {});

}  // namespace qm::client
