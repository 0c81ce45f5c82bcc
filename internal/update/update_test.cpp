#include "internal/update/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "testing/releaseserver/server.h"

namespace qm::update {
namespace {

TEST(NewerTest, ComparesThreeNumbers) {
  struct Case {
    std::string_view a, b;
    bool newer;
  };
  const Case cases[] = {
      {"v0.9.0", "0.8.23", true},   {"0.10.0", "0.9.9", true},  {"0.8.23", "0.8.23", false},
      {"1.2", "1.2.0", false},      {"1.2.0", "1.2", false},    {"0.8.24-rc1", "0.8.23", true},
      {"0.8.23-rc1", "0.8.23", false}, {"0.8.22", "0.8.23", false}, {"1.0.0.5", "1.0.0", false},
      {"x.y.z", "0.0.1", false},    {"1", "0.99.99", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(ReleaseKeyTest, OnlyThirtyTwoBytesOfBase64) {
  auto key = releasetest::SigningKey::Generate();
  EXPECT_TRUE(ParseReleaseKey(key.PublicBase64()));
  EXPECT_TRUE(ParseReleaseKey(" " + key.PublicBase64() + "\n"));
  EXPECT_FALSE(ParseReleaseKey(""));
  EXPECT_FALSE(ParseReleaseKey("AAAA"));
  EXPECT_FALSE(ParseReleaseKey(key.PublicBase64().substr(1)));
}

struct ChannelTest : ::testing::Test {
  std::unique_ptr<releasetest::Server> srv = releasetest::Server::Start().value();
  files::TempDir dir;
  std::shared_ptr<command::FakeRunner> runner = std::make_shared<command::FakeRunner>();
  Channel channel(std::string key) {
    return Channel(Config{.releaseKey = std::move(key), .platform = Linux(false), .runner = runner});
  }
  Channel channel() { return channel(srv->Key().PublicBase64()); }
  std::string base() const { return srv->URL() + "/download"; }
};

TEST_F(ChannelTest, EveryManifestRefusal) {
  const std::string goodManifest =
      R"({"version":"0.9.0","released":"2026-01-01T00:00:00Z","files":{"linux":{"name":"q.deb","sha256":"00","size":1}}})";
  struct Case {
    const char* name;
    releasetest::Release release;
    std::string key;  // empty: the server's
    std::string want;
  };
  std::string padded = goodManifest;
  padded.insert(padded.size() - 1, std::string(kMaxManifest, ' '));
  const Case cases[] = {
      {"signed by another key", {.version = "0.9.0", .signWith = releasetest::SigningKey::Generate(),
                                 .rawManifest = goodManifest},
       "", "the release isn't signed by the release key"},
      {"checked with another key", {.version = "0.9.0", .rawManifest = goodManifest},
       releasetest::SigningKey::Generate().PublicBase64(), "the release isn't signed by the release key"},
      {"empty version", {.version = "", .rawManifest = R"({"version":"","files":{}})"}, "",
       "release manifest has no version"},
      {"not JSON", {.version = "1", .rawManifest = "not json"}, "", "release manifest: "},
      {"over 1 MiB: cut, so its signature fails", {.version = "0.9.0", .rawManifest = padded}, "",
       "the release isn't signed by the release key"},
      {"no release key", {.version = "0.9.0", .rawManifest = goodManifest}, "-",
       "this build can't update itself (no release key)"},
  };
  for (const auto& c : cases) {
    srv->Publish(c.release);
    auto ch = c.key.empty() ? channel() : channel(c.key == "-" ? "" : c.key);
    auto m = ch.Fetch(task::Context(), base());
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(m.error().message().starts_with(c.want)) << c.name << ": " << m.error().message();
  }
  srv->Publish({.version = "0.9.0", .rawManifest = goodManifest});
  auto m = channel().Fetch(task::Context(), base());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "0.9.0");
  EXPECT_EQ(m->files.at("linux").name, "q.deb");

  // The signature over a manifest is only good for its exact bytes.
  std::string sig = srv->Key().Sign(goodManifest);
  EXPECT_FALSE(Verify(goodManifest + " ", sig, *ParseReleaseKey(srv->Key().PublicBase64())));
  EXPECT_TRUE(Verify(goodManifest, "  " + sig + "\n", *ParseReleaseKey(srv->Key().PublicBase64())));
  EXPECT_FALSE(Verify(goodManifest, "%%%", *ParseReleaseKey(srv->Key().PublicBase64())));

  auto key = srv->Key().PublicBase64();
  srv.reset();
  auto down = channel(key).Fetch(task::Context(), "http://127.0.0.1:9/download");
  EXPECT_FALSE(down);
}

TEST_F(ChannelTest, DownloadChecksTheNameAndTheDigest) {
  const std::string pkg(70000, 'p');
  srv->Publish({.version = "0.9.0", .name = "corvale_0.9.0_amd64.deb", .package = pkg});
  auto m = channel().Fetch(task::Context(), base());
  ASSERT_TRUE(m) << m.error().message();
  const std::string folder = dir / "update";
  auto path = channel().Download(task::Context(), base(), folder, *m);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, folder + "/corvale_0.9.0_amd64.deb");
  EXPECT_EQ(files::ReadFile(*path).value(), pkg);
  struct stat sb{};
  ASSERT_EQ(::stat(folder.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  // A digest that differs (in more than case) removes the package.
  Manifest wrong = *m;
  wrong.files["linux"].sha256 = releasetest::SHA256Hex("other");
  auto bad = channel().Download(task::Context(), base(), folder, wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "corvale_0.9.0_amd64.deb doesn't match the release (checksum)");
  EXPECT_FALSE(files::ReadFile(*path).value()) << "the package was removed";
  Manifest upper = *m;
  for (char& c : upper.files["linux"].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(channel().Download(task::Context(), base(), folder, upper));

  // Names that would leave the folder are refused before any download.
  int before = srv->Downloads();
  for (std::string name : {"../x.deb", "a/b.deb", "a\\b.deb", "", ".", ".."}) {
    Manifest evil = *m;
    evil.files["linux"].name = name;
    auto r = channel().Download(task::Context(), base(), folder, evil);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "release file name \"" + std::string(name == "a\\b.deb" ? "a\\\\b.deb" : name) + "\"");
  }
  EXPECT_EQ(srv->Downloads(), before);

  Manifest other = *m;
  other.files.erase("linux");
  EXPECT_EQ(channel().Download(task::Context(), base(), folder, other).error().message(),
            "release 0.9.0 has nothing for linux");
  Manifest missing = *m;
  missing.version = "0.9.1";
  EXPECT_EQ(channel().Download(task::Context(), base(), folder, missing).error().message(),
            "download corvale_0.9.0_amd64.deb: 404 Not Found");
}

// The package streams into a temporary of its own beside the target: a
// planted link at the target is replaced, never written through; nothing
// is left behind by a failure; the folder must be the service's alone.
TEST_F(ChannelTest, DownloadWritesOnlyIntoItsOwnFolder) {
  const std::string pkg(3 << 20, 'q');  // many pieces of the body
  srv->Publish({.version = "0.9.0", .name = "q.deb", .package = pkg});
  auto m = channel().Fetch(task::Context(), base()).value();
  const std::string folder = dir / "update";
  ASSERT_TRUE(files::MkdirAll(folder, 0700));
  const std::string victim = dir / "victim";
  ASSERT_TRUE(files::WriteFileAtomic(victim, "root's file"));
  ASSERT_EQ(::symlink(victim.c_str(), (folder + "/q.deb").c_str()), 0);
  auto path = channel().Download(task::Context(), base(), folder, m);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(files::ReadFile(victim).value(), "root's file");
  EXPECT_EQ(files::ReadFile(*path).value(), pkg);

  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename());
    return out;
  };
  m.files["linux"].sha256 = releasetest::SHA256Hex("other");
  ASSERT_FALSE(channel().Download(task::Context(), base(), folder, m));
  EXPECT_TRUE(names().empty()) << names()[0];
  m.version = "0.9.1";  // not published: 404
  ASSERT_FALSE(channel().Download(task::Context(), base(), folder, m));
  EXPECT_TRUE(names().empty()) << names()[0];

  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  auto open = channel().Download(task::Context(), base(), folder, m);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), folder + " is writable by other users");
  const std::string linked = dir / "linked";
  ASSERT_EQ(::symlink(folder.c_str(), linked.c_str()), 0);
  auto viaLink = channel().Download(task::Context(), base(), linked, m);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().message(), linked + " is not a directory");
}

