#include "internal/client/login.h"

#include <unistd.h>

#include <cerrno>

#include "internal/client/records/addrplan.h"
#include "internal/client/mapcache.h"
#include "internal/version/version.h"
#include "internal/wgkey/wgkey.h"

#ifndef QM_DEFAULT_SERVER_URL
#define QM_DEFAULT_SERVER_URL ""
#endif

namespace qm::client {

const errors::Error ErrNoServer("no coordination server: give its URL with --server (or $CORVALE_SERVER)");

namespace {

// The operating system's word in registrations.
#if defined(__APPLE__)
constexpr std::string_view kOSName = "macos";
#elif defined(__linux__)
constexpr std::string_view kOSName = "linux";
#elif defined(_WIN32)
constexpr std::string_view kOSName = "windows";
#else
#error "no operating system word for this platform"
#endif

std::string osHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

registerRequest joinRequest(const State& st, const std::string& authKey, const std::string& hostname,
                            const std::string& discoPub, const runEnv& env) {
  registerRequest r;
  r.authKey = authKey;
  r.nodeKey = st.publicKey.MarshalText();
  r.hostname = hostname;
  r.os = std::string(kOSName);
  r.clientVersion = std::string(version::kVersion);
  if (env.localNets) r.endpoints = localEndpoints(env.localNets(), st.listenPort).value_or(std::vector<std::string>{});
  r.discoKey = discoPub;
  r.nodeToken = st.nodeToken;
  return r;
}

// Takes what the coordinator gave this machine into the state.
void takeRegistration(State& st, const registerResponse& r) {
  st.nodeToken = r.token;
  st.nodeId = r.node.id;
  st.name = r.node.name;
  st.ipv4 = r.node.ipv4;
  st.domain = r.domain;
}

// The state directory made safe and the state read, with the messages every
// entry point uses.
errors::Expected<State> openState(const Options& opts) {
  if (auto r = secureStateDir(opts.StateDir); !r) {
    return errors::Fail(errors::Wrapf(r.error(), "secure state dir {}: {}", opts.StateDir, r.error()));
  }
  auto st = LoadState(opts.StateDir);
  if (st.error) return errors::Fail(errors::Wrap(*st.error, "read state"));
  return std::move(st.value);
}

errors::Expected<void> save(const Options& opts, const State& st) {
  if (auto r = SaveState(opts.StateDir, st); !r) return errors::Fail(errors::Wrap(r.error(), "save state"));
  return {};
}

}  // namespace

std::string_view defaultServerURL() { return QM_DEFAULT_SERVER_URL; }

errors::Expected<void> fillDefaults(State& st, const JoinConfig& join, const Options& opts) {
  if (join.ServerURL.empty() && st.serverUrl.empty() && defaultServerURL().empty()) return errors::Fail(ErrNoServer);
  if (st.privateKey.IsZero()) {
    auto kp = wgkey::Generate();
    if (!kp) return std::unexpected(kp.error());
    st.privateKey = std::move(kp->privateKey);
    st.publicKey = kp->publicKey;
    opts.Logf("generated a new WireGuard key pair");
  }
  if (!join.ServerURL.empty()) st.serverUrl = join.ServerURL;
  if (!join.Interface.empty()) st.interface = join.Interface;
  if (join.ListenPort > 0) st.listenPort = join.ListenPort;
  if (st.interface.empty()) st.interface = std::string(kDefaultInterface);
  if (st.listenPort == 0) st.listenPort = kDefaultListenPort;
  if (st.serverUrl.empty()) st.serverUrl = std::string(defaultServerURL());
  return {};
}

errors::Expected<disco::Key> ensureDiscoKey(const std::string& dir, State& st) {
  if (!st.discoKey.key.IsZero()) return st.discoKey.key;
  auto k = disco::GenerateKey();
  if (!k) return std::unexpected(k.error());
  st.discoKey.key = *k;
  if (auto r = SaveState(dir, st); !r) return std::unexpected(r.error());
  return *k;
}

namespace {

// What every entry point starts from: the state read, its defaults filled in
// from join, and its disco key.
struct startingState {
  State st;
  disco::Key disco;
};

errors::Expected<startingState> startState(const Options& opts, const JoinConfig& join) {
  auto st = openState(opts);
  if (!st) return std::unexpected(st.error());
  if (auto r = fillDefaults(*st, join, opts); !r) return std::unexpected(r.error());
  auto dk = ensureDiscoKey(opts.StateDir, *st);
  if (!dk) return std::unexpected(dk.error());
  return startingState{std::move(*st), std::move(*dk)};
}

}  // namespace

errors::Expected<void> registerWithKey(const task::Context& ctx, State& st, const std::string& discoPub,
                                       const Options& opts, const JoinConfig& join, const runEnv& env) {
  std::string host = join.Hostname.empty() ? osHostname() : join.Hostname;
  api a{apiBase(st.serverUrl)};
  registerResponse resp;
  auto r = a.post(ctx, "/machine/register", "", joinRequest(st, join.AuthKey, host, discoPub, env), resp);
  if (!r) return errors::Fail(errors::Wrap(r.error(), "register"));
  takeRegistration(st, resp);
  removeMapCache(opts.StateDir);
  opts.Logf("registered as {} ({}, {}.{})", st.name, st.ipv4, st.name, st.domain);
  return {};
}

errors::Expected<loginWaitResult> loginWait(const api& a, const task::Context& ctx, const std::string& pollToken) {
  loginWaitResult out;
  auto r = a.post(ctx, "/machine/login/wait", "", loginWaitRequest{pollToken}, out.resp);
  if (!r) return std::unexpected(r.error());
  out.arrived = !out.resp.token.empty();
  return out;
}

errors::Expected<State> Login(const task::Context& ctx, const Options& opts, const std::string& serverURL,
                              const std::string& hostname, const std::function<void(const std::string&)>& onURL,
                              const runEnv& env) {
  auto started = startState(opts, JoinConfig{.ServerURL = serverURL});
  if (!started) return std::unexpected(started.error());
  State& st = started->st;
  std::string host = hostname.empty() ? osHostname() : hostname;

  api a{apiBase(st.serverUrl)};
  loginStartResponse start;
  auto r = a.post(ctx, "/machine/login", "", joinRequest(st, "", host, started->disco.Public().String(), env), start);
  if (!r) return errors::Fail(errors::Wrap(r.error(), "start login"));
  if (onURL) onURL(start.authUrl);

  for (;;) {
    auto began = ctx.MonoNow();
    auto w = loginWait(a, ctx, start.pollToken);
    if (auto err = ctx.Err()) return errors::Fail(*err);
    if (!w) {
      if (const auto* he = w.error().As<httpError>(); he != nullptr && he->status == 410) {
        return errors::Fail("login link expired before it was approved; start again");
      }
      opts.Logf("waiting for approval: {} (retrying)", w.error());
      if (!ctx.Sleep(env.loginRetry)) return errors::Fail(*ctx.Err());
      continue;
    }
    if (w->arrived) {
      takeRegistration(st, w->resp);
      removeMapCache(opts.StateDir);
      if (auto s = save(opts, st); !s) return std::unexpected(s.error());
      opts.Logf("logged in as {} ({}, {}.{})", st.name, st.ipv4, st.name, st.domain);
      return st;
    }
    // No news yet. The coordinator normally holds the call until it has
    // some; one that answers at once is not called in a tight loop.
    if (!ctx.SleepUntil(began + env.loginPause)) return errors::Fail(*ctx.Err());
  }
}

errors::Expected<void> Register(const task::Context& ctx, const Options& opts, const JoinConfig& join,
                                const runEnv& env) {
  if (join.AuthKey.empty()) return errors::Fail("an auth key is required");
  auto started = startState(opts, join);
  if (!started) return std::unexpected(started.error());
  State& st = started->st;
  if (auto r = registerWithKey(ctx, st, started->disco.Public().String(), opts, join, env); !r) return r;
  return save(opts, st);
}

errors::Expected<void> Up(const task::Context& ctx, const Options& opts, const JoinConfig& join, const runEnv& env) {
  auto started = startState(opts, join);
  if (!started) return std::unexpected(started.error());
  State& st = started->st;
  if (!join.AuthKey.empty()) {
    if (auto r = registerWithKey(ctx, st, started->disco.Public().String(), opts, join, env); !r) return r;
    if (auto r = save(opts, st); !r) return r;
  } else if (st.nodeToken.empty()) {
    if (auto r = save(opts, st); !r) return r;
    auto in = Login(ctx, opts, st.serverUrl, join.Hostname,
                    [&](const std::string& url) { opts.Logf("To add this machine to your corvale, open:\n\n\t{}\n", url); },
                    env);
    if (!in) return std::unexpected(in.error());
  } else {
    if (auto r = save(opts, st); !r) return r;
  }
  return Run(ctx, opts, env);
}

errors::Expected<void> Logout(const Options& opts) {
  auto loaded = LoadState(opts.StateDir);
  if (loaded.error) return errors::Fail(*loaded.error);
  if (!loaded.exists) return {};
  State& st = loaded.value;
  if (!st.nodeToken.empty() && !st.serverUrl.empty()) {
    // Its own limit, whatever the caller's.
    auto t = task::WithTimeout(task::Context(), std::chrono::seconds(5));
    api a{apiBase(st.serverUrl)};
    if (auto r = a.post(t.ctx, "/machine/logout", st.nodeToken, logoutRequest{}); !r) {
      opts.Logf("couldn't tell the coordinator about the sign-out: {}", r.error());
    }
    t.cancel();
  }
  st.nodeToken.clear();
  ::unlink(joinPath(opts.StateDir, "status.json").c_str());
  removeMapCache(opts.StateDir);
  return SaveState(opts.StateDir, st);
}

std::string DownInProcessText() {
  return fmt::format(
      "without the service only a --config-only tunnel can be taken down (remove its file with --config-only); a "
      "tunnel that `{0} up` or `{0} run` hosts in the foreground stops with Ctrl-C",
      version::kProgramName);
}

errors::Expected<void> Down(const Options& opts) {
  auto loaded = LoadState(opts.StateDir);
  if (loaded.error) return errors::Fail(*loaded.error);
  std::string iface = loaded.value.interface.empty() ? std::string(kDefaultInterface) : loaded.value.interface;
#ifdef __APPLE__
  if (!opts.ConfigOnly) return errors::Fail("applying the tunnel is not supported on darwin yet; use --config-only");
#else
  // Outside the service the tunnel lives in the process that hosts it.
  if (!opts.ConfigOnly) return errors::Fail("{}", DownInProcessText());
#endif
  std::string path = joinPath(opts.StateDir, iface + ".conf");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errors::FailErrno(errno, "remove " + path);
  return {};
}

}  // namespace qm::client
