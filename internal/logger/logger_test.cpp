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

}  // namespace
}  // namespace qm::logger
