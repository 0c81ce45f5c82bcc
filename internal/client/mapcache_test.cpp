#include "internal/client/mapcache.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace qm::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MapCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (fs::temp_directory_path() / ("qm-mapcache-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    st = {.serverUrl = "https://coord.test", .publicKey = wgkey::NodeKey{{1}}, .nodeToken = "tok", .nodeId = "n1"};
    map.version = 7;
    map.self = {.nodeKey = st.publicKey.Base64(), .ipv4 = "100.64.0.1"};
    map.peers = {{.name = "peer"}};
    map.relay = relayInfo{"https://relay.test", "ticket"};
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file() const { return dir + "/lastmap.json"; }

  std::string dir;
  State st;
  mapResponse map;
  clock::Time saved = clock::Time::Unix(1700000000).In(2 * 3600);
};

TEST_F(MapCacheTest, KeepsTheMapWithoutItsRelayForThirtyDays) {
  ASSERT_TRUE(saveMapCache(dir, saved, st, map).has_value());
  std::string text = **files::ReadFile(file());
  EXPECT_EQ(text.find("ticket"), std::string::npos);

  auto c = loadMapCache(dir, saved.Add(24h * 30), st);
  ASSERT_TRUE(c.usable) << c.reason;
  EXPECT_TRUE(c.savedAt.Equal(saved));
  EXPECT_FALSE(c.map.relay.has_value());
  EXPECT_EQ(c.map.peers.size(), 1u);

  auto old = loadMapCache(dir, saved.Add(24h * 30 + 1s), st);
  EXPECT_FALSE(old.usable);
  // The date is shown in the offset the file holds.
  EXPECT_EQ(old.reason, "it is from 2023-11-15 00:13:20, older than 30 days; ignoring it");
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(MapCacheTest, ForeignAndDamagedFilesAreRemoved) {
  struct Case {
    const char* name;
    std::function<void(State&, mapResponse&)> change;  // applied to the state used for reading
  };
  const Case cases[] = {
      {"server URL with a trailing slash", [](State& s, mapResponse&) { s.serverUrl += "/"; }},
      {"other node id", [](State& s, mapResponse&) { s.nodeId = "n2"; }},
      {"other node key", [](State& s, mapResponse&) { s.publicKey.bytes[0] = 2; }},
      {"signed out", [](State& s, mapResponse&) { s.nodeToken.clear(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(saveMapCache(dir, saved, st, map).has_value());
    State reader = st;
    tc.change(reader, map);
    auto c = loadMapCache(dir, saved, reader);
    EXPECT_FALSE(c.usable);
    EXPECT_EQ(c.reason, "it belongs to another registration of this machine; removed it");
    EXPECT_FALSE(fs::exists(file()));
  }

  // A map whose self has no address is not one to come up with.
  mapResponse noAddr = map;
  noAddr.self.ipv4.clear();
  ASSERT_TRUE(saveMapCache(dir, saved, st, noAddr).has_value());
  EXPECT_FALSE(loadMapCache(dir, saved, st).usable);
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(writeFileAtomic(file(), "{\"savedAt\": ").has_value());
  auto c = loadMapCache(dir, saved, st);
  EXPECT_FALSE(c.usable);
  EXPECT_EQ(c.reason, "unreadable (unexpected end of JSON input); removed it");
  EXPECT_FALSE(fs::exists(file()));

  // No file: nothing to say.
  EXPECT_EQ(loadMapCache(dir, saved, st).reason, "");
}

}  // namespace
}  // namespace qm::client
