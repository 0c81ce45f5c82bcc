#include "internal/wg/noise.h"

namespace qm::wg {
namespace {

constexpr std::string_view Construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view Identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Hash mixHash(const Hash& h, Bytes data) { return Blake2s({h, data}); }

Hash kdf1(const Hash& c, Bytes input) {
  Hash out[1];
  Kdf(c, input, out);
  return out[0];
}

void kdf2(Hash& c, Bytes input, Key& k) {
  Hash out[2];
  Kdf(c, input, out);
  c = out[0];
  k = out[1];
  Wipe(out, sizeof out);
}

// Mixes the preshared key into chain and hash; gives the key that seals the
// response's empty payload.
Key mixPsk(Hash& c, Hash& h, const Key& psk) {
  Hash out[3];
  Kdf(c, psk, out);
  c = out[0];
  h = mixHash(h, out[1]);
  Key k;
  std::memcpy(k.data(), out[2].data(), 32);
  Wipe(out, sizeof out);
  return k;
}

struct Initial {
  Hash chainKey;
  Hash hash;
};

}  // namespace

Timestamp Tai64n(std::int64_t unixNanos) {
  Timestamp t{};
  std::uint64_t secs = (std::uint64_t(1) << 62) + 10 + static_cast<std::uint64_t>(unixNanos / 1000000000);
  std::uint32_t nanos = static_cast<std::uint32_t>(unixNanos % 1000000000);
  for (int i = 0; i < 8; i++) t[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

void Handshake::Clear() {
  Wipe(hash);
  Wipe(chainKey);
  Wipe(localEphemeral);
  localEphemeralPub = {};
  Wipe(remoteEphemeral);
  state = HandshakeState::Zeroed;
  localIndex = 0;
  remoteIndex = 0;
}

void InitialChainAndHash(const Key& responderStatic, Hash& chainKey, Hash& hash) {
  static const Initial base = [] {
    Initial i;
    i.chainKey = Blake2s({AsBytes(Construction)});
    i.hash = Blake2s({i.chainKey, AsBytes(Identifier)});
    return i;
  }();
  chainKey = base.chainKey;
  hash = mixHash(base.hash, responderStatic);
}

errors::Expected<void> CreateInitiation(const Identity& id, const Key& peerStatic, const Key& staticStatic,
                                        Handshake& hs, std::uint32_t localIndex, const Timestamp& now,
                                        std::uint8_t* msg, const X25519Public* peerKey) {
  if (!id.set) return errors::Fail("no private key");
  Hash c, h;
  InitialChainAndHash(peerStatic, c, h);
  Key ephPriv = GeneratePrivateKey();
  X25519Key eph(ephPriv);
  const Key& ephPub = eph.Public();

  std::memset(msg, 0, InitiationSize);
  StoreLE32(msg, MessageInitiation);
  StoreLE32(msg + 4, localIndex);
  std::memcpy(msg + 8, ephPub.data(), 32);
  c = kdf1(c, ephPub);
  h = mixHash(h, ephPub);

  auto es = peerKey ? eph.Shared(*peerKey) : eph.Shared(peerStatic);
  if (!es) return std::unexpected(es.error());
  Key k;
  kdf2(c, *es, k);
  Seal(k, 0, id.pub, h, msg + 40);
  h = mixHash(h, Bytes(msg + 40, 48));

  kdf2(c, staticStatic, k);
  Seal(k, 0, now, h, msg + 88);
  h = mixHash(h, Bytes(msg + 88, 28));
  Wipe(k);

  hs.Clear();
  hs.state = HandshakeState::InitiationCreated;
  hs.chainKey = c;
  hs.hash = h;
  hs.localEphemeral = ephPriv;
  hs.localEphemeralPub = ephPub;
  hs.localIndex = localIndex;
  Wipe(ephPriv);
  return {};
}

std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& id, const std::uint8_t* msg) {
  if (!id.set || LoadLE32(msg) != MessageInitiation) return std::nullopt;
  ConsumedInitiation r;
  Hash c, h;
  InitialChainAndHash(id.pub, c, h);
  std::memcpy(r.remoteEphemeral.data(), msg + 8, 32);
  c = kdf1(c, r.remoteEphemeral);
  h = mixHash(h, r.remoteEphemeral);

  auto es = id.Shared(r.remoteEphemeral);
  if (!es) return std::nullopt;
  Key k;
  kdf2(c, *es, k);
  if (!Open(k, 0, Bytes(msg + 40, 48), h, r.remoteStatic.data())) return std::nullopt;
  h = mixHash(h, Bytes(msg + 40, 48));

  auto ss = id.Shared(r.remoteStatic);
  if (!ss) return std::nullopt;
  kdf2(c, *ss, k);
  bool ok = Open(k, 0, Bytes(msg + 88, 28), h, r.timestamp.data());
  Wipe(k);
  if (!ok) return std::nullopt;
  h = mixHash(h, Bytes(msg + 88, 28));

  r.hash = h;
  r.chainKey = c;
  r.senderIndex = LoadLE32(msg + 4);
  return r;
}

errors::Expected<void> CreateResponse(const Identity& id, const Key& peerStatic, const Key& psk, Handshake& hs,
                                      std::uint32_t localIndex, std::uint8_t* msg) {
  if (hs.state != HandshakeState::InitiationConsumed) return errors::Fail("handshake initiation must be consumed first");
  Hash c = hs.chainKey, h = hs.hash;
  Key ephPriv = GeneratePrivateKey();
  X25519Key eph(ephPriv);
  const Key& ephPub = eph.Public();

  std::memset(msg, 0, ResponseSize);
  StoreLE32(msg, MessageResponse);
  StoreLE32(msg + 4, localIndex);
  StoreLE32(msg + 8, hs.remoteIndex);
  std::memcpy(msg + 12, ephPub.data(), 32);
  c = kdf1(c, ephPub);
  h = mixHash(h, ephPub);

  auto ee = eph.Shared(hs.remoteEphemeral);
  if (!ee) return std::unexpected(ee.error());
  c = kdf1(c, *ee);
  auto se = eph.Shared(peerStatic);
  if (!se) return std::unexpected(se.error());
  c = kdf1(c, *se);
  (void)id;

  Key k = mixPsk(c, h, psk);
  Seal(k, 0, {}, h, msg + 44);
  h = mixHash(h, Bytes(msg + 44, 16));
  Wipe(k);
  Wipe(ephPriv);

  hs.chainKey = c;
  hs.hash = h;
  hs.localIndex = localIndex;
  hs.state = HandshakeState::ResponseCreated;
  return {};
}

bool ConsumeResponse(const Identity& id, const Key& psk, Handshake& hs, const std::uint8_t* msg) {
  if (hs.state != HandshakeState::InitiationCreated || LoadLE32(msg) != MessageResponse) return false;
  Hash c = hs.chainKey, h = hs.hash;
  Key remoteEph;
  std::memcpy(remoteEph.data(), msg + 12, 32);
  c = kdf1(c, remoteEph);
  h = mixHash(h, remoteEph);

  auto ee = X25519Key(hs.localEphemeral, hs.localEphemeralPub).Shared(remoteEph);
  if (!ee) return false;
  c = kdf1(c, *ee);
  auto se = id.Shared(remoteEph);
  if (!se) return false;
  c = kdf1(c, *se);

  Key k = mixPsk(c, h, psk);
  bool ok = Open(k, 0, Bytes(msg + 44, 16), h, nullptr);
  Wipe(k);
  if (!ok) return false;
  h = mixHash(h, Bytes(msg + 44, 16));

  hs.chainKey = c;
  hs.hash = h;
  hs.remoteEphemeral = remoteEph;
  hs.remoteIndex = LoadLE32(msg + 4);
  hs.state = HandshakeState::ResponseConsumed;
  return true;
}

std::optional<SessionKeys> DeriveSession(Handshake& hs) {
  bool initiator;
  if (hs.state == HandshakeState::ResponseConsumed) {
    initiator = true;
  } else if (hs.state == HandshakeState::ResponseCreated) {
    initiator = false;
  } else {
    return std::nullopt;
  }
  Hash out[2];
  Kdf(hs.chainKey, {}, out);
  SessionKeys s;
  s.initiator = initiator;
  s.send = initiator ? out[0] : out[1];
  s.recv = initiator ? out[1] : out[0];
  s.localIndex = hs.localIndex;
  s.remoteIndex = hs.remoteIndex;
  Wipe(out, sizeof out);
  hs.Clear();
  return s;
}

}  // namespace qm::wg
