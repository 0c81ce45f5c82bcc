#include "internal/client/dns/message.h"

#include <gtest/gtest.h>

namespace qm::client {
namespace {

using Bytes = std::vector<std::uint8_t>;
using netaddr::Addr;

Bytes hexBytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(DNSMessage, QueryRoundTripKeepsLettersAndEscapes) {
  auto q = parseQuery(buildQuery(0xbeef, "Web.Mesh.Test.", kTypeAAAA));
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->header.id, 0xbeef);
  EXPECT_TRUE(q->header.rd);
  EXPECT_FALSE(q->header.qr);
  EXPECT_EQ(q->question.name, "Web.Mesh.Test.");
  EXPECT_EQ(q->question.type, kTypeAAAA);
  EXPECT_EQ(q->question.cls, kClassIN);

  // A label holding a dot, a backslash and a control byte cannot pass for
  // two labels or a plain name.
  Bytes raw = hexBytes("000101000001000000000000" "03612e62" "025c01" "00" "00010001");
  auto odd = parseQuery(raw);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->question.name, "a\\.b.\\\\\\001.");
  EXPECT_EQ(parseQuery(buildQuery(1, ".", kTypeA))->question.name, ".");
}

TEST(DNSMessage, RefusesBrokenMessages) {
  const struct {
    std::string_view name;
    std::string_view hex;
  } cases[] = {
      {"short header", "0001010000"},
      {"no question", "000101000000000000000000"},
      {"label past the end", "000101000001000000000000" "05616263"},
      {"no type and class", "000101000001000000000000" "0161" "00" "0001"},
      {"pointer to itself", "000101000001000000000000" "c00c" "00010001"},
      {"pointer forward", "000101000001000000000000" "c010" "00010001" "0161" "00"},
      {"extended label type", "000101000001000000000000" "4161" "00" "00010001"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseQuery(hexBytes(c.hex))) << c.name;

  // A name over 255 bytes on the wire (five labels of 63).
  Bytes big = hexBytes("000101000001000000000000");
  for (int i = 0; i < 5; ++i) {
    big.push_back(63);
    big.insert(big.end(), 63, 'a');
  }
  big.insert(big.end(), {0, 0, 1, 0, 1});
  EXPECT_FALSE(parseQuery(big));
}

TEST(DNSMessage, ReplyCarriesAnswersOnlyForAOrANY) {
  auto q = parseQuery(buildQuery(7, "host.mesh.test", kTypeA));
  ASSERT_TRUE(q);
  dnsHeader h{.id = 7, .qr = true, .aa = true, .rd = true};
  std::vector<Addr> addrs = {Addr::V4(100, 64, 0, 1), Addr::V4(100, 64, 0, 2)};
  Bytes reply = buildReply(h, q->question, addrs, 60);
  // Header, the question as sent, two compressed A records.
  EXPECT_EQ(reply.size(), 12u + 16 + 4 + 2 * 16);
  EXPECT_EQ(reply[2], 0x85);  // QR, AA, RD
  EXPECT_EQ(answerA(reply), addrs);

  for (std::uint16_t type : {kTypeAAAA, std::uint16_t(15)}) {
    auto other = parseQuery(buildQuery(7, "host.mesh.test", type));
    Bytes none = buildReply(h, other->question, addrs, 60);
    EXPECT_EQ(none[7], 0) << "type " << type << " has no answer records";
  }
  auto any = parseQuery(buildQuery(7, "host.mesh.test", kTypeANY));
  EXPECT_EQ(answerA(buildReply(h, any->question, addrs, 60)), addrs);

}

TEST(DNSMessage, AnswerAReadsCompressedRepliesAndRejectsBrokenOnes) {
  // Two A records and a CNAME, names compressed to the question's.
  Bytes r = hexBytes("123481800001000300000000" "03617070076578616d706c6500" "00010001"
                     "c00c000500010000003c0002c00c"
                     "c00c000100010000003c00040a000001"
                     "c00c000100010000003c00040a000002");
  EXPECT_EQ(answerA(r), (std::vector<Addr>{Addr::V4(10, 0, 0, 1), Addr::V4(10, 0, 0, 2)}));
  r.pop_back();  // the last record's data cut short: nothing unpacks
  EXPECT_TRUE(answerA(r).empty());
}

TEST(DNSMessage, UDPLimitFollowsEDNS) {
  EXPECT_EQ(udpReplyLimit(buildQuery(1, "a.b", kTypeA)), 512u);
  EXPECT_EQ(udpReplyLimit(buildQuery(1, "a.b", kTypeA, 1232)), 1232u);
  EXPECT_EQ(udpReplyLimit(buildQuery(1, "a.b", kTypeA, 100)), 512u) << "never below 512";
}

TEST(DNSMessage, TruncatedReplyKeepsHeaderAndQuestion) {
  auto q = parseQuery(buildQuery(9, "App.Example", kTypeA));
  std::vector<Addr> many(60, Addr::V4(10, 1, 2, 3));
  Bytes full = buildReply({.id = 9, .qr = true, .rd = true, .ra = true}, q->question, many, 60);
  Bytes cut = truncateReply(full);
  auto back = parseQuery(cut);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->header.tc);
  EXPECT_TRUE(back->header.ra);
  EXPECT_EQ(back->header.id, 9);
  EXPECT_EQ(back->header.ancount, 0);
  EXPECT_EQ(back->question.name, "App.Example.");
  EXPECT_EQ(cut.size(), 12u + 13 + 4);
}

}  // namespace
}  // namespace qm::client
