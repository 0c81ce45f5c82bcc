// The desktop program's remote-control host: the host of desktop/host wired
// to the app (its status, events, settings and local API client), the X11
// capture and the session's clipboard.
#pragma once

#include "desktop/app/app.h"

namespace qm::desktop {

// The factory the app's poll starts hosts with. app gives the app once it is
// made (the poll calls the factory only after that).
RemoteHostFactory MakeRemoteHostFactory(std::function<App*()> app, Shell& shell, APIClient api,
                                        std::function<void(const std::string&)> logLine);

}  // namespace qm::desktop
