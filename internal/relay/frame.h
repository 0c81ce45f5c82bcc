// The relay's wire formats: stream frames (a 5-byte header, then the body)
// and the datagrams of the UDP path. Pure functions over bytes, shared by the
// client and the test relay server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::relay {

// A node key (a WireGuard public key).
using Key = std::array<std::uint8_t, 32>;
using SessionID = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kHeaderLen = 5;
// 64 KiB of packet plus a 32-byte key.
inline constexpr std::size_t kMaxBody = 65568;
inline constexpr std::size_t kMaxPacket = 65536;
// The largest packet that may take the UDP path.
inline constexpr std::size_t kMaxUDPPacket = 1400;
inline constexpr std::size_t kUDPOfferLen = 19;
inline constexpr std::string_view kProtocol = "corvale-relay";
inline constexpr std::string_view kPath = "/relay";

enum class FrameType : std::uint8_t {
  Hello = 1,
  Welcome = 2,
  Error = 3,
  Send = 4,
  Receive = 5,
  RenewTicket = 6,
  KeepAlive = 7,
  PeerGone = 8,
};

// First bytes of the UDP path's datagrams.
enum class DatagramType : std::uint8_t {
  BindPing = 0xC1,
  BindPong = 0xC2,
  Send = 0xC3,
  Receive = 0xC4,
  PeerGone = 0xC5,
};

inline constexpr std::size_t kBindPingLen = 1 + 16 + 8;
inline constexpr std::size_t kBindPongLen = 1 + 8;
inline constexpr std::size_t kUDPSendHeaderLen = 1 + 16 + kKeyLen;
inline constexpr std::size_t kUDPReceiveHeaderLen = 1 + kKeyLen;

// "relay: frame too large"
extern const errors::Error ErrFrameTooLarge;

// What a connection delivers: a packet from Src, or the notice that the relay
// cannot reach Src.
struct Frame {
  Key Src{};
  std::vector<std::uint8_t> Packet;
  bool PeerGone = false;
};

struct FrameHeader {
  std::uint8_t type = 0;
  std::uint32_t length = 0;
};

// Decodes a 5-byte header; ErrFrameTooLarge when the length is above kMaxBody.
errors::Expected<FrameHeader> ParseHeader(std::span<const std::uint8_t, kHeaderLen> b);

// Header and body in one buffer, the body being the concatenation of parts;
// ErrFrameTooLarge when the body is above kMaxBody.
errors::Expected<std::vector<std::uint8_t>> EncodeFrame(FrameType type,
                                                        std::initializer_list<std::span<const std::uint8_t>> parts);
// The same into `out`, which is replaced (and left empty on failure).
errors::Expected<void> AppendFrame(std::vector<std::uint8_t>& out, FrameType type,
                                   std::initializer_list<std::span<const std::uint8_t>> parts);

// A welcome body that offers the UDP path: exactly 19 bytes, byte 0x01, the
// port (big-endian), the session id.
struct UDPOffer {
  std::uint16_t port = 0;
  SessionID sid{};
};
std::optional<UDPOffer> ParseUDPOffer(std::span<const std::uint8_t> body);
std::array<std::uint8_t, kUDPOfferLen> EncodeUDPOffer(const UDPOffer& offer);

// What a relay-to-node frame means for the client. A receive frame with a
// body shorter than a key is an error ("relay: short packet frame"); a
// peer-gone frame of any length but 32 and every unknown type are ignored.
struct Incoming {
  enum Kind { Ignore, Deliver, Fail } kind = Ignore;
  Frame frame;                           // Deliver
  std::optional<errors::Error> failure;  // Fail
};
Incoming ParseIncoming(std::uint8_t type, std::span<const std::uint8_t> body);

// Datagrams of the UDP path.
std::array<std::uint8_t, kBindPingLen> EncodeBindPing(const SessionID& sid, std::uint64_t nonce);
std::array<std::uint8_t, kBindPongLen> EncodeBindPong(std::uint64_t nonce);
// 0xC3, session id, destination key, packet (into out, which is replaced).
void EncodeUDPSend(std::vector<std::uint8_t>& out, const SessionID& sid, const Key& dst,
                   std::span<const std::uint8_t> pkt);
std::vector<std::uint8_t> EncodeUDPReceive(const Key& src, std::span<const std::uint8_t> pkt);
std::array<std::uint8_t, 1 + kKeyLen> EncodeUDPPeerGone(const Key& key);

// A datagram the client got from the relay's UDP port.
struct ClientDatagram {
  enum Kind { Ignore, Pong, Deliver } kind = Ignore;
  std::uint64_t nonce = 0;  // Pong
  Frame frame;              // Deliver
};
ClientDatagram ParseClientDatagram(std::span<const std::uint8_t> d);

// A datagram the relay got from a node.
struct ServerDatagram {
  enum Kind { Ignore, Ping, Send } kind = Ignore;
  SessionID sid{};
  std::uint64_t nonce = 0;                // Ping
  Key dst{};                              // Send
  std::span<const std::uint8_t> packet;   // Send: points into the datagram
};
ServerDatagram ParseServerDatagram(std::span<const std::uint8_t> d);

}  // namespace qm::relay
