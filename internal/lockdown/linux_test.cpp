#include "internal/lockdown/linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/files/files.h"
#include "internal/lockdown/key.h"
#include "internal/lockdown/listener.h"
#include "internal/logger/logger.h"
#include "internal/osnet/osnet.h"
#include "internal/task/queue.h"
#include "testing/netns/netns.h"

namespace qm::lockdown {
namespace {

using namespace std::chrono_literals;
using command::FakeRunner;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/qm-lockdown-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A /proc tree in which the calling thread shares process 1's network
// namespace: the host itself.
struct HostProc {
  TempDir dir;
  HostProc() {
    std::filesystem::create_directories(dir.path + "/1/ns");
    std::filesystem::create_directories(dir.path + "/thread-self/ns");
    std::ofstream(dir.path + "/1/ns/net") << "";
    std::filesystem::create_hard_link(dir.path + "/1/ns/net", dir.path + "/thread-self/ns/net");
  }
};

Config sample() {
  return Config{.Iface = "qm0", .ListenPort = 41642, .Web = true, .SSHPorts = {22}, .Bridges = {"docker0"}};
}

TEST(LinuxSystemTest, RefusesHostChangesOutsideANamespace) {
  HostProc proc;
  auto runner = std::make_shared<FakeRunner>();
  Linux sys(runner, LinuxOptions{.procRoot = proc.dir.path, .rollbackHelper = {"helper"}});
  auto refused = [](const errors::Expected<void>& r) { return !r && r.error().Is(osnet::ErrHostRefused); };
  EXPECT_TRUE(refused(sys.Preflight()));
  EXPECT_TRUE(refused(sys.Apply(sample())));
  EXPECT_TRUE(refused(sys.Remove()));
  EXPECT_TRUE(refused(sys.Open(*netaddr::Addr::Parse("192.0.2.1"), {22}, 15min)));
  EXPECT_TRUE(refused(sys.ScheduleRollback(5min, "", proc.dir.path)));
  auto ufw = sys.AllowUFW("qm0");
  EXPECT_TRUE(!ufw && ufw.error().Is(osnet::ErrHostRefused));
  sys.CleanupEmergency();
  sys.DeleteUFW("qm0");
  EXPECT_TRUE(runner->Lines().empty()) << runner->Lines()[0];
}

TEST(LinuxSystemTest, FirewallCommands) {
  auto runner = std::make_shared<FakeRunner>();
  Linux sys(runner, LinuxOptions{.allowHostChanges = true});
  ASSERT_TRUE(sys.Apply(sample()));
  ASSERT_TRUE(sys.Remove());
  ASSERT_TRUE(sys.Open(*netaddr::Addr::Parse("::ffff:203.0.113.7"), {22}, 15min));
  ASSERT_TRUE(sys.Open(*netaddr::Addr::Parse("2001:db8::5"), {22}, 1500ms));
  sys.CleanupEmergency();
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 5u);
  for (const auto& c : calls) EXPECT_EQ(c.argv, (std::vector<std::string>{"nft", "-f", "-"}));
  EXPECT_EQ(calls[0].stdinData, *Ruleset(sample()));
  EXPECT_EQ(calls[1].stdinData, "table inet quillmere_lockdown\ndelete table inet quillmere_lockdown\n");
  // A mapped address goes into the IPv4 set; the timeout is restarted.
  EXPECT_EQ(calls[2].stdinData,
            "add element inet quillmere_lockdown emergency4 { 203.0.113.7 }\n"
            "delete element inet quillmere_lockdown emergency4 { 203.0.113.7 }\n"
            "add element inet quillmere_lockdown emergency4 { 203.0.113.7 timeout 900000ms }\n");
  EXPECT_NE(calls[3].stdinData->find("emergency6 { 2001:db8::5 timeout 1500ms }"), std::string::npos);
  EXPECT_EQ(calls[4].stdinData,
            "flush set inet quillmere_lockdown emergency4\nflush set inet quillmere_lockdown emergency6\n");

