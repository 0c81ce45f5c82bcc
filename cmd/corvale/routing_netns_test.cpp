// Subnet routes, an exit node with and without strict mode, and an
// application connector, end to end: two services with the packet engine,
// each the real program in a namespace of its own, joined through the test
// coordination server in a hub namespace that also routes to an "internet"
// namespace. alpha forwards for a LAN behind it (its kernel does no IP
// forwarding: its userspace stack does) and connects an application whose
// names a nameserver on the hub answers; beta reaches them through alpha.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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
namespace fs = std::filesystem;

// An HTTP server on port 8080 of every address of the namespace it starts
// in that answers each request with the address the connection came from.
class whoServer {
 public:
  bool Start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8080);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) return false;
    t_ = std::thread([this] {
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // the listener was shut down
        }
        char req[2048];
        (void)::recv(c, req, sizeof req, 0);
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        std::string body = ip;
        std::string resp = fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
        (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
    return true;
  }
  ~whoServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (t_.joinable()) t_.join();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread t_;
};

// A namespace's resolver folder under /etc/netns, removed at the end.
struct netnsEtc {
  std::string dir;
  ~netnsEtc() {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove(dir + ".resolv.pre-corvale.conf", ec);
  }
};

TEST(RoutingNetnsTest, SubnetAppConnectorExitNodeAndStrictMode) {
  if (auto why = netnstest::Unavailable(
          {.programs = {"ip", "sh", "mount", "sysctl", "iperf3", "ping", "curl", "dig", "dnsmasq"}, .tun = true});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  NodeDirs a, b;  // the folders outlive the lab, which stops the services first
  netnstest::Lab lab("qmroute");
  for (const char* ns : {"hub", "a", "b", "lan", "inet"}) ASSERT_TRUE(lab.Add(ns));
  ASSERT_TRUE(lab.Link("hub", "ha", "a", "eth0", "10.97.1.1/24", "10.97.1.2/24"));
  ASSERT_TRUE(lab.Link("hub", "hb", "b", "eth0", "10.97.2.1/24", "10.97.2.2/24"));
  ASSERT_TRUE(lab.Link("hub", "hi", "inet", "eth0", "203.0.113.1/24", "203.0.113.2/24"));
  ASSERT_TRUE(lab.Link("lan", "eth0", "a", "lan0", "10.77.0.2/24", "10.77.0.1/24"));
  ASSERT_TRUE(lab.IP("hub", {"addr", "add", "10.97.0.1/32", "dev", "lo"}));
  ASSERT_TRUE(lab.Exec("hub", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  for (const char* extra : {"203.0.113.3/24", "203.0.113.4/24"}) {
    ASSERT_TRUE(lab.IP("inet", {"addr", "add", extra, "dev", "eth0"}));
  }
  ASSERT_TRUE(lab.IP("inet", {"route", "add", "default", "via", "203.0.113.1"}));
  ASSERT_TRUE(lab.IP("a", {"route", "add", "default", "via", "10.97.1.1"}));
  ASSERT_TRUE(lab.IP("b", {"route", "add", "default", "via", "10.97.2.1"}));
  ASSERT_TRUE(lab.Exec("a", {"sysctl", "-qw", "net.ipv4.ip_forward=0"}));
  // alpha keeps the distribution's default for unprivileged ICMP sockets
  // (none admitted): echo requests are replayed all the same.
  ASSERT_EQ(lab.Exec("a", {"sysctl", "-n", "net.ipv4.ping_group_range"}).value_or(""), "1\t0\n");

  // The hub: the coordination server, and the nameserver alpha had before
  // it ran, which knows the application's names.
  auto hub = lab.Enter("hub");
  ASSERT_TRUE(hub);
  std::unique_ptr<coordtest::Server> coord;
  (*hub)->Run([&] {
    auto s = coordtest::Server::Start({.listen = "10.97.0.1:0", .hold = 2s});
    if (s) coord = std::move(*s);
  });
  ASSERT_TRUE(coord);
  ASSERT_TRUE(lab.Start("hub", {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--no-poll",
                                "--listen-address=10.97.0.1", "--bind-interfaces", "--port=53",
                                "--host-record=app.example,203.0.113.2", "--host-record=www.app.example,203.0.113.3",
                                "--pid-file=", "--user=root"}));
  netnsEtc etcA{"/etc/netns/" + lab.Name("a")}, etcB{"/etc/netns/" + lab.Name("b")};
  fs::create_directories(etcA.dir);
  std::ofstream(etcA.dir + "/resolv.conf") << "nameserver 10.97.0.1\n";

  auto inet = lab.Enter("inet");
  ASSERT_TRUE(inet);
  whoServer who;
  bool serving = false;
  (*inet)->Run([&] { serving = who.Start(); });
  ASSERT_TRUE(serving);
  ASSERT_TRUE(lab.Start("lan", {"iperf3", "-s", "-B", "10.77.0.2"}));

  for (auto [ns, node] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
    fs::create_directories(node->run());
    ASSERT_TRUE(lab.Start(ns, inNode(node->run(), {"daemon", "--state-dir", node->state()})));
  }
  auto logOf = [](NodeDirs& n) {
    return files::ReadFile(n.state() + "/daemon.log").value_or(std::nullopt).value_or("");
  };
  auto logs = [&] { return "\n--- alpha ---\n" + logOf(a) + "\n--- beta ---\n" + logOf(b); };
  for (NodeDirs* n : {&a, &b}) {
    ASSERT_TRUE(Eventually([&] { return fs::exists(n->run() + "/localapi.token"); }, 30s)) << logs();
  }
  auto cmd = [&](const char* ns, NodeDirs& node, std::vector<std::string> args) {
    std::vector<std::string> argv = {"sh", "-c", R"("$@" 2>&1; echo "[exit $?]")", "sh"};
    for (auto& x : inNode(node.run(), std::move(args))) argv.push_back(std::move(x));
    auto r = lab.Exec(ns, argv);
    return r ? *r : "failed: " + r.error().message();
  };
  const std::string key = coord->AddAuthKey();
  std::string o = cmd("a", a, {"up", "--auth-key", key, "--server", coord->URL(), "--hostname", "alpha",
                               "--advertise-routes", "10.77.0.0/24"});
  ASSERT_TRUE(o.starts_with("Connected as alpha (")) << o << logs();
  o = cmd("b", b, {"up", "--auth-key", key, "--server", coord->URL(), "--hostname", "beta"});
  ASSERT_TRUE(o.starts_with("Connected as beta (")) << o << logs();
  const std::string alphaIP = client::LoadState(a.state()).value.ipv4;
  const std::string betaIP = client::LoadState(b.state()).value.ipv4;
  std::string alphaID;
  for (const auto& n : coord->Nodes()) {
    if (n.peer.name == "alpha") alphaID = n.peer.id;
  }
  ASSERT_FALSE(alphaID.empty());

  // The LAN behind alpha: TCP, UDP and ping from beta cross alpha's stack
  // (the route reaches beta with a map after alpha's).
  auto iperf = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"iperf3", "-c", "10.77.0.2", "-t", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    errors::Expected<std::string> r = std::unexpected(errors::Errorf("not run"));
    Eventually([&] { return (r = lab.Exec("b", argv)).has_value(); });
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(iperf({}), "") << logs();
  EXPECT_EQ(iperf({"-u", "-b", "10M"}), "");
  EXPECT_TRUE(Eventually([&] { return lab.Exec("b", {"ping", "-c", "1", "-W", "1", "10.77.0.2"}).has_value(); }));
  EXPECT_NE(logOf(a).find("routes: forwarding traffic for 10.77.0.0/24"), std::string::npos) << logs();

  // Who the "internet" sees when beta asks for address:8080.
  auto whoAmI = [&](const std::string& addr) {
    auto r = lab.Exec("b", {"curl", "-sS", "--max-time", "3", "http://" + addr + ":8080/"});
    return r ? *r : "failed";
  };
  EXPECT_EQ(whoAmI("203.0.113.3"), "10.97.2.2") << "beta's own path, before any route";

  // alpha connects the application. beta asks its own resolver for a name
  // under the application's domain; the question goes to alpha, which looks
  // the name up, lets the address through its router and reports it; the
  // address then reaches beta as a route through alpha.
  coord->SetApps({{.id = "app1", .name = "Web", .domains = {"*.app.example"}, .connectors = {alphaID}}});
  ASSERT_TRUE(Eventually([&] { return logOf(a).find("app connector: forwarding traffic for 1 app(s)") != std::string::npos; }))
      << logs();
  auto dig = [&](const std::string& name) {
    auto r = lab.Exec("b", {"dig", "+short", "+time=5", "+tries=1", "@" + betaIP, name});
    return r ? *r : "failed: " + r.error().message();
  };
  EXPECT_TRUE(Eventually([&] { return dig("www.app.example") == "203.0.113.3\n"; })) << dig("www.app.example") << logs();
  EXPECT_TRUE(Eventually([&] { return whoAmI("203.0.113.3") == "10.97.1.2"; })) << whoAmI("203.0.113.3") << logs();
  // The domain itself, resolved by alpha every minute, is routed the same.
  EXPECT_TRUE(Eventually([&] { return whoAmI("203.0.113.2") == "10.97.1.2"; })) << logs();
  EXPECT_EQ(whoAmI("203.0.113.4"), "10.97.2.2") << "an address of no application stays on beta's own path";

  // alpha offers itself as exit node; beta uses it in strict mode.
  o = cmd("a", a, {"set", "--advertise-exit-node"});
  ASSERT_NE(o.find("[exit 0]"), std::string::npos) << o << logs();
  o = cmd("b", b, {"set", "--exit-node", alphaIP, "--exit-node-strict"});
  ASSERT_NE(o.find("[exit 0]"), std::string::npos) << o << logs();
  EXPECT_TRUE(Eventually([&] { return whoAmI("203.0.113.4") == "10.97.1.2"; })) << whoAmI("203.0.113.4") << logs();
  EXPECT_NE(logOf(b).find("routes: sending internet traffic through exit node alpha"), std::string::npos) << logs();

  // alpha goes down and the server shows it offline: beta's internet
  // traffic is held, not sent on its own path.
  o = cmd("a", a, {"down"});
  ASSERT_NE(o.find("[exit 0]"), std::string::npos) << o << logs();
  ASSERT_TRUE(coord->SetOffline(alphaID));
  EXPECT_TRUE(Eventually([&] { return logOf(b).find("internet traffic is blocked until it's back") != std::string::npos; }))
      << logs();
  EXPECT_EQ(whoAmI("203.0.113.4"), "failed");
  EXPECT_EQ(whoAmI("203.0.113.4"), "failed");
  // Without strict mode the traffic goes on directly.
  o = cmd("b", b, {"set", "--exit-node-strict=false"});
  ASSERT_NE(o.find("[exit 0]"), std::string::npos) << o << logs();
  EXPECT_TRUE(Eventually([&] { return whoAmI("203.0.113.4") == "10.97.2.2"; })) << logs();
  (*hub)->Run([&] { coord.reset(); });
}

}  // namespace
}  // namespace qm::corvale
