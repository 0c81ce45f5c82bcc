#include "internal/agents/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/files/tempdir.h"
#include "testing/wait/wait.h"

namespace qm::agents {
namespace {

using namespace std::chrono_literals;

TEST(PermissionTest, OffSwitchThenWorkspaceLevel) {
  const std::string lookOnly =
      "the workspace lets agents only look at this machine; an owner or admin can allow more in Settings → AI agents";
  const std::string noLevel = "the workspace doesn't let agents work on this machine (Settings → AI agents)";
  struct tc {
    std::string kind;
    bool off;
    std::vector<std::string> features;
    std::string want;
  };
  for (const auto& c : std::vector<tc>{
           {"run", false, {"agent-level:ask"}, ""},
           {"write", false, {"agent-level:ask"}, ""},
           {"info", false, {"agent-level:look"}, ""},
           {"run", false, {"agent-level:look"}, lookOnly},
           {"read", false, {"agent-level:look"}, lookOnly},
           // Unknown levels are passed over; the first known one counts.
           {"run", false, {"agent-level:all", "agent-level:look", "agent-level:ask"}, lookOnly},
           {"info", false, {"agent-level:"}, noLevel},
           {"info", false, {}, noLevel},
           {"info", true, {"agent-level:ask"}, "agents are turned off on this machine"},
       }) {
    EXPECT_EQ(MayRunHere(c.kind, c.off, c.features), c.want) << c.kind << " " << c.features.size();
  }
}

TEST(RunCommandTest, Outcomes) {
  struct tc {
    std::string name;
    std::vector<std::string> argv;
    int exitCode;
    std::string output, errors, error;
  };
  for (const auto& c : std::vector<tc>{
           {"success", ShellCommand("echo hi; echo oops >&2"), 0, "hi\n", "oops\n", ""},
           {"exit status stands, no error", ShellCommand("echo half; exit 3"), 3, "half\n", "", ""},
           {"killed by a signal", ShellCommand("kill -9 $$"), -1, "", "", ""},
           {"no shell: the argument is one word", {"printf", "%s|", "a b;", "$HOME"}, 0, "a b;|$HOME|", "", ""},
           {"missing program", {"no-such-program-here"}, -1, "", "",
            "exec: \"no-such-program-here\": executable file not found in $PATH"},
           {"invalid UTF-8 is replaced", ShellCommand("printf 'a\\377b'"), 0, "a\uFFFDb", "", ""},
       }) {
    auto r = RunCommand(task::Context(), c.argv);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.errors, c.errors) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_FALSE(r.truncated) << c.name;
  }
}

TEST(RunCommandTest, LongOutputIsCutButTheExitCodeStays) {
  auto r = RunCommand(task::Context(), ShellCommand("head -c 70000 /dev/zero | tr '\\0' x; head -c 10 /dev/zero >&2; exit 4"));
  EXPECT_EQ(r.output.size(), kMaxStreamBytes);
  EXPECT_EQ(r.output.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(r.errors.size(), 10u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.exitCode, 4);
}

TEST(RunCommandTest, ABackgroundChildHoldingTheOutputIsCutOffAfterTheGrace) {
  const auto start = std::chrono::steady_clock::now();
  auto r = RunCommand(task::Context(), ShellCommand("echo started; sleep 30 &"), 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_NE(r.error.find("output left open"), std::string::npos) << r.error;
}

TEST(RunCommandTest, TheTimeLimitKillsTheWholeGroup) {
  clock::FakeClock clk;
  files::TempDir dir;
  const std::string marker = dir / "child-alive";
  const std::string pidFile = dir / "child-pid";
  auto limited = task::WithTimeout(task::WithClock(task::Context(), clk), 60s);
  agents::Result r;
  std::thread t([&] {
    // The child of the shell would touch the marker after 2 s if it lived.
    r = RunCommand(limited.ctx, ShellCommand("echo before; sh -c 'echo $$ >" + pidFile + ".new && mv " + pidFile +
                                             ".new " + pidFile + "; sleep 2; touch " + marker + "' & sleep 30"));
  });
  auto childPid = [&] {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    return pid;
  };
  EXPECT_TRUE(testwait::Eventually([&] { return childPid() > 0; }));
  clk.Advance(60s - 1ns);
  EXPECT_EQ(clk.Timers(), 1u);  // not stopped before its time
  clk.Advance(1ns);
  t.join();
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "stopped: it ran longer than allowed");
  // The child is gone (unreaped at most) before its time to touch the marker.
  const pid_t child = childPid();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testwait::Eventually([&] {
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
  })) << "the background child outlived the job";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the background child outlived the job";
}

TEST(JobTest, TimeLimits) {
  for (auto [given, want] : std::vector<std::pair<int, int>>{{0, 60}, {-5, 60}, {1, 1}, {600, 600}, {900, 600}}) {
    EXPECT_EQ(agents::Job{.timeoutSeconds = given}.TimeLimit(), std::chrono::seconds(want)) << given;
  }
}

std::string writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

TEST(ReadFileTest, Outcomes) {
  files::TempDir dir;
  const std::string text = writeFile(dir / "a.txt", "hello\n");
  // 2 MiB of two-byte characters after one byte: the 1 MiB cut falls inside
  // a character.
  std::string big = "x";
  while (big.size() < (2u << 20)) big += "é";
  const std::string bigPath = writeFile(dir / "big.txt", big);
  std::string nul = "text";
  nul += '\0';
  const std::string nulPath = writeFile(dir / "nul.bin", nul + "more");
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto r = ReadFile(text);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "hello\n");
  EXPECT_FALSE(r.truncated);

