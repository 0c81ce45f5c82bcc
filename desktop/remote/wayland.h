// Whether the desktop session is a Wayland session. There the screen capture
// and input of this program, which speak X11, reach the screen only through
// XWayland: the picture is blank or partial and input reaches few windows, so
// remote control is refused with a sentence that says what to do.
#pragma once

#include <string_view>

namespace qm::remote {

// A Wayland session: WAYLAND_DISPLAY names a display, or XDG_SESSION_TYPE is
// "wayland".
bool WaylandSession(std::string_view waylandDisplay, std::string_view sessionType);
// The same for this process's environment.
bool WaylandSession();

// Why the screen capture of a Wayland session fails (the viewer reads it as
// the session's close message).
inline constexpr std::string_view kWaylandRefusal =
    "this computer runs a Wayland session, where Quillmere can't share the screen or use the mouse and keyboard: "
    "log in to an X11 session to allow remote control";
// What the permission rows add in a Wayland session.
inline constexpr std::string_view kWaylandPermission =
    "Not available in a Wayland session: log out and choose an X11 session (\"on Xorg\") at the login screen.";

}  // namespace qm::remote
