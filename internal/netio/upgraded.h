// Inside this package: the TCP connection under a stream that an HTTP
// upgrade handed over, for layers that take the socket itself.
#pragma once

#include "internal/netio/stream.h"
#include "internal/netio/tcp_stream.h"

namespace qm::netio {

// The TCP stream under s (an upgraded connection or a TCPStream), or null.
TCPStream* UpgradedTCP(Stream& s);

}  // namespace qm::netio
