#include "desktop/app/approverkey.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/approver/records.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct ApproverKeyFile : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / fmt::format("approverkey-test-{}", ::getpid());
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path keyFile() { return dir / "approver.key"; }
};

// The key is a standard encrypted PKCS#8 key under scrypt: OpenSSL's own
// tool opens it with the passphrase, and it signs what the service checks.
TEST_F(ApproverKeyFile, StandardEncryptedKeyThatSigns) {
  auto k = GenerateApproverKey("correct horse");
  ASSERT_TRUE(k) << k.error().message();
  ASSERT_TRUE(StoreApproverKey(dir.string(), k->pem));
  auto pem = LoadApproverKey(dir.string());
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_EQ(*pem, k->pem);

  if (::access("/usr/bin/openssl", X_OK) == 0) {
    EXPECT_NE(run("openssl asn1parse -in " + keyFile().string()).find(":scrypt"), std::string::npos);
    std::string der =
        run("openssl pkey -in " + keyFile().string() + " -passin pass:'correct horse' -pubout -outform DER");
    ASSERT_GE(der.size(), 65u);
    EXPECT_EQ(std::vector<std::uint8_t>(der.end() - 65, der.end()), k->publicKey);
    EXPECT_EQ(run("openssl pkey -in " + keyFile().string() + " -passin pass:wrong -noout 2>/dev/null; echo $?"), "1\n");
  }

  std::string msg = approver::AllowMessage("r1", "ch");
  auto sig = SignWithApproverKey(*pem, "correct horse", k->publicKey, std::string(approver::kMessagePrefix) + msg);
  ASSERT_TRUE(sig) << sig.error().message();
  auto key = approver::MakeKey(k->publicKey, std::string(kApproverKeyFormat));
  EXPECT_TRUE(approver::Verify(key, msg, approver::Signature{.format = "p256", .signature = *sig}));

  auto wrong = SignWithApproverKey(*pem, "correct horsE", k->publicKey, "x");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrWrongPassphrase));
  // The right passphrase for a key that is not the one set up.
  auto other = GenerateApproverKey("correct horse");
  ASSERT_TRUE(other);
  auto swapped = SignWithApproverKey(other->pem, "correct horse", k->publicKey, "x");
  ASSERT_FALSE(swapped);
  EXPECT_FALSE(swapped.error().Is(ErrWrongPassphrase));
  EXPECT_FALSE(SignWithApproverKey("not a key", "correct horse", k->publicKey, "x"));
}

TEST_F(ApproverKeyFile, OnlyTheUsersOwnPlainFileIsRead) {
  auto k = GenerateApproverKey("pw-pw-pw-pw");
  ASSERT_TRUE(k);
  auto missing = LoadApproverKey(dir.string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoApproverKey));

  struct Case {
    const char* name;
    std::function<void()> make;
    const char* want;
  } cases[] = {
      {"a link", [&] {
         ASSERT_TRUE(StoreApproverKey((dir / "real").string(), k->pem));
         fs::create_symlink(dir / "real" / "approver.key", keyFile());
       }, "is a link"},
      {"a second name", [&] {
         ASSERT_TRUE(StoreApproverKey((dir / "real").string(), k->pem));
         fs::create_hard_link(dir / "real" / "approver.key", keyFile());
       }, "has other names"},
      {"readable by the group", [&] {
         ASSERT_TRUE(StoreApproverKey(dir.string(), k->pem));
         ::chmod(keyFile().c_str(), 0640);
       }, "is open to other users (mode 640)"},
      {"a folder", [&] { fs::create_directory(keyFile()); }, "is not a regular file"},
      {"a pipe", [&] { ::mkfifo(keyFile().c_str(), 0600); }, "is not a regular file"},
      {"another user's", [&] {
         ASSERT_TRUE(StoreApproverKey(dir.string(), k->pem));
         ASSERT_EQ(::chown(keyFile().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       }, "belongs to user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;  // chown needs root
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make();
    auto r = LoadApproverKey(dir.string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace qm::desktop