  // A config that the ruleset refuses runs nothing.
  runner->Reset();
  Config bad = sample();
  bad.Bridges = {"br0\" accept"};
  EXPECT_FALSE(sys.Apply(bad));
  EXPECT_TRUE(runner->Lines().empty());
}

TEST(LinuxSystemTest, UFW) {
  auto runner = std::make_shared<FakeRunner>();
  Linux sys(runner, LinuxOptions{.allowHostChanges = true});
  runner->On({"ufw", "status"}, {.out = "Status: inactive\n"});
  EXPECT_FALSE(sys.UFWActive());
  runner->On({"ufw", "status"}, {.out = "Status: active\n\nTo    Action   From\n"});
  EXPECT_TRUE(sys.UFWActive());
  runner->On({"ufw", "status"}, {.exitCode = 127, .startError = "executable file not found"});
  EXPECT_FALSE(sys.UFWActive());

  runner->On({"ufw", "show", "added"}, {.out = "Added user rules (see 'ufw status' for running firewall):\nufw allow 22/tcp\n"});
  auto added = sys.AllowUFW("qm0");
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  EXPECT_EQ(runner->Lines().back(), "ufw allow in on qm0");
  runner->On({"ufw", "show", "added"}, {.out = "Added user rules:\nufw allow in on qm0\n"});
  runner->Reset();
  added = sys.AllowUFW("qm0");
  ASSERT_TRUE(added);
  EXPECT_FALSE(*added);  // there already: not ours to delete later
  EXPECT_EQ(runner->Lines(), std::vector<std::string>{"ufw show added"});
  EXPECT_FALSE(sys.AllowUFW("qm0 x"));
  sys.DeleteUFW("qm0");
  EXPECT_EQ(runner->Lines().back(), "ufw delete allow in on qm0");
}

TEST(LinuxSystemTest, Facts) {
  auto runner = std::make_shared<FakeRunner>();
  Linux sys(runner, LinuxOptions{});
  runner->On({"ss", "-ltnpH"},
             {.out = "LISTEN 0 128 0.0.0.0:2222 0.0.0.0:* users:((\"sshd\",pid=700,fd=3))\n"
                     "LISTEN 0 128 [::]:2222 [::]:* users:((\"sshd\",pid=700,fd=4))\n"
                     "LISTEN 0 128 127.0.0.1:22 0.0.0.0:* users:((\"sshd\",pid=701,fd=3))\n"
                     "LISTEN 0 511 *:443 *:* users:((\"nginx\",pid=800,fd=6))\n"
                     "LISTEN 0 511 100.64.0.5:8080 0.0.0.0:* users:((\"app\",pid=900,fd=6))\n"
                     "LISTEN 0 511 127.0.0.53%lo:53 0.0.0.0:* users:((\"resolved\",pid=1,fd=6))\n"});
  runner->On({"ss", "-lunpH"}, {.out = "UNCONN 0 0 0.0.0.0:41642 0.0.0.0:* users:((\"corvale\",pid=5,fd=9))\n"
                                       "UNCONN 0 0 [::]:41642 [::]:* users:((\"corvale\",pid=5,fd=10))\n"});
  EXPECT_EQ(sys.SSHPorts(), std::vector<int>{2222});
  auto ports = sys.OpenPorts(*netaddr::Addr::Parse("100.64.0.5"));
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].Port, 443);
  EXPECT_EQ(ports[0].Process, "nginx");
  EXPECT_EQ(ports[1].Port, 2222);
  EXPECT_EQ(ports[2].Port, 41642);
  EXPECT_EQ(ports[2].Proto, "udp");

  runner->On({"ss", "-ltnpH"}, {.exitCode = 1});
  EXPECT_EQ(sys.SSHPorts(), std::vector<int>{22});

  runner->On({"ip", "-o", "link", "show", "type", "bridge"},
             {.out = "4: docker0: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue\n"
                     "3: br-1a2b: <BROADCAST> mtu 1500\n7: virbr0: <BROADCAST> mtu 1500\n"});
  EXPECT_EQ(sys.LocalBridges(), (std::vector<std::string>{"br-1a2b", "docker0", "virbr0"}));

  runner->On({"docker", "ps", "--format", "{{.Names}}\t{{.Ports}}"}, {.exitCode = 1});
  EXPECT_FALSE(sys.DockerPublic().has_value());
  runner->On({"docker", "ps", "--format", "{{.Names}}\t{{.Ports}}"}, {.out = ""});
  auto none = sys.DockerPublic();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(LinuxSystemTest, ParseDockerPorts) {
  auto got = parseDockerPorts(
      "web\t0.0.0.0:8080->80/tcp, :::8080->80/tcp, 443/tcp\n"
      "dns\t[::]:5300-5301->53/udp\n"
      "db\t\n"
      "odd\t0.0.0.0:x->1/tcp, 0.0.0.0:70000->1/tcp\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Container, "web");
  EXPECT_EQ(got[0].Port, 8080);
  EXPECT_EQ(got[0].Proto, "tcp");
  EXPECT_EQ(got[1].Port, 5300);
  EXPECT_EQ(got[2].Port, 5301);
  EXPECT_EQ(got[2].Proto, "udp");
}

TEST(LinuxSystemTest, RollbackThroughTheHelper) {
  TempDir state;
  auto runner = std::make_shared<FakeRunner>();
  runner->OnPrefix({"/usr/bin/corvale"}, {.out = "4242\n"});
  Linux sys(runner, LinuxOptions{.allowHostChanges = true,
                                 .systemdDir = state.path + "/none",
                                 .stateDir = state.path,
                                 .rollbackHelper = {"/usr/bin/corvale", "lockdown-undo"}});
  ASSERT_TRUE(sys.ScheduleRollback(330s, "", state.path));
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].argv.size(), 6u);
  EXPECT_EQ(calls[0].argv[2], "--after");
  EXPECT_EQ(calls[0].argv[3], "5m30s");
  const std::string file = calls[0].argv[5];
  EXPECT_TRUE(file.starts_with(state.path + "/lockdown-rollback-"));
  auto text = files::ReadFile(file);
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(**text, removeTableText());  // no earlier lockdown: remove the table

  // A new schedule replaces the file; a cancel removes it.
  ASSERT_TRUE(sys.ScheduleRollback(330s, "table inet quillmere_lockdown {}\n", state.path));
  EXPECT_FALSE(std::filesystem::exists(file));
  const std::string second = runner->Calls().back().argv[5];
  EXPECT_TRUE(std::filesystem::exists(second));
  // Another process (a restarted service) cancels what this one scheduled.
  Linux restarted(runner, LinuxOptions{.allowHostChanges = true, .systemdDir = state.path + "/none", .stateDir = state.path});
  restarted.CancelRollback();
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST(LinuxSystemTest, RollbackThroughSystemd) {
  HostProc proc;
  TempDir state;
  auto runner = std::make_shared<FakeRunner>();
  Linux sys(runner, LinuxOptions{.allowHostChanges = true, .procRoot = proc.dir.path, .systemdDir = state.path});
  ASSERT_TRUE(sys.ScheduleRollback(330s, "", state.path));
  auto lines = runner->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "systemctl stop quillmere-lockdown-rollback.timer");
  EXPECT_TRUE(lines[1].starts_with("systemd-run --unit=quillmere-lockdown-rollback "
                                   "--description=Undo a Quillmere lockdown that was not confirmed --on-active=330s "
                                   "--timer-property=AccuracySec=1s nft -f " +
                                   state.path + "/lockdown-rollback-"))
      << lines[1];
  sys.CancelRollback();
  EXPECT_EQ(runner->Lines().back(), "systemctl stop quillmere-lockdown-rollback.timer");
}

