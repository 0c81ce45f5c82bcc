#include <signal.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/command/command.h"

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
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = !alive(child)); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "the background child must be killed too";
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
