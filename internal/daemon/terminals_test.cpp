#include "internal/daemon/terminals.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/jsonx/jsonx.h"
#include "internal/netio/tcp_stream.h"
#include "testing/wait/wait.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
using terminal::FrameType;

// A service's terminal sessions on a fake clock, whose coordinator is the
// test: each dial hands the service one end of a socket pair and the test
// the other.
struct Rig {
  clock::FakeClock clk;
  logger::Recorder log;
  std::atomic<bool> on{true};
  std::atomic<int> dials{0};
  // The dial's outcome; none: a connected pair.
  std::function<std::optional<errors::Error>()> dialFails = [] { return std::nullopt; };
  std::vector<std::string> shell = {"/bin/sh", "-c", "cat", "sh"};
  std::mutex mu;
  std::vector<std::unique_ptr<terminal::Conn>> coordinator;  // the test's ends, in dial order
  std::condition_variable dialed;
  std::unique_ptr<Terminals> terms;

  Rig() {
    terms = std::make_unique<Terminals>(
        TerminalConfig{
            .logf = log.logf(),
            .on = [this] { return on.load(); },
            .dial = [this](const task::Context&, const std::string&)
                -> errors::Expected<std::unique_ptr<terminal::Conn>> {
              dials++;
              if (auto e = dialFails()) return errors::Fail(*e);
              int fds[2];
              if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errors::Fail("socketpair");
              auto ours = netio::TCPStream::Adopt(fds[0]);
              auto theirs = netio::TCPStream::Adopt(fds[1]);
              if (!ours || !theirs) return errors::Fail("adopt");
              {
                std::lock_guard lock(mu);
                coordinator.push_back(std::make_unique<terminal::Conn>(std::move(*theirs), clock::System()));
              }
              dialed.notify_all();
              return std::make_unique<terminal::Conn>(std::move(*ours), clk);
            },
            .start = [this](const std::string& account, int cols, int rows) {
              auto argv = shell;
              return pty::Start(account, cols, rows, {.shell = argv, .clk = &clk});
            }},
        task::WithClock(task::Context(), clk));
  }
  ~Rig() { terms.reset(); }

  // The coordinator's end of the n-th dial, once it came.
  terminal::Conn& server(std::size_t n = 0) {
    std::unique_lock lock(mu);
    dialed.wait(lock, [&] { return coordinator.size() > n; });
    return *coordinator[n];
  }
  void start(terminal::Conn& c, const std::string& user, int cols, int rows) {
    auto body = jsonx::Marshal(terminal::Start{user, cols, rows});
    ASSERT_TRUE(c.Write(FrameType::Start, terminal::Bytes(*body)));
  }
};

// The next frame other than data, with the data read before it.
struct Next {
  std::uint8_t type = 0;  // 0: the stream ended
  std::string payload;
  std::string data;
};
Next next(terminal::Conn& c) {
  Next n;
  for (;;) {
    auto f = c.Read(10s);
    if (!f) return n;
    std::string body(f->payload.begin(), f->payload.end());
    if (f->type != static_cast<std::uint8_t>(FrameType::Data)) {
      n.type = f->type;
      n.payload = body;
      return n;
    }
    n.data += body;
  }
}

std::string exitFrame(int code, const std::string& why) { return *jsonx::Marshal(terminal::Exit{code, why}); }

TEST(Terminals, KeepalivesExitStatusAndCloseFiveSecondsLater) {
  Rig rig;
  rig.shell = {"/bin/sh", "-c", "stty size; read x; echo \"x=$x\"; exit 3", "sh"};
  rig.terms->Take({"terminal:s1", "terminal:", "agent-job:j"});
  auto& c = rig.server();
  rig.start(c, "alice", 1000, 0);  // outside the limits: 80 × 24
  std::string shown;
  while (shown.find("24 80") == std::string::npos) {
    auto f = c.Read(10s);
    ASSERT_TRUE(f);
    shown.append(f->payload.begin(), f->payload.end());
  }
  // The keepalive waits on the clock: 25 s on, one frame.
  rig.clk.WaitForWaiters(1);
  rig.clk.Advance(25s);
  auto k = next(c);
  EXPECT_EQ(k.type, static_cast<std::uint8_t>(FrameType::Keepalive));
  EXPECT_EQ(rig.terms->Open(), 1u);

  const std::uint8_t shortResize[] = {0, 1};
  ASSERT_TRUE(c.Write(FrameType::Resize, shortResize));  // wrong length: ignored
  ASSERT_TRUE(c.Write(FrameType::Data, terminal::Bytes("go\n")));
  auto e = next(c);
  EXPECT_EQ(e.type, static_cast<std::uint8_t>(FrameType::Exit));
  EXPECT_EQ(e.payload, exitFrame(3, ""));
  EXPECT_NE(e.data.find("x=go"), std::string::npos) << e.data;
  // Keepalive and exit watcher wait on the clock; the close comes 5 s after
  // the exit frame, not before.
  rig.clk.WaitForWaiters(2);
  rig.clk.Advance(5s - 1ms);
  EXPECT_EQ(rig.terms->Open(), 1u);
  rig.clk.Advance(1ms);
  EXPECT_EQ(next(c).type, 0);
  EXPECT_TRUE(rig.log.WaitFor("terminal session s1: closed", 10s));
  EXPECT_TRUE(rig.log.Contains("terminal session s1: opened as alice"));
  EXPECT_EQ(rig.dials.load(), 1);
}

