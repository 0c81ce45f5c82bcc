#include "internal/client/serve/config.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/files/tempdir.h"

namespace qm::client {
namespace {

using Entries = std::vector<ServeEntry>;

TEST(ParseServe, Accepts) {
  const struct {
    std::string_view service;
    int port;
    std::string_view target;
    ServeEntry want;
  } cases[] = {
      {"SVC:Web", 443, "8080", {"web", 443, "127.0.0.1:8080"}},
      {" svc:web ", 443, ":8080", {"web", 443, "127.0.0.1:8080"}},
      {"api", 1, "db.lan:5432", {"api", 1, "db.lan:5432"}},
      {"api", 65535, "[::1]:80", {"api", 65535, "[::1]:80"}},
      // "svc" alone is a name: the prefix goes only in front of more text.
      {"svc", 80, "127.0.0.2:80", {"svc", 80, "127.0.0.2:80"}},
  };
  for (const auto& c : cases) {
    auto r = ParseServe(c.service, c.port, c.target);
    ASSERT_TRUE(r) << c.service << " " << c.target << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.service << " " << c.target;
  }
}

TEST(ParseServe, Refuses) {
  const struct {
    std::string_view service;
    int port;
    std::string_view target;
    std::string_view want;
  } cases[] = {
      {"svc:", 443, "8080", "--service must look like svc:web"},
      {"", 443, "8080", "--service must look like svc:web"},
      {"svc:my web", 443, "8080", "--service must look like svc:web"},
      {"web.example", 443, "8080", "--service must look like svc:web"},
      {"svc:a:b", 443, "8080", "--service must look like svc:web"},
      {"a/b", 443, "8080", "--service must look like svc:web"},
      {"web", 0, "8080", "--tcp must be a port, like 443"},
      {"web", 65536, "8080", "--tcp must be a port, like 443"},
      {"web", 443, "host:99999", "target port \"99999\" is invalid"},
      {"web", 443, "host:0", "target port \"0\" is invalid"},
      {"web", 443, "host:http", "target port \"http\" is invalid"},
      {"web", 443, "host:", "target port \"\" is invalid"},
      {"web", 443, "99999", "target port \"99999\" is invalid"},
      {"web", 443, "8080x", "target \"8080x\" must be a port or host:port"},
      {"web", 443, "", "target \"\" must be a port or host:port"},
      {"web", 443, "::1:80", "target \"::1:80\" must be a port or host:port"},
  };
  for (const auto& c : cases) {
    auto r = ParseServe(c.service, c.port, c.target);
    ASSERT_FALSE(r) << c.service << " " << c.port << " " << c.target;
    EXPECT_EQ(r.error().message(), c.want) << c.service << " " << c.port << " " << c.target;
  }
}

TEST(ServeConfig, SetKeepsOneEntryPerPortInOrder) {
  ServeConfig c;
  c.Set("web", 443, "127.0.0.1:1");
  c.Set("web", 80, "127.0.0.1:2");
  c.Set("api", 8443, "127.0.0.1:3");
  c.Set("web", 443, "127.0.0.1:4");
  // "Web" sorts before "api" in byte order.
  c.Set("Web", 1, "127.0.0.1:5");
  EXPECT_EQ(c.entries, (Entries{{"Web", 1, "127.0.0.1:5"},
                                {"api", 8443, "127.0.0.1:3"},
                                {"web", 80, "127.0.0.1:2"},
                                {"web", 443, "127.0.0.1:4"}}));
  EXPECT_EQ(c.Services(), (std::vector<std::string>{"Web", "api", "web"}));
}

TEST(ServeConfig, Remove) {
  const ServeConfig start{{{"api", 80, "a"}, {"web", 80, "b"}, {"web", 443, "c"}}};
  const struct {
    std::string_view service;
    int port;
    Entries want;
  } cases[] = {
      {"svc:web", 0, {{"api", 80, "a"}}},
      {"web", 443, {{"api", 80, "a"}, {"web", 80, "b"}}},
      // Names match exactly: no lower-casing here.
      {"Web", 443, start.entries},
      {"SVC:web", 443, start.entries},
      {"web", 8080, start.entries},
  };
  for (const auto& c : cases) {
    ServeConfig cfg = start;
    cfg.Remove(c.service, c.port);
    EXPECT_EQ(cfg.entries, c.want) << c.service << " " << c.port;
  }
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::string_view data) { std::ofstream(path) << data; }

TEST(ServeFile, LoadAndSave) {
  files::TempDir dir;
  // No file: no entries and no error.
  auto none = LoadServeConfig(dir.path());
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(none.error);

  ASSERT_TRUE(SaveServeConfig(dir.path(), {{"web", 443, "127.0.0.1:8080"}}));
  EXPECT_EQ(readFile(dir / "serve.json"),
            "{\n  \"entries\": [\n    {\n      \"service\": \"web\",\n      \"port\": 443,\n"
            "      \"target\": \"127.0.0.1:8080\"\n    }\n  ]\n}");
  auto back = LoadServeConfig(dir.path());
  EXPECT_FALSE(back.error);
  EXPECT_EQ(back.entries, (Entries{{"web", 443, "127.0.0.1:8080"}}));

  ASSERT_TRUE(SaveServeConfig(dir.path(), {}));
  EXPECT_EQ(readFile(dir / "serve.json"), "{\n  \"entries\": []\n}");

  // Both forms of an empty configuration read as no entries.
  for (std::string_view text : {"{\"entries\": null}", "{\"entries\": []}", "{}"}) {
    writeFile(dir / "serve.json", text);
    auto r = LoadServeConfig(dir.path());
    EXPECT_FALSE(r.error) << text;
    EXPECT_TRUE(r.entries.empty()) << text;
  }
}

TEST(ServeFile, DamagedFiles) {
  files::TempDir dir;
  // Not JSON: nothing decodes.
  writeFile(dir / "serve.json", "{\"entries\": [{\"service\": \"web\", \"port\": 443");
  auto broken = LoadServeConfig(dir.path());
  EXPECT_TRUE(broken.error);
  EXPECT_TRUE(broken.entries.empty());

  // A wrong type: the error, and what did decode.
  writeFile(dir / "serve.json",
            R"({"entries": [{"service": "web", "port": 443, "target": "127.0.0.1:1"}, {"service": "api", "port": "x"}]})");
  auto typed = LoadServeConfig(dir.path());
  EXPECT_TRUE(typed.error);
  ASSERT_FALSE(typed.entries.empty());
  EXPECT_EQ(typed.entries[0], (ServeEntry{"web", 443, "127.0.0.1:1"}));

  // An edit refuses to overwrite a file it could not read whole.
  auto r = ApplyServe(dir.path(), "svc:db", 5432, "5432", false);
  ASSERT_FALSE(r);
  EXPECT_NE(readFile(dir / "serve.json").find("\"x\""), std::string::npos);
}

TEST(ApplyServe, SetsRemovesAndRefuses) {
  files::TempDir dir;
  auto r = ApplyServe(dir.path(), "svc:web", 443, "8080", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Entries{{"web", 443, "127.0.0.1:8080"}}));
  ASSERT_TRUE(ApplyServe(dir.path(), "svc:web", 80, "8081", false));
  ASSERT_TRUE(ApplyServe(dir.path(), "svc:api", 80, "10.0.0.1:80", false));
  EXPECT_EQ(LoadServeConfig(dir.path()).entries,
            (Entries{{"api", 80, "10.0.0.1:80"}, {"web", 80, "127.0.0.1:8081"}, {"web", 443, "127.0.0.1:8080"}}));

  // A refused entry saves nothing.
  std::string before = readFile(dir / "serve.json");
  auto bad = ApplyServe(dir.path(), "svc:web", 443, "8080x", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "target \"8080x\" must be a port or host:port");
  EXPECT_EQ(readFile(dir / "serve.json"), before);

  // Port 0 with remove takes every port of the service; the target plays
  // no part.
  r = ApplyServe(dir.path(), "svc:web", 0, "", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Entries{{"api", 80, "10.0.0.1:80"}}));
  EXPECT_EQ(LoadServeConfig(dir.path()).entries, *r);
}

}  // namespace
}  // namespace qm::client
