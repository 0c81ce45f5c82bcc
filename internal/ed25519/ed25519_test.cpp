#include "internal/ed25519/ed25519.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::ed25519 {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> hex(std::string_view h) {
  std::array<std::uint8_t, N> b{};
  for (std::size_t i = 0; i < N; i++) b[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return b;
}

TEST(Ed25519, KnownAnswerAndRoundTrip) {
  // The first test vector of RFC 8032 (an empty message).
  auto seed = hex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = hex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto want = hex<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  auto sig = Sign(seed, "");
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, want);
  EXPECT_TRUE(Verify(pub, *sig, ""));
  EXPECT_FALSE(Verify(pub, *sig, "x"));
  EXPECT_FALSE(Verify(pub, std::span<const std::uint8_t>(sig->data(), 63), ""));

  auto kp = Generate();
  ASSERT_TRUE(kp);
  auto s2 = Sign(kp->seed, "message");
  ASSERT_TRUE(s2);
  EXPECT_TRUE(Verify(kp->pub, *s2, "message"));
  EXPECT_FALSE(Verify(pub, *s2, "message"));
}

}  // namespace
}  // namespace qm::ed25519
