// Tables of calls through the local API for the tests of feature routes:
// the owner's desktop app as the caller, one call, what a fake records of
// the calls it receives, and a case runner that compares each answer and
// the calls the rig's fake received.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/daemon/server.h"
#include "internal/errors/errors.h"
#include "internal/task/context.h"

namespace qm::daemon::routecases {

// The desktop app of the node's owner as the caller, so the app's and the
// owner's routes are open.
inline AppCheck OwnersApp() {
  return AppCheck{
      .callerExe = [](std::string_view,
                      std::string_view) -> errors::Expected<std::string> {
        return std::string("/Applications/Quillmere.app");
      },
      .installedApp = [](std::string_view) { return true; },
      .callerUID = [](std::string_view, std::string_view)
          -> errors::Expected<uid_t> { return 1000; }};
}

// One call as the owner's app makes it, with the token "tok".
inline netio::Response Call(const LocalAPI &api, std::string method,
                            std::string path, std::string body = {}) {
  netio::Request req;
  req.method = std::move(method);
  req.target = "/localapi/v0/" + path;
  req.remoteAddr = "127.0.0.1:50000";
  req.localAddr = "127.0.0.1:41113";
  req.headers = {{"Host", "127.0.0.1:41113"}, {"X-Corvale-Token", "tok"}};
  auto admitted = api.Admit(req);
  if (admitted.refuse)
    return *admitted.refuse;
  if (body.size() > admitted.bodyLimit)
    req.bodyTooLarge = true;
  else
    req.body = std::move(body);
  return api.Dispatch(task::Context(), req);
}

// What a rig's fake records of the calls it receives; a fake derives from
// the interface it stands for and from this, and answers each call through
// `done`.
struct CallRecorder {
  std::optional<errors::Error> fail; // every call fails with this
  std::vector<std::string> calls;
  std::chrono::milliseconds deadline{}; // of the last call, in whole seconds

  // Records the call and its deadline; then `value`, or `fail` when set.
  template <class T>
  errors::Expected<T> done(const task::Context &ctx, std::string call,
                           T value) {
    calls.push_back(std::move(call));
    deadline = ctx.Deadline() ? std::chrono::ceil<std::chrono::seconds>(
                                    *ctx.Deadline() - ctx.MonoNow())
                              : std::chrono::milliseconds(0);
    if (fail)
      return errors::Fail(*fail);
    return value;
  }
  // The value of a call that answers nothing: v(done(ctx, "...", ok{})).
  struct ok {};
  errors::Expected<void> v(errors::Expected<ok> r) {
    if (!r)
      return std::unexpected(r.error());
    return {};
  }
};

// A case for a rig whose fake (Calls, a CallRecorder) records the calls.
template <class Calls> struct Case {
  const char *name;
  std::string method, path, body;
  std::function<void(Calls &)> setup;
  int status;
  std::string answer; // exact, or "~" and a part of it
  std::vector<std::string> calls;
  std::chrono::seconds deadline{0};
};

// Runs a case on a fresh Rig (with its fake in `calls` and its LocalAPI in
// `api`).
template <class Rig, class Calls> void Check(const Case<Calls> &c) {
  Rig r;
  if (c.setup)
    c.setup(r.calls);
  auto got = Call(r.api, c.method, c.path, c.body);
  EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
  if (c.answer.starts_with("~")) {
    EXPECT_NE(got.body.find(c.answer.substr(1)), std::string::npos)
        << c.name << ": " << got.body;
  } else {
    EXPECT_EQ(got.body, c.answer) << c.name;
  }
  EXPECT_EQ(r.calls.calls, c.calls) << c.name;
  if (c.deadline.count() > 0) {
    EXPECT_EQ(r.calls.deadline, c.deadline) << c.name;
  }
}

// Expects a feature's route to have the path, gate, body limit and waiting
// of the route that stands for it on a service without the feature.
inline void ExpectSameGates(const Route &present, const Route &absent) {
  EXPECT_EQ(present.path, absent.path);
  EXPECT_EQ(present.gate, absent.gate);
  EXPECT_EQ(present.gateText, absent.gateText);
  EXPECT_EQ(present.bodyLimit, absent.bodyLimit);
  EXPECT_EQ(present.waits, absent.waits);
}

// The answer of a call that failed with this text.
inline std::string Err(std::string_view text) {
  return R"({"error":")" + std::string(text) + "\"}\n";
}

// A setup that makes the fake fail with this text.
inline auto Failing(std::string text) {
  return [text](auto &f) { f.fail = errors::Errorf("{}", text); };
}

} // namespace qm::daemon::routecases
