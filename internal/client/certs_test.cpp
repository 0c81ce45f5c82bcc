#include "internal/client/certs.h"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/client/featurenode_test.h"
#include "internal/clock/clock.h"
#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"
#include "testing/wait/wait.h"

namespace qm::client {
namespace {

using namespace std::chrono_literals;
using days = std::chrono::duration<std::int64_t, std::ratio<86400>>;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string read(const std::string& path) { return files::ReadFile(path).value_or(std::nullopt).value_or(""); }

// The public key the certificate certifies, as openssl prints it.
std::string certKey(const std::string& cert) { return shell("openssl x509 -noout -pubkey -in " + cert).first; }

struct CertTest : ::testing::Test {
  FeatureNode node;
  std::string caFile() {
    std::string p = node.dir / "ca.pem";
    EXPECT_TRUE(files::WriteFileAtomic(p, node.feature().CACertPEM()));
    return p;
  }
  std::pair<std::string, std::string> paths() { return CertPaths(node.state(), "desk.mesh.test"); }
};

TEST_F(CertTest, IssuedCertificateVerifiesAndRenewalKeepsTheKey) {
  auto got = RequestCert(task::Context(), node.state(), node.log.logf());
  ASSERT_TRUE(got) << got.error().message();
  auto [cert, key] = paths();
  EXPECT_EQ(got->cert, cert);
  EXPECT_EQ(got->key, key);
  EXPECT_TRUE(node.log.Contains("requested a certificate for desk.mesh.test; waiting for the certificate authority\u2026"));
  EXPECT_EQ(modeOf(node.state() + "/certs"), 0700u);
  EXPECT_EQ(modeOf(cert), 0644u);
  EXPECT_EQ(modeOf(key), 0600u);
  std::string keyText = read(key);
  EXPECT_TRUE(keyText.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << keyText;
  EXPECT_EQ(keyText.find("Proc-Type"), std::string::npos);

  // The chain is stored whole; its first certificate names this machine and
  // verifies against the authority.
  std::string chain = read(cert);
  EXPECT_NE(chain.find("END CERTIFICATE"), chain.rfind("END CERTIFICATE"));
  auto [verify, status] = shell("openssl verify -CAfile " + caFile() + " " + cert);
  EXPECT_EQ(status, 0) << verify;
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
  EXPECT_NE(shell("openssl x509 -noout -ext subjectAltName -in " + cert).first.find("DNS:desk.mesh.test"),
            std::string::npos);

  std::string before = certKey(cert);
  ASSERT_TRUE(RequestCert(task::Context(), node.state(), node.log.logf()));
  EXPECT_EQ(read(key), keyText);
  EXPECT_EQ(certKey(cert), before);
  EXPECT_EQ(node.feature().CertRequests(), 2u);
}

TEST_F(CertTest, DamagedKeyIsReplaced) {
  auto [cert, key] = paths();
  ASSERT_TRUE(files::MkdirAll(node.state() + "/certs", 0700));
  for (std::string garbage : {"garbage", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"}) {
    ASSERT_TRUE(files::WriteFileAtomic(key, garbage));
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    ASSERT_TRUE(RequestCert(task::Context(), node.state(), node.log.logf()));
    EXPECT_TRUE(read(key).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
    EXPECT_NE(read(key), garbage);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(shell("openssl x509 -noout -pubkey -in " + cert).first, shell("openssl pkey -pubout -in " + key).first);
  }
}

TEST_F(CertTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(FeatureNode&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"job failed", [](FeatureNode& n) { n.feature().SetCertFailure("rate limited"); }, "certificate: rate limited"},
      {"no PEM", [](FeatureNode& n) { n.feature().SetCertGarbage(true); },
       "the coordinator sent something that isn't a certificate"},
      {"no state", [](FeatureNode& n) { std::filesystem::remove(n.state() + "/state.json"); },
       "not logged in: run `quillmere up` first"},
      {"signed out",
       [](FeatureNode& n) {
         State st = LoadState(n.state()).value;
         st.nodeToken.clear();
         ASSERT_TRUE(SaveState(n.state(), st));
       },
       "not logged in: run `quillmere up` first"},
      {"refused", [](FeatureNode& n) { n.server->Fail(403, 1); }, "coordinator: failing on purpose (403) (HTTP 403)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureNode n;
    c.setup(n);
    auto r = RequestCert(task::Context(), n.state(), n.log.logf());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(std::filesystem::exists(CertPaths(n.state(), "desk.mesh.test").first));
  }
}

// An unfinished job is polled again only after a pause on the clock, which
// doubles up to its cap; the context ends the wait.
TEST_F(CertTest, UnfinishedJobIsPolledAfterAPause) {
  clock::FakeClock clk(clock::Time::FromSys(std::chrono::system_clock::now()));
  node.feature().SetCertPending(-1);
  auto [ctx, cancel] = task::WithCancel(task::WithClock(task::Context(), clk));
  auto done = std::async(std::launch::async, [&, c = ctx] { return RequestCert(c, node.state(), node.log.logf()); });
  struct stopper {
    task::CancelFunc cancel;
    ~stopper() { cancel(); }
  } stop{cancel};
  const std::chrono::seconds pauses[] = {1s, 2s, 4s, 8s, 8s};
  for (std::size_t i = 0; i < std::size(pauses); ++i) {
    ASSERT_TRUE(clk.WaitForWaiters(1, 5s))
        << "no pause after poll " << i + 1 << "; polls so far: " << node.feature().CertPolls();
    EXPECT_EQ(node.feature().CertPolls(), i + 1);
    clk.Advance(pauses[i] - 1ns);
    EXPECT_EQ(node.feature().CertPolls(), i + 1);
    clk.Advance(1ns);
    ASSERT_TRUE(testwait::Eventually([&] { return node.feature().CertPolls() > i + 1; }));
  }
  ASSERT_TRUE(clk.WaitForWaiters(1, 5s));
  node.feature().SetCertPending(0);
  cancel();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST_F(CertTest, MachineCertRequestsBelowThirtyDaysLeft) {
  struct Case {
    std::chrono::hours validity;
    bool renewed;
  };
  for (auto [validity, renewed] : {Case{days(29), true}, Case{days(31), false}}) {
    FeatureNode n;
    n.feature().SetCertValidity(validity);
    ASSERT_TRUE(RequestCert(task::Context(), n.state(), n.log.logf()));
    auto got = MachineCert(task::Context(), n.state(), n.log.logf());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(n.feature().CertRequests(), renewed ? 2u : 1u) << validity.count();
    auto [cert, key] = CertPaths(n.state(), "desk.mesh.test");
    EXPECT_EQ(got->cert, read(cert));
    EXPECT_EQ(got->key, read(key));
  }
  // Without a certificate it asks for one.
  auto got = MachineCert(task::Context(), node.state(), node.log.logf());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->cert.starts_with("-----BEGIN CERTIFICATE-----"));
}

TEST_F(CertTest, CertExpiryReadsTheFirstCertificate) {
  node.feature().SetCertValidity(days(45));
  ASSERT_TRUE(RequestCert(task::Context(), node.state(), node.log.logf()));
  auto exp = certExpiry(paths().first);
  ASSERT_TRUE(exp);
  auto left = exp->Sub(clock::Time::FromSys(std::chrono::system_clock::now()));
  EXPECT_GT(left, days(45) - 1min);  // the authority's own lasts years
  EXPECT_LE(left, days(45));
  ASSERT_TRUE(files::WriteFileAtomic(paths().first, "no pem"));
  EXPECT_EQ(certExpiry(paths().first).error().message(), "not a certificate");
}

// The renewer checks 1 min after the start and then every 12 h; it renews a
// certificate with 30 days or less left and never asks for a first one.
TEST_F(CertTest, RenewerTimesOnTheClock) {
  struct Case {
    std::string name;
    std::optional<std::chrono::hours> issued;  // none: no certificate
    int renewedAtCheck;                        // 0: never within the checks
  };
  const Case cases[] = {
      {"no certificate", std::nullopt, 0},
      {"20 days left", days(20), 1},
      {"30 days left", days(30), 1},
      // 40 days: at 10 days and 1 minute, the 21st check, 30 days are left.
      {"40 days left", days(40), 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureNode n;
    clock::FakeClock clk(clock::Time::FromSys(std::chrono::system_clock::now()));
    if (c.issued) {
      n.feature().SetCertValidity(*c.issued);
      ASSERT_TRUE(RequestCert(task::Context(), n.state(), n.log.logf()));
    }
    std::atomic<int> checks{0};
    State st = LoadState(n.state()).value;
    auto [ctx, cancel] = task::WithCancel(task::WithClock(task::Context(), clk));
    std::thread renewer([&, c2 = ctx] { renewCerts(c2, n.state(), n.log.logf(), [&] { checks++; return st; }); });
    const std::uint64_t before = n.feature().CertRequests();
    int renewedAt = 0;
    for (int check = 1; check <= 22 && renewedAt == 0; ++check) {
      ASSERT_TRUE(clk.WaitForWaiters(1, 5s));
      clk.Advance(check == 1 ? std::chrono::nanoseconds(1min) - 1ns : std::chrono::nanoseconds(12h) - 1ns);
      EXPECT_EQ(checks.load(), check - 1);
      clk.Advance(1ns);
      ASSERT_TRUE(testwait::Eventually([&] { return checks.load() >= check; }));
      ASSERT_TRUE(clk.WaitForWaiters(1, 5s));
      if (n.feature().CertRequests() > before) renewedAt = check;
    }
    cancel();
    renewer.join();
    EXPECT_EQ(renewedAt, c.renewedAtCheck);
    if (renewedAt != 0) {
      EXPECT_TRUE(n.log.Contains("renewed the certificate for desk.mesh.test"));
    }
  }
}

}  // namespace
}  // namespace qm::client

namespace qm::client {
namespace {

// A job id goes into the poll's path as one escaped segment.
TEST_F(CertTest, JobIDIsEscapedInThePollPath) {
  node.feature().SetAnswer("POST", "/machine/cert", 200, R"({"job":"../x/y?z w"})");
  std::string done = jsonx::Marshal(std::map<std::string, std::string>{
                                        {"status", "done"}, {"cert", node.feature().CACertPEM()}})
                         .value();
  node.feature().SetAnswer("GET", "/machine/cert/..%2Fx%2Fy%3Fz%20w", 200, done);
  auto r = RequestCert(task::Context(), node.state(), node.log.logf());
  ASSERT_TRUE(r) << r.error().message();
  auto calls = node.feature().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].target, "/machine/cert/..%2Fx%2Fy%3Fz%20w");
}

}  // namespace
}  // namespace qm::client
