// The capture websocket over the networking library: a Dialer for
// RunCapture that dials the host's loopback ws:// capture URL with the
// client's defaults and no extra headers.
#pragma once

#include "desktop/capture/source.h"

namespace qm::capture {

// A write waits for the host as long as it takes; the connection ends with the
// source's quit.
Dialer WebSocketDialer();

}  // namespace qm::capture
