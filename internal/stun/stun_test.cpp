#include "internal/stun/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;

const TxID kTx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The sample Binding success responses of RFC 5769 (IPv4 and IPv6), with
// their SOFTWARE, MESSAGE-INTEGRITY and FINGERPRINT attributes.
const Bytes kSampleV4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
const Bytes kSampleV6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25,
    0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb,
    0x0b, 0x4c};

struct Attr {
  std::uint16_t type;
  Bytes value;
};

// A message of the given type with these attributes, each padded to 4 bytes.
Bytes message(std::uint16_t type, const std::vector<Attr>& attrs) {
  Bytes body;
  for (const auto& a : attrs) {
    body.insert(body.end(), {std::uint8_t(a.type >> 8), std::uint8_t(a.type), std::uint8_t(a.value.size() >> 8),
                             std::uint8_t(a.value.size())});
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4 != 0) body.push_back(0xcc);
  }
  Bytes m = {std::uint8_t(type >> 8), std::uint8_t(type), std::uint8_t(body.size() >> 8), std::uint8_t(body.size()),
             0x21, 0x12, 0xa4, 0x42};
  m.insert(m.end(), kTx.begin(), kTx.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// An address value for ap, XORed when xored is set.
Bytes addrValue(std::string_view endpoint, bool xored, std::uint8_t family = 0) {
  netaddr::AddrPort ap = *netaddr::AddrPort::Parse(endpoint);
  auto raw = ap.addr().Bytes();
  Bytes addr(raw.begin(), raw.end());
  std::uint16_t port = ap.port();
  if (xored) {
    Bytes key = {0x21, 0x12, 0xa4, 0x42};
    key.insert(key.end(), kTx.begin(), kTx.end());
    for (std::size_t i = 0; i < addr.size(); i++) addr[i] ^= key[i];
    port ^= 0x2112;
  }
  if (family == 0) family = ap.addr().Is4() ? 1 : 2;
  Bytes v = {0, family, std::uint8_t(port >> 8), std::uint8_t(port)};
  v.insert(v.end(), addr.begin(), addr.end());
  return v;
}

std::string parse(const Bytes& b) {
  TxID tx;
  auto r = ParseResponse(b, tx);
  if (!r) return r.error().message();
  return r->String();
}

TEST(Stun, SampleResponses) {
  for (const Bytes* b : {&kSampleV4, &kSampleV6}) EXPECT_TRUE(Is(*b));
  TxID tx{};
  auto v4 = ParseResponse(kSampleV4, tx);
  ASSERT_TRUE(v4.has_value()) << v4.error().message();
  EXPECT_EQ(v4->String(), "192.0.2.1:32853");
  EXPECT_EQ(tx, kTx);
  auto v6 = ParseResponse(kSampleV6, tx);
  ASSERT_TRUE(v6.has_value()) << v6.error().message();
  EXPECT_EQ(v6->String(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
  EXPECT_EQ(tx, kTx);
}

TEST(Stun, RequestIsAStunMessage) {
  TxID tx = NewTxID();
  EXPECT_NE(tx, NewTxID());
  auto req = Request(tx);
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}));
  EXPECT_TRUE(Is(req));
  TxID got{};
  auto r = ParseResponse(req, got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "stun: not a binding success response");
}

TEST(Stun, IsAndNotASuccessResponse) {
  Bytes ok = message(0x0101, {{0x0020, addrValue("203.0.113.9:41642", true)}});
  Bytes badCookie = ok;
  badCookie[5] ^= 1;
  Bytes topBits = ok;
  topBits[0] |= 0x40;
  Bytes errorResponse = ok;
  errorResponse[1] = 0x11;
  Bytes overlong = message(0x0101, {{0x8022, Bytes(4, 'x')}});  // body length 8
  overlong.resize(20 + 4);
  struct Case {
    std::string name;
    Bytes b;
    bool is;
  };
  const Case cases[] = {
      {"19 bytes", Bytes(kSampleV4.begin(), kSampleV4.begin() + 19), false},
      {"bad cookie", badCookie, false},
      {"top bits", topBits, false},
      {"length past end", overlong, false},
      {"error response", errorResponse, true},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Is(c.b), c.is) << c.name;
    EXPECT_EQ(parse(c.b), "stun: not a binding success response") << c.name;
  }
  // Bytes after the announced body are ignored.
  Bytes trailing = ok;
  trailing.insert(trailing.end(), {0x00, 0x01, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(parse(trailing), "203.0.113.9:41642");
}

TEST(Stun, AttributeChoice) {
  Bytes mappedV4 = addrValue("198.51.100.7:3478", false);
  Bytes xorV4 = addrValue("203.0.113.9:41642", true);
  Bytes odd = {'a', 'b', 'c', 'd', 'e'};  // 5 bytes, padded to 8
  Bytes xorV6Short = addrValue("[2001:db8::1]:9", true);
  xorV6Short.resize(12);
  struct Case {
    std::string name;
    std::vector<Attr> attrs;
    std::string want;
  };
  const Case cases[] = {
      {"mapped then xor", {{0x0001, mappedV4}, {0x0020, xorV4}}, "203.0.113.9:41642"},
      {"xor then mapped", {{0x0020, xorV4}, {0x0001, mappedV4}}, "203.0.113.9:41642"},
      {"mapped only", {{0x0001, mappedV4}}, "198.51.100.7:3478"},
      {"last mapped wins", {{0x0001, mappedV4}, {0x0001, addrValue("192.0.2.2:1", false)}}, "192.0.2.2:1"},
      {"first xor wins", {{0x0020, xorV4}, {0x0020, addrValue("192.0.2.2:1", true)}}, "203.0.113.9:41642"},
      {"xor family 3 skipped", {{0x0020, addrValue("192.0.2.3:9", true, 3)}, {0x0001, mappedV4}}, "198.51.100.7:3478"},
      {"xor v6 of 12 bytes skipped",
{{0x0020, xorV6Short}, {0x0001, mappedV4}}, "198.51.100.7:3478"},
      {"short value skipped", {{0x0020, Bytes{0, 1, 0, 1}}, {0x0001, mappedV4}}, "198.51.100.7:3478"},
      {"odd length padded", {{0x8022, odd}, {0x0020, xorV4}}, "203.0.113.9:41642"},
      {"v4-mapped v6 unmapped", {{0x0020, addrValue("[::ffff:192.0.2.1]:7", true)}}, "192.0.2.1:7"},
      {"plain v6", {{0x0001, addrValue("[2001:db8::9]:5", false)}}, "[2001:db8::9]:5"},
      {"no address", {{0x8022, odd}}, "stun: response has no mapped address"},
      {"no attributes", {}, "stun: response has no mapped address"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(message(0x0101, c.attrs)), c.want) << c.name;
}

TEST(Stun, AttributeRunningPastTheEndStopsTheWalk) {
  Bytes b = message(0x0101, {{0x0001, addrValue("198.51.100.7:3478", false)}, {0x0020, addrValue("192.0.2.1:1", true)}});
  // Claim a longer value for the XOR-MAPPED-ADDRESS than the body holds.
  b[20 + 12 + 3] = 0x40;
  EXPECT_EQ(parse(b), "198.51.100.7:3478");
  // An attribute header alone with a length running out.
  Bytes lone = message(0x0101, {});
  lone.insert(lone.end(), {0x00, 0x20, 0xff, 0xff});
  lone[3] = 4;
  EXPECT_EQ(parse(lone), "stun: response has no mapped address");
}

}  // namespace
}  // namespace qm::stun
