#include <gtest/gtest.h>

#include <atomic>

#include "internal/portmapper/rig_test.h"

namespace qm::portmapper {
namespace {

using namespace std::chrono_literals;

TEST(Public, Table) {
  struct {
    const char* addr;
    bool want;
  } cases[] = {
      {"203.0.113.7", true},   {"8.8.8.8", true},          {"0.0.0.0", false},       {"10.1.2.3", false},
      {"172.31.0.1", false},   {"172.32.0.1", true},       {"192.168.0.1", false},   {"127.0.0.1", false},
      {"169.254.1.1", false},  {"224.0.0.251", false},     {"100.64.0.5", false},    {"100.127.255.255", false},
      {"100.128.0.1", true},   {"255.255.255.255", false}, {"::ffff:8.8.8.8", true}, {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Public(*Addr::Parse(c.addr)), c.want) << c.addr;
}

TEST(Mapper, ProbesThatEndBeforeAnyRequest) {
  struct {
    const char* name;
    std::function<void(Options&)> set;
    std::string reason;
  } cases[] = {
      {"a public address on a local network",
       [](Options& o) {
         o.Local = [] {
           return std::vector<netaddr::Prefix>{*netaddr::Prefix::Parse("192.168.1.5/24"),
                                               *netaddr::Prefix::Parse("198.51.100.20/24")};
         };
       },
       "not needed: this machine has the public address 198.51.100.20"},
      {"no gateway function", [](Options& o) { o.Gateway = nullptr; }, "no way to find the router here"},
      {"no default route",
       [](Options& o) {
         o.Gateway = []() -> errors::Expected<Addr> { return errors::Fail("the default route has no gateway"); };
       },
       "no router found: the default route has no gateway"},
      {"an IPv6 gateway", [](Options& o) { o.Gateway = [] { return Addr::Parse("2001:db8::1"); }; },
       "router 2001:db8::1 is not IPv4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeUDP router([](const Bytes&) { return std::vector<Bytes>{}; });
    clock::FakeClock clk;
    logger::Recorder log;
    std::atomic<int> gateways{0};
    Options o;
    o.Port = 41642;
    o.Gateway = [&]() -> errors::Expected<Addr> {
      gateways++;
      return Addr::V4(127, 0, 0, 1);
    };
    o.Logf = log.logf();
    o.Clock = &clk;
    c.set(o);
    auto m = Mapper::New(o);
    m->impl().pmpPort = router.port();
    m->Start();
    ASSERT_TRUE(log.WaitFor("port mapping: none", 10s));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"port mapping: none (" + c.reason + ")"});
    // The check repeats after 10 minutes, silently while nothing changed.
    ASSERT_TRUE(clk.WaitForWaiters(1));
    clk.Advance(10min);
    ASSERT_TRUE(clk.WaitForWaiters(1));
    m->Close();
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(router.Requests().empty());
    EXPECT_EQ(m->Mapping(), Mapping{});
  }
}

}  // namespace
}  // namespace qm::portmapper
