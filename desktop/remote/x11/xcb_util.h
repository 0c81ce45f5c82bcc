// What the XCB clients of this folder share: a connection to a display's
// default screen (a window that closes on the way is an error of that
// request alone, never the process's), atoms, and the text of properties.
#pragma once

#include <xcb/xcb.h>

#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace qm::remote {

struct XcbScreen {
  xcb_connection_t* c = nullptr;  // the caller disconnects it
  xcb_screen_t* screen = nullptr;
};
// Connects to the display ("" for $DISPLAY).
errors::Expected<XcbScreen> ConnectXcb(const std::string& display);
// XCB_ATOM_NONE when the server does not answer.
xcb_atom_t InternAtom(xcb_connection_t* c, const char* name);

// STRING properties are Latin-1, the rest UTF-8.

std::string Latin1ToUTF8(std::string_view s);
// Characters outside Latin-1 become '?'.
std::string UTF8ToLatin1(std::string_view s);

}  // namespace qm::remote