// A manifest signed long ago stays valid: one older than the installed
// release is refused.
TEST_F(ChannelTest, RefusesManifestsOlderThanTheInstalledRelease) {
  struct Case {
    std::string version, released, installedReleased, want;  // want empty: accepted
  };
  const Case cases[] = {
      {"0.8.22", "2026-01-01T00:00:00Z", "", "release manifest 0.8.22 is older than the installed release 0.8.23"},
      {"v0.7.99", "2026-01-01T00:00:00Z", "", "release manifest v0.7.99 is older than the installed release 0.8.23"},
      {"0.8.23", "2020-01-01T00:00:00Z", "", ""},
      {"0.9.0", "2020-03-01T10:00:00Z", "2026-05-01T00:00:00Z",
       "release manifest of 2020-03-01T10:00:00Z is older than the installed release of 2026-05-01T00:00:00Z"},
      {"0.9.0", "2026-05-01T02:00:00+02:00", "2026-05-01T00:00:00Z", ""},
      {"0.9.0", "2026-05-01T00:00:00+02:00", "2026-05-01T00:00:00Z",
       "release manifest of 2026-05-01T00:00:00+02:00 is older than the installed release of 2026-05-01T00:00:00Z"},
      {"0.9.0", "not a time", "2026-05-01T00:00:00Z", ""},
  };
  for (const auto& c : cases) {
    srv->Publish({.version = c.version,
                  .rawManifest = R"({"version":")" + c.version + R"(","released":")" + c.released +
                                 R"(","files":{}})"});
    Channel ch(Config{.releaseKey = srv->Key().PublicBase64(),
                      .installedVersion = "0.8.23",
                      .installedReleased = c.installedReleased,
                      .platform = Linux(false),
                      .runner = runner});
    auto m = ch.Fetch(task::Context(), base());
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.version << " " << c.released << ": " << m.error().message();
    } else {
      ASSERT_FALSE(m) << c.version << " " << c.released;
      EXPECT_EQ(m.error().message(), c.want);
    }
  }
}

