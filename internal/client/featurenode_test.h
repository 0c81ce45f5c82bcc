// A machine registered with the test coordination server, in a folder of its
// own, for the tests of the feature calls.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "internal/client/login.h"
#include "internal/files/tempdir.h"
#include "internal/logger/logger.h"
#include "testing/coordserver/features.h"
#include "testing/coordserver/server.h"

namespace qm::client {

struct FeatureNode {
  files::TempDir dir;
  std::unique_ptr<coordtest::Server> server;
  logger::Recorder log;
  std::string id;  // the machine's id at the server

  explicit FeatureNode(const std::string& hostname = "desk") {
    coordtest::Options o;
    o.hold = std::chrono::milliseconds(0);
    o.authKeys = {"key-1"};
    auto s = coordtest::Server::Start(o);
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    Options opts;
    opts.StateDir = state();
    opts.Logf = log.logf();
    runEnv env;
    env.localNets = [] { return std::vector<netaddr::Prefix>{}; };
    auto r = Register(task::Context(), opts, {.ServerURL = server->URL(), .AuthKey = "key-1", .Hostname = hostname},
                      env);
    EXPECT_TRUE(r) << r.error().message();
    id = LoadState(state()).value.nodeId;
  }
  std::string state() const { return dir / "state"; }
  coordtest::Features feature() const { return server->Feature(); }
};

// A feature call and the request the server should have received from it.
struct SentCase {
  std::string name;
  std::function<errors::Expected<void>()> call;
  std::string method, target, body;
  // The server's refusal, where it judges what was sent (empty: taken).
  std::string refusal = "";
};

// Makes each call in order and checks its outcome and the last request the
// server received.
inline void ExpectSent(coordtest::Features& f, std::span<const SentCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.refusal);
    }
    auto calls = f.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method, c.method);
    EXPECT_EQ(calls.back().target, c.target);
    EXPECT_EQ(calls.back().body, c.body);
  }
}

// The outcome without its value.
template <class T>
errors::Expected<void> DropValue(const errors::Expected<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Standard output of a shell command line and its exit status.
inline std::pair<std::string, int> shell(const std::string& cmdline) {
  std::string out;
  FILE* p = ::popen((cmdline + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", -1};
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return {out, status};
}

}  // namespace qm::client
