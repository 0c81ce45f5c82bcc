#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/command/command.h"
#include "internal/files/tempdir.h"
#include "testing/wait/wait.h"

namespace qm::command {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ExecRunner, SeparatesAndCombinesOutputAndFeedsStdin) {
  ExecRunner r;
  Options opts;
  opts.stdinData = std::string(200000, 'x');  // more than a pipe holds
  opts.extraEnv = {"QM_TEST_VALUE=seen"};
  auto out = r.Run(task::Context(),
                   {"/bin/sh", "-c", "wc -c; echo \"$QM_TEST_VALUE\" >&2; printf done"}, opts);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "200000\ndone");
  EXPECT_EQ(out->err, "seen\n");
  EXPECT_EQ(out->exitCode, 0);

  opts.mergeStderr = true;
  out = r.Run(task::Context(), {"/bin/sh", "-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2"}, opts);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->combined, "1\n2\n3\n4\n");
  EXPECT_EQ(out->out, out->combined);
  EXPECT_EQ(out->err, "");
}

TEST(ExecRunner, FailuresReadAsProgramArgumentsCauseAndOutput) {
  ExecRunner r;
  struct Case {
    std::vector<std::string> argv;
    std::string text;
    int code;
  } cases[] = {
      {{"/bin/sh", "-c", "echo '  bad route  '; exit 3"}, "/bin/sh -c echo '  bad route  '; exit 3: exit status 3: bad route",
       3},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "/bin/sh -c kill -TERM $$: signal: terminated: ", -1},
      {{"qm-no-such-program", "a", "b"},
       "qm-no-such-program a b: exec: \"qm-no-such-program\": executable file not found in $PATH: ", -1},
  };
  for (const auto& tc : cases) {
    auto out = r.Run(task::Context(), tc.argv);
    ASSERT_FALSE(out) << tc.text;
    EXPECT_EQ(out.error().message(), tc.text);
    const auto* ex = out.error().As<ExitError>();
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(ex->exitCode, tc.code) << tc.text;
  }
}

// True while the process exists and is not a zombie.
bool alive(int pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(f, stat)) return false;
  auto p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

TEST(ExecRunner, EndedContextKillsCommandAndWhatItStarted) {
  ExecRunner r;
  auto t = task::WithTimeout(task::Context(), 300ms);
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the output pipe open after the shell dies.
  auto out = r.Run(t.ctx, {"/bin/sh", "-c", "sleep 30 & echo $!; sleep 30"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(task::DeadlineExceeded)) << out.error().message();
  const auto* ex = out.error().As<ExitError>();
  ASSERT_NE(ex, nullptr);
  int child = std::atoi(ex->output.out.c_str());
  ASSERT_GT(child, 0) << ex->output.out;
  EXPECT_TRUE(testwait::Eventually([&] { return !alive(child); })) << "the background child must be killed too";
}

TEST(CappedTest, KeepsTheFirstBytesAndTakesEverything) {
  Capped c(5);
  c.Write("");
  EXPECT_FALSE(c.Cut());
  c.Write("abc");
  c.Write("de");
  EXPECT_FALSE(c.Cut());  // exactly full is not cut
  EXPECT_EQ(c.Write("f"), "");
  EXPECT_TRUE(c.Cut());
  EXPECT_EQ(c.Bytes(), "abcde");
  Capped d(4);
  EXPECT_EQ(d.Write("abcdef"), "abcd");
  EXPECT_EQ(d.Bytes(), "abcd");
  EXPECT_TRUE(d.Cut());
  Capped all(0);
  all.Write(std::string(100000, 'x'));
  EXPECT_EQ(all.Bytes().size(), 100000u);
  EXPECT_FALSE(all.Cut());
}

TEST(ExecRunner, MaxOutputCapsEachStreamAndTheExitStatusStays) {
  ExecRunner r;
  Options opts;
  opts.maxOutput = 4;
  auto out = r.Run(task::Context(), {"/bin/sh", "-c", "head -c 70000 /dev/zero | tr '\\0' x; printf ab >&2; exit 4"},
                   opts);
  ASSERT_FALSE(out);
  const auto* ex = out.error().As<ExitError>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->exitCode, 4);
  EXPECT_EQ(ex->output.out, "xxxx");
  EXPECT_EQ(ex->output.err, "ab");
  EXPECT_EQ(ex->output.combined.size(), 6u);
  EXPECT_TRUE(ex->output.truncated);

  opts.mergeStderr = true;
  auto merged = r.Run(task::Context(), {"/bin/sh", "-c", "echo 1; echo 2 >&2; echo 3"}, opts);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->out, "1\n2\n");
  EXPECT_EQ(merged->combined, "1\n2\n");
  EXPECT_TRUE(merged->truncated);
}

// Runs the script with opts on a fake clock in a thread of its own; the
// script says "ready" through a FIFO, which the test reads before it moves
// the clock.
struct clockedRun {
  clock::FakeClock clk;
  files::TempDir dir;
  std::string fifo = dir / "ready";
  errors::Expected<Output> out = errors::Fail("not run");
  std::thread t;

