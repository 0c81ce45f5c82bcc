// Remote terminal sessions end to end: the real service in a network
// namespace, joined through the test coordination server in another, where
// a test dashboard client asks for a shell on it. The owner's switch decides
// whether the coordinator may open one at all.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/corvale/node_test.h"
#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"
#include "testing/coordserver/server.h"
#include "testing/coordserver/terminal.h"
#include "testing/mesh/mesh.h"
#include "testing/netns/netns.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the dashboard saw of a session: output, and the exit frame.
struct Seen {
  std::string output;
  std::optional<terminal::Exit> exit;
};

// Reads frames until the output holds `want`, an exit frame comes or the
// stream ends.
void readUntil(terminal::Conn& c, Seen& seen, std::string_view want) {
  while (!seen.exit && (want.empty() || seen.output.find(want) == std::string::npos)) {
    auto f = c.Read(20s);
    if (!f) return;
    std::string_view body(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
    if (f->type == static_cast<std::uint8_t>(terminal::FrameType::Data)) seen.output += body;
    if (f->type == static_cast<std::uint8_t>(terminal::FrameType::Exit)) {
      terminal::Exit e;
      if (jsonx::Unmarshal(body, e)) seen.exit = e;
    }
  }
}

TEST(TerminalNetnsTest, DashboardOpensAShellOnlyWhileTheOwnerAllowsIt) {
  if (auto why = meshtest::Unavailable({"su"}); !why.empty()) GTEST_SKIP() << why;
  auto started = meshtest::Mesh::Start({.prefix = "qmterm", .machines = {"alpha"}, .program = QM_CORVALE_BIN});
  ASSERT_TRUE(started) << started.error().message();
  meshtest::Mesh& mesh = **started;
  auto out = mesh.Lab().Enter("out");
  ASSERT_TRUE(out);
  coordtest::Server* coord = &mesh.Coord();
  auto cmd = [&](std::vector<std::string> args) { return mesh.Run("alpha", std::move(args)); };
  auto log = [&] { return mesh.Log("alpha"); };
  auto up = mesh.Up({"alpha"}, coord->AddAuthKey());
  ASSERT_TRUE(up) << up.error().message();
  const std::string id = coord->Nodes().at(0).peer.id;
  auto reported = [&](bool on) {
    return Eventually([&] {
      auto n = coord->Node(id);
      return n && n->lastRequest.terminal == on;
    });
  };
  auto open = [&](terminal::Start start) {
    errors::Expected<std::unique_ptr<terminal::Conn>> c = errors::Fail("not run");
    (*out)->Run([&] { c = coordtest::OpenDashboardTerminal(task::Context(), coord->URL(), id, start); });
    return c;
  };

  // Off, as installed: the machine says so, and the coordinator refuses.
  EXPECT_EQ(cmd({"terminal", "status"}),
            "Terminal sessions are off on this machine: nobody can open a shell here from the dashboard.\n"
            "Turn them on with `quillmere terminal on` (as an administrator).\n[exit 0]\n");
  ASSERT_TRUE(reported(false)) << log();
  auto refused = open({.user = "root", .cols = 80, .rows = 24});
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<terminal::RefusedError>(), nullptr) << refused.error().message();
  EXPECT_EQ(refused.error().As<terminal::RefusedError>()->Status, 403);

  // On (the test runs as root, so the root token is at hand).
  EXPECT_EQ(cmd({"terminal", "on"}),
            "Terminal sessions are on: people your workspace allows can open a shell on this machine from the "
            "dashboard, as any account on it, root included.\n"
            "Every session is recorded. Turn them off here with `quillmere terminal off`.\n[exit 0]\n");
  EXPECT_NE(cmd({"terminal", "on", "off"}).find("usage: quillmere terminal [on | off]\n[exit 1]"), std::string::npos);
  ASSERT_TRUE(reported(true)) << log();

  // A window too large comes out 80 × 24; a resize makes it 120 × 40; the
  // shell's exit status ends the session.
  auto c = open({.user = "root", .cols = 1000, .rows = 0});
  ASSERT_TRUE(c) << c.error().message();
  auto send = [&](std::string_view keys) { ASSERT_TRUE((*c)->Write(terminal::FrameType::Data, terminal::Bytes(keys))); };
  Seen seen;
  send("stty size; echo hi\n");
  readUntil(**c, seen, "\nhi");
  EXPECT_NE(seen.output.find("24 80"), std::string::npos) << seen.output << log();
  EXPECT_NE(seen.output.find("\nhi"), std::string::npos) << seen.output << log();
  ASSERT_TRUE((*c)->Write(terminal::FrameType::Resize, terminal::ResizePayload(120, 40)));
  send("stty size; id -un\n");
  readUntil(**c, seen, "40 120");
  EXPECT_NE(seen.output.find("40 120"), std::string::npos) << seen.output << log();
  send("exit 7\n");
  readUntil(**c, seen, "");
  ASSERT_TRUE(seen.exit) << seen.output << log();
  EXPECT_EQ(seen.exit->code, 7);
  EXPECT_EQ(seen.exit->error, "");
  // The session closes 5 s after the exit frame: the stream ends.
  auto after = (*c)->Read(20s);
  EXPECT_FALSE(after);

  auto text = log();
  EXPECT_NE(text.find("opened as root"), std::string::npos) << text;
  EXPECT_TRUE(Eventually([&] { return log().find(": closed") != std::string::npos; })) << log();
}

}  // namespace
}  // namespace qm::corvale
