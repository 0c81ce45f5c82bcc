#include "internal/client/records/state.h"

#include "internal/files/tempdir.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qm::client {
namespace {

namespace fs = std::filesystem;

class StateTest : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) { std::ofstream(tmp_ / name) << text; }
  static std::string get(const std::string& path) { return files::ReadFile(path).value().value_or("<missing>"); }
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  files::TempDir tmp_;
  const std::string& dir_ = tmp_.path();
};

TEST_F(StateTest, EmptyStateWritesEveryKey) {
  ASSERT_TRUE(SaveState(dir_, State{}).has_value());
  EXPECT_EQ(get(dir_ + "/state.json"), R"({
  "serverUrl": "",
  "interface": "",
  "listenPort": 0,
  "privateKey": "",
  "publicKey": "",
  "discoKey": "",
  "nodeToken": "",
  "nodeId": "",
  "name": "",
  "ipv4": "",
  "domain": ""
})");
  EXPECT_EQ(modeOf(dir_ + "/state.json"), 0600u);
}

// A state file as nodes have it on disk, keys and all: reading it and
// writing it back gives the same bytes.
constexpr std::string_view kStoredState = R"({
  "serverUrl": "https://coord.example/",
  "interface": "quillmere0",
  "listenPort": 41642,
  "privateKey": "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",
  "publicKey": "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=",
  "discoKey": "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=",
  "nodeToken": "tok-1",
  "nodeId": "n1",
  "name": "mac",
  "ipv4": "100.64.0.7",
  "domain": "example.ts"
})";

