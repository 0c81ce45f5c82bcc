// Spraying: the way through a NAT that gives every outside destination its
// own outside port (a "hard" NAT), where a peer cannot know which port to
// answer to. The node behind it opens many extra sockets at once, learns
// from STUN in which outside port ranges its NAT put them, tells the peer
// those ranges through the relay, and pings the peer from all of them; the
// peer (the "easy" side, whose NAT keeps one outside port) pings random
// ports in those ranges. When one ping meets one of the mappings, that
// socket becomes the peer's alternate socket and carries its direct path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/disco/disco.h"
#include "internal/magicsock/magicsock.h"
#include "internal/magicsock/sock.h"
#include "internal/netaddr/netaddr.h"
#include "internal/stun/stun.h"

namespace qm::magicsock {

// The hard side.
inline constexpr std::size_t kSpraySockets = 256;
// Punch attempts before a first spray; after one for a peer a spray once
// worked with.
inline constexpr int kSprayAfterPunches = 3;
inline constexpr int kSprayAfterPunchesHinted = 1;
// Outside candidates of the peer used as targets, and how many of the
// peer's own endpoints a spray-go message may set.
inline constexpr std::size_t kSprayTargets = 3;
inline constexpr std::size_t kSprayGoTargets = 2;
inline constexpr std::chrono::milliseconds kSprayTell{500};
inline constexpr std::chrono::seconds kSprayPingEvery{1};
inline constexpr std::chrono::seconds kSprayLife{32};
inline constexpr std::chrono::seconds kSprayWaitMin{120};
inline constexpr std::chrono::seconds kSprayWaitMax{1800};
// Turning seen outside ports into ranges.
inline constexpr int kBucketPorts = 2048;
inline constexpr std::size_t kRangesMinSeen = 32;
inline constexpr std::size_t kRangesMax = 8;
inline constexpr int kRangesMaxPorts = 40000;
// Read buffer of a spray socket.
inline constexpr std::size_t kAltReadBuffer = 2048;
// Descriptors a spray leaves free: a quarter of the process's limit, and at
// least this many, so that the rest of the node (its API, its files, the
// relay and DNS connections) still gets descriptors while a spray runs.
inline constexpr std::size_t kSprayFDSpareMin = 64;

// The easy side.
inline constexpr std::chrono::seconds kSprayAskEvery{45};
inline constexpr std::chrono::milliseconds kSprayOutSTUNWait{600};
inline constexpr std::size_t kSprayGoEndpoints = 2;
inline constexpr disco::PortRange kSprayDefaultRange{1024, 65535};
inline constexpr std::chrono::milliseconds kSprayBatchEvery{100};
inline constexpr int kSprayBatchPorts = 5;
inline constexpr std::uint16_t kSprayLowestPort = 1024;
inline constexpr int kSprayCountMin = 128, kSprayCountMax = 1024;
// How long a node behind a hard NAT itself leaves a peer that asked it to
// spray alone: two hard NATs never meet this way.
inline constexpr std::chrono::hours kBothHardPause{24};

// What the STUN answers of the main socket say about this node's NAT.
enum class natKind : std::uint8_t {
  unknown,  // fewer than two IPv4 answers
  easy,     // every server sees the same outside port
  hard,     // one outside address, different ports for different servers
};

// The outside port ranges that the seen ports fall in, in 2048-port buckets
// with neighbouring buckets merged; none (empty) with fewer than 32 seen
// ports, more than 8 ranges or more than 40000 ports.
std::vector<disco::PortRange> portRanges(std::span<const std::uint16_t> seen);

// The ports the easy side tries per target address: four times the ports
// of the ranges over 256, at least 128 and at most 1024.
int sprayCount(std::span<const disco::PortRange> ranges);

// "40960-43007, 45056-47103": the ranges as the log shows them.
std::string rangesText(std::span<const disco::PortRange> ranges);

// The descriptors the process may still open and keep kSprayFDSpareMin (or
// a quarter of its limit) free; `limit` and `open` receive the soft limit
// and the descriptors open now.
std::size_t descriptorRoom(std::size_t& limit, std::size_t& open);

// One running spray of the hard side. Guarded by the transport's lock.
struct sprayAttempt {
  Key key;
  // The spray sockets, in opening order.
  std::vector<std::shared_ptr<udpSock>> socks;
  // Outside ports STUN reported for them, in arrival order.
  std::vector<std::uint16_t> seen;
  // The transaction ids of the attempt's STUN requests: only answers to
  // them count.
  std::set<stun::TxID> stunTx;
  // Where the pings go; set by the peer's spray-go message.
  std::vector<netaddr::AddrPort> targets;
  bool pinging = false;
};

// An open spray or alternate socket and the peer it is for.
struct altSock {
  std::shared_ptr<udpSock> sock;
  Key key;
};

}  // namespace qm::magicsock
