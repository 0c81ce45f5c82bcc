#include "desktop/remotehost.h"

#include <chrono>

#include "desktop/capture/helpers.h"
#include "desktop/capture/machine.h"
#include "desktop/host/host.h"
#include "desktop/remote/x11/platform_x11.h"

namespace qm::desktop {

namespace {

using namespace std::chrono_literals;

class HostAdapter final : public RemoteHost {
 public:
  explicit HostAdapter(std::unique_ptr<host::Host> h) : h_(std::move(h)) {}
  std::string ListenAddr() const override { return h_->ListenAddr(); }
  bool Self() const override { return h_->Self(); }
  void Close() override { h_->Close(); }
  std::string BrowserURL() const override { return h_->BrowserURL(); }
  std::string CaptureURL() const override { return h_->CaptureURL(); }
  void StopSession() override { h_->Stop(); }
  void Decide(const std::string& id, bool accept) override { h_->Decide(id, accept); }

 private:
  std::unique_ptr<host::Host> h_;
};

class CaptureHelpers final : public host::Helpers {
 public:
  explicit CaptureHelpers(std::unique_ptr<capture::Helpers> h) : h_(std::move(h)) {}
  errors::Expected<void> Start(int slot, const std::string& url) override { return h_->Start(slot, url); }
  bool Running(int slot) const override { return h_->Running(slot); }
  void StopAll() override { h_->StopAll(); }

 private:
  std::unique_ptr<capture::Helpers> h_;
};

std::string str(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The process's screen capture, made on first use.
capture::MachineCapture& machine() {
  static capture::MachineCapture mc;
  return mc;
}

// The process's input, window list and local-user watch on the X display,
// opened on first use; none without one.
remote::X11Platform* x11(const logger::Logf& logf) {
  static std::unique_ptr<remote::X11Platform> p = [&logf] {
    auto opened = remote::X11Platform::Open("", clock::System(), logf);
    if (!opened) {
      logf("remote desktop: no input on this display: {}", opened.error());
      return std::unique_ptr<remote::X11Platform>();
    }
    return std::move(*opened);
  }();
  return p.get();
}

}  // namespace

host::Env RemoteHostEnv(App& a, Shell& shell, const APIClient& api, std::function<void(const std::string&)> logLine) {
  host::Env env;
  env.peerByAddr = [&a](std::string_view hp) -> std::optional<host::Peer> {
    auto p = a.PeerByAddr(hp);
    if (!p) return std::nullopt;
    return host::Peer{str(*p, "name"), str(*p, "fqdn"), str(*p, "os"), str(*p, "ipv4")};
  };
  env.hasFeature = [&a](std::string_view f) { return a.HasFeature(f); };
  env.emit = [&shell](const std::string& ev, const Json& v) { shell.Emit(ev, v); };
  env.showWindow = [&shell] { shell.Show(); };
  env.settings = [&a] {
    Json s = a.Settings();
    host::Settings out;
    out.off = s.value("off", false);
    if (s.contains("allowed") && s["allowed"].is_array())
      for (const auto& f : s["allowed"])
        if (f.is_string()) out.allowed.push_back(f.get<std::string>());
    return out;
  };
  // The service may take minutes to get a certificate; closing the host
  // ends the wait.
  env.fetchCert = [api](const task::Context& quit) -> errors::Expected<std::pair<std::string, std::string>> {
    APIClient slow = api;
    slow.lc.Timeout = 6min;
    auto r = slow.Post(quit, "/localapi/v0/cert", std::nullopt);
    if (!r) return errors::Fail(r.error());
    return std::pair{str(*r, "cert"), str(*r, "key")};
  };
  env.report = [api](const std::string& id, const std::string& viewer, std::string_view state) {
    auto r = api.Post("/localapi/v0/remote-session", Json{{"id", id}, {"viewer", viewer}, {"state", state}});
    if (!r || !r->is_object()) return std::string();
    std::string reason = str(*r, "reason");
    if (r->value("end", false) && reason.empty()) reason = "admin";
    return reason;
  };
  env.peerServes = [](std::string_view path) { return drop::PeerRoutes::Serves(path); };
  env.peerAdmit = [&a](const netio::Request& head) { return a.Peer().Admit(head); };
  env.peerHandle = [&a](const task::Context& ctx, const netio::Request& req) { return a.Peer().Handle(ctx, req); };
  env.logf = logger::Logf([logLine](std::string_view line) { logLine(std::string(line)); });
  env.nativeCapture = [](const std::string& url, const task::Context& quit) { return machine().Primary(url, quit); };
  return env;
}

RemoteHostFactory MakeRemoteHostFactory(std::function<App*()> app, Shell& shell, APIClient api,
                                        std::function<void(const std::string&)> logLine) {
  auto clip = std::make_shared<remote::CheckedClipboard>([&shell] { return shell.ClipboardText(); },
                                                         [&shell](const std::string& t) { shell.SetClipboard(t); });
  return [app, &shell, api, clip, logLine](const std::string& ipv4,
                                           bool self) -> errors::Expected<std::unique_ptr<RemoteHost>> {
    host::Env env = RemoteHostEnv(*app(), shell, api, logLine);
    env.makeHelpers = [logf = env.logf] {
      return std::unique_ptr<host::Helpers>(std::make_unique<CaptureHelpers>(machine().NewHelpers(logf)));
    };
    env.displays = [] { return machine().NativeLayer().Displays(); };
    env.clipboard = clip.get();
    if (auto* x = x11(env.logf)) {
      env.input = &x->Input();
      env.windows = &x->Windows();
      env.local = &x->Local();
      env.watchLocal = [x](const task::Context& done) { x->WatchLocal(done); };
    }
    auto h = host::Host::Start(std::move(env), ipv4, self);
    if (!h) return errors::Fail(h.error());
    return std::unique_ptr<RemoteHost>(std::make_unique<HostAdapter>(std::move(*h)));
  };
}

}  // namespace qm::desktop
