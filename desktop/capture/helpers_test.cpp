#include "desktop/capture/helpers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>

#include "internal/clock/clock.h"
#include "internal/task/signal.h"

extern char** environ;

namespace qm::capture {
namespace {

using namespace std::chrono_literals;

TEST(Helpers, InProcessCapturesStartOnceAndStopAll) {
  std::atomic<int> started{0};
  {
  Helpers h({.native = [&](int, const std::string&, const task::Context& quit) -> errors::Expected<void> {
    ++started;
    quit.Wait();
    return {};
  }});
  ASSERT_TRUE(h.Start(2, "ws://x&screen=2"));
  ASSERT_TRUE(h.Start(2, "ws://x&screen=2"));
  ASSERT_TRUE(h.Start(3, "ws://x&screen=3"));
  EXPECT_TRUE(h.Running(2));
  EXPECT_TRUE(h.Running(3));
  EXPECT_FALSE(h.Running(1));
  h.StopAll();
  for (int n = 1; n <= 16; ++n) EXPECT_FALSE(h.Running(n)) << n;
  // Once stopped, a later view may start the monitor again.
  ASSERT_TRUE(h.Start(2, "ws://x&screen=2"));
  EXPECT_TRUE(h.Running(2));
  h.StopAll();
  }
  EXPECT_EQ(started.load(), 3) << "one capture per start, each stopped";
}

TEST(Helpers, AFailedCaptureIsLoggedAndForgotten) {
  std::vector<std::string> lines;
  task::Mutex mu;
  task::Signal logged;
  Helpers h({.native = [](int n, const std::string&, const task::Context&) -> errors::Expected<void> {
               return errors::Fail("no monitor {}", n);
             },
             .logf = logger::Logf([&](std::string_view l) {
               {
                 task::MutexLock lock(mu);
                 lines.emplace_back(l);
               }
               logged.Notify();
             })});
  ASSERT_TRUE(h.Start(4, "u"));
  ASSERT_EQ(logged.Wait(task::Context(), 10s), task::Wake::Signaled);
  task::MutexLock lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"remote: monitor 4: no monitor 4"}));
}

TEST(Helpers, ChildProcessesWithoutTheNativeHook) {
  std::vector<std::vector<std::string>> envs;
  std::vector<pid_t> pids;
  Helpers h({.spawn = [&](const std::vector<std::string>& env) -> errors::Expected<pid_t> {
    envs.push_back(env);
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return errors::Fail("no sleep");
    pids.push_back(pid);
    return pid;
  }});
  ASSERT_TRUE(h.Start(1, "ws://127.0.0.1:5/capture?token=t&id=s&screen=1"));
  ASSERT_TRUE(h.Start(1, "ws://127.0.0.1:5/capture?token=t&id=s&screen=1"));
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0], (std::vector<std::string>{"QUILLMERE_CAPTURE_URL=ws://127.0.0.1:5/capture?token=t&id=s&screen=1",
                                               "QUILLMERE_CAPTURE_SOURCE=Screen 1",
                                               "QUILLMERE_CAPTURE_PARENT=" + std::to_string(::getpid()),
                                               "QUILLMERE_WEBVIEW2_ARGS="}));
  EXPECT_TRUE(h.Running(1));
  h.StopAll();  // kills the child
  EXPECT_FALSE(h.Running(1));

  Helpers refused({.spawn = [](const std::vector<std::string>&) -> errors::Expected<pid_t> {
    return errors::Fail("fork: resource temporarily unavailable");
  }});
  auto r = refused.Start(2, "u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork: resource temporarily unavailable");
  EXPECT_FALSE(refused.Running(2));
}

TEST(HelperMode, FromTheEnvironment) {
  std::map<std::string, std::string> env;
  auto get = [&](const char* k) { return env.contains(k) ? env[k] : std::string(); };
  EXPECT_FALSE(ReadHelperMode(get));
  env["QUILLMERE_CAPTURE_URL"] = "ws://127.0.0.1:9/capture?token=t";
  EXPECT_FALSE(ReadHelperMode(get)) << "no source";
  env["QUILLMERE_CAPTURE_SOURCE"] = "Screen \"2\"";
  env["QUILLMERE_CAPTURE_PARENT"] = "4242";
  auto m = ReadHelperMode(get);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->webViewArgs, R"(--auto-select-desktop-capture-source="Screen \"2\"")");
  EXPECT_EQ(m->parent, std::optional<pid_t>(4242));
  env["QUILLMERE_CAPTURE_PARENT"] = "12x";
  EXPECT_EQ(ReadHelperMode(get)->parent, std::nullopt);

  EXPECT_EQ(HelperDataFolder("/home/u/.cache", "Screen 1/ä"), "/home/u/.cache/Quillmere/capture/Screen-1---");
}

TEST(HelperMode, ExitsOnceTheParentIsGone) {
  clock::FakeClock clk;
  auto ctx = task::WithClock(task::Context(), clk);
  std::atomic<bool> alive{true}, exited{false};
  std::thread t([&] { ExitWithParent(ctx, 77, [&](pid_t p) { return p == 77 && alive.load(); }, [&] { exited = true; }); });
  ASSERT_TRUE(clk.WaitForWaiters(1));
  clk.Advance(2s);
  ASSERT_TRUE(clk.WaitForWaiters(1));
  EXPECT_FALSE(exited.load());
  alive = false;
  clk.Advance(2s - 1ns);
  ASSERT_TRUE(clk.WaitForWaiters(1));
  EXPECT_FALSE(exited.load());
  clk.Advance(1ns);
  t.join();
  EXPECT_TRUE(exited.load());
}

}  // namespace
}  // namespace qm::capture
