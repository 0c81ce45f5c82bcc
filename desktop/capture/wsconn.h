// The capture websocket over the networking library: a Dialer for
// RunCapture that dials the host's loopback ws:// capture URL with the
// client's defaults and no extra headers.
#pragma once

#include "desktop/capture/source.h"

namespace qm::capture {

// Writes that take longer than 5 s end the connection.
Dialer WebSocketDialer();

}  // namespace qm::capture
