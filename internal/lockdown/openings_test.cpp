#include "internal/lockdown/openings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/clock.h"
#include "internal/files/tempdir.h"
#include "internal/lockdown/fake_system_test.h"

namespace qm::lockdown {
namespace {

using namespace std::chrono_literals;

const netaddr::Addr kHome = netaddr::Addr::V4(203, 0, 113, 7);

struct KnockRig {
  clock::FakeClock clk;
  Key key{};
  Verifier v{key, clk.Now()};
  FakeSystem sys;
  logger::Recorder rec;
  KnockRig() {
    sys.ssh = {22, 2222};
    clk.Advance(kStartDelay);
  }
  std::pair<std::vector<int>, bool> knock(std::span<const std::uint8_t> d, const netaddr::Addr& from) {
    return openForKnock(sys, v, d, from, clk.Now(), rec.logf());
  }
};

TEST(OpenForKnockTest, ValidKnockOpensSSHOnce) {
  KnockRig r;
  auto k = MakeKnock(r.key, r.clk.Now(), kHome);
  ASSERT_TRUE(k);
  auto [ports, opened] = r.knock(*k, kHome.Map());
  EXPECT_TRUE(opened);
  EXPECT_EQ(ports, (std::vector<int>{22, 2222}));
  ASSERT_EQ(r.sys.opens.size(), 1u);
  EXPECT_EQ(r.sys.opens[0].addr, kHome.Map());
  EXPECT_EQ(r.sys.opens[0].ports, (std::vector<int>{22, 2222}));
  EXPECT_EQ(r.sys.opens[0].length, 15min);

  // The same datagram twice more, 300 ms apart: refused and logged.
  for (int i = 0; i < 2; i++) {
    r.clk.Advance(300ms);
    EXPECT_FALSE(r.knock(*k, kHome).second);
  }
  EXPECT_EQ(r.sys.opens.size(), 1u);
  auto lines = r.rec.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "lockdown: refused an emergency knock from 203.0.113.7: knock seen before");
}

TEST(OpenForKnockTest, NotKnocksSilentRefusalsCapped) {
  KnockRig r;
  std::vector<std::uint8_t> junk(73, 2);
  EXPECT_FALSE(r.knock(junk, kHome).second);
  std::vector<std::uint8_t> v1(74, 1);
  EXPECT_FALSE(r.knock(v1, kHome).second);
  EXPECT_TRUE(r.rec.Lines().empty());

  Key other{};
  other.fill(9);
  for (int i = 0; i < 5; i++) {
    auto k = MakeKnock(other, r.clk.Now(), kHome);
    EXPECT_FALSE(r.knock(*k, kHome).second);
  }
  auto lines = r.rec.Lines();
  ASSERT_EQ(lines.size(), 3u);  // 3 a minute for one source
  EXPECT_EQ(lines[0], "lockdown: refused an emergency knock from 203.0.113.7: knock not signed with the emergency key");
  EXPECT_TRUE(r.sys.opens.empty());
}

TEST(OpenForKnockTest, OpenFailureLogged) {
  KnockRig r;
  r.sys.openErr = errors::Errorf("nft: no such set");
  auto k = MakeKnock(r.key, r.clk.Now(), netaddr::Addr());
  auto src = *netaddr::Addr::Parse("2001:db8::5");
  auto [ports, opened] = r.knock(*k, src);
  EXPECT_FALSE(opened);
  EXPECT_TRUE(ports.empty());
  EXPECT_TRUE(r.rec.Contains("lockdown: emergency key from 2001:db8::5, but opening SSH failed: nft: no such set"));
}

TEST(OpeningRecordsTest, WriteReadReopen) {
  files::TempDir dir;
  clock::FakeClock clk;
  const clock::Time t0 = clk.Now();
  ASSERT_TRUE(recordOpen(dir.path(), "203.0.113.7", t0, t0.Add(15min), true));
  ASSERT_TRUE(recordOpen(dir.path(), "2001:db8::5", t0.Add(5min), t0.Add(20min), false));
  ASSERT_TRUE(recordOpen(dir.path(), "198.51.100.1", t0.Add(-30min), t0.Add(-15min), false));  // ended, unreported

  std::string first = fmt::format("{}/emergency-opens/{}-203_0_113_7.json", dir.path(), t0.UnixNano());
  ASSERT_TRUE(std::filesystem::exists(first));
  struct stat st{};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/emergency-opens").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(first);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, fmt::format(R"({{"ip":"203.0.113.7","at":"{}","until":"{}","reported":true}})", t0.Format(),
                              t0.Add(15min).Format()));
  std::ofstream(dir.path() + "/emergency-opens/broken.json") << "{not json";
  std::ofstream(dir.path() + "/emergency-opens/notes.txt") << "left alone";

  // Ten minutes on: all three live (the ended one is unreported).
  clk.Advance(10min);
  FakeSystem sys;
  logger::Recorder rec;
  clock::Time latest = reopen(sys, dir.path(), clk.Now(), rec.logf());
  EXPECT_EQ(latest, t0.Add(20min));
  ASSERT_EQ(sys.opens.size(), 2u);  // the ended one is not opened again
  std::sort(sys.opens.begin(), sys.opens.end(),
            [](const auto& a, const auto& b) { return a.length < b.length; });
  EXPECT_EQ(sys.opens[0].addr, kHome);
  EXPECT_EQ(sys.opens[0].length, 5min);
  EXPECT_EQ(sys.opens[1].addr, *netaddr::Addr::Parse("2001:db8::5"));
  EXPECT_EQ(sys.opens[1].length, 10min);
  EXPECT_EQ(readOpens(dir.path(), clk.Now(), false).size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/emergency-opens/broken.json"));  // not asked to delete

  // At its end the reported one is dead and deleted when asked; the
  // unreported ones stay; the broken file goes, other files stay.
  clk.Advance(5min);
  auto live = readOpens(dir.path(), clk.Now(), true);
  std::vector<std::string> ips;
  for (const auto& o : live) {
    ips.push_back(o.ip);
    EXPECT_TRUE(std::filesystem::exists(o.path)) << o.path;
  }
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"198.51.100.1", "2001:db8::5"}));
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/emergency-opens/broken.json"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/emergency-opens/notes.txt"));

  // A failed re-open is logged and leaves the latest end zero.
  FakeSystem failing;
  failing.openErr = errors::Errorf("refused");
  EXPECT_TRUE(reopen(failing, dir.path(), clk.Now(), rec.logf()).IsZero());
  EXPECT_TRUE(rec.Contains("lockdown: opening SSH again for 2001:db8::5: refused"));
}

TEST(OpeningRecordsTest, MissingFolderIsEmpty) {
  files::TempDir dir;
  clock::FakeClock clk;
  FakeSystem sys;
  EXPECT_TRUE(readOpens(dir.path(), clk.Now(), true).empty());
  EXPECT_TRUE(reopen(sys, dir.path(), clk.Now(), {}).IsZero());
}

}  // namespace
}  // namespace qm::lockdown
