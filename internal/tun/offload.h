// Segmentation and coalescing for a TUN device with offloads. The kernel
// hands such a device large TCP and UDP packets that it has not cut into
// segments, each behind a virtio network header, and takes back large TCP
// packets in the same form. Splitter cuts what the device reads into packets
// of at most the MTU, with every header and checksum as if the kernel had cut
// them; Coalesce joins the consecutive segments of each TCP flow in a batch
// to be written into as few large packets as it can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::tun {

// The virtio network header in front of each packet (10 bytes, fields in the
// machine's byte order).
struct VirtioHdr {
  static constexpr std::size_t Size = 10;
  // flags
  static constexpr std::uint8_t NeedsCsum = 1;
  // gsoType
  static constexpr std::uint8_t GsoNone = 0;
  static constexpr std::uint8_t GsoTCPv4 = 1;
  static constexpr std::uint8_t GsoUDP = 3;  // fragmenting UDP: never asked for
  static constexpr std::uint8_t GsoTCPv6 = 4;
  static constexpr std::uint8_t GsoUDPL4 = 5;
  static constexpr std::uint8_t GsoECN = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gsoType = GsoNone;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;

  static errors::Expected<VirtioHdr> Parse(std::span<const std::uint8_t> b);
  void Encode(std::span<std::uint8_t, Size> out) const;
};

// The Internet checksum: the one's complement sum of the bytes as 16-bit
// big-endian words, added to `initial` and not yet folded or inverted.
std::uint64_t ChecksumAdd(std::span<const std::uint8_t> b, std::uint64_t initial = 0);
// Copies src to dst (which must not overlap it) and returns its sum as
// ChecksumAdd would.
std::uint64_t ChecksumCopy(std::uint8_t* dst, std::span<const std::uint8_t> src, std::uint64_t initial = 0);
// Folds a sum to 16 bits (not inverted).
std::uint16_t ChecksumFold(std::uint64_t sum);
// The sum of the pseudo header of a TCP or UDP packet: addresses of the IP
// header at ip (version 4 or 6), protocol and transport length.
std::uint64_t PseudoHeaderSum(const std::uint8_t* ip, std::uint8_t proto, std::size_t l4Len);

// Cuts one packet read from the device (header already parsed) into packets
// no longer than its segment size allows. A packet that needs no cutting
// comes out whole, its checksum completed when the header asks for that.
class Splitter {
 public:
  // Takes the packet (without its virtio header); it must stay in place
  // until Pending() is false. Fails, leaving nothing pending, for a packet
  // the header does not describe.
  errors::Expected<void> Reset(const VirtioHdr& h, std::span<std::uint8_t> packet);
  // Writes the next packets to bufs[i] from offset on with their lengths to
  // sizes[i]; returns their number. A buffer too small for its packet drops
  // the rest of the packet.
  std::size_t Next(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes, std::size_t offset);
  bool Pending() const { return next_ < count_; }

 private:
  std::span<std::uint8_t> pkt_;
  bool v4_ = false;
  bool udp_ = false;
  std::size_t l4_ = 0;   // offset of the TCP or UDP header
  std::size_t hdr_ = 0;  // length of all headers
  std::size_t seg_ = 0;  // payload per segment; 0: the packet goes whole
  bool csum_ = false;    // a whole packet's checksum is to be completed
  std::size_t csumStart_ = 0, csumOffset_ = 0;
  std::size_t next_ = 0, count_ = 0;
};

// Completes the checksum of a packet whose header asks for it: the sum of
// the bytes from start, inverted, stored at start + offset. False when the
// places lie outside the packet.
bool CompleteChecksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset);

// One packet to write: packets[first] alone, or its headers rewritten into
// `headers` (lengths, IPv4 header checksum, flags and the partial TCP
// checksum the header asks the kernel to complete) followed by its payload
// and the payloads of `more`. The packets themselves stay as they were.
struct Coalesced {
  std::size_t first = 0;
  std::vector<std::size_t> more;
  VirtioHdr hdr;  // empty for a packet alone
  std::size_t headerLen = 0;
  std::uint8_t headers[128];
};

// Joins the TCP segments of the packets (each from offset to its end) that
// continue one another within a flow: same addresses, ports, IP fields,
// acknowledgment, window and options; only ACK and PSH set; a run ends after
// a shorter segment, a PSH, a packet of the flow that does not continue it,
// or at 64 KiB. Packets keep their order within a flow. out is cleared first.
void Coalesce(std::span<const std::span<std::uint8_t>> packets, std::size_t offset, std::vector<Coalesced>& out);

}  // namespace qm::tun
