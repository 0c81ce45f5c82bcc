#include "internal/jsonx/base64.h"
#include "internal/wgkey/wgkey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>

namespace qm::wgkey {
namespace {

Bytes32 hex32(std::string_view h) {
  Bytes32 b{};
  for (std::size_t i = 0; i < b.size(); i++) {
    b[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  }
  return b;
}

TEST(X25519, KnownAnswers) {
  // Scalar multiplication vectors, the second with the top bit of u set.
  struct Case {
    std::string_view scalar, u, out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto out = Shared(hex32(c.scalar), hex32(c.u));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, hex32(c.out));
  }

  // Iterating k, u = X25519(k, u), k from the base point.
  Bytes32 k{}, u{};
  k[0] = 9;
  u[0] = 9;
  for (int i = 1; i <= 1000; i++) {
    Bytes32 r = *Shared(k, u);
    u = k;
    k = r;
    if (i == 1) {
      EXPECT_EQ(k, hex32("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, hex32("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));

  // Diffie-Hellman between two known key pairs.
  Bytes32 alice = hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes32 bob = hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes32 alicePub = *PublicOf(alice);
  Bytes32 bobPub = *PublicOf(bob);
  EXPECT_EQ(alicePub, hex32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bobPub, hex32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  Bytes32 want = hex32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*Shared(alice, bobPub), want);
  EXPECT_EQ(*Shared(bob, alicePub), want);
}

TEST(X25519, LowOrderPeerKeysAreRefused) {
  Bytes32 priv = *NewPrivate();
  Bytes32 zero{};
  Bytes32 one{};
  one[0] = 1;
  for (const Bytes32& peer : {zero, one}) {
    auto r = Shared(priv, peer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "x25519: bad remote key: low order point");
  }
}

TEST(Wgkey, GenerateGivesValidDistinctPairs) {
  KeyPair a = *Generate();
  KeyPair b = *Generate();
  EXPECT_FALSE(a.privateKey == b.privateKey);
  for (const KeyPair* kp : {&a, &b}) {
    EXPECT_FALSE(kp->privateKey.IsZero());
    EXPECT_EQ(*PublicOf(kp->privateKey.Bytes()), kp->publicKey.bytes);
    EXPECT_EQ(*kp->privateKey.Public(), kp->publicKey);
  }
}

// Text exists only at the edges: base64 for the state file and the map, hex
// for the device, 8 hex digits for logs; "" is the state file's "no key".
TEST(Wgkey, KeyTextForms) {
  const Bytes32 alice = hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const PrivateKey priv(alice);
  const std::string privB64 = jsonx::EncodeBase64(alice);
  EXPECT_EQ(priv.Base64(), privB64);
  EXPECT_EQ(priv.Hex(), "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(priv.MarshalText(), privB64);
  EXPECT_EQ(*ParsePrivateKey(privB64), priv);

  const NodeKey pub = *priv.Public();
  EXPECT_EQ(pub.Hex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(pub.String(), "8520f009");
  EXPECT_EQ(*ParseNodeKey(pub.Base64()), pub);
  EXPECT_EQ(pub.MarshalText(), pub.Base64());

  NodeKey read;
  ASSERT_TRUE(read.UnmarshalText(pub.Base64()));
  EXPECT_EQ(read, pub);
  ASSERT_TRUE(read.UnmarshalText(""));
  EXPECT_TRUE(read.IsZero());
  EXPECT_EQ(read.MarshalText(), "");
  EXPECT_EQ(PrivateKey().MarshalText(), "");
  EXPECT_FALSE(PrivateKey().Public().has_value());

  for (std::string_view bad : {std::string_view("AAAA"), std::string_view(privB64).substr(0, 43), std::string_view("short")}) {
    EXPECT_EQ(ParseNodeKey(bad).error().message(), "bad key") << bad;
    EXPECT_EQ(ParsePrivateKey(bad).error().message(), "bad key") << bad;
    PrivateKey k(alice);
    EXPECT_FALSE(k.UnmarshalText(bad).has_value());
    EXPECT_EQ(k, PrivateKey(alice)) << "a refused text leaves the key as it was";
  }
  EXPECT_FALSE(ParsePrivateKey("").has_value());
}

// A private key's bytes do not outlive their holder: moving leaves zeros
// behind, Clear wipes them, and the wipe helper really overwrites.
TEST(Wgkey, PrivateKeyBytesAreWiped) {
  Bytes32 raw{};
  raw.fill(0xab);
  PrivateKey a(raw);
  PrivateKey b(std::move(a));
  EXPECT_TRUE(a.IsZero());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(a.Bytes(), Bytes32{});
  EXPECT_EQ(b.Bytes(), raw);

  PrivateKey c;
  c = std::move(b);
  EXPECT_EQ(b.Bytes(), Bytes32{});  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.Bytes(), raw);
  c.Clear();
  EXPECT_EQ(c.Bytes(), Bytes32{});

  Wipe(raw);
  EXPECT_EQ(raw, Bytes32{});

  // The destructor wipes: the storage a key lived in holds zeros after it.
  raw.fill(0xcd);
  alignas(PrivateKey) std::array<std::uint8_t, sizeof(PrivateKey)> storage{};
  auto* k = new (storage.data()) PrivateKey(raw);
  ASSERT_NE(std::search(storage.begin(), storage.end(), raw.begin(), raw.end()), storage.end());
  k->~PrivateKey();
  EXPECT_EQ(std::search(storage.begin(), storage.end(), raw.begin(), raw.end()), storage.end());
}

TEST(Wgkey, ValidPublicIsStrict) {
  const std::string good = jsonx::EncodeBase64(Bytes32{0x11, 0x22});  // ends in "AAAAAAA="
  ASSERT_TRUE(ValidPublic(good));
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {good, true},
      {good.substr(0, 43), false},                                  // no padding
      {good + "=", false},                                          // 45 characters
      {good.substr(0, 42) + "B=", false},                           // unused low bits set
      {good.substr(0, 42) + "E=", true},                            // a data bit of the last byte
      {std::string(43, '!') + "=", false},                          // not base64
      {good.substr(0, 20) + " " + good.substr(21), false},          // a blank inside
      {jsonx::EncodeBase64(std::vector<std::uint8_t>(31, 7)) + "A", false},      // 31 bytes
      {jsonx::EncodeBase64(std::vector<std::uint8_t>(33, 7)).substr(0, 44), false},  // 33 bytes, cut
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPublic(c.text), c.valid) << c.text;
}

TEST(Wgkey, DecodeStrict) {
  EXPECT_EQ(*DecodeStrict("AQI="), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(*DecodeStrict("AQ=="), (std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(DecodeStrict("")->empty());
  struct Case {
    std::string_view text;
    std::string err;
  };
  const Case cases[] = {
      {"AQJ=", "illegal base64 data at input byte 2"},  // unused bits set
      {"AR==", "illegal base64 data at input byte 1"},
      {"AB*D", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = DecodeStrict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.err) << c.text;
  }
  // Malformed text: the position is the base64 decoder's.
  for (std::string_view s : {"AQI", "A===", "AQ=", "AQI=AQI=", "AQ I=", "AQI=\n", "****"}) {
    auto r = DecodeStrict(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_TRUE(r.error().message().starts_with("illegal base64 data at input byte ")) << s;
  }
}

}  // namespace
}  // namespace qm::wgkey
