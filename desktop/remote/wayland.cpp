#include "desktop/remote/wayland.h"

#include <cstdlib>

namespace qm::remote {

bool WaylandSession(std::string_view waylandDisplay, std::string_view sessionType) {
  return !waylandDisplay.empty() || sessionType == "wayland";
}

bool WaylandSession() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string_view(v != nullptr ? v : "");
  };
  return WaylandSession(env("WAYLAND_DISPLAY"), env("XDG_SESSION_TYPE"));
}

}  // namespace qm::remote
