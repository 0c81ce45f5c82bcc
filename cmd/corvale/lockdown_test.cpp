#include "cmd/corvale/lockdown.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/corvale/node_test.h"
#include "internal/clock/clock.h"
#include "internal/lockdown/key.h"
#include "testing/netns/netns.h"
#include "testing/stunserver/server.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;

const std::string kUsage =
    "usage: quillmere emergency open <host> --key qmk_\u2026 [--ip <your public IP> | --any-source]  |  sudo quillmere "
    "emergency rotate";

TEST(EmergencyCommandTest, Arguments) {
  const std::string key = "qmk_AAAAA";
  struct Case {
    std::vector<std::string> args;
    std::string host, ip;
    bool any = false;
    bool usage = false;
  };
  std::vector<Case> cases = {
      {{"srv.example", "--key", key}, "srv.example"},
      {{"--key", key, "srv.example"}, "srv.example"},
      {{"srv.example", "--key=" + key}, "srv.example"},
      {{"-key=" + key, "2001:db8::5", "-any-source"}, "2001:db8::5", "", true},
      {{"srv", "-key", key, "--ip=198.51.100.1"}, "srv", "198.51.100.1"},
      {{"--key", key}, "", "", false, true},                          // no host
      {{"srv"}, "", "", false, true},                                 // no key
      {{"srv", "--key"}, "", "", false, true},                        // no value
      {{"srv", "--key", key, "--ip", "198.51.100.1", "--any-source"}, "", "", false, true},
      {{"srv", "other", "--key", key}, "", "", false, true},          // two hosts
      {{"srv", "--key", key, "--port", "1"}, "", "", false, true},    // unknown flag
  };
  for (const Case& c : cases) {
    auto a = parseEmergencyOpen(c.args);
    if (c.usage) {
      ASSERT_FALSE(a) << fmt::format("{}", fmt::join(c.args, " "));
      EXPECT_EQ(a.error().message(), kUsage);
      continue;
    }
    ASSERT_TRUE(a) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->key, key);
    EXPECT_EQ(a->ip, c.ip);
    EXPECT_EQ(a->anySource, c.any);
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"emergency"}, {"emergency", "rotate", "now"}, {"emergency", "close", "srv"}}) {
    Outcome o = runCmd(args, "127.0.0.1:1", "/nonexistent");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quillmere: " + kUsage + "\n");
  }
}

TEST(EmergencyCommandTest, RefusalsBeforeAnythingIsSent) {
  const std::string key = lockdown::FormatKey(lockdown::Key{});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"emergency", "open", "127.0.0.1", "--key", "qmk_TYPO"},
       "that isn't an emergency key (they start with qmk_); check it for typos"},
      {{"emergency", "open", "127.0.0.1", "--key", key, "--ip", "me"}, "--ip \"me\" isn't an IP address"},
      {{"lockdown"}, "usage: quillmere lockdown on [--web] [--allow 25,8443/tcp] | confirm | off | status"},
      {{"lockdown", "confirm", "now"}, "usage: quillmere lockdown on [--web] [--allow 25,8443/tcp] | confirm | off | status"},
  };
  for (const Case& c : cases) {
    Outcome o = runCmd(c.args, "127.0.0.1:1", "/nonexistent");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quillmere: " + c.err + "\n");
  }
}

struct StunEnv {
  std::ostringstream out, err;
  std::string stun;
  Env env{out, err, logger::Logf(), [this](std::string_view name) {
            return name == "QUILLMERE_STUN" ? stun : std::string();
          }};
};

TEST(EmergencyCommandTest, PublicAddressFromSTUN) {
  auto server = stuntest::Server::Start(*netaddr::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(server);
  StunEnv s;
  s.stun = (*server)->Addr().String();
  auto got = publicAddr(s.env, *netaddr::Addr::Parse("198.51.100.1"), *netaddr::Addr::Parse("10.0.0.2"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, *netaddr::Addr::Parse("127.0.0.1"));

  // An IPv6 target: the socket's own global address, no STUN.
  got = publicAddr(s.env, *netaddr::Addr::Parse("2001:db8::5"), *netaddr::Addr::Parse("2001:db8::77"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *netaddr::Addr::Parse("2001:db8::77"));
  for (const char* local : {"fd00::1", "fe80::1", "::1"}) {
    got = publicAddr(s.env, *netaddr::Addr::Parse("2001:db8::5"), *netaddr::Addr::Parse(local));
    ASSERT_FALSE(got) << local;
    EXPECT_EQ(got.error().message(), "no global IPv6 address to send from");
  }
}

TEST(EmergencyCommandTest, SilentSTUNServerGivesUpAfterThreeSeconds) {
  // A socket that never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  StunEnv s;
  s.stun = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  clock::FakeClock clk;
  s.env.clk = &clk;
  auto done = std::async(std::launch::async, [&] {
    return publicAddr(s.env, *netaddr::Addr::Parse("198.51.100.1"), netaddr::Addr());
  });
  for (int i = 0; i < 3; i++) {
    clk.WaitForTimers(1);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    clk.Advance(1s);
  }
  auto got = done.get();
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no answer from " + s.stun);
}

// A target this machine cannot send to is named as it was given, an IPv6
// address without brackets or port; and without QUILLMERE_STUN the address
// lookup goes to the relay host the build names (none in this build).
TEST(EmergencyCommandTest, CantSendNamesTheHost) {
  if (auto why = netnstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  netnstest::Lab lab("qmt-knock");
  ASSERT_TRUE(lab.Add("lone"));  // only a loopback: no route anywhere
  const std::string key = lockdown::FormatKey(lockdown::Key{});
  Outcome o;
  ASSERT_TRUE(lab.Run("lone", [&] {
    o = runCmd({"emergency", "open", "2001:db8::5", "--key", key, "--any-source"}, "127.0.0.1:1", "/nonexistent");
  }));
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("quillmere: can't send to 2001:db8::5: ")) << o.err;
  EXPECT_EQ(defaultSTUN(), "");
}

// The service reads shorter waits only when built for the tests.
TEST(LockdownCommandTest, ShorterWaitsOnlyInATestBuild) {
  std::ostringstream out, err;
  Env env{out, err, logger::Logf(), [](std::string_view name) {
            return name == kLockdownTimesEnv ? std::string("trial=4s,knock-delay=0s,slack=2s") : std::string();
          }};
  const lockdown::MachineOptions got = lockdownTimes(env);
#ifdef QM_TEST_LOCKDOWN_TIMES
  EXPECT_EQ(got.trial, 4s);
  EXPECT_EQ(got.knockDelay, 0s);
  EXPECT_EQ(got.rollbackSlack, 2s);
#else
  EXPECT_EQ(got.trial, lockdown::kTrial);
  EXPECT_EQ(got.knockDelay, lockdown::kStartDelay);
  EXPECT_EQ(got.rollbackSlack, lockdown::kRollbackSlack);
#endif
  // A zero trial, a negative wait and stray words keep the real waits.
  const lockdown::MachineOptions parsed = parseLockdownTimes("trial=0s,knock-delay=-1s,slack=2s,bogus");
  EXPECT_EQ(parsed.trial, lockdown::kTrial);
  EXPECT_EQ(parsed.knockDelay, lockdown::kStartDelay);
  EXPECT_EQ(parsed.rollbackSlack, 2s);
}

}  // namespace
}  // namespace qm::corvale