TEST(Terminals, SilentServerEndsTheSessionAfterNinetySeconds) {
  Rig rig;
  rig.terms->Take({"terminal:s1"});
  auto& c = rig.server();
  rig.start(c, "root", 80, 24);
  ASSERT_TRUE(rig.log.WaitFor("opened as root", 10s));
  // The session reads the server's frames (its 90 s are a timer) before the
  // clock moves.
  rig.clk.WaitForTimers(1);
  for (int i = 0; i < 3; i++) {  // keepalives at 25, 50 and 75 s
    rig.clk.WaitForWaiters(1);
    rig.clk.Advance(25s);
    EXPECT_EQ(next(c).type, static_cast<std::uint8_t>(FrameType::Keepalive));
  }
  rig.clk.WaitForWaiters(1);
  rig.clk.Advance(15s - 1ms);
  EXPECT_EQ(rig.terms->Open(), 1u);
  rig.clk.Advance(1ms);  // 90 s without a frame from the server
  // Closed: the hung-up shell's exit may still be reported first.
  auto f = next(c);
  if (f.type == static_cast<std::uint8_t>(FrameType::Exit)) f = next(c);
  EXPECT_EQ(f.type, 0);
  EXPECT_TRUE(rig.log.WaitFor("terminal session s1: closed", 10s));
}

TEST(Terminals, RefusalsBeforeAShellRuns) {
  struct Case {
    std::string name;
    std::string user;
    bool offAfterDial;
    std::vector<std::string> shell;
    std::string exit;  // the exit frame's error; empty: no exit frame
  };
  const Case cases[] = {
      {"bad account", "ro ot", false, {}, "that isn't an account name"},
      {"switched off before the start frame", "root", true, {}, "terminal sessions were turned off on the machine"},
      {"shell does not start", "root", false, {"/nonexistent/shell"}, "the shell couldn't start: start the shell: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (!c.shell.empty()) rig.shell = c.shell;
    rig.terms->Take({"terminal:s1"});
    auto& conn = rig.server();
    if (c.offAfterDial) rig.on = false;
    rig.start(conn, c.user, 80, 24);
    auto f = next(conn);
    ASSERT_EQ(f.type, static_cast<std::uint8_t>(FrameType::Exit));
    terminal::Exit e;
    ASSERT_TRUE(jsonx::Unmarshal(f.payload, e));
    EXPECT_EQ(e.code, -1);
    EXPECT_TRUE(e.error.starts_with(c.exit)) << e.error;
    EXPECT_EQ(next(conn).type, 0);
  }
}

TEST(Terminals, WhatIsDialedAgain) {
  {
    // Off: nothing is dialed, and the id stays seen for an hour.
    Rig rig;
    rig.on = false;
    rig.terms->Take({"terminal:s1"});
    ASSERT_TRUE(rig.log.WaitFor("terminal session s1: refused, terminal sessions are off on this machine", 10s));
    rig.on = true;
    rig.terms->Take({"terminal:s1"});
    rig.clk.Advance(1h);
    rig.terms->Take({"terminal:s1"});
    EXPECT_EQ(rig.dials.load(), 0);
    rig.clk.Advance(1ns);  // more than an hour: taken again
    rig.terms->Take({"terminal:s1"});
    rig.server();
    EXPECT_EQ(rig.dials.load(), 1);
  }
  {
    // A refusal is not dialed again; another failure is, at the next status.
    Rig rig;
    rig.dialFails = [] {
      return errors::Error::WithPayload("terminal: the coordinator refused (403): no", terminal::RefusedError{403, "no"});
    };
    rig.terms->Take({"terminal:r"});
    ASSERT_TRUE(rig.log.WaitFor("terminal session r: terminal: the coordinator refused (403): no", 10s));
    rig.terms->Take({"terminal:r"});
    rig.dialFails = [] { return errors::Errorf("dial tcp: connection refused"); };
    rig.terms->Take({"terminal:f"});
    ASSERT_TRUE(rig.log.WaitFor("terminal session f: dial tcp: connection refused", 10s));
    // f leaves the seen-set just after its failure is logged.
    EXPECT_TRUE(testwait::Eventually([&] {
      rig.terms->Take({"terminal:f", "terminal:r"});
      return rig.dials.load() >= 3;
    }));
    EXPECT_EQ(rig.dials.load(), 3);
    auto lines = rig.log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("session r:") != std::string::npos; }),
              1);
  }
}

TEST(Terminals, SwitchingOffClosesEveryOpenSession) {
  Rig rig;
  rig.terms->Take({"terminal:a", "terminal:b"});
  rig.start(rig.server(0), "root", 80, 24);
  rig.start(rig.server(1), "root", 80, 24);
  ASSERT_TRUE(rig.log.WaitFor("opened as", 10s));
  ASSERT_TRUE(testwait::Eventually([&] { return rig.terms->Open() >= 2; }));
  rig.terms->CloseAll();
  // The hung-up shell's exit may still be reported before the stream ends.
  for (std::size_t i = 0; i < 2; i++) {
    auto f = next(rig.server(i));
    if (f.type == static_cast<std::uint8_t>(FrameType::Exit)) f = next(rig.server(i));
    EXPECT_EQ(f.type, 0);
  }
  EXPECT_TRUE(rig.log.WaitFor("terminal session a: closed", 10s));
  EXPECT_TRUE(rig.log.WaitFor("terminal session b: closed", 10s));
}

}  // namespace
}  // namespace qm::daemon
