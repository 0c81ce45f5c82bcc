// The cert command against a service and the test coordination server: the
// certificate lands in the service's state directory, verifies against the
// test authority, and the service hands out a renewed one near expiry.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cmd/corvale/node_test.h"
#include "internal/files/files.h"
#include "internal/httpc/client.h"
#include "internal/jsonx/jsonx.h"
#include "testing/coordserver/features.h"
#include "testing/coordserver/server.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;

std::pair<std::string, int> shell(const std::string& cmdline) {
  std::string out;
  FILE* p = ::popen((cmdline + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", -1};
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {out, ::pclose(p)};
}

std::string read(const std::string& path) { return files::ReadFile(path).value_or(std::nullopt).value_or(""); }

struct certAnswer {
  std::string cert, key;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("cert", &certAnswer::cert), jsonx::Field("key", &certAnswer::key));
  }
};

TEST(CertCommandTest, CertificateVerifiesAndIsRenewedNearExpiry) {
  auto coord = coordtest::Server::Start({.hold = 500ms});
  ASSERT_TRUE(coord) << coord.error().message();
  std::string key = (*coord)->AddAuthKey();
  Node a;
  ASSERT_FALSE(a.addr.empty());
  Outcome o = a.run({"up", "--auth-key", key, "--server", (*coord)->URL(), "--hostname", "alpha"});
  ASSERT_EQ(o.status, 0) << o.err;
  // 20 days: near enough to expiry for the service to renew.
  (*coord)->Feature().SetCertValidity(std::chrono::hours(24 * 20));

  std::string copyCert = a.dir / "copy.crt", copyKey = a.dir / "copy.key";
  o = a.run({"cert", "--cert-file", copyCert, "--key-file", copyKey});
  ASSERT_EQ(o.status, 0) << o.err;
  std::string certPath = a.dir / "state/certs/alpha.mesh.test.crt";
  std::string keyPath = a.dir / "state/certs/alpha.mesh.test.key";
  EXPECT_EQ(o.out, "Certificate: " + certPath + "\nKey:         " + keyPath +
                       "\nIt renews automatically while corvale runs. Certificates are public record (certificate "
                       "transparency), so this machine's name is too.\n");
  EXPECT_EQ(read(copyCert), read(certPath));
  EXPECT_EQ(read(copyKey), read(keyPath));
  struct stat st {};
  ASSERT_EQ(::stat(copyKey.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string ca = a.dir / "ca.pem";
  ASSERT_TRUE(files::WriteFileAtomic(ca, (*coord)->Feature().CACertPEM()));
  auto [verify, status] = shell("openssl verify -CAfile " + ca + " " + certPath);
  EXPECT_EQ(status, 0) << verify;
  EXPECT_EQ(verify, certPath + ": OK\n");

  // The service's certificate route sees 20 days left and renews, with the
  // same key. Root is given the key with the root token or without it (the
  // caller's user decides; the local API's tests refuse other users).
  auto http = httpc::Client::New();
  ASSERT_TRUE(http);
  auto post = [&](bool root) {
    httpc::Request req;
    req.method = "POST";
    req.url = "http://" + a.addr + "/localapi/v0/cert";
    req.headers = {{"X-Corvale-Token", read(a.dir / "run/localapi.token")}};
    if (root) req.headers.push_back({"X-Corvale-Root-Token", read(a.dir / "run/localapi.root-token")});
    return (*http)->Do(task::Context(), req);
  };
  std::string first = read(certPath);
  auto renewed = post(false);
  ASSERT_TRUE(renewed);
  ASSERT_EQ(renewed->status, 200) << renewed->body;
  certAnswer got;
  ASSERT_TRUE(jsonx::Unmarshal(renewed->body, got));
  EXPECT_EQ(got.cert, read(certPath));
  EXPECT_NE(got.cert, first);
  EXPECT_EQ(got.key, read(keyPath));
  EXPECT_EQ((*coord)->Feature().CertRequests(), 2u);
  EXPECT_EQ(shell("openssl verify -CAfile " + ca + " " + certPath).first, certPath + ": OK\n");
  EXPECT_EQ(shell("openssl x509 -noout -pubkey -in " + certPath).first, shell("openssl pkey -pubout -in " + keyPath).first);
  auto withRootToken = post(true);
  ASSERT_TRUE(withRootToken);
  EXPECT_EQ(withRootToken->status, 200) << withRootToken->body;
  // A link planted at the destination is refused; its target stays as it was.
  const std::string victim = a.dir / "victim", planted = a.dir / "planted.key";
  ASSERT_TRUE(files::WriteFileAtomic(victim, "root's file"));
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  o = a.run({"cert", "--key-file", planted});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "quillmere: " + planted + " is a symbolic link\n");
  EXPECT_EQ(read(victim), "root's file");
}

}  // namespace
}  // namespace qm::corvale
