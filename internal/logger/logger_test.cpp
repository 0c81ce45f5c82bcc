#include "internal/logger/logger.h"

#include <thread>

#include <gtest/gtest.h>

namespace qm::logger {
namespace {

using namespace std::chrono_literals;

TEST(Recorder, WaitForWakesOnTheLineFromAnotherThreadOrTimesOut) {
  Recorder rec;
  Logf logf = rec.logf().Prefixed("relay: ");
  EXPECT_FALSE(rec.WaitFor("connected", 20ms));
  std::thread t([&] {
    logf("starting");
    logf("connected to {}", "a");
  });
  EXPECT_TRUE(rec.WaitFor("relay: connected to a", 10s));
  t.join();
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"relay: starting", "relay: connected to a"}));
  EXPECT_FALSE(rec.WaitFor("disconnected", 0ms));
}

// A peer's name or a server's error text must not be able to end the line,
// forge a following one, or send the terminal a control sequence.
TEST(Logf, ValuesFromElsewhereAreEscapedAndTheFormatIsNot) {
  Recorder rec;
  Logf logf = rec.logf().Prefixed("magicsock: ");
  const std::string name = "evil\n2026/12/16 14:00:00 daemon: forged\x1b[2K\r";
  std::string_view view = "a\tb";
  logf("peer {} says {:>5}|{}|{}", name, view, "bell\a", 42);
  logf("{:04x} done\n", 255);
  logf.Line("raw \x1b]0;title\x07 line");
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{
                             "magicsock: peer evil\\n2026/12/16 14:00:00 daemon: forged\\x1b[2K\\r says "
                             "  a\\tb|bell\\a|42",
                             "magicsock: 00ff done\n",
                             "magicsock: raw \\x1b]0;title\\a line",
                         }));
}

}  // namespace
}  // namespace qm::logger
