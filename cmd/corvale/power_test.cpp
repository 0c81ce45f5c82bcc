#include <sstream>

#include <gtest/gtest.h>

#include "cmd/corvale/dispatch.h"
#include "internal/command/command.h"

namespace qm::corvale {
namespace {

struct Ran {
  int status;
  std::string out, err;
  std::vector<command::FakeRunner::Call> calls;
};

Ran run(const std::vector<std::string>& args, unsigned euid) {
  std::ostringstream out, err;
  Env env{out, err, logger::Logf(), [](std::string_view) { return std::string(); }};
  auto runner = std::make_shared<command::FakeRunner>();
  env.sys.runner = runner;
  env.sys.euid = [euid] { return euid; };
  env.api.Addr = "127.0.0.1:1";  // no service
  int status = Main(env, args);
  return {status, out.str(), err.str(), runner->Calls()};
}

// Nothing restarts here: the command runs through the fake runner.
TEST(PowerCommandsTest, Restart) {
  const std::string uefi =
      "quillmere: this machine doesn't let us choose what it starts next (it needs UEFI, on Windows or Linux)\n";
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

TEST(PowerCommandsTest, WakeUsage) {
  for (const auto& args : {std::vector<std::string>{"wake"}, {"wake", "-h"}, {"wake", "a", "b"}}) {
    auto r = run(args, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("quillmere: usage: quillmere wake <device>\n\nWakes one of your machines")) << r.err;
  }
}

}  // namespace
}  // namespace qm::corvale