TEST_F(ChannelTest, InstallerPerPlatform) {
  const std::string check = "apt-get -s -q --no-install-recommends install /s/update/q.deb";
  for (auto [platform, want] : {
           std::pair{Linux(false), std::vector<std::string>{check, "dpkg -i /s/update/q.deb"}},
           std::pair{Linux(true),
                     std::vector<std::string>{
                         check, "systemd-run --quiet --wait --collect --unit=corvale-update dpkg -i /s/update/q.deb"}},
           std::pair{Darwin(), std::vector<std::string>{"/usr/sbin/installer -pkg /s/update/q.deb -target /"}},
       }) {
    runner->Reset();
    Channel ch(Config{.releaseKey = "", .platform = platform, .runner = runner});
    ASSERT_TRUE(ch.Install(task::Context(), "/s/update/q.deb"));
    EXPECT_EQ(runner->Lines(), want);
  }
  runner->SetDefault({.startError = "executable file not found"});
  EXPECT_FALSE(channel().Install(task::Context(), "/s/update/q.deb"));
}

}  // namespace
}  // namespace qm::update

namespace qm::update {
namespace {

// What apt's simulation says decides: anything to install, upgrade or
// remove besides the package refuses the update before the installer runs.
TEST(CheckDependsTest, FollowsAptsSimulation) {
  const std::string ok =
      "Reading package lists...\nThe following NEW packages will be installed:\n  corvale\n"
      "Inst corvale (0.9.0 local-deb [amd64])\nConf corvale (0.9.0 local-deb [amd64])\n";
  const std::string needs =
      "The following NEW packages will be installed:\n  liblwip0 corvale libexpat1\n"
      "Inst liblwip0 (2.1.3 Debian:12.15/oldstable [amd64])\n"
      "Inst libexpat1 [2.5.0-1] (2.5.0-1+deb12u1 Debian-Security:12/oldstable-security [amd64])\n"
      "Inst corvale (0.9.0 local-deb [amd64])\nConf liblwip0 (2.1.3 Debian:12.15/oldstable [amd64])\n";
  const std::string removes = ok + "Remv corvale-legacy [0.1]\n";
  const std::string unmet =
      "Reading package lists...\nSome packages could not be installed.\n\n"
      "The following packages have unmet dependencies:\n"
      " corvale : Depends: liblwip0 but it is not installable or\n"
      "                    liblwip1 but it is not installable\n"
      "E: Unable to correct problems, you have held broken packages.\n";
  struct Case {
    const char* name;
    command::FakeRunner::Answer answer;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"met", {.out = ok}, ""},
      {"missing and too old",
       {.out = needs},
       "the update needs packages that aren't installed: liblwip0, libexpat1 (install them with `apt install "
       "liblwip0 libexpat1`)"},
      {"removes", {.out = removes}, "the update would have to remove installed packages: corvale-legacy"},
      {"unmet",
       {.out = unmet, .exitCode = 100},
       "the update needs packages this machine can't get: corvale : Depends: liblwip0 but it is not installable "
       "or liblwip1 but it is not installable"},
      {"no apt", {.startError = "executable file not found"}, "check the update's dependencies: "},
  };
  for (const auto& c : cases) {
    command::FakeRunner runner;
    runner.SetDefault(c.answer);
    auto r = CheckDepends(task::Context(), runner, "/s/update/q.deb");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
  }

