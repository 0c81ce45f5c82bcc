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
#include "testing/coordserver/server.h"
#include "testing/netns/netns.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(LockNetnsTest, SigningDecidesWhoReachesWhom) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "ping", "sh", "mount"}, .tun = true}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta"};
  std::map<std::string, NodeDirs> node;  // the folders outlive the lab, which stops the services first
  for (const auto& n : names) node[n];
  netnstest::Lab lab("qmlock");
  ASSERT_TRUE(lab.Star("out", names, "10.97"));
  auto started = lab.Within("out", [] { return coordtest::Server::Start({.listen = "10.97.0.1:0", .hold = 2s}); });
  ASSERT_TRUE(started) << started.error().message();
  auto coord = std::move(*started);
  const std::string key = coord->AddAuthKey();

  for (const auto& n : names) {
    std::filesystem::create_directories(node[n].run());
    ASSERT_TRUE(lab.Start(n, inNode(node[n].run(), {"daemon", "--state-dir", node[n].state()})));
  }
  auto cmd = [&](const std::string& n, std::vector<std::string> args) -> std::string {
    auto r = lab.Exec(n, inNode(node[n].run(), std::move(args)));
    return r ? *r : "failed: " + r.error().message();
  };
  auto logOf = [&](const std::string& n) {
    return "\n--- " + n + " ---\n" +
           files::ReadFile(node[n].state() + "/daemon.log").value_or(std::nullopt).value_or("");
  };
  for (const auto& n : names) {
    // Four services start at once; with sanitizers on a busy machine that takes a while.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(node[n].run() + "/localapi.token"); }, 30s))
        << n << logOf(n);
  }
  std::map<std::string, std::string> ip;
  auto up = [&](const std::string& n) {
    std::string o = cmd(n, {"up", "--auth-key", key, "--server", coord->URL(), "--hostname", n});
    ASSERT_TRUE(o.starts_with("Connected as " + n + " (")) << o << logOf(n);
    ip[n] = client::LoadState(node[n].state()).value.ipv4;
  };
  // The device-signing facts of a node's latest status.
  auto lockedOut = [&](const std::string& n) {
    auto s = client::LoadStatus(node[n].state());
    return s.value.lock ? s.value.lock->lockedOut : std::vector<std::string>{};
  };
  auto signingOn = [&](const std::string& n) { return client::LoadStatus(node[n].state()).value.lock.has_value(); };
  auto reaches = [&](const std::string& from, const std::string& to) {
    return Eventually([&] { return static_cast<bool>(lab.Exec(from, {"ping", "-c", "1", "-W", "1", ip[to]})); });
  };
  // A node that has dropped the peer from its map has no path to it at all.
  auto cutOff = [&](const std::string& from, const std::string& to) {
    EXPECT_TRUE(Eventually([&] { return has(lockedOut(from), to); })) << from << " still takes " << to << logOf(from);
    EXPECT_FALSE(lab.Exec(from, {"ping", "-c", "1", "-W", "1", ip[to]})) << from << " reaches " << to;
  };

  for (const char* n : {"alpha", "beta", "gamma"}) up(n);

  // alpha turns device signing on: the three are signed, and see each other.
  std::string o = cmd("alpha", {"lock", "init", "--yes"});
  ASSERT_NE(o.find("Device signing is on. Signed: alpha, beta, gamma."), std::string::npos) << o << logOf("alpha");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o, m, std::regex("\n  ([A-Z2-7]{52})\n")));
  const std::string secret = m[1];
  for (const char* n : {"alpha", "beta", "gamma"}) {
    EXPECT_TRUE(Eventually([&] { return signingOn(n) && lockedOut(n).empty(); })) << logOf(n);
  }
  EXPECT_TRUE(reaches("beta", "gamma"));

  // delta joins unsigned: nobody reaches it until alpha signs it.
  up("delta");
  cutOff("alpha", "delta");
  cutOff("beta", "delta");
  o = cmd("alpha", {"lock", "sign", "delta"});
  EXPECT_EQ(o, "Signed: delta. Your devices connect to them within a few seconds.\n") << logOf("alpha");
  EXPECT_TRUE(reaches("beta", "delta")) << logOf("beta");

  // beta's key becomes trusted and signs delta again; removing beta's key
  // then leaves delta without a trusted signature.
  o = cmd("beta", {"lock", "status"});
  ASSERT_TRUE(std::regex_search(o, m, std::regex("This device's lock key: (lk:\\S+) \\(not trusted\\)"))) << o;
  const std::string betaKey = m[1];
  o = cmd("alpha", {"lock", "add", betaKey});
  ASSERT_NE(o.find("Trusted: " + betaKey), std::string::npos) << o;
  // beta acts once its own chain has taken the change.
  EXPECT_TRUE(Eventually([&] {
    o = cmd("beta", {"lock", "sign", "delta"});
    return o.starts_with("Signed: delta.");
  })) << o;
  o = cmd("alpha", {"lock", "remove", betaKey});
  EXPECT_NE(o.find("now need signing again, or no locked device connects to them:\n  quillmere lock sign delta\n"),
            std::string::npos)
      << o;
  cutOff("gamma", "delta");
  cutOff("alpha", "delta");

  // Any device turns it off with a disablement secret; then all reach delta.
  o = cmd("gamma", {"lock", "disable", secret});
  EXPECT_TRUE(o.starts_with("Device signing is off")) << o << logOf("gamma");
  for (const auto& n : names) EXPECT_TRUE(Eventually([&] { return !signingOn(n); })) << logOf(n);
  EXPECT_TRUE(reaches("alpha", "delta"));
  EXPECT_TRUE(reaches("gamma", "delta"));
}

}  // namespace
}  // namespace qm::corvale
