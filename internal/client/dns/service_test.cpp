#include "internal/client/dns/service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/osnet/osnet.h"
#include "testing/wait/wait.h"

namespace qm::client {
namespace {

using netaddr::Addr;
using netaddr::AddrPort;

// Records what the service asks of the system, and answers setDNS from a
// list of outcomes.
class fakeOS final : public osResolver {
 public:
  std::vector<errors::Expected<void>> outcomes;
  std::vector<std::string> applied;  // plan keys
  std::optional<osDNS> last;
  int clears = 0;
  errors::Expected<void> setDNS(const osDNS& plan) override {
    applied.push_back(plan.key());
    last = plan;
    if (outcomes.empty()) return {};
    auto r = outcomes.front();
    outcomes.erase(outcomes.begin());
    return r;
  }
  void clearDNS() override { clears++; }
  std::vector<std::string> osUpstreams() override { return {"192.0.2.53"}; }
};

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len = AddrPort(Addr::V4(127, 0, 0, 1), 0).ToSockaddr(ss);
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  ::close(fd);
  return AddrPort::FromSockaddr(ss).port();
}

// The first A answer of the service's server for name, asked over UDP.
std::vector<Addr> ask(std::uint16_t port, const std::string& name, int tries = 100) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage ss{};
  socklen_t len = AddrPort(Addr::V4(127, 0, 0, 1), port).ToSockaddr(ss);
  ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  timeval tv{.tv_sec = 0, .tv_usec = 50'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto q = buildQuery(1, name, kTypeA);
  std::vector<std::uint8_t> buf(1500);
  ssize_t n = -1;
  (void)testwait::Eventually(
      [&] {
        ::send(fd, q.data(), q.size(), 0);
        return (n = ::recv(fd, buf.data(), buf.size(), 0)) >= 0;
      },
      tries * std::chrono::milliseconds(60));
  ::close(fd);
  buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return answerA(buf);
}

TEST(DNSService, AppliesEachPlanOnceAndUndoesItOnClose) {
  auto os = std::make_shared<fakeOS>();
  os->outcomes = {errors::Fail("disk full"), {}, errors::Fail(osnet::ErrHostRefused), errors::Fail(ErrDNSAppliedInPart)};
  logger::Recorder rec;
  std::uint16_t port = freePort();
  dnsService svc(os, {}, port);
  svc.setHooks(rec.logf(), nullptr);
  mapResponse m{.domain = "mesh.test",
                .self = Peer{.name = "self", .ipv4 = "100.64.0.1"},
                .peers = {Peer{.name = "web", .ipv4 = "100.64.0.2"}}};
  Addr self = Addr::V4(127, 0, 0, 1);

  svc.apply(m, self);  // fails: tried again with the next map
  svc.apply(m, self);
  svc.apply(m, self);  // the same plan: nothing to do
  EXPECT_EQ(os->applied.size(), 2u);
  EXPECT_EQ(ask(port, "web.mesh.test"), std::vector<Addr>{Addr::V4(100, 64, 0, 2)});

  m.dns = DNSInfo{.searchDomains = {"corp.example"}};
  svc.apply(m, self);  // refused: told once
  svc.apply(m, self);
  EXPECT_EQ(os->applied.size(), 3u);
  m.dns->nameservers = {"9.9.9.9"};
  svc.apply(m, self);  // applied in part: remembered
  svc.apply(m, self);
  EXPECT_EQ(os->applied.size(), 4u);
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{
                             "DazizODE: disk full",
                             "DazizODE: machine names resolve under mesh.test (resolver 127.0.0.1)",
                             "DazizODE: " + osnet::ErrHostRefused.message(),
                             "DazizODE: " + ErrDNSAppliedInPart.message(),
                             "DNS: all queries go to the corvale's nameservers",
                         }));

  svc.close();
  EXPECT_EQ(os->clears, 1);
  EXPECT_TRUE(ask(port, "web.mesh.test", 1).empty()) << "no longer served";
}

// Application names are answered here and reach the system's plan, wildcard
// domains reach it as forwards; a name that is no safe domain is dropped
// before either. Queries for other names go to the connector's hook.
TEST(DNSService, AppNamesForwardsAndTheLearningHook) {
  auto os = std::make_shared<fakeOS>();
  std::uint16_t port = freePort();
  dnsService svc(os, {}, port);
  svc.setHooks(logger::Logf(), nullptr, [](const task::Context&, const std::string& name) {
    return std::pair<std::vector<Addr>, bool>{{Addr::V4(203, 0, 113, 77)}, name == "x.mine.example"};
  });
  mapResponse m{.domain = "mesh.test", .self = Peer{.name = "self", .ipv4 = "100.64.0.1"}};
  svc.apply(m, Addr::V4(127, 0, 0, 1),
            {{"wiki.example", {Addr::V4(203, 0, 113, 5)}}, {"bad name.example", {Addr::V4(203, 0, 113, 6)}}},
            {{"corp.example", Addr::V4(100, 64, 0, 2)}, {"Bad.example", Addr::V4(100, 64, 0, 3)}});
  ASSERT_TRUE(os->last);
  EXPECT_EQ(os->last->apps, std::vector<std::string>{"wiki.example"});
  EXPECT_EQ(os->last->forwards, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(ask(port, "wiki.example"), std::vector<Addr>{Addr::V4(203, 0, 113, 5)});
  EXPECT_EQ(ask(port, "x.mine.example"), std::vector<Addr>{Addr::V4(203, 0, 113, 77)});
  svc.close();
}

}  // namespace
}  // namespace qm::client
