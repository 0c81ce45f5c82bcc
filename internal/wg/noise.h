// The handshake of Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s as WireGuard uses
// it: message layouts, the initiation and response on both sides, and the
// derivation of the transport keys. Pure functions over explicit state; the
// device decides which peer a message belongs to.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/wg/crypto.h"

namespace qm::wg {

enum MessageType : std::uint32_t {
  MessageInitiation = 1,
  MessageResponse = 2,
  MessageCookieReply = 3,
  MessageTransport = 4,
};

inline constexpr std::size_t InitiationSize = 148;
inline constexpr std::size_t ResponseSize = 92;
inline constexpr std::size_t CookieReplySize = 64;
inline constexpr std::size_t TransportHeaderSize = 16;
inline constexpr std::size_t MinTransportSize = TransportHeaderSize + TagSize;
// Offsets of the two MACs from the end of a handshake message.
inline constexpr std::size_t Mac1FromEnd = 32;
inline constexpr std::size_t Mac2FromEnd = 16;

inline constexpr std::size_t TimestampSize = 12;
using Timestamp = std::array<std::uint8_t, TimestampSize>;

inline std::uint32_t LoadLE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void StoreLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t LoadLE64(const std::uint8_t* p) { return std::uint64_t(LoadLE32(p)) | std::uint64_t(LoadLE32(p + 4)) << 32; }
inline void StoreLE64(std::uint8_t* p, std::uint64_t v) {
  StoreLE32(p, static_cast<std::uint32_t>(v));
  StoreLE32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// TAI64N of a Unix time: 8 bytes big-endian seconds since 1970 plus 2^62+10,
// then 4 bytes big-endian nanoseconds. Byte order equals time order.
Timestamp Tai64n(std::int64_t unixNanos);

// This device's long-term key pair. Every copy wipes its private key when
// it goes.
struct Identity {
  Key priv{};
  Key pub{};
  bool set = false;
  // The private key parsed once, shared by every copy; without it each
  // exchange parses priv.
  std::shared_ptr<const X25519Key> key;
  // X25519 of the private key with pub.
  errors::Expected<Key> Shared(const Key& pub) const { return key ? key->Shared(pub) : SharedSecret(priv, pub); }
  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity() { Wipe(priv); }
};

enum class HandshakeState { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

// One peer's handshake in progress.
struct Handshake {
  HandshakeState state = HandshakeState::Zeroed;
  Hash hash{};
  Hash chainKey{};
  Key localEphemeral{};     // private half
  Key localEphemeralPub{};  // its public half, sent in the initiation
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  Key remoteEphemeral{};
  void Clear();
};

// What a valid initiation told about its sender, before the device matched it
// to a peer.
struct ConsumedInitiation {
  Key remoteStatic{};
  Key remoteEphemeral{};
  Hash hash{};
  Hash chainKey{};
  Timestamp timestamp{};
  std::uint32_t senderIndex = 0;
};

// The chaining key and hash that every handshake towards `responderStatic`
// starts from.
void InitialChainAndHash(const Key& responderStatic, Hash& chainKey, Hash& hash);

// Fills msg (148 bytes, MACs left zero) and moves hs to InitiationCreated.
// staticStatic is DH(own private, peer public); peerKey, if given, is
// peerStatic parsed once by the caller.
errors::Expected<void> CreateInitiation(const Identity& id, const Key& peerStatic, const Key& staticStatic,
                                        Handshake& hs, std::uint32_t localIndex, const Timestamp& now,
                                        std::uint8_t* msg, const X25519Public* peerKey = nullptr);

// Decrypts an initiation addressed to id; nothing when it does not open.
std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& id, const std::uint8_t* msg);

// Continues a consumed initiation: fills msg (92 bytes, MACs left zero) and
// moves hs to ResponseCreated. hs must carry the consumed hash and chain key.
errors::Expected<void> CreateResponse(const Identity& id, const Key& peerStatic, const Key& psk, Handshake& hs,
                                      std::uint32_t localIndex, std::uint8_t* msg);

// Checks a response against the initiation in hs; on success hs moves to
// ResponseConsumed.
bool ConsumeResponse(const Identity& id, const Key& psk, Handshake& hs, const std::uint8_t* msg);

// The transport keys of a finished handshake; hs is wiped.
struct SessionKeys {
  Key send{};
  Key recv{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  bool initiator = false;
};
std::optional<SessionKeys> DeriveSession(Handshake& hs);

}  // namespace qm::wg
