#include "internal/client/dns/osresolver.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/files/tempdir.h"
#include "internal/osnet/osnet.h"

namespace qm::client {
namespace {

namespace fs = std::filesystem;
using command::FakeRunner;
using netaddr::Addr;
using Lines = std::vector<std::string>;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

Lines listing(const std::string& dir) {
  Lines out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

osDNS plan(std::string domain) {
  return osDNS{.domain = std::move(domain), .resolver = Addr::V4(100, 64, 0, 7)};
}

const std::string kNS = "# Managed by the corvale client; changes are overwritten.\nnameserver 100.64.0.7\n";

TEST(DNSPlan, KeyAndFilters) {
  mapResponse m{.domain = "Mesh.Test"};
  m.dns = DNSInfo{.nameservers = {"9.9.9.9"},
                  .routes = {{"z.example", {"10.0.0.1"}}, {"a.example", {"10.0.0.2"}}, {"Bad_Name", {"10.0.0.3"}}},
                  .searchDomains = {"corp.example", "x y"},
                  .aliases = {"alias.example", "*.wild"}};
  osDNS p = planDNS(Addr::V4(100, 64, 0, 7), {"app.example"}, {"fwd.example"}, m);
  EXPECT_EQ(p.key(), "Mesh.Test|alias.example|100.64.0.7|app.example|fwd.example|a.example,z.example|corp.example|1");
  osDNS none = planDNS(Addr::V4(100, 64, 0, 7), {}, {}, mapResponse{.domain = "mesh.test"});
  EXPECT_EQ(none.key(), "mesh.test||100.64.0.7|||||0");

  const std::string tooLong(254, 'a');
  const struct {
    std::string_view name;
    bool safe;
    bool file;
  } names[] = {
      {"corp.example", true, true}, {"a-b.c0", true, true},         {"Corp.example", false, false},
      {"a_b", false, false},        {"*.x", false, false},          {"", false, false},
      {".", true, false},           {"..", true, false},            {"../etc", false, false},
      {".hidden", true, false},     {"a..b", true, false},          {"search.corvale", true, false},
      {"corp.", true, true},        {tooLong, false, false},
  };
  for (const auto& n : names) {
    EXPECT_EQ(safeDomain(n.name), n.safe) << n.name;
    EXPECT_EQ(resolverFileName(n.name), n.file) << n.name;
  }
}

TEST(DarwinResolver, WritesOneFilePerDomainAndTheSearchFile) {
  files::TempDir root;
  FakeRunner run;
  darwinResolver r(run, root.path());
  std::string dir = root.path() + "/etc/resolver";
  put(dir + "/old.example", kNS);            // ours, no longer planned
  put(dir + "/other.example", "nameserver 1.1.1.1\n");  // not ours
  osDNS p = plan("Mesh.Test");
  p.aliases = {"alias.example"};
  p.routes = {"corp.example", "alias.example"};
  p.forwards = {"fwd.example", "search.corvale", ".", ".."};
  p.apps = {"app.example"};
  p.search = {"corp.example"};
  ASSERT_TRUE(r.setDNS(p));

  EXPECT_EQ(listing(dir), (Lines{"alias.example", "corp.example", "fwd.example", "other.example", "search.corvale"}));
  EXPECT_EQ(slurp(dir + "/corp.example"), kNS);
  EXPECT_EQ(slurp(dir + "/search.corvale"),
            "# Managed by the corvale client; changes are overwritten.\nsearch Mesh.Test corp.example\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/corp.example").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(slurp(dir + "/other.example"), "nameserver 1.1.1.1\n");
  EXPECT_EQ(run.Lines(), (Lines{"dscacheutil -flushcache", "killall -HUP mDNSResponder"}));
  EXPECT_FALSE(fs::exists(root.path() + "/etc/resolv.conf")) << "nothing outside the folder";

  EXPECT_EQ(r.ourResolverFiles(), (Lines{"alias.example", "corp.example", "fwd.example", "search.corvale"}));
  r.clearDNS();
  EXPECT_EQ(listing(dir), Lines{"other.example"});
}

TEST(DarwinResolver, ForeignFilesStopItAndEditedOwnFilesAreOverwritten) {
  files::TempDir root;
  FakeRunner run;
  darwinResolver r(run, root.path());
  std::string dir = root.path() + "/etc/resolver";
  put(dir + "/corp.example", "nameserver 10.0.0.53\n");
  put(dir + "/mesh.test", kNS + "nameserver 8.8.8.8\n");
  osDNS p = plan("mesh.test");
  p.routes = {"corp.example"};
  auto e = r.setDNS(p);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "/etc/resolver/corp.example exists and isn't ours; names under corp.example won't resolve");
  EXPECT_EQ(slurp(dir + "/corp.example"), "nameserver 10.0.0.53\n");
  EXPECT_TRUE(run.Lines().empty()) << "no flush after a failure";

  p.routes.clear();
  p.all = true;
  auto part = r.setDNS(p);
  ASSERT_FALSE(part);
  EXPECT_TRUE(part.error().Is(ErrDNSAppliedInPart));
  EXPECT_EQ(part.error().message(),
            "DNS applied in part: machine names, split DNS and search domains work, but macOS keeps its own "
            "nameservers for everything else");
  EXPECT_EQ(slurp(dir + "/mesh.test"), kNS);
}

TEST(DarwinResolver, UpstreamsFromScutil) {
  FakeRunner run;
  run.On({"scutil", "--dns"}, {.out = "resolver #1\n  nameserver[0] : 192.168.1.1\n  nameserver[1] : 100.64.0.7\n"});
  darwinResolver r(run, "/nonexistent");
  EXPECT_EQ(r.osUpstreams(), Lines{"192.168.1.1"});
  FakeRunner failing;
  failing.SetDefault({.exitCode = 1});
  EXPECT_TRUE(darwinResolver(failing).osUpstreams().empty());
}

// A fake /proc and /run/netns: the thread's namespace, process 1's, and the
// namespace's name when it has one.
struct fakeTree {
  files::TempDir dir;
  fakeTree(bool inside, bool named) {
    fs::create_directories(dir / "proc/thread-self/ns");
    fs::create_directories(dir / "proc/1/ns");
    fs::create_directories(dir / "netns");
    std::ofstream(dir / "proc/thread-self/ns/net") << "self";
    if (inside) std::ofstream(dir / "proc/1/ns/net") << "init";
    else fs::create_hard_link(dir / "proc/thread-self/ns/net", dir / "proc/1/ns/net");
    if (named) fs::create_hard_link(dir / "proc/thread-self/ns/net", dir / "netns/lab1");
  }
  linuxResolverOptions options(bool allow = false) const {
    return {.allowHostChanges = allow, .root = dir / "root", .procRoot = dir / "proc", .netnsDir = dir / "netns"};
  }
};

TEST(LinuxResolver, NamespaceFileIsWrittenAndRemovedAgain) {
  fakeTree tree(true, true);
  std::string root = tree.dir / "root";
  put(root + "/etc/resolv.conf", "# the machine's\nnameserver 192.0.2.53\nnameserver 100.64.0.9\n");
  linuxResolver r(tree.options());
  EXPECT_EQ(r.osUpstreams(), Lines{"192.0.2.53"}) << "the machine's file, mesh addresses dropped";
  osDNS p = plan("mesh.test");
  p.search = {"corp.example"};
  ASSERT_TRUE(r.setDNS(p));
  std::string file = root + "/etc/netns/lab1/resolv.conf";
  EXPECT_EQ(slurp(file), kNS + "search mesh.test corp.example\n");
  EXPECT_EQ(listing(root + "/etc/netns/lab1"), Lines{"resolv.conf"}) << "nothing else for ip netns exec to mount";
  EXPECT_EQ(r.osUpstreams(), Lines{"192.0.2.53"}) << "our own file is never read as the system's";
  EXPECT_EQ(slurp(root + "/etc/resolv.conf"), "# the machine's\nnameserver 192.0.2.53\nnameserver 100.64.0.9\n");
  r.clearDNS();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(root + "/etc/netns/lab1"));
}

TEST(LinuxResolver, PreviousFileIsKeptAndRestored) {
  const struct {
    std::string_view name;
    bool inside;
    bool allow;
    std::string file;
    std::string saved;
  } cases[] = {
      {"namespace", true, false, "/etc/netns/lab1/resolv.conf", "/etc/netns/lab1.resolv.pre-corvale.conf"},
      {"machine, allowed", false, true, "/etc/resolv.conf", "/etc/resolv.pre-corvale.conf"},
  };
  for (const auto& c : cases) {
    fakeTree tree(c.inside, true);
    std::string root = tree.dir / "root";
    put(root + c.file, "nameserver 198.51.100.1\n");
    linuxResolver r(tree.options(c.allow));
    ASSERT_TRUE(r.setDNS(plan("mesh.test"))) << c.name;
    EXPECT_EQ(slurp(root + c.saved), "nameserver 198.51.100.1\n") << c.name;
    EXPECT_EQ(r.osUpstreams(), Lines{"198.51.100.1"}) << c.name;
    // A second plan, and a node that restarts after a crash, keep the
    // first saved file.
    ASSERT_TRUE(r.setDNS(plan("other.test"))) << c.name;
    linuxResolver again(tree.options(c.allow));
    ASSERT_TRUE(again.setDNS(plan("mesh.test"))) << c.name;
    EXPECT_EQ(slurp(root + c.saved), "nameserver 198.51.100.1\n") << c.name;
    again.clearDNS();
    EXPECT_EQ(slurp(root + c.file), "nameserver 198.51.100.1\n") << c.name;
    EXPECT_FALSE(fs::exists(root + c.saved)) << c.name;
  }
}

TEST(LinuxResolver, RefusesTheMachineUnlessAllowed) {
  const struct {
    std::string_view name;
    bool inside;
    bool named;
  } cases[] = {{"machine", false, false}, {"unnamed namespace", true, false}};
  for (const auto& c : cases) {
    fakeTree tree(c.inside, c.named);
    std::string root = tree.dir / "root";
    put(root + "/etc/resolv.conf", "nameserver 198.51.100.1\n");
    linuxResolver r(tree.options());
    auto e = r.setDNS(plan("mesh.test"));
    ASSERT_FALSE(e) << c.name;
    EXPECT_TRUE(e.error().Is(osnet::ErrHostRefused)) << c.name;
    r.clearDNS();
    EXPECT_EQ(slurp(root + "/etc/resolv.conf"), "nameserver 198.51.100.1\n") << c.name;
    EXPECT_EQ(listing(root + "/etc"), Lines{"resolv.conf"}) << c.name;
  }
}

TEST(LinuxResolver, ParsesResolvConf) {
  EXPECT_EQ(parseResolvConf("# c\nnameserver 1.1.1.1\n  nameserver\t2.2.2.2 # x\nsearch a\nnameserver fe80::1%eth0\n"
                            "nameservers 9.9.9.9\nnameserver\n"),
            (Lines{"1.1.1.1", "2.2.2.2", "fe80::1%eth0"}));
}

}  // namespace
}  // namespace qm::client
