// Joining the network (an auth key or the browser), signing out, and taking
// a config-only tunnel down.
#pragma once

#include <functional>
#include <string>

#include "internal/client/api.h"
#include "internal/client/maploop.h"
#include "internal/client/records/state.h"
#include "internal/disco/key.h"
#include "internal/errors/errors.h"
#include "internal/task/context.h"

namespace qm::client {

// The coordination server a fresh state joins: the build's QM_DEFAULT_SERVER_URL
// setting, empty when the build names none.
std::string_view defaultServerURL();

// Behind the refusal to join when no server URL is given, saved or built in.
extern const errors::Error ErrNoServer;

// What a machine joins with; empty members keep the saved or default value.
struct JoinConfig {
  std::string ServerURL;
  std::string AuthKey;   // empty: browser login
  std::string Hostname;  // empty: the operating system's host name
  std::string Interface;
  int ListenPort = 0;    // only a value above 0 counts
};

// Joins when needed, then runs the node until ctx ends (Run's result).
errors::Expected<void> Up(const task::Context& ctx, const Options& opts, const JoinConfig& join,
                          const runEnv& env);
// Registers with the auth key and saves the state; starts nothing.
errors::Expected<void> Register(const task::Context& ctx, const Options& opts, const JoinConfig& join,
                                const runEnv& env);
// Browser login: calls onURL (when set) with the page to open, waits for
// approval, saves and returns the new state.
errors::Expected<State> Login(const task::Context& ctx, const Options& opts, const std::string& serverURL,
                              const std::string& hostname, const std::function<void(const std::string&)>& onURL,
                              const runEnv& env);
// Signs out: tells the coordinator (at most 5 s), clears the node token and
// removes the status and the map cache.
errors::Expected<void> Logout(const Options& opts);
// Removes the config-only WireGuard file; without config-only, refuses
// (on Linux with DownInProcessText).
errors::Expected<void> Down(const Options& opts);
std::string DownInProcessText();

errors::Expected<void> fillDefaults(State& st, const JoinConfig& join, const Options& opts);
// The disco private key of the state, made (and the state saved) on first need.
errors::Expected<disco::Key> ensureDiscoKey(const std::string& dir, State& st);
errors::Expected<void> registerWithKey(const task::Context& ctx, State& st, const std::string& discoPub,
                                       const Options& opts, const JoinConfig& join, const runEnv& env);

// One login wait call: whether a token arrived, and the answer.
struct loginWaitResult {
  bool arrived = false;
  registerResponse resp;
};
errors::Expected<loginWaitResult> loginWait(const api& a, const task::Context& ctx, const std::string& pollToken);

}  // namespace qm::client
