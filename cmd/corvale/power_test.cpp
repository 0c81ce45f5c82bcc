#include <sstream>

#include <gtest/gtest.h>

#include "cmd/corvale/dispatch.h"
#include "internal/command/command.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"

namespace qm::corvale {
namespace {

struct Ran {
  int status;
  std::string out, err;
  std::vector<command::FakeRunner::Call> calls;
};

// root: where the firmware's files are looked for (a machine without UEFI
// when empty).
Ran run(const std::vector<std::string>& args, unsigned euid, std::string root = "/nonexistent-root",
        std::shared_ptr<command::FakeRunner> runner = std::make_shared<command::FakeRunner>()) {
  std::ostringstream out, err;
  Env env{out, err, logger::Logf(), [](std::string_view) { return std::string(); }};
  env.sys.root = root;
  env.sys.runner = runner;
  env.sys.euid = [euid] { return euid; };
  env.api.Addr = "127.0.0.1:1";  // no service
  int status = Main(env, args);
  return {status, out.str(), err.str(), runner->Calls()};
}

// Nothing restarts here: the command runs through the fake runner.
TEST(PowerCommandsTest, Restart) {
  const std::string uefi =
      "quillmere: this machine doesn't let us choose what it starts next (it doesn't start through UEFI)\n";
  const std::string usage =
      "quillmere: usage: quillmere restart [--into <system>]   restart, into another system once (dual boot)\n"
      "       quillmere restart --list             the systems this machine can start\n";
  struct Case {
    std::vector<std::string> args;
    unsigned euid;
    int status;
    std::string out, err;
    std::vector<std::vector<std::string>> commands;
  };
  const Case cases[] = {
      {{"restart"}, 1000, 1, "Restarting.\n", "quillmere: run it as root: `sudo quillmere restart`\n", {}},
      {{"restart"}, 0, 0, "Restarting.\n", "", {{"systemctl", "reboot"}}},
      {{"restart", "--list"}, 0, 1, "", uefi, {}},
      {{"restart", "--into", "windows"}, 0, 1, "", uefi, {}},
      {{"restart", "--into"}, 0, 1, "", usage, {}},
      {{"restart", "now"}, 0, 1, "", usage, {}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.euid);
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "none");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::vector<std::string>> ran;
    for (const auto& call : r.calls) ran.push_back(call.argv);
    EXPECT_EQ(ran, c.commands);
  }
}

// On a machine that starts through UEFI the firmware's entries are listed
// and one is chosen for the next boot before the restart.
TEST(PowerCommandsTest, RestartIntoAnotherSystem) {
  files::TempDir root;
  ASSERT_TRUE(files::MkdirAll(root / "sys/firmware/efi", 0755));
  auto runner = std::make_shared<command::FakeRunner>();
  runner->On({"efibootmgr"}, {.out = "BootCurrent: 0001\nTimeout: 1 seconds\nBootOrder: 0001,0000\n"
                                    "Boot0000* Windows Boot Manager\nBoot0001* debian\n"});
  auto list = run({"restart", "--list"}, 0, root.path(), runner);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "0000  Windows Boot Manager\n0001  debian  (running now)\n");

  runner->Reset();
  runner->On({"efibootmgr"}, {.out = "BootCurrent: 0001\nBoot0000* Windows Boot Manager\nBoot0001* debian\n"});
  auto into = run({"restart", "--into", "windows"}, 0, root.path(), runner);
  EXPECT_EQ(into.status, 0) << into.err;
  EXPECT_EQ(into.out, "Restarting into Windows Boot Manager.\n");
  EXPECT_EQ(runner->Lines(), (std::vector<std::string>{"efibootmgr", "efibootmgr", "efibootmgr --bootnext 0000",
                                                       "systemctl reboot"}));
}

TEST(PowerCommandsTest, WakeUsage) {
  for (const auto& args : {std::vector<std::string>{"wake"}, {"wake", "-h"}, {"wake", "a", "b"}}) {
    auto r = run(args, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("quillmere: usage: quillmere wake <device>\n\nWakes one of your machines")) << r.err;
  }
}

}  // namespace
}  // namespace qm::corvale
