// The Debian package that scripts/package builds: what it holds, and an
// update that carries it from the release channel to the installer, which
// here unpacks it into a throwaway root.
#include <gtest/gtest.h>

#include "cmd/corvale/service.h"
#include "internal/command/command.h"
#include "internal/daemon/updater.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "testing/releaseserver/server.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;

errors::Expected<command::Output> sh(std::vector<std::string> argv) {
  return command::ExecRunner().Run(task::Context(), argv, command::Options{.mergeStderr = true});
}

TEST(PackageTest, DebianPackageFromTheReleaseChannelInstallsTheProgramAndTheUnit) {
  if (!sh({"dpkg-deb", "--version"}) || !sh({"dpkg", "--version"})) GTEST_SKIP() << "no dpkg-deb";
  files::TempDir dir;
  auto built = sh({QM_SOURCE_DIR "/scripts/package", "--binary", QM_CORVALE_BIN, "--out", dir / "out"});
  ASSERT_TRUE(built) << built.error().message();
  const std::string deb = std::string(text::TrimSpace(built->out));
  EXPECT_EQ(deb, dir / "out/corvale_0.8.23_amd64.deb");

  auto info = sh({"dpkg-deb", "--info", deb});
  ASSERT_TRUE(info);
  EXPECT_NE(info->out.find("Package: corvale\n"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("Version: 0.8.23\n"), std::string::npos) << info->out;

  // The release channel offers it as 0.9.0; the updater fetches, checks and
  // hands it to the installer, which the test runs into its own root.
  auto srv = releasetest::Server::Start().value();
  srv->Publish({.version = "0.9.0", .name = "corvale_0.9.0_amd64.deb", .package = files::ReadFile(deb)->value()});
  // The dependency check runs for real (apt's simulation changes nothing);
  // the installer is only recorded.
  struct Runner final : command::Runner {
    command::FakeRunner fake;
    errors::Expected<command::Output> Run(const task::Context& ctx, const std::vector<std::string>& argv,
                                          const command::Options& opts) override {
      if (!argv.empty() && argv[0] == "apt-get") return command::ExecRunner().Run(ctx, argv, opts);
      return fake.Run(ctx, argv, opts);
    }
  };
  auto runner = std::make_shared<Runner>();
  auto channel = std::make_shared<update::Channel>(update::Config{
      .releaseKey = srv->Key().PublicBase64(), .platform = update::Linux(false), .runner = runner});
  daemon::Updater u(daemon::UpdaterConfig{.stateDir = dir / "state",
                                          .logf = logger::Logf(),
                                          .serverURL = [&srv] { return srv->URL(); },
                                          .channel = channel});
  auto applied = u.ApplyUpdate(task::Context());
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_EQ(runner->fake.Calls().size(), 1u);
  std::vector<std::string> install = runner->fake.Calls()[0].argv;
  ASSERT_EQ(install.size(), 3u);
  EXPECT_EQ(install[0] + " " + install[1], "dpkg -i");

  const std::string root = dir / "root";
  ASSERT_TRUE(files::MkdirAll(root + "/var/lib/dpkg/info", 0755));
  ASSERT_TRUE(files::MkdirAll(root + "/var/lib/dpkg/updates", 0755));
  ASSERT_TRUE(files::WriteFileAtomic(root + "/var/lib/dpkg/status", ""));
  auto unpacked = sh({"dpkg", "--root=" + root, "--log=" + root + "/dpkg.log", "--force-not-root", "--unpack", install[2]});
  ASSERT_TRUE(unpacked) << unpacked.error().message();

  EXPECT_EQ(files::ReadFile(root + "/lib/systemd/system/corvaled.service")->value_or(""),
            systemdUnit("/usr/bin/corvale"));
  auto version = sh({root + "/usr/bin/quillmere", "version"});
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->out, "quillmere 0.8.23\n");
}

}  // namespace
}  // namespace qm::corvale
