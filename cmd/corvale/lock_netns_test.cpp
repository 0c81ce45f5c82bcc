// Device signing end to end: four services with the packet engine, each the
// real program in a network namespace of its own, against the test
// coordination server in a fifth. One of three turns device signing on; a
// fourth that joins later is out of the others' reach until it is signed;
// a removed key takes its signatures with it; a disablement secret turns
// device signing off everywhere.
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/corvale/node_test.h"
#include "internal/client/records/state.h"
#include "internal/files/files.h"
#include "testing/mesh/mesh.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(LockNetnsTest, SigningDecidesWhoReachesWhom) {
  if (auto why = meshtest::Unavailable({"ping"}); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta"};
  auto started = meshtest::Mesh::Start({.prefix = "qmlock", .machines = names, .program = QM_CORVALE_BIN});
  ASSERT_TRUE(started) << started.error().message();
  meshtest::Mesh& mesh = **started;
  const std::string key = mesh.Coord().AddAuthKey();
  auto up = [&](const std::string& n) {
    auto r = mesh.Up({n}, key);
    ASSERT_TRUE(r) << r.error().message();
  };
  // The device-signing facts of a node's latest status.
  auto lockedOut = [&](const std::string& n) {
    auto s = client::LoadStatus(mesh.Dirs(n).state());
    return s.value.lock ? s.value.lock->lockedOut : std::vector<std::string>{};
  };
  auto signingOn = [&](const std::string& n) { return client::LoadStatus(mesh.Dirs(n).state()).value.lock.has_value(); };
  auto reaches = [&](const std::string& from, const std::string& to) {
    return Eventually([&] { return static_cast<bool>(mesh.Lab().Exec(from, {"ping", "-c", "1", "-W", "1", mesh.IP(to)})); });
  };
  // A node that has dropped the peer from its map has no path to it at all.
  auto cutOff = [&](const std::string& from, const std::string& to) {
    EXPECT_TRUE(Eventually([&] { return has(lockedOut(from), to); })) << from << " still takes " << to << mesh.Log(from);
    EXPECT_FALSE(mesh.Lab().Exec(from, {"ping", "-c", "1", "-W", "1", mesh.IP(to)})) << from << " reaches " << to;
  };

  for (const char* n : {"alpha", "beta", "gamma"}) up(n);

  // alpha turns device signing on: the three are signed, and see each other.
  std::string o = mesh.Cmd("alpha", {"lock", "init", "--yes"});
  ASSERT_NE(o.find("Device signing is on. Signed: alpha, beta, gamma."), std::string::npos) << o << mesh.Log("alpha");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o, m, std::regex("\n  ([A-Z2-7]{52})\n")));
  const std::string secret = m[1];
  for (const char* n : {"alpha", "beta", "gamma"}) {
    EXPECT_TRUE(Eventually([&] { return signingOn(n) && lockedOut(n).empty(); })) << mesh.Log(n);
  }
  EXPECT_TRUE(reaches("beta", "gamma"));

  // delta joins unsigned: nobody reaches it until alpha signs it.
  up("delta");
  cutOff("alpha", "delta");
  cutOff("beta", "delta");
  o = mesh.Cmd("alpha", {"lock", "sign", "delta"});
  EXPECT_EQ(o, "Signed: delta. Your devices connect to them within a few seconds.\n") << mesh.Log("alpha");
  EXPECT_TRUE(reaches("beta", "delta")) << mesh.Log("beta");

  // beta's key becomes trusted and signs delta again; removing beta's key
  // then leaves delta without a trusted signature.
  o = mesh.Cmd("beta", {"lock", "status"});
  ASSERT_TRUE(std::regex_search(o, m, std::regex("This device's lock key: (lk:\\S+) \\(not trusted\\)"))) << o;
  const std::string betaKey = m[1];
  o = mesh.Cmd("alpha", {"lock", "add", betaKey});
  ASSERT_NE(o.find("Trusted: " + betaKey), std::string::npos) << o;
  // beta acts once its own chain has taken the change.
  EXPECT_TRUE(Eventually([&] {
    o = mesh.Cmd("beta", {"lock", "sign", "delta"});
    return o.starts_with("Signed: delta.");
  })) << o;
  o = mesh.Cmd("alpha", {"lock", "remove", betaKey});
  EXPECT_NE(o.find("now need signing again, or no locked device connects to them:\n  quillmere lock sign delta\n"),
            std::string::npos)
      << o;
  cutOff("gamma", "delta");
  cutOff("alpha", "delta");

  // Any device turns it off with a disablement secret; then all reach delta.
  o = mesh.Cmd("gamma", {"lock", "disable", secret});
  EXPECT_TRUE(o.starts_with("Device signing is off")) << o << mesh.Log("gamma");
  for (const auto& n : names) EXPECT_TRUE(Eventually([&] { return !signingOn(n); })) << mesh.Log(n);
  EXPECT_TRUE(reaches("alpha", "delta"));
  EXPECT_TRUE(reaches("gamma", "delta"));
}

}  // namespace
}  // namespace qm::corvale
