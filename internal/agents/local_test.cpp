#include "internal/agents/local.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/files/tempdir.h"

namespace qm::agents {
namespace {

client::Status mesh() {
  client::Status st;
  st.self = client::Peer{.id = "n1", .name = "laptop", .fqdn = "laptop.mesh.test.", .hostname = "Laptop-Host",
                         .ipv4 = "100.64.0.1", .user = "Ann@example.com"};
  st.peers = {
      client::Peer{.id = "n2", .name = "desk", .fqdn = "desk.mesh.test.", .hostname = "deskhost", .ipv4 = "100.64.0.2",
                   .user = "ann@example.com"},
      client::Peer{.id = "n3", .name = "bob-box", .fqdn = "bob-box.mesh.test.", .ipv4 = "100.64.0.3",
                   .user = "bob@example.com"},
  };
  return st;
}

TEST(FindOwnTest, NamesAddressesAndOwners) {
  const std::string others =
      "agents work only on your own machines here; use the dashboard's agent connection for others";
  struct tc {
    std::string name;
    std::string wantID;  // empty: an error
    bool self = false;
    std::string error;
  };
  for (const auto& c : std::vector<tc>{
           {"", "n1", true},
           {"  this ", "n1", true},
           {"LOCALHOST", "n1", true},
           {"laptop", "n1", true},
           {"laptop-host", "n1", true},
           {"DESK.", "n2", false},
           {"desk.mesh.test.", "n2", false},
           {"100.64.0.2", "n2", false},
           {"DeskHost", "n2", false},
           {"bob-box", "", false, others},
           {"Nowhere", "", false, "no machine called \"Nowhere\"; list_machines shows yours"},
       }) {
    auto t = FindOwn(c.name, mesh());
    if (c.wantID.empty()) {
      ASSERT_FALSE(t.has_value()) << c.name;
      EXPECT_EQ(t.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().message();
    EXPECT_EQ(t->peer.id, c.wantID) << c.name;
    EXPECT_EQ(t->self, c.self) << c.name;
  }
  // Without a user of its own, no peer is one's own.
  auto st = mesh();
  st.self.user.clear();
  EXPECT_FALSE(FindOwn("desk", st).has_value());
}

TEST(AuditTest, LinesInNameOrderAndTheFileMovesAsideWhenFull) {
  files::TempDir dir;
  const std::string path = dir / std::string(kAuditFile);
  AuditLine line{.agent = "Claude", .at = clock::Time::Unix(1700000000, 500000000), .command = "ls",
                 .decision = "allowed by ann on laptop", .durationMs = 12, .exitCode = 0, .kind = "run",
                 .machine = "desk"};
  AppendAudit(path, line, 200);
  AppendAudit(path, line, 200);
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first,
            R"({"agent":"Claude","at":"2023-11-14T22:13:20.5Z","command":"ls","decision":"allowed by ann on laptop",)"
            R"("durationMs":12,"error":"","exitCode":0,"kind":"run","machine":"desk","path":"","reason":""})");
  struct stat sb{};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // Two lines make it larger than 200 bytes: the next line starts afresh.
  AppendAudit(path, line, 200);
  EXPECT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_EQ(std::filesystem::file_size(path), first.size() + 1);
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), 2 * (first.size() + 1));
  // A folder in the way is no failure of the caller.
  AppendAudit(dir / "no/such/dir/log", line);
}

}  // namespace
}  // namespace qm::agents
