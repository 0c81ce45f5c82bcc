#include "internal/pty/pty.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "internal/netio/stream.h"

namespace qm::pty {
namespace {

using namespace std::chrono_literals;

// Reads the terminal until `want` shows up or the output ends.
std::string readUntil(Session& s, std::string_view want) {
  std::string out;
  std::uint8_t buf[4096];
  while (out.find(want) == std::string::npos) {
    auto n = s.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// A shell of our own in place of su: the account comes last, as $1.
Options shell(std::string script) { return {.shell = {"/bin/sh", "-c", std::move(script), "sh"}}; }

TEST(Pty, ShellSeesATerminalItsSizeAndOnlyItsEnvironment) {
  auto s = Start("alice", 100, 30,
                 shell("echo \"who=$1 tty=$(tty) size=$(stty size) env=$(env | sort | tr '\\n' ' ')\"; read line; "
                       "echo \"got=$line\"; stty size; exit 3"));
  ASSERT_TRUE(s) << s.error().message();
  auto first = readUntil(**s, "\n");
  EXPECT_NE(first.find("who=alice tty=/dev/pts/"), std::string::npos) << first;
  EXPECT_NE(first.find("size=30 100"), std::string::npos) << first;
  EXPECT_NE(first.find("env=LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin PWD="),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("TERM=xterm-256color"), std::string::npos) << first;
  ASSERT_TRUE((*s)->Resize(120, 40));
  ASSERT_TRUE((*s)->Write(std::span(reinterpret_cast<const std::uint8_t*>("hello\n"), 6)));
  auto rest = readUntil(**s, "40 120");
  EXPECT_NE(rest.find("got=hello"), std::string::npos) << rest;
  EXPECT_EQ((*s)->Wait(), 3);
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Close());  // once is enough
}

TEST(Pty, CloseHangsUpAndKillsAShellThatIgnoresIt) {
  clock::FakeClock clk;
  // The shell and its child ignore the hang-up.
  Options o = shell("trap '' HUP; echo ready; sleep 1000 & wait");
  o.clk = &clk;
  auto s = Start("x", 80, 24, o);
  ASSERT_TRUE(s) << s.error().message();
  readUntil(**s, "ready");
  auto reader = std::async(std::launch::async, [&] { return readUntil(**s, "never"); });
  auto closed = std::async(std::launch::async, [&] { return (*s)->Close(); });
  clk.WaitForWaiters(1);
  clk.Advance(2s - 1ms);
  EXPECT_EQ(closed.wait_for(0s), std::future_status::timeout);
  clk.Advance(1ms);
  EXPECT_TRUE(closed.get());
  EXPECT_EQ((*s)->Wait(), -1);  // killed
  reader.get();                 // the pending read ended
}

TEST(Pty, ShellThatDoesNotExist) {
  auto s = Start("x", 80, 24, {.shell = {"/nonexistent/shell"}});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("start the shell"), std::string::npos) << s.error().message();
}

}  // namespace
}  // namespace qm::pty
