#include "internal/client/records/routing_prefs.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/files/tempdir.h"

namespace qm::client {
namespace {

using Routes = std::vector<std::string>;

TEST(ParseRoutes, Accepts) {
  const struct {
    std::string_view text;
    Routes want;
  } cases[] = {
      {" 10.1.0.0/16 ,192.168.1.0/24,10.1.0.0/16,", {"10.1.0.0/16", "192.168.1.0/24"}},
      // Byte order of the texts, not address order.
      {"9.0.0.0/8,192.168.0.0/16", {"192.168.0.0/16", "9.0.0.0/8"}},
      {"10.0.0.5/32", {"10.0.0.5/32"}},
      {"", {}},
      {" , ,", {}},
  };
  for (const auto& c : cases) {
    auto r = ParseRoutes(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseRoutes, RefusesWithTheFirstFailure) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"192.168.1.5/24", "route 192.168.1.5/24: use the network address, 192.168.1.0/24"},
      // The network-address check comes before the /0 check.
      {"10.0.0.5/0", "route 10.0.0.5/0: use the network address, 0.0.0.0/0"},
      {"0.0.0.0/0", "use --advertise-exit-node to offer this machine as an exit node"},
      {"100.100.0.0/16", "route 100.100.0.0/16 overlaps the corvale's own addresses"},
      {"100.0.0.0/8", "route 100.0.0.0/8 overlaps the corvale's own addresses"},
      {"fd7a::/48", "route \"fd7a::/48\": write it like 192.168.1.0/24"},
      {"::ffff:10.0.0.0/104", "route \"::ffff:10.0.0.0/104\": write it like 192.168.1.0/24"},
      {"10.0.0.0", "route \"10.0.0.0\": write it like 192.168.1.0/24"},
      {"10.1.0.0/16, lan", "route \"lan\": write it like 192.168.1.0/24"},
      {"lan\t,192.168.1.5/24", "route \"lan\": write it like 192.168.1.0/24"},
  };
  for (const auto& c : cases) {
    auto r = ParseRoutes(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

TEST(Prefs, Clean) {
  Prefs in{.advertiseRoutes = {"192.168.1.0/24", " 10.0.0.0/8"}, .advertiseExitNode = true,
           .exitNode = "  laptop \n", .rejectRoutes = true, .exitNodeStrict = true};
  auto r = in.Clean();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Prefs{.advertiseRoutes = {"10.0.0.0/8", "192.168.1.0/24"}, .advertiseExitNode = true,
                       .exitNode = "laptop", .rejectRoutes = true, .exitNodeStrict = true}));

  const struct {
    std::string_view name;
    Prefs p;
    std::string_view want;
  } bad[] = {
      {"254 bytes", {.exitNode = std::string(254, 'a')}, "exit node must be a machine name or address"},
      {"tab", {.exitNode = "lap\ttop"}, "exit node must be a machine name or address"},
      {"delete", {.exitNode = "lap\x7ftop"}, "exit node must be a machine name or address"},
      {"bad route", {.advertiseRoutes = {"10.0.0.1/8"}}, "route 10.0.0.1/8: use the network address, 10.0.0.0/8"},
  };
  for (const auto& c : bad) {
    auto e = c.p.Clean();
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().message(), c.want) << c.name;
  }
  // 253 bytes once trimmed is still a name.
  EXPECT_TRUE((Prefs{.exitNode = " " + std::string(253, 'a') + " "}).Clean());
}

TEST(Prefs, AdvertisedAndSignature) {
  const struct {
    Prefs p;
    Routes advertised;
    std::string_view signature;
  } cases[] = {
      {{}, {}, "||false false"},
      {{.advertiseExitNode = true}, {"0.0.0.0/0"}, "0.0.0.0/0||false false"},
      {{.advertiseRoutes = {"10.0.0.0/24"}, .advertiseExitNode = true, .exitNode = "laptop", .exitNodeStrict = true},
       {"10.0.0.0/24", "0.0.0.0/0"},
       "10.0.0.0/24,0.0.0.0/0|laptop|false true"},
      {{.advertiseRoutes = {"10.0.0.0/24", "10.1.0.0/24"}, .rejectRoutes = true},
       {"10.0.0.0/24", "10.1.0.0/24"},
       "10.0.0.0/24,10.1.0.0/24||true false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.Advertised(), c.advertised) << c.signature;
    EXPECT_EQ(c.p.signature(), c.signature);
  }
}

TEST(Prefs, File) {
  files::TempDir dir;
  auto missing = LoadPrefs(dir.path());
  EXPECT_FALSE(missing.exists);
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(missing.value, Prefs{});

  ASSERT_TRUE(SavePrefs(dir.path(), {.exitNode = "laptop", .exitNodeStrict = true}));
  std::ifstream in(dir / "routing.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\n  \"exitNode\": \"laptop\",\n  \"exitNodeStrict\": true\n}");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "routing.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Prefs full{.advertiseRoutes = {"10.0.0.0/24"}, .advertiseExitNode = true, .exitNode = "laptop",
             .rejectRoutes = true, .exitNodeStrict = true};
  ASSERT_TRUE(SavePrefs(dir.path(), full));
  EXPECT_EQ(LoadPrefs(dir.path()).value, full);
  ASSERT_TRUE(SavePrefs(dir.path(), {}));
  std::ifstream empty(dir / "routing.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(empty)), {}), "{}");

  std::ofstream(dir / "routing.json") << "{\"exitNode\": \"laptop\", \"rejectRoutes\": \"yes\"}";
  auto bad = LoadPrefs(dir.path());
  EXPECT_TRUE(bad.exists);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.value.exitNode, "laptop");  // what was decoded comes back with the error
}

}  // namespace
}  // namespace qm::client
