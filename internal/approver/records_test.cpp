#include "internal/approver/records.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/approver/signer_test.h"
#include "internal/files/tempdir.h"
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

TEST(ApproverSignatureTest, OnlyTheKeysSignatureOverThatMessageHolds) {
  TestSigner signer, other;
  const Key key = signer.PublicKey();
  ASSERT_EQ(key.publicKey.size(), 65u);
  const std::string msg = AllowMessage("r1", "c0ffee");
  EXPECT_EQ(msg, "r1|allow|c0ffee");
  EXPECT_EQ(kMessagePrefix.size(), 21u);
  EXPECT_TRUE(Verify(key, msg, signer.Sign(msg)).has_value());
  EXPECT_TRUE(Verify(MakeKey(key.publicKey, "se"), msg, Signature{"se", {}, {}, signer.Sign(msg).signature}));

  Signature flipped = signer.Sign(msg);
  flipped.signature.back() ^= 1;
  Key shortKey = key;
  shortKey.publicKey.resize(33);
  struct tc {
    std::string name;
    Key key;
    std::string message;
    Signature sig;
    std::string error;
  };
  for (const auto& c : std::vector<tc>{
           {"another request's signature", key, AllowMessage("r2", "c0ffee"), signer.Sign(msg),
            "the approver signature doesn't match this request"},
           {"another key", key, msg, other.Sign(msg), "the approver signature doesn't match this request"},
           {"a damaged signature", key, msg, flipped, "the approver signature doesn't match this request"},
           {"no signature", key, msg, Signature{.format = "p256"}, "the approval carries no valid signature"},
           {"the signature's format isn't the key's", key, msg, Signature{"se", {}, {}, signer.Sign(msg).signature},
            "the signature's format \"se\" isn't the key's (\"p256\")"},
           {"a scheme this service can't check", MakeKey(key.publicKey, "webauthn"), msg,
            Signature{"webauthn", {}, {}, signer.Sign(msg).signature},
            "approver keys of format \"webauthn\" can't be checked here"},
           {"not an uncompressed point", shortKey, msg, signer.Sign(msg), "the approver key isn't a P-256 public key"},
       }) {
    auto r = Verify(c.key, c.message, c.sig);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(ApproverSentTest, FingerprintAndTheKeptRecord) {
  const jsonx::Bytes pub = {1, 2, 3};
  const std::string fp = Fingerprint(pub);
  // SHA-256 of 01 02 03 begins 039058c6f2c0.
  EXPECT_EQ(fp, "0390 58c6 f2c0");

  files::TempDir dir;
  EXPECT_FALSE(LoadSent(dir / "").has_value());
  ASSERT_TRUE(SaveSent(std::string(dir / ""), MakeKey(pub, "se"), "2026-01-02T03:04:05Z"));
  auto sent = LoadSent(std::string(dir / ""));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, (SentApprover{"se", fp, "2026-01-02T03:04:05Z"}));
  ForgetSent(std::string(dir / ""));
  EXPECT_FALSE(LoadSent(std::string(dir / "")).has_value());
  // A record without a fingerprint counts as none.
  std::ofstream(dir / std::string(kSentFile)) << R"({"format":"se"})";
  EXPECT_FALSE(LoadSent(std::string(dir / "")).has_value());
}

}  // namespace
}  // namespace qm::approver
