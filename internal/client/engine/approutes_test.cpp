#include "internal/client/engine/approutes.h"

#include <gtest/gtest.h>

namespace qm::client {
namespace {

using netaddr::Addr;
using netaddr::Prefix;
using Prefixes = std::vector<Prefix>;
using Addrs = std::vector<Addr>;

Addr ip(std::string_view s) { return *Addr::Parse(s); }
Prefix host(std::string_view s) { return Prefix(ip(s), 32); }

TEST(AppRoutes, MatchDomain) {
  struct {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.example.com", "example.com", true},
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "badexample.com", false},
      {"*.example.com", "example.com.evil", false},
      {"*.example.com", "a.Example.com", false},  // bytes as they are
      {"example.com", "example.com", true},
      {"example.com", "a.example.com", false},
      {"a.*.com", "a.b.com", false},  // a star elsewhere is no wildcard
      {"*.", "", true},
      {"*.", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchDomain(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
  EXPECT_TRUE(matchAny({"x.test", "*.example.com"}, "w.example.com"));
  EXPECT_FALSE(matchAny({}, "w.example.com"));
}

TEST(AppRoutes, ValidAppAddr) {
  for (const char* s : {"203.0.113.7", "8.8.8.8", "198.51.100.1"}) EXPECT_TRUE(validAppAddr(ip(s))) << s;
  for (const char* s : {"10.0.0.5", "192.168.1.1", "172.16.0.1", "100.64.0.1", "100.127.255.254", "127.0.0.1",
                        "169.254.1.1", "224.0.0.1", "255.255.255.255", "0.0.0.0", "2001:db8::1",
                        "::ffff:203.0.113.7"}) {
    EXPECT_FALSE(validAppAddr(ip(s))) << s;
  }
}

Peer peer(std::string name, std::string ipv4, bool online) {
  Peer p;
  p.name = name;
  p.nodeKey = "key-" + name;
  p.ipv4 = std::move(ipv4);
  p.online = online;
  return p;
}

mapResponse mapWith(std::vector<AppInfo> apps) {
  mapResponse m;
  m.self = peer("me", "100.64.0.1", true);
  m.peers = {peer("c1", "100.64.0.2", true), peer("c2", "100.64.0.3", true), peer("off", "100.64.0.4", false),
             peer("bad", "10.0.0.9", true)};
  m.relay = relayInfo{.url = "https://relay.example"};
  m.apps = std::move(apps);
  return m;
}

TEST(AppRoutes, RoutesNamesAndForwards) {
  auto isInfra = [](Addr a) { return a == ip("198.51.100.99"); };  // the relay server
  struct tc {
    const char* name;
    std::vector<AppInfo> apps;
    appRouteSet want;
  } cases[] = {
      {"exact name, wildcard and a name under neither",
       {{.id = "a1",
         .domains = {"*.corp.example", "wiki.example"},
         .addrs = {{"wiki.example", {"203.0.113.1"}},
                   {"git.corp.example", {"203.0.113.2", "junk"}},
                   {"other.example", {"203.0.113.3"}}},
         .connectors = {"key-c1"}}},
       {.routes = {{"key-c1", {host("203.0.113.2"), host("203.0.113.1")}}},
        .apps = {{"wiki.example", {ip("203.0.113.1")}}},
        .forwards = {{"corp.example", ip("100.64.0.2")}}}},
      {"an offline first connector gives way to the next online one",
       {{.id = "a1",
         .domains = {"wiki.example"},
         .addrs = {{"wiki.example", {"203.0.113.1"}}},
         .connectors = {"key-off", "key-unknown", "key-c2"}}},
       {.routes = {{"key-c2", {host("203.0.113.1")}}}, .apps = {{"wiki.example", {ip("203.0.113.1")}}}}},
      {"only offline connectors: nothing",
       {{.id = "a1", .domains = {"*.x.example"}, .addrs = {{"x.example", {"203.0.113.1"}}}, .connectors = {"key-off"}}},
       {}},
      {"this node serves the application itself",
       {{.id = "a1",
         .domains = {"*.x.example"},
         .addrs = {{"x.example", {"203.0.113.1"}}},
         .connectors = {"key-c1", "key-me"}}},
       {}},
      {"a connector outside the mesh range",
       {{.id = "a1", .domains = {"x.example"}, .addrs = {{"x.example", {"203.0.113.1"}}}, .connectors = {"key-bad"}}},
       {}},
      {"infrastructure, private and mesh addresses are left out",
       {{.id = "a1",
         .domains = {"x.example"},
         .addrs = {{"x.example", {"198.51.100.99", "10.0.0.5", "100.64.0.7", "203.0.113.9"}}},
         .connectors = {"key-c1"}}},
       {.routes = {{"key-c1", {host("203.0.113.9")}}}, .apps = {{"x.example", {ip("203.0.113.9")}}}}},
      {"a shared address goes to the first application's connector",
       {{.id = "a1", .domains = {"x.example"}, .addrs = {{"x.example", {"203.0.113.5"}}}, .connectors = {"key-c1"}},
        {.id = "a2",
         .domains = {"y.example"},
         .addrs = {{"y.example", {"203.0.113.5", "203.0.113.6"}}},
         .connectors = {"key-c2"}}},
       {.routes = {{"key-c1", {host("203.0.113.5")}}, {"key-c2", {host("203.0.113.6")}}},
        .apps = {{"x.example", {ip("203.0.113.5")}}, {"y.example", {ip("203.0.113.5"), ip("203.0.113.6")}}}}},
      {"a later application's wildcard replaces an earlier one's",
       {{.id = "a1", .domains = {"*.x.example"}, .connectors = {"key-c1"}},
        {.id = "a2", .domains = {"*.x.example"}, .connectors = {"key-c2"}}},
       {.forwards = {{"x.example", ip("100.64.0.3")}}}},
  };
  for (const auto& c : cases) {
    mapResponse m = mapWith(c.apps);
    m.self.nodeKey = "key-me";
    appRouteSet got = appRoutes(isInfra, m);
    EXPECT_EQ(got.routes, c.want.routes) << c.name;
    EXPECT_EQ(got.apps, c.want.apps) << c.name;
    EXPECT_EQ(got.forwards, c.want.forwards) << c.name;
  }
}

}  // namespace
}  // namespace qm::client