TEST(LinuxSystemTest, RollbackHelperLoadsItsFileUnlessCancelled) {
  TempDir state;
  clock::FakeClock clk;
  auto ctx = task::WithClock(task::Context(), clk);
  FakeRunner runner;
  const std::string file = state.path + "/lockdown-rollback-1-0.nft";
  ASSERT_TRUE(files::WriteFileAtomic(file, "x"));
  auto done = std::async(std::launch::async, [&] { return RunRollback(ctx, runner, 330s, file); });
  clk.WaitForWaiters(1);
  clk.Advance(330s - 1ns);
  EXPECT_EQ(clk.Waiters(), 1);
  EXPECT_TRUE(runner.Lines().empty());
  clk.Advance(1ns);
  ASSERT_TRUE(done.get());
  EXPECT_EQ(runner.Lines(), std::vector<std::string>{"nft -f " + file});
  EXPECT_FALSE(std::filesystem::exists(file));

  // Cancelled: the file is gone by the time it wakes.
  runner.Reset();
  ASSERT_TRUE(files::WriteFileAtomic(file, "x"));
  done = std::async(std::launch::async, [&] { return RunRollback(ctx, runner, 330s, file); });
  clk.WaitForWaiters(1);
  std::filesystem::remove(file);
  clk.Advance(330s);
  ASSERT_TRUE(done.get());
  EXPECT_TRUE(runner.Lines().empty());
}