TEST_F(StateTest, StoredStateRoundTripsByteForByte) {
  put("state.json", std::string(kStoredState));
  auto st = LoadState(dir_);
  ASSERT_FALSE(st.error.has_value()) << st.error->message();
  EXPECT_EQ(st.value.privateKey.Hex(), "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(*st.value.privateKey.Public(), st.value.publicKey);
  EXPECT_EQ(st.value.discoKey.key.String(), "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=");
  ASSERT_TRUE(SaveState(dir_, st.value).has_value());
  EXPECT_EQ(get(dir_ + "/state.json"), kStoredState);
}

// A key text that is not a key makes the file unreadable, but for the disco
// key, which reads as none so that a fresh one replaces it.
TEST_F(StateTest, KeyTextsThatAreNotKeys) {
  const std::string good = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  for (std::string_view member : {"privateKey", "publicKey"}) {
    for (std::string_view bad : {"cHJpdg==", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo", "not a key"}) {
      put("state.json", fmt::format(R"({{"{}": "{}"}})", member, bad));
      EXPECT_TRUE(LoadState(dir_).error.has_value()) << member << " " << bad;
    }
    put("state.json", fmt::format(R"({{"{}": "{}"}})", member, good));
    EXPECT_FALSE(LoadState(dir_).error.has_value()) << member;
  }
  put("state.json", R"({"discoKey": "cHJpdg==", "name": "m"})");
  auto st = LoadState(dir_);
  EXPECT_FALSE(st.error.has_value());
  EXPECT_TRUE(st.value.discoKey.key.IsZero());
  EXPECT_EQ(st.value.name, "m");
}

TEST_F(StateTest, SaveAndLoadInNewDirectory) {
  const std::string dir = dir_ + "/var/corvale";
  State st{"https://coord.example/", "quillmere0", 41642, *wgkey::PrivateKey::Generate(), wgkey::NodeKey{{7}},
           {*disco::GenerateKey()}, "tok", "n1", "mac", "100.64.0.7", "example.ts"};
  ASSERT_TRUE(SaveState(dir, st).has_value());
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/var"), 0700u);
  auto back = LoadState(dir);
  EXPECT_TRUE(back.exists);
  EXPECT_FALSE(back.error.has_value());
  EXPECT_EQ(back.value, st);
}

TEST_F(StateTest, MissingStateIsNoError) {
  auto st = LoadState(dir_);
  EXPECT_FALSE(st.exists);
  EXPECT_FALSE(st.error.has_value());
  EXPECT_EQ(st.value, State{});
  auto status = LoadStatus(dir_ + "/nowhere");
  EXPECT_FALSE(status.exists);
  EXPECT_FALSE(status.error.has_value());
}

TEST_F(StateTest, OldInterfaceNameOnlyOnExactMatch) {
  const std::pair<std::string, std::string> cases[] = {
      {"corvale0", "quillmere0"}, {"corvale0x", "corvale0x"}, {"Corvale0", "Corvale0"},
      {"corvale", "corvale"},     {"utun5", "utun5"},         {"", ""},
  };
  for (const auto& [stored, loaded] : cases) {
    put("state.json", R"({"interface":")" + stored + R"(","name":"m"})");
    auto st = LoadState(dir_);
    ASSERT_FALSE(st.error.has_value()) << stored;
    EXPECT_EQ(st.value.interface, loaded) << stored;
  }
  // The file keeps the old text until the next save.
  put("state.json", R"({"interface":"corvale0"})");
  auto st = LoadState(dir_);
  EXPECT_EQ(get(dir_ + "/state.json"), R"({"interface":"corvale0"})");
  ASSERT_TRUE(SaveState(dir_, st.value).has_value());
  EXPECT_NE(get(dir_ + "/state.json").find(R"("interface": "quillmere0")"), std::string::npos);
}

TEST_F(StateTest, BrokenStateFileExistsWithError) {
  put("state.json", "{\"name\":\"m\",");
  auto syntax = LoadState(dir_);
  EXPECT_TRUE(syntax.exists);
  ASSERT_TRUE(syntax.error.has_value());
  EXPECT_EQ(syntax.error->message(), "unexpected end of JSON input");

  put("state.json", R"({"name":"m","listenPort":"41642"})");
  auto typed = LoadState(dir_);
  EXPECT_TRUE(typed.exists);
  ASSERT_TRUE(typed.error.has_value());
  EXPECT_EQ(typed.value.name, "m");  // partly filled

  // A state path that cannot be read is an error that does not exist.
  fs::create_directory(dir_ + "/d");
  fs::create_directory(dir_ + "/d/state.json");
  auto unreadable = LoadState(dir_ + "/d");
  EXPECT_FALSE(unreadable.exists);
  ASSERT_TRUE(unreadable.error.has_value());
  EXPECT_EQ(unreadable.error->Errno(), EISDIR);
}

TEST_F(StateTest, StatusRoundTrip) {
  Status st;
  st.updatedAt = *clock::Time::Parse("2024-05-01T10:00:00.123+02:00");
  st.self.name = "mac";
  st.peers.push_back(Peer{.id = "p1", .online = true});
  st.lock = LockInfo{.on = true};
  ASSERT_TRUE(saveStatus(dir_, st).has_value());
  auto back = LoadStatus(dir_);
  EXPECT_TRUE(back.exists);
  EXPECT_FALSE(back.error.has_value());
  EXPECT_EQ(back.value, st);
}

// status.json made from a kept peers' text is the record's own text, byte
// for byte, whatever else changed, and the record comes back whole.
TEST_F(StateTest, StatusTextWithKeptPeers) {
  Status st;
  st.updatedAt = *clock::Time::Parse("2024-05-01T10:00:00.123+02:00");
  st.self = Peer{.id = "self", .name = "a\n  \"peers\": null", .routes = {"10.0.0.0/24"}};
  st.peers = {Peer{.id = "p1", .name = "one", .endpoints = {"192.0.2.1:41642"}, .online = true,
                   .lastSeen = clock::Time::Unix(1'700'000'000, 5), .keyExpiry = clock::Time::Unix(1'800'000'000),
                   .lockSig = Signature{.key = "k", .sig = "s"}},
              Peer{.id = "p2", .name = "\n  \"peers\": null", .routes = {"0.0.0.0/0"}}};
  st.conns = {PeerConn{.nodeKey = "k1", .path = "direct", .endpoint = "192.0.2.1:41642", .rxBytes = 1}};
  st.relay = RelayStatus{.url = "https://relay", .connected = true};
  st.features = {"auto-update"};

  statusMemo kept;
  const Status before = st;
  auto first = statusText(st, kept, false);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, *jsonx::MarshalIndent(before));
  EXPECT_EQ(st, before);
  EXPECT_FALSE(kept.peers.empty());

  // The same peers, other connection facts and time: the kept text is used.
  st.conns[0].rxBytes = 2;
  st.conns.push_back(PeerConn{.nodeKey = "k2", .path = "relay"});
  st.updatedAt = st.updatedAt.Add(std::chrono::seconds(2));
  st.lock = LockInfo{.on = true};
  auto madeSecond = statusText(st, kept, true);
  ASSERT_TRUE(madeSecond.has_value());
  const std::string second(*madeSecond);
  EXPECT_EQ(second, *jsonx::MarshalIndent(st));

  // No peers: written as null, and nothing is kept for the next record.
  Status none = st;
  none.peers.clear();
  auto third = statusText(none, kept, true);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, *jsonx::MarshalIndent(none));
  EXPECT_TRUE(kept.peers.empty());

  ASSERT_TRUE(saveStatusText(dir_, second).has_value());
  auto back = LoadStatus(dir_);
  EXPECT_FALSE(back.error.has_value());
  EXPECT_EQ(back.value, st);
}

