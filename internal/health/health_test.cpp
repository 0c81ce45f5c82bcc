#include "internal/health/health.h"

#include <future>

#include <gtest/gtest.h>

#include "testing/wait/wait.h"

namespace qm::health {
namespace {

using namespace std::chrono_literals;

TEST(HealthTest, FileVaultAndUpdateDates) {
  EXPECT_EQ(parseFileVault("FileVault is On.\n"), true);
  EXPECT_EQ(parseFileVault("FileVault is Off.\n"), false);
  EXPECT_EQ(parseFileVault("Encryption in progress\n"), std::nullopt);

  struct Case {
    std::string_view out;
    std::optional<std::string> utc;
  };
  const Case cases[] = {
      {"2024-05-01 10:00:00 +0000\n", "2024-05-01T10:00:00Z"},
      {"  2024-05-01 12:30:00 +0230 ", "2024-05-01T10:00:00Z"},
      {"2024-05-01 05:00:00 -0500", "2024-05-01T10:00:00Z"},
      {"2024-05-01 10:00:00", std::nullopt},
      {"2024-05-01 10:00:00 +00", std::nullopt},
      {"The domain/default pair does not exist", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parseDefaultsDate(c.out);
    EXPECT_EQ(t ? std::optional(t->Format()) : std::nullopt, c.utc) << c.out;
  }
}

TEST(HealthTest, DarwinProbesThroughTheRunner) {
  auto r = std::make_shared<command::FakeRunner>();
  r->On({"/usr/bin/fdesetup", "status"}, {.out = "FileVault is Off.\n"});
  const std::vector<std::string> full = {"/usr/bin/defaults", "read", "/Library/Preferences/com.apple.SoftwareUpdate",
                                         "LastFullSuccessfulDate"};
  r->On(full, {.err = "does not exist", .exitCode = 1});
  r->On({"/usr/bin/defaults", "read", "/Library/Preferences/com.apple.SoftwareUpdate", "LastSuccessfulDate"},
        {.out = "2024-03-02 08:09:10 +0000\n"});
  Report rep = CollectDarwin(task::Context(), Host{.runner = r});
  EXPECT_EQ(rep.diskEncrypted, false);
  ASSERT_TRUE(rep.updatedAt);
  EXPECT_EQ(rep.updatedAt->Format(), "2024-03-02T08:09:10Z");

  auto missing = std::make_shared<command::FakeRunner>();
  missing->SetDefault({.startError = "executable file not found"});
  EXPECT_EQ(CollectDarwin(task::Context(), Host{.runner = missing}), Report{});
}

TEST(HealthTest, LinuxRootOnCryptDevice) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<bool> encrypted;
  };
  const Case cases[] = {
      {"root on LUKS under LVM",
       R"({"blockdevices":[{"name":"vg-root","type":"lvm","mountpoint":"/","children":[
            {"name":"sda3_crypt","type":"crypt","mountpoint":null,"children":[
              {"name":"sda3","type":"part","mountpoint":null,"children":[{"name":"sda","type":"disk","mountpoint":null}]}]}]},
          {"name":"sda1","type":"part","mountpoint":"/boot","children":[{"name":"sda","type":"disk","mountpoint":null}]}]})",
       true},
      {"root on a plain partition, swap encrypted",
       R"({"blockdevices":[{"name":"sda1","type":"part","mountpoint":"/","children":[{"name":"sda","type":"disk"}]},
          {"name":"cswap","type":"crypt","mountpoint":"[SWAP]","children":[{"name":"sda2","type":"part"}]}]})",
       false},
      {"root is the crypt device (mountpoints list)",
       R"({"blockdevices":[{"name":"root","type":"crypt","mountpoints":["/","/home"]}]})", true},
      {"no device at / (a container)", R"({"blockdevices":[{"name":"vda","type":"disk","mountpoint":null}]})",
       std::nullopt},
      {"not JSON", "NAME TYPE", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLsblk(c.json), c.encrypted) << c.name;
}

TEST(HealthTest, LinuxLastUpgradeFromAptHistory) {
  const std::string log =
      "\nStart-Date: 2024-05-01  09:00:00\nCommandline: apt-get upgrade\nUpgrade: libc6:amd64 (2.36-9, 2.36-9+deb12u1)\n"
      "End-Date: 2024-05-01  09:01:30\n"
      "\nStart-Date: 2024-05-02  09:00:00\nCommandline: apt-get install jq\nInstall: jq:amd64 (1.6-2.1)\n"
      "End-Date: 2024-05-02  09:00:05\n"
      "\nStart-Date: 2024-05-03  09:00:00\nUpgrade: openssl:amd64 (3.0.11-1, 3.0.13-1)\n"
      "Error: Sub-process /usr/bin/dpkg returned an error code (1)\nEnd-Date: 2024-05-03  09:00:09\n"
      "\nStart-Date: 2024-05-04  09:00:00\nUpgrade: curl:amd64 (7.88.1-10, 7.88.1-10+deb12u5)\n";  // still running
  auto offset = [](std::int64_t) { return 2 * 3600; };
  auto t = parseAptHistory(log, offset);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Format(), "2024-05-01T07:01:30Z") << "the last upgrade that ended without an error, local time +02:00";
  EXPECT_FALSE(parseAptHistory("Start-Date: 2024-05-02  09:00:00\nInstall: jq\nEnd-Date: 2024-05-02  09:00:05\n",
                               offset));

  auto r = std::make_shared<command::FakeRunner>();
  r->SetDefault({.exitCode = 1});
  Report rep = CollectLinux(task::Context(), Host{.runner = r,
                                                  .readFile = [&](const std::string& path) -> std::optional<std::string> {
                                                    if (path == "/var/log/apt/history.log") return log;
                                                    return std::nullopt;
                                                  },
                                                  .localOffset = offset});
  EXPECT_EQ(rep.diskEncrypted, std::nullopt) << "lsblk failed";
  ASSERT_TRUE(rep.updatedAt);
  EXPECT_EQ(r->Lines(), std::vector<std::string>{"lsblk --json --inverse --output NAME,TYPE,MOUNTPOINT"});
}

TEST(HealthCacheTest, OneRefreshAtATimeAndHourlyAfterThat) {
  clock::FakeClock clk;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  Cache cache(
      [&] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return Report{.diskEncrypted = true};
      },
      &clk);
  EXPECT_EQ(cache.Get(), std::nullopt) << "nothing before the first refresh";
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 1; });
  }
  EXPECT_EQ(cache.Get(), std::nullopt) << "a second call during the refresh starts none";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  std::optional<Report> got;
  (void)testwait::Eventually([&] { return (got = cache.Get()).has_value(); }, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->diskEncrypted, true);
  clk.Advance(1h);
  EXPECT_TRUE(cache.Get());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(started, 1) << "an hour old is not over an hour";
  }
  clk.Advance(1s);
  EXPECT_TRUE(cache.Get()) << "the old report while the next refresh runs";
  EXPECT_TRUE(testwait::WaitFor(mu, cv, [&] { return started == 2; }, 10s));
}

}  // namespace
}  // namespace qm::health