// The real commands in a namespace: the table loads, an opening is an
// element with a timeout that a second knock restarts, knocks arrive over
// IPv4 and IPv6 with their senders.
class LinuxNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netnstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(lab_.Add("srv"));
  }
  netnstest::Lab lab_{"qmt-lockdown"};
};

TEST_F(LinuxNetnsTest, TableOpeningsAndKnockSocket) {
  auto th = lab_.Enter("srv");
  ASSERT_TRUE(th);
  auto runner = std::make_shared<command::ExecRunner>();
  std::unique_ptr<Linux> sys;
  (*th)->Run([&] { sys = std::make_unique<Linux>(runner, LinuxOptions{}); });
  auto inNs = [&](auto fn) {
    decltype(fn()) r;
    (*th)->Run([&] { r = fn(); });
    return r;
  };
  EXPECT_TRUE(inNs([&] { return sys->Preflight(); }));
  EXPECT_FALSE(inNs([&] { return sys->Applied(); }));
  ASSERT_TRUE(inNs([&] { return sys->Apply(sample()); }));
  EXPECT_TRUE(inNs([&] { return sys->Applied(); }));
  ASSERT_TRUE(inNs([&] { return sys->Open(*netaddr::Addr::Parse("192.0.2.9"), {22}, 15min); }));
  ASSERT_TRUE(inNs([&] { return sys->Open(*netaddr::Addr::Parse("192.0.2.9"), {22}, 15min); }));
  ASSERT_TRUE(inNs([&] { return sys->Open(*netaddr::Addr::Parse("2001:db8::5"), {22}, 15min); }));
  auto set4 = lab_.Exec("srv", {"nft", "list", "set", "inet", "quillmere_lockdown", "emergency4"});
  ASSERT_TRUE(set4);
  EXPECT_NE(set4->find("192.0.2.9 timeout 15m expires 1"), std::string::npos) << *set4;
  // Applying again starts with empty sets.
  ASSERT_TRUE(inNs([&] { return sys->Apply(sample()); }));
  set4 = lab_.Exec("srv", {"nft", "list", "set", "inet", "quillmere_lockdown", "emergency4"});
  EXPECT_EQ(set4->find("192.0.2.9"), std::string::npos) << *set4;
  inNs([&] {
    sys->CleanupEmergency();
    return 0;
  });
  ASSERT_TRUE(inNs([&] { return sys->Remove(); }));
  ASSERT_TRUE(inNs([&] { return sys->Remove(); }));  // gone already: still fine
  EXPECT_FALSE(inNs([&] { return sys->Applied(); }));

  // The knock socket.
  struct got {
    std::vector<std::uint8_t> data;
    netaddr::Addr from;
  };
  task::Queue<got> q(8);
  auto [ctx, cancel] = task::WithCancel(task::Context());
  std::thread listener;
  std::promise<errors::Expected<void>> ended;
  std::promise<void> bound;
  (*th)->Run([&] {
    listener = std::thread([&, ctx] {
      ended.set_value(sys->Listen(
          ctx, [&](std::span<const std::uint8_t> d, const netaddr::Addr& from) { q.TryPush(got{{d.begin(), d.end()}, from}); },
          [&] { bound.set_value(); }));
    });
  });
  bound.get_future().wait();
  // One socket at a time: a second listener fails at once while the first
  // holds the port, so no knock goes to the wrong one.
  auto second = inNs([&] { return sys->Listen(task::Context(), [](auto, const auto&) {}, {}); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Errno(), EADDRINUSE) << second.error().message();
  for (const char* to : {"127.0.0.1", "::1"}) {
    bool v6 = std::string(to) == "::1";
    // Until the listener is bound, datagrams may be lost: send until one arrives.
    std::optional<got> g;
    for (int i = 0; i < 100 && !g; i++) {
      (*th)->Run([&] {
        int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage ss{};
        auto ap = netaddr::AddrPort(*netaddr::Addr::Parse(to), kKnockPort);
        socklen_t len = ap.ToSockaddr(ss);
        std::uint8_t payload[3] = {1, 2, 3};
        (void)::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&ss), len);
        ::close(fd);
      });
      auto p = q.Pop(task::Context(), 20ms);
      if (p) g = *p;
    }
    ASSERT_TRUE(g) << to;
    EXPECT_EQ(g->data, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(g->from, *netaddr::Addr::Parse(to));
  }
  cancel();
  listener.join();
  EXPECT_TRUE(ended.get_future().get());
  th->reset();
}

