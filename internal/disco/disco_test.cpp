#include "internal/disco/disco.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "internal/disco/crypto.h"
#include "internal/jsonx/base64.h"
#include "internal/wgkey/wgkey.h"

// g++ 12 warns about members left to their defaults in designated
// initializers, which is how these tests spell messages.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qm::disco {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return b;
}

netaddr::AddrPort ep(std::string_view s) { return *netaddr::AddrPort::Parse(s); }

TEST(DiscoCrypto, HKDFKnownAnswer) {
  // RFC 5869, test case 1.
  Bytes ikm(22, 0x0b);
  Bytes salt = unhex("000102030405060708090a0b0c");
  Bytes info = unhex("f0f1f2f3f4f5f6f7f8f9");
  Bytes okm(42);
  ASSERT_TRUE(HKDFSHA256(ikm, salt, info, okm));
  EXPECT_EQ(okm, unhex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

TEST(DiscoCrypto, GCMKnownAnswer) {
  // The 256-bit key vector with associated data published with GCM by McGrew and Viega
  // (test case 16).
  Bytes keyBytes = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::array<std::uint8_t, 32> key;
  std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
  Bytes iv = unhex("cafebabefacedbaddecaf888");
  Bytes plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  Bytes aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes want = unhex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  std::span<const std::uint8_t, 12> nonce(iv.data(), 12);
  Bytes sealed;
  ASSERT_TRUE(GCMSeal(key, nonce, aad, plain, sealed));
  EXPECT_EQ(sealed, want);
  Bytes opened;
  ASSERT_TRUE(GCMOpen(key, nonce, aad, sealed, opened));
  EXPECT_EQ(opened, plain);
  sealed.back() ^= 1;
  EXPECT_FALSE(GCMOpen(key, nonce, aad, sealed, opened));
  EXPECT_EQ(opened, plain) << "a failed open leaves the output as it was";
  // The thread's context serves the next packet alike, under another key
  // and back under this one.
  std::array<std::uint8_t, 32> other{};
  Bytes scratch;
  ASSERT_TRUE(GCMSeal(other, nonce, aad, plain, scratch));
  EXPECT_NE(scratch, want);
  Bytes again;
  ASSERT_TRUE(GCMSeal(key, nonce, aad, plain, again));
  EXPECT_EQ(again, want);
  Bytes inPlace = plain;
  std::array<std::uint8_t, 16> tag;
  ASSERT_TRUE(GCMSealInPlace(key, nonce, aad, inPlace, tag));
  inPlace.insert(inPlace.end(), tag.begin(), tag.end());
  EXPECT_EQ(inPlace, want);
}

TEST(DiscoKey, ParsePublic) {
  Key k = *GenerateKey();
  auto p = ParsePublic(k.Public().String());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, k.Public());
  EXPECT_EQ(p->String().size(), 44u);

  std::string text = k.Public().String();
  // Set the two unused low bits of the last data character.
  std::string loose = jsonx::EncodeBase64(Bytes(32, 0));
  loose[42] = 'D';
  for (const std::string& bad :
       {std::string(), loose, jsonx::EncodeBase64(Bytes(31, 1)), jsonx::EncodeBase64(Bytes(33, 1)), text.substr(0, 43),
        text + "=", std::string(44, '*')}) {
    auto r = ParsePublic(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "disco: public key must be base64 of 32 bytes");
  }
}

// A disco private key's bytes stay with one holder: moving wipes the
// source. The state file's text is "" for no key.
TEST(DiscoKey, MovedFromKeyIsEmpty) {
  Key a = *GenerateKey();
  const std::string text = a.MarshalText();
  Key b(std::move(a));
  EXPECT_TRUE(a.IsZero());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(a.MarshalText(), "");
  EXPECT_EQ(b.String(), text);

  Key c;
  ASSERT_TRUE(c.UnmarshalText(text).has_value());
  EXPECT_EQ(c, b);
  EXPECT_FALSE(c.UnmarshalText("not a key").has_value());
  EXPECT_EQ(c, b) << "a refused text leaves the key as it was";
  ASSERT_TRUE(c.UnmarshalText("").has_value());
  EXPECT_TRUE(c.IsZero());
}

TEST(DiscoKey, PrivateTextRoundTrips) {
  Key k = *GenerateKey();
  std::string text = k.String();
  EXPECT_EQ(text.size(), 44u);
  Key back = *ParsePrivate(text);
  EXPECT_EQ(back.String(), text);
  EXPECT_EQ(back.Public(), k.Public());
  EXPECT_NE(GenerateKey()->Public(), k.Public());

  // The unused low bits are not tested for a private key.
  std::string loose = jsonx::EncodeBase64(Bytes(32, 0x42));
  ASSERT_EQ(loose[42], 'I');
  loose[42] = 'L';
  EXPECT_TRUE(ParsePrivate(loose).has_value());

  auto shortKey = ParsePrivate(jsonx::EncodeBase64(Bytes(31, 1)));
  ASSERT_FALSE(shortKey.has_value());
  EXPECT_EQ(shortKey.error().message(), "x25519: invalid private key size");
  auto notBase64 = ParsePrivate("not base64!");
  ASSERT_FALSE(notBase64.has_value());
  EXPECT_NE(notBase64.error().message().find("illegal base64 data"), std::string::npos);
}

class DiscoPackets : public ::testing::Test {
 protected:
  void SetUp() override {
    a = *GenerateKey();
    b = *GenerateKey();
    ab = *a.Shared(b.Public());
    ba = *b.Shared(a.Public());
  }
  Key a, b;
  Shared ab, ba;
};

TEST_F(DiscoPackets, BothEndsDeriveTheSameKey) {
  EXPECT_EQ(ab.aeadKey(), ba.aeadKey());
  Key c = *GenerateKey();
  EXPECT_NE(a.Shared(c.Public())->aeadKey(), ab.aeadKey());
}

TEST_F(DiscoPackets, ZeroPeerKeyIsRefused) {
  auto s = a.Shared(Public{});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "x25519: bad remote key: low order point");
  EXPECT_FALSE(Seal(Shared(), a.Public(), Message{.type = kPing}).has_value());
}

