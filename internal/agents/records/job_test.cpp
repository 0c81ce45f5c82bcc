#include "internal/agents/records/job.h"

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace qm::agents {
namespace {

TEST(JobTest, Encodings) {
  Job info;
  info.id = "j1";
  info.kind = "info";
  EXPECT_EQ(jsonx::Marshal(info).value(), R"({"id":"j1","kind":"info"})");
  Job write{"j2", "write", "", "/tmp/x", "hi\n", 30, "100.64.0.2"};
  EXPECT_EQ(jsonx::Marshal(write).value(),
            R"({"id":"j2","kind":"write","path":"/tmp/x","content":"hi\n","timeoutSeconds":30,"from":"100.64.0.2"})");
  Job back;
  ASSERT_TRUE(jsonx::Unmarshal(jsonx::Marshal(write).value(), back).has_value());
  EXPECT_EQ(back, write);

  EXPECT_EQ(jsonx::Marshal(Result{}).value(), R"({"exitCode":0,"durationMs":0})");
  Result killed{-1, "partial", "warn", true, "stopped: it ran longer than allowed", 60001};
  EXPECT_EQ(jsonx::Marshal(killed).value(),
            R"({"exitCode":-1,"output":"partial","errors":"warn","truncated":true,)"
            R"("error":"stopped: it ran longer than allowed","durationMs":60001})");
}

TEST(JobTest, TimeLimit) {
  const std::pair<int, int> cases[] = {{0, 60}, {-5, 60}, {1, 1}, {600, 600}, {601, 600}, {900, 600}};
  for (auto [given, want] : cases) {
    Job j;
    j.timeoutSeconds = given;
    EXPECT_EQ(j.TimeLimit(), std::chrono::seconds(want)) << given;
  }
}

TEST(JobTest, Kinds) {
  for (auto k : {"info", "run", "read", "write"}) EXPECT_TRUE(ValidKind(k)) << k;
  for (auto k : {"", "Run", "exec"}) EXPECT_FALSE(ValidKind(k)) << k;
}

}  // namespace
}  // namespace qm::agents
