// LAN game broadcast forwarding: the pieces that decide what is carried and
// how: which captured packets are this machine's own broadcasts on allowed
// ports, the duplicate filter and rate limit, the unicast copy sent to each
// LAN peer, and the capture filter program with the walk over a capture
// read's records.
#pragma once

#ifdef __linux__
#include <linux/filter.h>
#else
#include <net/bpf.h>
#endif

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/netaddr/netaddr.h"

namespace qm::lancast {

// One classic BPF instruction as this system's kernel takes it.
#ifdef __linux__
using bpfInsn = sock_filter;
#else
using bpfInsn = bpf_insn;
#endif

// Ports never carried, as source or destination.
inline constexpr std::array<std::uint16_t, 16> kDenied = {7,    9,    53,   67,   68,    123,   137,  138,
                                                          161,  162,  1900, 3702, 5353, 5355, 17500, 57621};
inline constexpr std::size_t kMaxPayload = 1200;

struct Broadcast {
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::span<const std::uint8_t> payload;
};

// The UDP broadcast or multicast in an IPv4 packet that this machine sent
// (its source is one of own) on an allowed port; none otherwise.
std::optional<Broadcast> classify(std::span<const std::uint8_t> packet, const std::vector<netaddr::Prefix>& own);

// The prefix's network address with every host bit set.
netaddr::Addr lastAddr(const netaddr::Prefix& p);

// The UDP header and payload of the copy from src to dst, with its checksum
// over the IPv4 pseudo-header (0 is sent as 0xFFFF).
std::vector<std::uint8_t> datagram(std::uint16_t srcPort, std::uint16_t dstPort, std::span<const std::uint8_t> payload,
                                   const netaddr::Addr& src, const netaddr::Addr& dst);

// Duplicates within 150 ms are dropped; at most 30 a second, bursts of 60.
class gate {
 public:
  using Time = std::chrono::steady_clock::time_point;
  gate();
  bool allow(std::uint16_t srcPort, std::uint16_t dstPort, std::span<const std::uint8_t> payload, Time now);

 private:
  std::uint64_t hash(std::uint16_t srcPort, std::uint16_t dstPort, std::span<const std::uint8_t> payload) const;
  std::uint64_t seed_ = 0;
  std::unordered_map<std::uint64_t, Time> recent_;
  double tokens_ = 60;
  std::optional<Time> last_;
};

// The capture filter in classic BPF, offsets from the start of the Ethernet
// frame: IPv4, UDP, a destination from 224 up or ending in .255; at most
// 2048 bytes kept.
const std::array<bpfInsn, 10>& filterProgram();

// Walks the records of one capture read (each a record header and the
// captured bytes, starting on 4-byte boundaries) and calls fn with each
// captured packet after its 14-byte Ethernet header.
void frames(std::span<const std::uint8_t> buf, const std::function<void(std::span<const std::uint8_t>)>& fn);

}  // namespace qm::lancast