TEST_F(DiscoPackets, AllTypesRoundTrip) {
  Message ping{.type = kPing, .txid = NewTxID()};
  Message pong{.type = kPong, .txid = NewTxID(), .addr = ep("[2001:db8::5]:41642")};
  Message punch{.type = kPunch, .addrs = {ep("192.0.2.1:41642"), ep("[fd7a::1]:9"), ep("10.0.0.1:65535")}};
  Message spray{.type = kSpray, .ranges = {{2048, 4095}, {7, 7}}};
  Message sprayGo{.type = kSprayGo, .addrs = {ep("198.51.100.4:1024")}};
  struct Case {
    Message m;
    std::size_t size;
  };
  const Case cases[] = {{ping, 79}, {pong, 97}, {punch, 66 + 1 + 3 * 18}, {spray, 66 + 1 + 2 * 4}, {sprayGo, 66 + 19}};
  for (const auto& c : cases) {
    auto pkt = Seal(ab, a.Public(), c.m);
    ASSERT_TRUE(pkt.has_value());
    EXPECT_EQ(pkt->size(), c.size) << int(c.m.type);
    EXPECT_TRUE(Looks(*pkt));
    EXPECT_EQ(Sender(*pkt), a.Public());
    auto got = Open(ba, *pkt);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.m) << int(c.m.type);
  }
}

TEST_F(DiscoPackets, AnyChangedByteFailsToOpen) {
  Message m{.type = kPong, .txid = NewTxID(), .addr = ep("192.0.2.1:41642")};
  Bytes pkt = *Seal(ab, a.Public(), m);
  for (std::size_t i = 0; i < pkt.size(); i++) {
    Bytes bad = pkt;
    bad[i] ^= 0x20;
    auto r = Open(ba, bad);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error().message(), i < 6 ? "disco: not a disco packet" : "disco: bad seal") << "byte " << i;
  }
  // Cut or extended packets, and the wrong key.
  EXPECT_EQ(Open(ba, std::span(pkt).first(pkt.size() - 1)).error().message(), "disco: bad seal");
  Bytes longer = pkt;
  longer.push_back(0);
  EXPECT_EQ(Open(ba, longer).error().message(), "disco: bad seal");
  Key c = *GenerateKey();
  EXPECT_EQ(Open(*c.Shared(a.Public()), pkt).error().message(), "disco: bad seal");

  // Two sealings of one message differ in nonce and ciphertext.
  Bytes again = *Seal(ab, a.Public(), m);
  EXPECT_TRUE(std::equal(pkt.begin(), pkt.begin() + 38, again.begin()));
  EXPECT_FALSE(std::equal(pkt.begin() + 38, pkt.begin() + 50, again.begin() + 38));
  EXPECT_FALSE(std::equal(pkt.begin() + 50, pkt.end(), again.begin() + 50));
}