// Record after record with one memo: each connection's kept text is used
// only while that connection is unchanged, and the file's text stays the
// one the whole record gives, whatever changed among the connections.
TEST_F(StateTest, StatusTextKeepsEachConnectionsText) {
  auto conn = [](std::string key, std::int64_t rx) {
    return PeerConn{.nodeKey = std::move(key), .path = "direct", .endpoint = "192.0.2.1:41642", .rxBytes = rx};
  };
  Status st;
  st.self = Peer{.id = "self"};
  st.peers = {Peer{.id = "p1", .name = "one"}};
  st.conns = {conn("k1", 1), conn("k3", 3), conn("k5", 5)};
  st.relay = RelayStatus{.url = "https://relay", .connected = true};

  struct step {
    const char* what;
    std::function<void(Status&)> change;
    std::vector<std::string> kept;  // node keys whose text must be taken from the memo
  };
  const step steps[] = {
      {"the first record", [](Status&) {}, {}},
      {"nothing changed", [](Status&) {}, {"k1", "k3", "k5"}},
      {"one counter moved", [](Status& s) { s.conns[1].rxBytes = 30; }, {"k1", "k5"}},
      {"one came and one left",
       [&](Status& s) {
         s.conns.insert(s.conns.begin() + 1, conn("k2", 2));
         s.conns.pop_back();
       },
       {"k1", "k3"}},
      {"a handshake and a latency", [](Status& s) {
         s.conns[0].lastHandshake = clock::Time::Unix(1'700'000'000, 7);
         s.conns[2].latencyMs = 1.5;
       }, {"k2"}},
      {"out of key order", [](Status& s) { std::swap(s.conns[0], s.conns[2]); }, {"k3"}},
      {"no peers", [](Status& s) { s.peers.clear(); }, {"k3", "k2", "k1"}},
      {"no connections", [](Status& s) { s.conns.clear(); }, {}},
      {"connections again", [&](Status& s) { s.conns = {conn("k1", 1)}; }, {}},
  };
  statusMemo memo;
  for (const step& c : steps) {
    SCOPED_TRACE(c.what);
    c.change(st);
    st.updatedAt = st.updatedAt.Add(std::chrono::seconds(2));
    // A kept text the memo still holds for a connection is marked, so that
    // the output shows whether it was used.
    for (std::size_t i = 0; i < memo.conns.size(); ++i) {
      memo.connTexts[i] = fmt::format("\"kept {}\"", memo.conns[i].nodeKey);
    }
    const Status before = st;
    auto text = statusText(st, memo, true);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(st, before);
    std::string want = *jsonx::MarshalIndent(st);
    for (const std::string& key : c.kept) {
      auto at = std::find_if(st.conns.begin(), st.conns.end(), [&](const PeerConn& x) { return x.nodeKey == key; });
      ASSERT_NE(at, st.conns.end());
      std::string fresh = *jsonx::MarshalIndentAt(*at, 2);
      auto pos = want.find(fresh);
      ASSERT_NE(pos, std::string::npos) << key;
      want.replace(pos, fresh.size(), fmt::format("\"kept {}\"", key));
    }
    EXPECT_EQ(*text, want);
    ASSERT_EQ(memo.conns, st.conns);
    ASSERT_EQ(memo.connTexts.size(), st.conns.size());
    // Unmarked, the memo's texts are the connections' own.
    for (std::size_t i = 0; i < memo.conns.size(); ++i) {
      if (std::find(c.kept.begin(), c.kept.end(), memo.conns[i].nodeKey) == c.kept.end()) {
        EXPECT_EQ(memo.connTexts[i], *jsonx::MarshalIndentAt(memo.conns[i], 2));
      }
    }
    for (std::size_t i = 0; i < memo.conns.size(); ++i) memo.connTexts[i] = *jsonx::MarshalIndentAt(memo.conns[i], 2);
    EXPECT_EQ(*statusText(st, memo, true), *jsonx::MarshalIndent(st)) << "byte for byte with the memo's texts";
  }
}

TEST_F(StateTest, SecureStateDirNarrowsAndCreates) {
  const std::string wide = dir_ + "/wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
  ::chmod(wide.c_str(), 0755);
  ASSERT_TRUE(secureStateDir(wide).has_value());
  EXPECT_EQ(modeOf(wide), 0700u);

  const std::string deep = dir_ + "/x/y/z";
  ASSERT_TRUE(secureStateDir(deep).has_value());
  EXPECT_EQ(modeOf(dir_ + "/x"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);

  put("file", "x");
  auto r = secureStateDir(dir_ + "/file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Errno(), ENOTDIR);
}

// A folder that someone else can write to is refused as it stands: narrowing
// it would not undo what they may have put in it.
TEST_F(StateTest, SecureStateDirRefusesFoldersOthersControl) {
  const std::string open = dir_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  auto r = secureStateDir(open);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), open + " is writable by other users");
  EXPECT_EQ(modeOf(open), 0777u);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const std::string other = dir_ + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(other.c_str(), 0777), 0);
  r = secureStateDir(other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), other + " belongs to user 65534, not 0");
  EXPECT_EQ(modeOf(other), 0777u);
}

TEST(DefaultStateDirTest, ByUserAndEnvironment) {
  struct Case {
    unsigned euid;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {0, {{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/var/lib/corvale"},
      {0, {}, "/var/lib/corvale"},
#ifdef __APPLE__
      {501, {{"HOME", "/Users/a"}}, "/Users/a/Library/Application Support/corvale"},
#else
      {1000, {{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/corvale"},
      {1000, {{"HOME", "/home/a"}}, "/home/a/.config/corvale"},
      {1000, {{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "rel"}}, ".corvale"},
#endif
      {1000, {}, ".corvale"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(defaultStateDirFor(c.euid, env), c.want);
  }
  if (::geteuid() == 0) {
    EXPECT_EQ(DefaultStateDir(), "/var/lib/corvale");
  }
}

}  // namespace
}  // namespace qm::client
