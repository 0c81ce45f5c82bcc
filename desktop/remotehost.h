// The desktop program's remote-control host: the host of desktop/host wired
// to the app (its status, events, settings and local API client), the X11
// capture and the session's clipboard.
#pragma once

#include "desktop/app/app.h"
#include "desktop/host/host.h"

namespace qm::desktop {

// The factory the app's poll starts hosts with. app gives the app once it is
// made (the poll calls the factory only after that).
// What the host asks of the app and of the service (who calls, features,
// events, remote.json, the certificate, session reports, the clipboard and
// drop routes), with the machine's capture of the main display and the
// log; the rest of the machine (helpers, input, windows) the factory adds.
host::Env RemoteHostEnv(App& a, Shell& shell, const APIClient& api, std::function<void(const std::string&)> logLine);

RemoteHostFactory MakeRemoteHostFactory(std::function<App*()> app, Shell& shell, APIClient api,
                                        std::function<void(const std::string&)> logLine);

}  // namespace qm::desktop
