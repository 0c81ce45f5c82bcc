#include "desktop/remote/origin.h"

#include <gtest/gtest.h>

namespace qm::remote {
namespace {

TEST(HostCheck, OnlyThisMachinesNames) {
  const std::vector<std::string> names{"100.64.0.5", "studio.example.ts.net"};
  struct Case {
    std::string_view host;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"100.64.0.5:41115", true},
           {"100.64.0.5", true},
           {"studio.example.ts.net:41115", true},
           {"Studio.Example.TS.net.:41115", true},
           {"evil.example:41115", false},  // a rebound name
           {"100.64.0.5:8080", false},
           {"100.64.0.5:", false},
           {"100.64.0.5:41115x", false},
           {"100.64.0.5:141115", false},
           {"127.0.0.1:41115", false},  // only while this machine may view itself
           {"", false},
           {":41115", false},
           {"[100.64.0.5]:41115", true},
           {"[100.64.0.5:41115", false},
       }) {
    EXPECT_EQ(HostIsThisMachine(c.host, names, 41115), c.ok) << c.host;
  }
  const std::vector<std::string> self{"100.64.0.5", "127.0.0.1", "localhost"};
  EXPECT_TRUE(HostIsThisMachine("127.0.0.1:41115", self, 41115));
  EXPECT_TRUE(HostIsThisMachine("localhost:41115", self, 41115));
  EXPECT_FALSE(HostIsThisMachine("anything", {""}, 41115));
}

TEST(OriginCheck, UpgradeOrigins) {
  const WebView wv{"app.quillmere", "quillmere"};
  struct Case {
    const char* name;
    std::string_view origin, host;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"page served by this host", "https://studio.example.ts.net:41115", "studio.example.ts.net:41115", true},
           {"Host without the port", "https://studio.example.ts.net:41115", "studio.example.ts.net", false},
           {"plain http by address", "http://100.64.0.5:41115", "100.64.0.5:41115", true},
           {"another page's origin", "https://evil.example", "100.64.0.5:41115", false},
           {"another port", "https://studio.example.ts.net:8443", "studio.example.ts.net:41115", false},
           {"no origin", "", "100.64.0.5:41115", false},
           {"not a URL", "::::", "100.64.0.5:41115", false},
           {"null origin", "null", "100.64.0.5:41115", false},
           {"file page", "file:///tmp/x.html", "100.64.0.5:41115", false},
           {"web view scheme", "quillmere://app.quillmere", "100.64.0.5:41115", true},
           {"web view scheme, other host", "quillmere://elsewhere", "100.64.0.5:41115", true},
           {"web view page host", "https://app.quillmere:9", "100.64.0.5:41115", true},
           {"other scheme with matching host", "ftp://100.64.0.5:41115", "100.64.0.5:41115", false},
       }) {
    EXPECT_EQ(OriginAllowed(c.origin, c.host, wv), c.ok) << c.name;
  }
  EXPECT_FALSE(OriginAllowed("https://app.quillmere", "x:1", WebView{})) << "no web view: nothing extra";
}

TEST(OriginCheck, ARebindingPageIsStoppedByTheHostCheck) {
  // A page of evil.example whose name now resolves to this machine: its
  // Origin matches the Host it sends, so only the Host check can refuse it.
  const std::string_view origin = "http://evil.example:41115", host = "evil.example:41115";
  EXPECT_TRUE(OriginAllowed(origin, host, WebView{"app.quillmere", "quillmere"}));
  EXPECT_FALSE(HostIsThisMachine(host, {"100.64.0.5", "studio.example.ts.net"}, 41115));
}

}  // namespace
}  // namespace qm::remote
