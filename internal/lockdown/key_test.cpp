#include "internal/lockdown/key.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace qm::lockdown {
namespace {

const char kTypo[] = "that isn't an emergency key (they start with qmk_); check it for typos";

Key seqKey(std::uint8_t start) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); i++) k[i] = static_cast<std::uint8_t>(start + 7 * i);
  return k;
}

TEST(KeyTextTest, FormatAndParseBack) {
  auto fresh = NewKey();
  ASSERT_TRUE(fresh);
  Key zeros{}, ones{};
  ones.fill(0xff);
  for (const Key& k : {zeros, ones, seqKey(1), *fresh}) {
    std::string t = FormatKey(k);
    EXPECT_EQ(t.size(), 69u) << t;
    EXPECT_TRUE(RE2::FullMatch(t, "qmk_[A-Z2-7]{5}(-[A-Z2-7]{5}){10}")) << t;
    auto back = ParseKey(t);
    ASSERT_TRUE(back) << t;
    EXPECT_EQ(*back, k) << t;
  }
}

TEST(KeyTextTest, TypedVariantsAccepted) {
  const Key k = seqKey(3);
  const std::string t = FormatKey(k);
  std::string lowered = t, noHyphens, blanks = t;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : t) {
    if (c != '-') noHyphens.push_back(c);
  }
  for (char& c : blanks) {
    if (c == '-') c = ' ';
  }
  for (const std::string& v : {t, "QMK_" + t.substr(4), "Qmk_" + t.substr(4), lowered, "  \t" + t + "\n ", noHyphens,
                               blanks, "qmk_" + lowered.substr(4, 20) + t.substr(24)}) {
    auto got = ParseKey(v);
    ASSERT_TRUE(got) << v;
    EXPECT_EQ(*got, k) << v;
  }
}

TEST(KeyTextTest, EveryOneCharacterTypoCaught) {
  const std::string t = FormatKey(seqKey(5));
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  int changes = 0;
  for (std::size_t i = 4; i < t.size(); i++) {
    if (t[i] == '-') continue;
    for (char c : alphabet) {
      if (c == t[i]) continue;
      std::string typo = t;
      typo[i] = c;
      auto got = ParseKey(typo);
      ASSERT_FALSE(got) << typo;
      EXPECT_EQ(got.error().message(), kTypo);
      changes++;
    }
  }
  EXPECT_EQ(changes, 55 * 31);
}

TEST(KeyTextTest, NotKeysRefusedAlike) {
  const std::string t = FormatKey(seqKey(9));
  std::vector<std::string> bad = {
      "",
      "qmk_",
      t.substr(4),                       // no prefix
      "qmx_" + t.substr(4),              // wrong prefix
      t.substr(0, t.size() - 1),         // a character short
      t + "A",                           // one too many
      t + "-AAAAA",                      // a group too many
      t.substr(0, 9) + "=" + t.substr(10),  // fill character
      t.substr(0, 5) + "0" + t.substr(6),   // 0 and 1 are not base32
      t.substr(0, 5) + "1" + t.substr(6),
      "qmk _" + t.substr(4),
  };
  for (const std::string& b : bad) {
    auto got = ParseKey(b);
    ASSERT_FALSE(got) << b;
    EXPECT_EQ(got.error().message(), kTypo) << b;
  }
}

TEST(KnockTest, Layout) {
  const Key k = seqKey(11);
  const auto at = clock::Time::Unix(0x0102030405060708LL);
  auto bound = MakeKnock(k, at, netaddr::Addr::V4(203, 0, 113, 7));
  ASSERT_TRUE(bound);
  const Knock& b = *bound;
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 1, b.begin() + 9)),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(b[25], 0);
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 26, b.begin() + 42)),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 7}));
  auto mac = knockMAC(k, std::span<const std::uint8_t>(b.data(), 42));
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), b.begin() + 42));

  auto v6 = MakeKnock(k, at, *netaddr::Addr::Parse("2001:db8::7"));
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[25], 0);
  auto want6 = netaddr::Addr::Parse("2001:db8::7")->As16();
  EXPECT_TRUE(std::equal(want6.begin(), want6.end(), v6->begin() + 26));

  auto any = MakeKnock(k, at, netaddr::Addr());
  ASSERT_TRUE(any);
  EXPECT_EQ((*any)[25], 1);
  EXPECT_TRUE(std::all_of(any->begin() + 26, any->begin() + 42, [](std::uint8_t x) { return x == 0; }));

  auto again = MakeKnock(k, at, netaddr::Addr::V4(203, 0, 113, 7));
  ASSERT_TRUE(again);
  EXPECT_FALSE(std::equal(b.begin() + 9, b.begin() + 25, again->begin() + 9)) << "nonce repeated";
  EXPECT_FALSE(std::equal(b.begin() + 42, b.end(), again->begin() + 42)) << "MAC repeated";
}

// The MAC is plain HMAC-SHA256 keyed with the raw key,
// checked against the openssl command's
// answer for the same bytes, so another implementation interoperates.
TEST(KnockTest, MACIsHMACSHA256) {
  Key k{};
  k.fill(0x0b);
  std::string msg = "what do ya want for nothing?";
  auto mac = knockMAC(k, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
  std::string hex;
  for (std::uint8_t x : mac) hex += fmt::format("{:02x}", x);
  // printf %s 'what do ya want for nothing?' | openssl dgst -sha256 -mac HMAC -macopt hexkey:0b...0b (32 bytes)
  EXPECT_EQ(hex, "c3f2649c34ea24e4d62a2c7e868bbea0233c9d4c2cc300794db76aa18d6822d8");
}

}  // namespace
}  // namespace qm::lockdown
