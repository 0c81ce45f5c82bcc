#include "internal/approver/records.h"

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace qm::approver {
namespace {

TEST(ApproverRecordsTest, SignatureEncoding) {
  Signature plain{"ed25519", {}, {}, {1, 2, 3}};
  EXPECT_EQ(jsonx::Marshal(plain).value(), R"({"format":"ed25519","signature":"AQID"})");

  Signature webauthn{"webauthn", {0xff}, {'{', '}'}, {0}};
  const std::string text =
      R"({"format":"webauthn","authenticatorData":"/w==","clientDataJson":"e30=","signature":"AA=="})";
  EXPECT_EQ(jsonx::Marshal(webauthn).value(), text);
  Signature back;
  ASSERT_TRUE(jsonx::Unmarshal(text, back).has_value());
  EXPECT_EQ(back, webauthn);

  auto bad = jsonx::Unmarshal(R"({"signature":"not base64!"})", back);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "illegal base64 data at input byte 3");
}

TEST(ApproverRecordsTest, KeyEncoding) {
  Key k = MakeKey({0xde, 0xad, 0xbe, 0xef}, "p256");
  EXPECT_EQ(jsonx::Marshal(k).value(), R"({"publicKey":"3q2+7w==","format":"p256"})");
}

}  // namespace
}  // namespace qm::approver