  r = ReadFile(bigPath);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.truncated);
  EXPECT_LE(r.output.size(), kMaxFileBytes);
  EXPECT_GE(r.output.size(), kMaxFileBytes - 3);
  EXPECT_EQ(r.output.find("\uFFFD"), std::string::npos) << "a character was split by the cut";

  struct tc {
    std::string path, error;
  };
  for (const auto& c : std::vector<tc>{
           {nulPath, nulPath + " isn't text (9 bytes); it isn't shown"},
           {std::string(dir / ""), std::string(dir / "") + " is a folder; list it with a command instead"},
           // Neither waits for a writer or reads a device.
           {fifo, fifo + " isn't a regular file"},
           {"/dev/zero", "/dev/zero isn't a regular file"},
           {dir / "missing", "open " + (dir / "missing") + ": no such file or directory"},
       }) {
    r = ReadFile(c.path);
    EXPECT_EQ(r.exitCode, -1) << c.path;
    EXPECT_EQ(r.error, c.error) << c.path;
    EXPECT_EQ(r.output, "") << c.path;
  }
}

TEST(WriteFileTest, Outcomes) {
  files::TempDir dir;
  const std::string fresh = dir / "new.txt";
  auto r = WriteFile(fresh, "abc");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "Wrote 3 bytes to " + fresh + ".");
  struct stat sb{};
  ASSERT_EQ(::stat(fresh.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  const std::string old = writeFile(dir / "old.txt", "a much longer old text");
  ASSERT_EQ(::chmod(old.c_str(), 0600), 0);
  r = WriteFile(old, "new");
  EXPECT_EQ(r.exitCode, 0);
  std::ifstream in(old);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  ASSERT_EQ(::stat(old.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);

  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct tc {
    std::string path, error;
  };
  for (const auto& c : std::vector<tc>{
           {dir / "", std::string(dir / "") + " is a folder"},
           {fifo, fifo + " isn't a regular file"},
           {dir / "no/such.txt", "open " + (dir / "no/such.txt") + ": no such file or directory"},
       }) {
    r = WriteFile(c.path, "x");
    EXPECT_EQ(r.exitCode, -1) << c.path;
    EXPECT_EQ(r.error, c.error) << c.path;
  }
}

TEST(RunJobTest, KindsAndTheMachineReport) {
  auto r = RunJob(task::Context(), agents::Job{.kind = "reboot"});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "this version doesn't know jobs of kind reboot");

  r = RunJob(task::Context(), agents::Job{.kind = "info"});
  EXPECT_EQ(r.exitCode, 0) << r.error << r.errors;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_NE(r.output.find(std::string("Computer:  ") + host + "\n"), std::string::npos) << r.output;
  for (std::string label : {"\nSystem:    ", "\nMemory:    ", "\nUp:        ", "\nClock:     ", "\n\nDisks:\n",
                            "\n\nSigned in: "}) {
    EXPECT_NE(r.output.find(label), std::string::npos) << label << "\n" << r.output;
  }
}

}  // namespace
}  // namespace qm::agents
