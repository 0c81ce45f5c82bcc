// The gate of a node's peer port, TCP 41115 on its mesh address: the
// service's clipboard and drop receiver and the desktop app's listeners (its
// own receiver and the remote-control host) take the same limits and the
// same first checks. Every check runs on a request's head, before any body
// is read; a refused request is answered at once and its connection closed.
//
// - A browser page must not post here (an Origin header), and a request must
//   name this node's own address as its Host (no DNS name rebound to it).
// - Headers arrive within 10 s; a body read whole within 2 min; a body taken
//   as a stream (a dropped file) has no overall limit, only 60 s of silence.
// - Connections are capped in all and per source address; a source at its
//   cap, or a full server, lets its connection that waited longest for a
//   request go; connections that send nothing at all give way the same way
//   on a listener that looks at the first byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/logger/logger.h"
#include "internal/netio/http_server.h"
#include "internal/netio/sniff_listener.h"

namespace qm::peergate {

inline constexpr std::chrono::seconds kHeaderTimeout{10};
inline constexpr std::chrono::minutes kBodyTimeout{2};
inline constexpr std::chrono::seconds kStreamIdleTimeout{60};

// A plain-text answer of one sentence.
netio::Response PlainAnswer(int status, std::string_view text);
// A head hook's refusal.
netio::Admission Refuse(netio::Response r);
// The host of "host:port", "[v6]:port" or a bare host.
std::string HostOf(std::string_view addr);

// 404 for a path not listed, 405 (with Allow) for another method than POST.
std::optional<netio::Response> PostTo(const netio::Request& head, std::initializer_list<std::string_view> paths);
// 403 for a browser's request (an Origin header) and for a Host that does
// not name ownHost (with or without a port).
std::optional<netio::Response> SameMachine(const netio::Request& head, std::string_view ownHost);

// The server's limits: maxConnections in all, a quarter of them (at least
// 8) per source, the time-outs above.
netio::ServerOptions ServerOptions(std::size_t maxConnections, netio::HeadHook onHead, logger::Logf logf);
// The first-byte listener's: 256 connections pending, 32 per source, 10 s
// to the first byte.
netio::SniffOptions SniffOptions(logger::Logf logf);

}  // namespace qm::peergate
