// A service published with `serve` on one node is reached by a peer at its
// virtual address: two services with the packet engine, each the real
// program in a network namespace of its own, the test coordination server
// giving the first one the service to host and every machine its address.
// The web server behind it and the client are python3's http.server and
// curl.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/corvale/node_test.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "testing/coordserver/server.h"
#include "testing/netns/netns.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;

TEST(ServeNetnsTest, PeerReachesAServedServiceAtItsAddress) {
  if (auto why = netnstest::Unavailable(
          {.programs = {"ip", "sh", "mount", "curl", "python3"}, .tun = true});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  NodeDirs a, b;
  files::TempDir site;
  std::ofstream(site / "hello.txt") << "served from alpha\n";
  netnstest::Lab lab("qmsrv");
  for (const char* ns : {"a", "b"}) ASSERT_TRUE(lab.Add(ns));
  ASSERT_TRUE(lab.Link("a", "eth0", "b", "eth0", "10.98.5.1/24", "10.98.5.2/24"));

  std::unique_ptr<coordtest::Server> coord;
  ASSERT_TRUE(lab.Run("a", [&] {
    auto s = coordtest::Server::Start({.listen = "10.98.5.1:0", .hold = 500ms});
    if (s) coord = std::move(*s);
  }));
  ASSERT_TRUE(coord);
  const std::string vip = "100.100.0.9";
  // alpha hosts svc:web on port 8443; every machine learns its address
  // and that alpha serves it.
  coord->EditMaps([vip](client::mapResponse& m) {
    std::string alpha = m.self.name == "alpha" ? m.self.nodeKey : "";
    for (const auto& p : m.peers) {
      if (p.name == "alpha") alpha = p.nodeKey;
    }
    if (alpha.empty()) return;
    m.services = {{.name = "web", .fqdn = "web.mesh.test", .vip = vip, .ports = {"tcp:8443"}, .hosts = {alpha}}};
    if (m.self.name == "alpha") m.hosting = {{.name = "web", .vip = vip, .ports = {"tcp:8443"}, .approved = true}};
  });
  const std::string key = coord->AddAuthKey();

  ASSERT_TRUE(lab.Start("a", {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                              site.path(), "8080"}));
  ASSERT_TRUE(startServices(lab, {{"a", &a}, {"b", &b}}));
  auto cmd = [&](const char* ns, NodeDirs& node, std::vector<std::string> args) {
    return nodeCmd(lab, ns, node, std::move(args));
  };
  std::string o = cmd("a", a, {"up", "--auth-key", key, "--server", coord->URL(), "--hostname", "alpha"});
  ASSERT_TRUE(o.starts_with("Connected as alpha (")) << o << "\n" << a.log();
  o = cmd("b", b, {"up", "--auth-key", key, "--server", coord->URL(), "--hostname", "beta"});
  ASSERT_TRUE(o.starts_with("Connected as beta (")) << o << "\n" << b.log();

  // Published through alpha's service; the map loop notices serve.json.
  o = cmd("a", a, {"serve", "--service=svc:web", "--tcp=8443", "8080"});
  EXPECT_EQ(o,
            "Serving svc:web on port 8443 from 8080.\n"
            "If this machine isn't an approved host yet, approve it in the dashboard under Services.\n\n"
            "SERVICE  PORT  TARGET\n"
            "svc:web  8443  127.0.0.1:8080\n");
  const std::vector<std::string> get = {"curl", "-sS", "--max-time", "2", "http://" + vip + ":8443/hello.txt"};
  std::string page;
  (void)Eventually([&] {  // the next map brings the proxy
    auto r = lab.Exec("b", get);
    if (r) page = *r;
    return r.has_value();
  });
  EXPECT_EQ(page, "served from alpha\n") << a.log() << "\n" << b.log();
  EXPECT_NE(a.log().find("serving " + vip + ":8443 \u2192 127.0.0.1:8080"), std::string::npos) << a.log();

  // Taken off again: the served port stops answering.
  EXPECT_EQ(cmd("a", a, {"serve", "--service=svc:web", "--tcp=8443", "off"}),
            "This machine serves nothing. Example: quillmere serve --service=svc:web --tcp=443 127.0.0.1:8080\n");
  EXPECT_TRUE(Eventually([&] { return !lab.Exec("b", get); })) << a.log();
  ASSERT_TRUE(lab.Run("a", [&] { coord.reset(); }));
}

}  // namespace
}  // namespace qm::corvale