TEST_F(DiscoPackets, SealToReusesTheBuffer) {
  Message punch{.type = kPunch, .addrs = {ep("192.0.2.1:41642"), ep("192.0.2.2:41642")}};
  Message ping{.type = kPing, .txid = NewTxID()};
  Bytes buf(500, 0xee);
  for (const Message& m : {punch, ping, punch}) {
    ASSERT_TRUE(SealTo(ab, a.Public(), m, buf).has_value());
    EXPECT_EQ(buf.size(), kOverhead + Encode(m).size());
    auto got = Open(ba, buf);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, m);
  }
  EXPECT_FALSE(SealTo(Shared(), a.Public(), ping, buf).has_value());
  EXPECT_TRUE(buf.empty()) << "a failed seal leaves nothing to send";
}

// The random buffer of the thread that forks must not give the child the
// bytes that the parent draws next: the same nonce under the same key
// would give both plaintexts away.
TEST(DiscoRandom, ForkedChildDrawsOtherBytes) {
  std::array<std::uint8_t, 12> first{};
  ASSERT_TRUE(RandomBytes(first));  // the buffer is filled now
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<std::uint8_t, 64> b{};
    bool ok = RandomBytes(b);
    _exit(ok && write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::array<std::uint8_t, 64> child{};
  std::size_t got = 0;
  while (got < child.size()) {
    ssize_t n = read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  std::array<std::uint8_t, 64> parent{};
  ASSERT_TRUE(RandomBytes(parent));
  EXPECT_NE(child, parent);
  EXPECT_NE(child, (std::array<std::uint8_t, 64>{}));
}

TEST_F(DiscoPackets, LengthLimits) {
  Bytes pkt(kMagic.begin(), kMagic.end());
  pkt.resize(50, 0);
  EXPECT_FALSE(Looks(pkt));
  EXPECT_EQ(Open(ab, pkt).error().message(), "disco: not a disco packet");
  pkt.push_back(0);
  EXPECT_TRUE(Looks(pkt));
  EXPECT_EQ(Open(ab, pkt).error().message(), "disco: bad seal");
  EXPECT_FALSE(Looks({}));
  EXPECT_EQ(Open(ab, {}).error().message(), "disco: not a disco packet");
  // A packet sealing an empty body opens but does not decode.
  Bytes empty(kMagic.begin(), kMagic.end());
  const Public sender = a.Public();
  empty.insert(empty.end(), sender.bytes.begin(), sender.bytes.end());
  empty.resize(kHeaderLen, 7);
  Bytes header = empty;
  ASSERT_TRUE(GCMSeal(ab.aeadKey(), std::span<const std::uint8_t, 12>(header.data() + 38, 12), header, {}, empty));
  EXPECT_EQ(empty.size(), kOverhead);
  EXPECT_EQ(Open(ba, empty).error().message(), "disco: empty message");
}

TEST(DiscoMessage, DecodeRules) {
  struct Case {
    std::string name;
    Bytes body;
    std::string err;  // empty: decodes
  };
  Bytes ping13(13, 0);
  ping13[0] = kPing;
  Bytes pingExtra = ping13;
  pingExtra.insert(pingExtra.end(), {9, 9, 9});
  Bytes pong30(30, 0), pong31(31, 0);
  pong30[0] = pong31[0] = kPong;
  const Case cases[] = {
      {"empty", {}, "disco: empty message"},
      {"ping 13", ping13, ""},
      {"ping 12", Bytes(ping13.begin(), ping13.end() - 1), "disco: short ping"},
      {"ping extra", pingExtra, ""},
      {"pong 30", pong30, "disco: short pong"},
      {"pong 31", pong31, ""},
      {"punch empty", {kPunch}, ""},
      {"spray empty", {kSpray, 1, 2, 3}, ""},
      {"type 0", {0}, "disco: unknown message type"},
      {"type 9", {9, 1, 2}, "disco: unknown message type"},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.body);
    if (c.err.empty()) {
      EXPECT_TRUE(m.has_value()) << c.name;
    } else {
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_EQ(m.error().message(), c.err) << c.name;
    }
  }
  // A zero pong address reads back as [::]:0.
  EXPECT_EQ(Decode(pong31)->addr, netaddr::AddrPort(netaddr::Addr::IPv6Unspecified(), 0));
  EXPECT_EQ(Encode(Message{.type = kPong}), pong31);
}

TEST(DiscoMessage, EntryLimitsAndSkips) {
  // 20 endpoints: only the first 16 go out.
  Message punch{.type = kPunch};
  for (int i = 0; i < 20; i++) punch.addrs.push_back(netaddr::AddrPort(netaddr::Addr::V4(10, 0, 0, i), 1000 + i));
  Bytes body = Encode(punch);
  EXPECT_EQ(body.size(), 1 + 16 * 18u);
  Message got = *Decode(body);
  ASSERT_EQ(got.addrs.size(), 16u);
  EXPECT_EQ(got.addrs.back().port(), 1015);

  // IPv4 travels IPv4-mapped and comes back as IPv4.
  Bytes one = Encode(Message{.type = kSprayGo, .addrs = {ep("192.0.2.1:41642")}});
  Bytes want = {kSprayGo, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0xa2, 0xaa};
  EXPECT_EQ(one, want);
  EXPECT_EQ(Decode(one)->addrs, std::vector{ep("192.0.2.1:41642")});

  // Port 0 entries are skipped and not counted; a short tail is ignored.
  Bytes mixed = {kPunch};
  for (int i = 0; i < 18; i++) {
    Bytes e = Encode(Message{.type = kPunch, .addrs = {netaddr::AddrPort(netaddr::Addr::V4(10, 0, 1, i), i % 3 == 0 ? 0 : 5)}});
    mixed.insert(mixed.end(), e.begin() + 1, e.end());
  }
  mixed.insert(mixed.end(), 17, 0xee);
  Message m = *Decode(mixed);
  EXPECT_EQ(m.addrs.size(), 12u);
  for (const auto& a : m.addrs) EXPECT_EQ(a.port(), 5);

  // More than 16 valid entries on the wire: the first 16 are kept.
  Bytes many = {kSprayGo};
  for (int i = 0; i < 17; i++) {
    Bytes e = Encode(Message{.type = kSprayGo, .addrs = {netaddr::AddrPort(netaddr::Addr::V4(10, 0, 2, i), 7)}});
    many.insert(many.end(), e.begin() + 1, e.end());
  }
  EXPECT_EQ(Decode(many)->addrs.size(), 16u);

  // Ranges: a reversed one is skipped; at most 8 are sent and kept.
  EXPECT_EQ(Decode(Encode(Message{.type = kSpray, .ranges = {{2048, 4095}, {4096, 2047}}}))->ranges,
            (std::vector<PortRange>{{2048, 4095}}));
  Message spray{.type = kSpray};
  for (std::uint16_t i = 0; i < 10; i++) spray.ranges.push_back({i, static_cast<std::uint16_t>(i + 1)});
  EXPECT_EQ(Encode(spray).size(), 1 + 8 * 4u);
  Bytes wideSpray = {kSpray};
  for (int i = 0; i < 10; i++) wideSpray.insert(wideSpray.end(), {0, 1, 0, 2});
  EXPECT_EQ(Decode(wideSpray)->ranges.size(), 8u);

  // Unknown types encode as their type byte.
  EXPECT_EQ(Encode(Message{.type = 42, .txid = NewTxID()}), Bytes{42});
}

}  // namespace
}  // namespace qm::disco