  void Start(const std::string& script, Options opts) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    t = std::thread([this, script, opts] {
      out = ExecRunner().Run(task::WithClock(task::Context(), clk), {"/bin/sh", "-c", script}, opts);
    });
    std::ifstream in(fifo);
    std::string line;
    std::getline(in, line);
    ASSERT_EQ(line, "ready");
  }
  ~clockedRun() {
    if (t.joinable()) t.join();
  }
};

TEST(ExecRunner, MaxRunTimeStopsWithTermThenKillAfterTheGrace) {
  Options opts;
  opts.maxRunTime = 10s;
  opts.killGrace = 3s;
  {
    // A command that ends on SIGTERM by itself.
    clockedRun run;
    const std::string marker = run.dir / "term";
    run.Start("trap 'touch " + marker + "; exit 0' TERM; echo ready > " + run.fifo + "; sleep 30 & wait", opts);
    run.clk.Advance(10s - 1ns);
    EXPECT_EQ(run.clk.Timers(), 1u);  // not stopped before its time
    run.clk.Advance(1ns);
    run.t.join();
    ASSERT_FALSE(run.out);
    EXPECT_TRUE(run.out.error().Is(task::DeadlineExceeded)) << run.out.error().message();
    EXPECT_TRUE(std::filesystem::exists(marker)) << "SIGTERM comes first";
  }
  {
    // One that ignores it is killed once the grace is over.
    clockedRun run;
    run.Start("trap '' TERM; echo ready > " + run.fifo + "; sleep 30", opts);
    run.clk.Advance(10s);
    run.clk.WaitForTimers(1);  // the grace
    run.clk.Advance(3s - 1ns);
    EXPECT_EQ(run.clk.Timers(), 1u);
    run.clk.Advance(1ns);
    run.t.join();
    ASSERT_FALSE(run.out);
    EXPECT_TRUE(run.out.error().Is(task::DeadlineExceeded)) << run.out.error().message();
  }
}

TEST(ExecRunner, OutputGraceCutsOffWhatTheCommandLeftHoldingItsOutput) {
  clockedRun run;
  Options opts;
  opts.outputGrace = 5s;
  run.Start("echo started; sleep 30 & echo ready > " + run.fifo, opts);
  run.clk.WaitForTimers(1);  // the shell exited; its child holds the output
  run.clk.Advance(5s - 1ns);
  EXPECT_EQ(run.clk.Timers(), 1u);
  run.clk.Advance(1ns);
  run.t.join();
  ASSERT_FALSE(run.out);
  EXPECT_TRUE(run.out.error().Is(OutputLeftOpen)) << run.out.error().message();
  const auto* ex = run.out.error().As<ExitError>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->output.out, "started\n");
  EXPECT_EQ(ex->exitCode, 0);
}

TEST(ExecRunner, AGroupThatEndsWithTheCommandLeavesNothingBehind) {
  for (auto group : {Group::kOwn, Group::kEndsWithCommand}) {
    ExecRunner r;
    Options opts;
    opts.group = group;
    // The background child's output goes elsewhere: the run ends with the shell.
    auto out = r.Run(task::Context(), {"/bin/sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, opts);
    ASSERT_TRUE(out) << out.error().message();
    int child = std::atoi(out->out.c_str());
    ASSERT_GT(child, 0) << out->out;
    // The group is ended before the run returns, so a child left alive now
    // stays alive.
    if (group == Group::kEndsWithCommand) {
      EXPECT_TRUE(testwait::Eventually([&] { return !alive(child); }));
    } else {
      EXPECT_TRUE(alive(child));
    }
    ::kill(child, SIGKILL);
  }
}

TEST(FakeRunner, RecordsCallsAndAnswersFromTable) {
  FakeRunner f;
  f.On({"route", "-n", "get", "default"}, {.out = "gateway: 192.168.1.1\n", .err = "", .exitCode = 0, .startError = {}});
  f.OnPrefix({"ifconfig"}, {.out = "short", .err = "", .exitCode = 0, .startError = {}});
  f.OnPrefix({"ifconfig", "utun4"}, {.out = "", .err = "no such interface\n", .exitCode = 1, .startError = {}});
  f.SetDefault({.out = "default", .err = "", .exitCode = 0, .startError = {}});
  Options in;
  in.stdinData = "input";

  auto a = f.Run(task::Context(), {"route", "-n", "get", "default"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->out, "gateway: 192.168.1.1\n");
  EXPECT_EQ(f.Run(task::Context(), {"ifconfig", "utun3"})->out, "short");
  auto failed = f.Run(task::Context(), {"ifconfig", "utun4", "up"}, in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ifconfig utun4 up: exit status 1: no such interface");
  EXPECT_EQ(f.Run(task::Context(), {"scutil"})->out, "default");

  auto calls = f.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].stdinData, "input");
  EXPECT_THAT(f.Lines(), ElementsAre("route -n get default", "ifconfig utun3", "ifconfig utun4 up", "scutil"));
}

}  // namespace
}  // namespace qm::command