// Someone else holds the knock port first: the listener says so, tries
// again, and takes the port once they let it go.
TEST_F(LinuxNetnsTest, KnockListenerWaitsForThePort) {
  auto th = lab_.Enter("srv");
  ASSERT_TRUE(th);
  auto runner = std::make_shared<command::ExecRunner>();
  std::unique_ptr<Linux> sys;
  int blocker = -1;
  (*th)->Run([&] {
    sys = std::make_unique<Linux>(runner, LinuxOptions{});
    blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kKnockPort);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  });
  clock::FakeClock clk;
  logger::Recorder rec;
  task::Queue<int> got(8);
  auto [ctx, cancel] = task::WithCancel(task::WithClock(task::Context(), clk));
  std::thread listener;
  (*th)->Run([&, ctx = ctx] {
    listener = std::thread([&, ctx] {
      ListenForKnocks(ctx, *sys, [&](std::span<const std::uint8_t> d, const netaddr::Addr&) { got.TryPush(int(d.size())); },
                      rec.logf(), "lockdown");
    });
  });
  clk.WaitForWaiters(1);
  EXPECT_TRUE(rec.Contains("lockdown: can't listen for the emergency key: listen on UDP port 62201: "));
  ::close(blocker);
  clk.Advance(kListenRetryFirst);
  // Until the listener is bound, datagrams are lost: send until one arrives.
  std::optional<int> n;
  for (int i = 0; i < 500 && !n; i++) {
    (*th)->Run([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kKnockPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::uint8_t payload[5] = {};
      (void)::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(fd);
    });
    if (auto p = got.Pop(task::Context(), 20ms); p) n = *p;
  }
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(rec.Contains("lockdown: listening for the emergency key again"));
  cancel();
  listener.join();
  th->reset();
}

}  // namespace
}  // namespace qm::lockdown