  // The installer never runs after a refusal.
  auto runner = std::make_shared<command::FakeRunner>();
  runner->OnPrefix({"apt-get"}, {.out = needs});
  Channel ch(Config{.releaseKey = "", .platform = Linux(true), .runner = runner});
  ASSERT_FALSE(ch.Install(task::Context(), "/s/update/q.deb"));
  EXPECT_EQ(runner->Calls().size(), 1u);
}

// The same against this machine's apt with packages built by dpkg-deb.
TEST(CheckDependsTest, RealApt) {
  command::ExecRunner real;
  if (!real.Run(task::Context(), {"apt-get", "--version"}) || !real.Run(task::Context(), {"dpkg-deb", "--version"})) {
    GTEST_SKIP() << "no apt-get or dpkg-deb";
  }
  files::TempDir dir;
  auto build = [&](const std::string& name, const std::string& depends) {
    const std::string root = dir / name;
    EXPECT_TRUE(files::MkdirAll(root + "/DEBIAN", 0755));
    EXPECT_TRUE(files::WriteFileAtomic(root + "/DEBIAN/control",
                                       "Package: qm-update-check\nVersion: 1.0\nArchitecture: all\n"
                                       "Maintainer: t <t@example.invalid>\nDepends: " +
                                           depends + "\nDescription: t\n t\n"));
    ::chmod(root.c_str(), 0755);
    ::chmod((root + "/DEBIAN").c_str(), 0755);
    ::chmod((root + "/DEBIAN/control").c_str(), 0644);
    const std::string deb = dir / (name + ".deb");
    auto r = real.Run(task::Context(), {"dpkg-deb", "--root-owner-group", "-b", root, deb});
    EXPECT_TRUE(r) << r.error().message();
    return deb;
  };
  auto met = CheckDepends(task::Context(), real, build("met", "libc6 (>= 2.30), qm-not-a-package0 | dpkg"));
  EXPECT_TRUE(met) << met.error().message();
  auto unmet = CheckDepends(task::Context(), real, build("unmet", "libc6, qm-not-a-package0"));
  ASSERT_FALSE(unmet);
  EXPECT_NE(unmet.error().message().find("qm-not-a-package0"), std::string::npos) << unmet.error().message();
  auto old = CheckDepends(task::Context(), real, build("old", "dpkg (>= 999)"));
  ASSERT_FALSE(old);
  EXPECT_NE(old.error().message().find("dpkg (>= 999)"), std::string::npos) << old.error().message();
}

}  // namespace
}  // namespace qm::update
