#include <gtest/gtest.h>
#include <sodium.h>

#include "internal/wg/cookie.h"
#include "internal/wg/crypto.h"
#include "internal/wg/noise.h"

namespace qm::wg {
namespace {

Key hexKey(std::string_view h) { return *KeyFromHex(h); }

// A transport packet sealed by libsodium: the nonce is four zero bytes and
// the counter, little-endian.
std::vector<std::uint8_t> sodiumSeal(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(plain.size() + TagSize);
  std::uint8_t nonce[12] = {};
  for (int b = 0; b < 8; b++) nonce[4 + b] = static_cast<std::uint8_t>(counter >> (8 * b));
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr, nonce,
                                            key.data());
  return out;
}

TEST(Crypto, KnownAnswers) {
  // X25519 from RFC 7748, section 6.1.
  Key alice = hexKey("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = hexKey("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(ToHex(PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = SharedSecret(alice, PublicKey(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(ToHex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives an all-zero secret, which must be refused.
  EXPECT_FALSE(SharedSecret(alice, Key{}));
  // The same with the keys parsed once, for several exchanges, and with the
  // public half given along with the private one.
  X25519Key held(alice), given(alice, PublicKey(alice));
  X25519Public bobParsed(PublicKey(bob)), lowOrder(Key{});
  EXPECT_EQ(ToHex(held.Public()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  for (const X25519Key* k : {&held, &given}) {
    for (int i = 0; i < 2; i++) {
      for (auto again : {k->Shared(PublicKey(bob)), k->Shared(bobParsed)}) {
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *shared);
      }
    }
    EXPECT_FALSE(k->Shared(Key{}));
    EXPECT_FALSE(k->Shared(lowOrder));
  }
  // Every point of small order, canonical or not, gives an all-zero secret
  // and is refused.
  for (const char* low : {"0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                          "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    EXPECT_FALSE(held.Shared(hexKey(low))) << low;
  }
  // The top bit of a public key is ignored.
  Key bobHigh = PublicKey(bob);
  bobHigh[31] |= 0x80;
  auto high = held.Shared(bobHigh);
  ASSERT_TRUE(high);
  EXPECT_EQ(*high, *shared);

  EXPECT_EQ(ToHex(Blake2s({AsBytes("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(ToHex(Blake2s({AsBytes("a"), AsBytes("bc")})), ToHex(Blake2s({AsBytes("abc")})));

  // TAI64N: the label 2^62+10 on the seconds, big-endian, then nanoseconds.
  EXPECT_EQ(ToHex(Tai64n(0)), "400000000000000a00000000");
  EXPECT_EQ(ToHex(Tai64n(1'000'000'001)), "400000000000000b00000001");
}

TEST(Crypto, AeadRejectsTampering) {
  Key k = GeneratePrivateKey();
  std::vector<std::uint8_t> msg(100, 7), sealed(116), opened(100);
  ASSERT_TRUE(Seal(k, 42, msg, AsBytes("ad"), sealed.data()));
  ASSERT_TRUE(Open(k, 42, sealed, AsBytes("ad"), opened.data()));
  EXPECT_EQ(opened, msg);
  EXPECT_FALSE(Open(k, 43, sealed, AsBytes("ad"), opened.data())) << "wrong counter";
  EXPECT_FALSE(Open(k, 42, sealed, AsBytes("AD"), opened.data())) << "wrong additional data";
  sealed[50] ^= 1;
  EXPECT_FALSE(Open(k, 42, sealed, AsBytes("ad"), opened.data())) << "flipped bit";
  // In place, as the data path does it.
  std::vector<std::uint8_t> buf(msg);
  buf.resize(116);
  ASSERT_TRUE(Seal(k, 1, {buf.data(), 100}, {}, buf.data()));
  ASSERT_TRUE(Open(k, 1, buf, {}, buf.data()));
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
}

// Transport packets reuse contexts that stay keyed per thread: a packet must
// still be sealed under its own key when many keys alternate (more than a
// thread keeps keyed), the output must match an independent implementation,
// and a key that a context held before must not open another key's packet.
TEST(Crypto, TransportPacketsUnderManyAlternatingKeys) {
  ASSERT_GE(sodium_init(), 0);
  constexpr int keys = 20;
  std::vector<Key> k(keys);
  for (auto& key : k) key = GeneratePrivateKey();
  std::vector<std::uint8_t> plain(200);
  for (std::size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<std::uint8_t>(i);
  // Orders: round robin over all keys, a few hot keys, then back to the first.
  std::vector<int> order;
  for (int round = 0; round < 3; round++)
    for (int i = 0; i < keys; i++) order.push_back(i);
  for (int i = 0; i < 30; i++) order.push_back(i % 3);
  for (int i = keys - 1; i >= 0; i--) order.push_back(i);
  std::uint64_t counter = 0;
  for (int i : order) {
    counter++;
    std::vector<std::uint8_t> ours(plain.size() + TagSize), back(plain.size());
    ASSERT_TRUE(Seal(k[i], counter, plain, {}, ours.data()));
    ASSERT_EQ(ours, sodiumSeal(k[i], counter, plain)) << "key " << i << " counter " << counter;
    int other = (i + 1) % keys;
    EXPECT_FALSE(Open(k[other], counter, ours, {}, back.data())) << "opened under key " << other;
    ASSERT_TRUE(Open(k[i], counter, ours, {}, back.data())) << "key " << i << " after a failed open";
    ASSERT_EQ(back, plain);
  }
  // One key: every word of the nonce changes between packets, lengths from a
  // keepalive's to a full packet's, and a tampered packet in between.
  struct Case {
    std::uint64_t counter;
    std::size_t len;
  };
  const Case cases[] = {{0, 0},        {1, 1},         {0xffffffff, 64},      {0x100000000, 65},
                        {7, 1280},     {0x0123456789abcdef, 1280}, {~0ull - 1, 16}, {2, 0}};
  std::vector<std::uint8_t> big(1280);
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<std::uint8_t>(i * 31);
  for (const Case& c : cases) {
    std::vector<std::uint8_t> ours(c.len + TagSize), back(c.len + 1);
    ASSERT_TRUE(Seal(k[0], c.counter, {big.data(), c.len}, {}, ours.data()));
    ASSERT_EQ(ours, sodiumSeal(k[0], c.counter, {big.data(), c.len})) << "counter " << c.counter << " length " << c.len;
    std::vector<std::uint8_t> bad(ours);
    bad[bad.size() / 2] ^= 1;
    EXPECT_FALSE(Open(k[0], c.counter, bad, {}, back.data())) << "counter " << c.counter;
    ASSERT_TRUE(Open(k[0], c.counter, ours, {}, back.data())) << "counter " << c.counter << " after a failed open";
    ASSERT_TRUE(std::equal(big.begin(), big.begin() + static_cast<long>(c.len), back.begin()));
  }
}

TEST(Crypto, KeyTexts) {
  Key k = GeneratePrivateKey();
  EXPECT_EQ(*KeyFromHex(ToHex(k)), k);
  EXPECT_EQ(*KeyFromBase64(KeyToBase64(k)), k);
  std::string upper = ToHex(k);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(*KeyFromHex(upper), k);
  for (std::string_view bad : {std::string_view(""), std::string_view("00"), std::string_view("zz00000000000000000000000000000000000000000000000000000000000000")}) {
    EXPECT_FALSE(KeyFromHex(bad)) << bad;
  }
  EXPECT_FALSE(KeyFromHex(std::string(62, '0')));
  EXPECT_FALSE(KeyFromBase64("AAAA"));
}

struct Pair {
  Identity i, r;
  Key psk{};
  Pair() {
    i.priv = GeneratePrivateKey();
    i.pub = PublicKey(i.priv);
    i.set = true;
    r.priv = GeneratePrivateKey();
    r.pub = PublicKey(r.priv);
    r.set = true;
  }
};

TEST(Handshake, BothSidesDeriveCrossedKeys) {
  for (bool withPsk : {false, true}) {
    Pair p;
    if (withPsk) p.psk = GeneratePrivateKey();
    // One side's key parsed once (as the device holds it), the other's not.
    (withPsk ? p.i : p.r).key = std::make_shared<const X25519Key>((withPsk ? p.i : p.r).priv);
    Handshake ih, rh;
    std::uint8_t init[InitiationSize], resp[ResponseSize];
    ASSERT_TRUE(CreateInitiation(p.i, p.r.pub, *SharedSecret(p.i.priv, p.r.pub), ih, 11, Tai64n(5), init));
    EXPECT_EQ(LoadLE32(init), 1u);
    EXPECT_EQ(LoadLE32(init + 4), 11u);

    auto c = ConsumeInitiation(p.r, init);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->remoteStatic, p.i.pub);
    EXPECT_EQ(c->timestamp, Tai64n(5));
    EXPECT_EQ(c->senderIndex, 11u);

    rh.state = HandshakeState::InitiationConsumed;
    rh.hash = c->hash;
    rh.chainKey = c->chainKey;
    rh.remoteEphemeral = c->remoteEphemeral;
    rh.remoteIndex = c->senderIndex;
    ASSERT_TRUE(CreateResponse(p.r, p.i.pub, p.psk, rh, 22, resp));
    EXPECT_EQ(LoadLE32(resp + 8), 11u);

    Handshake wrongPsk = ih;
    Key other = GeneratePrivateKey();
    EXPECT_FALSE(ConsumeResponse(p.i, other, wrongPsk, resp));
    ASSERT_TRUE(ConsumeResponse(p.i, p.psk, ih, resp));
    EXPECT_EQ(ih.remoteIndex, 22u);

    auto si = DeriveSession(ih), sr = DeriveSession(rh);
    ASSERT_TRUE(si && sr);
    EXPECT_TRUE(si->initiator);
    EXPECT_FALSE(sr->initiator);
    EXPECT_EQ(si->send, sr->recv);
    EXPECT_EQ(si->recv, sr->send);
    EXPECT_NE(si->send, si->recv);
    EXPECT_EQ(ih.state, HandshakeState::Zeroed);
  }
}

TEST(Handshake, InitiationForAnotherKeyOrTamperedIsRefused) {
  Pair p;
  Handshake ih;
  std::uint8_t init[InitiationSize];
  ASSERT_TRUE(CreateInitiation(p.i, p.r.pub, *SharedSecret(p.i.priv, p.r.pub), ih, 1, Tai64n(5), init));
  Identity stranger;
  stranger.priv = GeneratePrivateKey();
  stranger.pub = PublicKey(stranger.priv);
  stranger.set = true;
  EXPECT_FALSE(ConsumeInitiation(stranger, init));
  for (std::size_t at : {8u, 40u, 100u}) {
    std::uint8_t bad[InitiationSize];
    std::memcpy(bad, init, sizeof bad);
    bad[at] ^= 0x80;
    EXPECT_FALSE(ConsumeInitiation(p.r, bad)) << "byte " << at;
  }
}

TEST(Cookie, Mac2NeedsTheCookieOfTheSameSource) {
  Key server = PublicKey(GeneratePrivateKey());
  CookieChecker checker;
  checker.Init(server);
  CookieGenerator gen;
  gen.Init(server);
  MonoTime t{};
  std::vector<std::uint8_t> msg(InitiationSize, 3), src{192, 0, 2, 1, 0x20, 0x4e}, other{192, 0, 2, 2, 0x20, 0x4e};
  gen.AddMacs(msg, t);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_FALSE(checker.CheckMac2(msg, src, t)) << "no cookie yet";

  std::uint8_t reply[CookieReplySize];
  checker.CreateReply(msg, 7, src, t, reply);
  EXPECT_EQ(LoadLE32(reply), 3u);
  EXPECT_EQ(LoadLE32(reply + 4), 7u);
  ASSERT_TRUE(gen.ConsumeReply(reply, t));
  EXPECT_FALSE(gen.ConsumeReply(reply, t)) << "a reply is taken once, for the message it answers";

  gen.AddMacs(msg, t + std::chrono::seconds(1));
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_TRUE(checker.CheckMac2(msg, src, t + std::chrono::seconds(1)));
  EXPECT_FALSE(checker.CheckMac2(msg, other, t + std::chrono::seconds(1)));
  // The checker's secret changes every two minutes, and with it the cookie.
  EXPECT_FALSE(checker.CheckMac2(msg, src, t + std::chrono::seconds(121)));
  msg[0] ^= 1;
  EXPECT_FALSE(checker.CheckMac1(msg));
}

}  // namespace
}  // namespace qm::wg
