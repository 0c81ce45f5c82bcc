#include "internal/client/netstack/forwarder.h"

#include <gtest/gtest.h>

namespace qm::client {
namespace {

std::uint16_t sumOf(std::span<const std::uint8_t> b) { return internetChecksum(b); }

TEST(ForwarderTest, EchoReplyIsAWellFormedPacket) {
  std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};  // odd length pads the checksum
  auto p = echoReply(0x1234, 7, data, {203, 0, 113, 7}, {100, 64, 0, 9});
  ASSERT_EQ(p.size(), 28u + data.size());
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ((p[2] << 8 | p[3]), static_cast<int>(p.size()));
  EXPECT_EQ(p[4], 0);  // identification 0
  EXPECT_EQ(p[5], 0);
  EXPECT_EQ(p[8], 64);  // TTL
  EXPECT_EQ(p[9], 1);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 12, p.begin() + 16), (std::vector<std::uint8_t>{203, 0, 113, 7}));
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 16, p.begin() + 20), (std::vector<std::uint8_t>{100, 64, 0, 9}));
  // A correct checksum makes the sum over the covered bytes come out zero.
  EXPECT_EQ(sumOf({p.data(), 20}), 0);
  EXPECT_EQ(sumOf({p.data() + 20, p.size() - 20}), 0);
  EXPECT_EQ(p[20], 0);  // echo reply
  EXPECT_EQ((p[24] << 8 | p[25]), 0x1234);
  EXPECT_EQ((p[26] << 8 | p[27]), 7);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 28, p.end()), data);
}

TEST(ForwarderTest, ChecksumMatchesKnownValue) {
  // The worked example of RFC 1071: words 0001 f203 f4f5 f6f7 sum to ddf2.
  std::vector<std::uint8_t> b = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internetChecksum(b), static_cast<std::uint16_t>(~0xddf2));
}

}  // namespace
}  // namespace qm::client
