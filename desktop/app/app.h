// The desktop app's native side: the one bound object `App` that the web
// interface calls through the script-message bridge, the status poll that
// keeps the interface current, and the per-user files the interface changes.
// The window and the desktop session are behind `Shell`, so all of this runs
// and is tested without a display.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/bridge.h"
#include "internal/clock/clock.h"
#include "internal/daemon/localapi/localclient.h"
#include "internal/drop/peer.h"
#include "internal/errors/errors.h"
#include "internal/netio/http_server.h"
#include "internal/task/context.h"
#include "internal/task/mutex.h"

namespace qm::desktop {

using Json = nlohmann::json;

// "service not running": the token is unreadable or the service did not
// answer. Bound operations hand this text to the page; the poll shows it as
// the "service isn't running" screen.
extern const errors::Error ErrServiceNotRunning;

// The app's client of the local API: one request with the token read
// afresh, the service's own error sentence or the status line on a refusal.
class APIClient {
 public:
  daemon::LocalClient lc;  // address and token file; the limit is 30 s unless set
  // body: sent as JSON when given; out: a 2xx answer's JSON when given (an
  // answer that is not JSON then fails).
  errors::Expected<void> Do(std::string_view method, std::string_view path, const std::optional<Json>& body,
                            Json* out) const;
  // The same ended early by the end of ctx (with its error).
  errors::Expected<void> Do(const task::Context& ctx, std::string_view method, std::string_view path,
                            const std::optional<Json>& body, Json* out) const;
  errors::Expected<Json> Get(std::string_view path) const;
  errors::Expected<Json> Post(std::string_view path, const std::optional<Json>& body) const;
  errors::Expected<Json> Post(const task::Context& ctx, std::string_view path, const std::optional<Json>& body) const;
  // One of lc's typed calls, with ErrServiceNotRunning for a service that
  // isn't running or didn't answer: api.Call(&daemon::LocalClient::Routing).
  template <class F, class... A>
  auto Call(F call, A&&... args) const {
    auto r = (lc.*call)(std::forward<A>(args)...);
    if (!r && (r.error().Is(daemon::ErrNotRunning) || r.error().Is(daemon::ErrNoAnswer)))
      return decltype(r)(std::unexpected(ErrServiceNotRunning));
    return r;
  }
};

// What the window and the desktop session do for the app. Every operation
// may be called from any thread.
class Shell {
 public:
  struct Screen {
    int width = 0, height = 0;
    bool current = false, primary = false;
  };
  virtual ~Shell() = default;
  virtual void Emit(const std::string& event, const Json& value) = 0;
  // false when no browser could be started.
  virtual bool OpenBrowser(const std::string& url) = 0;
  virtual void SetClipboard(const std::string& text) = 0;
  virtual std::string ClipboardText() = 0;
  // A number that moves whenever the clipboard gets a new owner; 0 when the
  // session cannot tell.
  virtual std::uint64_t ClipboardChangeCount() { return 0; }
  // The clipboard's image as PNG bytes; empty when it holds none.
  virtual std::string ClipboardImage() { return {}; }
  // Puts these PNG bytes on the clipboard as they are; false when it did not
  // take them.
  virtual bool SetClipboardImage(const std::string& png) {
    (void)png;
    return false;
  }
  // The types the clipboard's owner offers; none when they cannot be listed.
  virtual std::optional<std::vector<std::string>> ClipboardTypes() { return std::nullopt; }
  virtual void Show() = 0;
  virtual void Minimise() = 0;
  virtual void Quit() = 0;
  // Un-minimises, shows and centres the window, on top for a moment.
  virtual void Focus() = 0;
  virtual void SetMinSize(int w, int h) = 0;
  virtual void SetSize(int w, int h) = 0;
  virtual void Center() = 0;
  virtual void SetFullscreen(bool on) = 0;
  virtual bool FullscreenOrMaximised() = 0;
  virtual std::vector<Screen> Screens() = 0;
  // A multiple-file open dialog; no paths when cancelled.
  virtual std::vector<std::string> PickFiles(const std::string& title) = 0;
  virtual void Reveal(const std::string& path) = 0;
  virtual void Notify(const std::string& title, const std::string& body) = 0;
  // A notice about a received file: clicking it shows the file.
  virtual void NotifyFile(const std::string& title, const std::string& body, const std::string& path) {
    (void)path;
    Notify(title, body);
  }
  // Starts the program again about a second from now; the caller quits.
  virtual errors::Expected<void> Relaunch() = 0;
  // Asks for a password in a modal dialog of the session (the typed text
  // hidden); none when the user cancels.
  virtual std::optional<std::string> AskPassword(const std::string& title, const std::string& message) {
    (void)title, (void)message;
    return std::nullopt;
  }
  // Asks for a new password and, in a second field, for it again: both
  // texts as typed (the caller compares them); none when the user cancels.
  // By default two prompts of AskPassword.
  virtual std::optional<std::pair<std::string, std::string>> AskNewPassword(const std::string& title,
                                                                            const std::string& message) {
    auto first = AskPassword(title, message);
    if (!first) return std::nullopt;
    auto again = AskPassword(title, "Type the same password again.");
    if (!again) return std::nullopt;
    return std::pair{std::move(*first), std::move(*again)};
  }
};

// The remote-control host as the app drives it (started and stopped by the
// poll, answering the page's remote-screen operations).
class RemoteHost {
 public:
  virtual ~RemoteHost() = default;
  virtual std::string ListenAddr() const = 0;  // "ip:41115"
  virtual bool Self() const = 0;
  virtual void Close() = 0;
  virtual std::string BrowserURL() const = 0;
  virtual std::string CaptureURL() const = 0;
  virtual void StopSession() = 0;
  virtual void Decide(const std::string& requestID, bool accept) = 0;
};
using RemoteHostFactory =
    std::function<errors::Expected<std::unique_ptr<RemoteHost>>(const std::string& ipv4, bool self)>;

struct Options {
  APIClient api;
  std::string configDir;     // the "Quillmere" folder of the user's configuration
  std::string downloadsDir;  // received files
  std::string dashboardURL;  // the admin console; empty: "/dashboard" of the node's coordination server
  std::string beta;          // QUILLMERE_BETA
  RemoteHostFactory remoteHost;  // none: remote control is not offered
  std::function<void(const std::string&)> logf;
  const clock::Clock* clk = nullptr;  // the machine's when none
  // Where the peer listener goes for the node's mesh address, and where a
  // peer's routes are reached; none: "<ipv4>:41115" ("[v6]:41115").
  std::function<std::string(const std::string& ipv4)> listenAddr;
  std::function<std::string(const std::string& ipv4)> peerAddr;
  bool clipSim = false;  // QUILLMERE_CLIP_SIM: the loopback clipboard harness
};

// A change of remote.json: the changed settings, also when they could not
// be written (error then says why).
struct SettingsChange {
  Json settings;
  std::optional<errors::Error> error;
};

class App;
class ClipSync;
class ViewerRelay;
class Drops;

class App {
 public:
  App(Options opts, Shell& shell);
  ~App();

  // One bound operation: the result as JSON (null for none), or the error
  // whose text the page shows.
  errors::Expected<Json> Call(std::string_view op, const Json& args);
  // Every operation Call knows, sorted.
  static std::vector<std::string> Operations();

  // The `State` record (one status read).
  Json State();
  // One polling pass; emits "state" when the record's text changed.
  void Pass();
  // Passes at once and then every 1.5 s on the context's clock until it ends.
  void Watch(const task::Context& ctx);
  // Failed status reads in a row after which a running remote-control host
  // is closed.
  static constexpr int kHostGraceReads = 3;

  bool HasFeature(std::string_view name) QM_EXCLUDES(mu_);
  // The last status document (the page's subset), if any.
  std::optional<Json> Snapshot() QM_EXCLUDES(mu_);
  // The user's machine behind a caller's "host:port", from the last status
  // document: a `Peer` record.
  std::optional<Json> PeerByAddr(std::string_view hostPort) QM_EXCLUDES(mu_);
  // The per-user settings (remote.json).
  Json Settings() QM_EXCLUDES(settingsMu_);
  // A read-change-write of remote.json under the settings lock.
  SettingsChange UpdateSettings(const std::function<void(Json&)>& change) QM_EXCLUDES(settingsMu_);
  // Watches the session's clipboard until the context ends.
  void WatchClipboard(const task::Context& ctx);
  // The shared clipboard.
  ClipSync& Clipboard() { return *clip_; }
  // The app's receivers on the peer port 41115, "POST /clip/v0" (copies from
  // the user's other machines) and "POST /drop/v0" (files into Downloads), are
  // the drop package's routes over the app's view of the node (PeerNode). The
  // app's own peer listener serves them; the remote-control host mounts them
  // on its listener beside its own routes while it runs:
  //
  //   if (drop::PeerRoutes::Serves(head.Path())) return app.Peer().Admit(head);  // head hook
  //   if (drop::PeerRoutes::Serves(req.Path())) return app.Peer().Handle(ctx, req);  // handler
  const drop::PeerRoutes& Peer() const { return *peer_; }
  // The address the app's own peer listener is bound to ("" when closed).
  std::string PeerListener() const;

 private:
  // The operations of the bridge, by area: each adds its own to the table
  // (account.cpp, window.cpp, routing.cpp, agents.cpp, remote.cpp,
  // files.cpp).
  static const bridge::Table& operations();
  static void accountOperations(bridge::Table& t);
  static void windowOperations(bridge::Table& t);
  static void routingOperations(bridge::Table& t);
  static void agentOperations(bridge::Table& t);
  static void remoteOperations(bridge::Table& t);
  static void fileOperations(bridge::Table& t);

  // Reads the routing preferences, changes them and saves them whole.
  errors::Expected<Json> routingChange(const std::function<void(client::Prefs&)>& change);
  errors::Expected<Json> updateSettings(const std::function<void(Json&)>& change);
  errors::Expected<Json> remoteConnectID(const std::string& remoteID);
  const clock::Clock& clk() const { return opts_.clk ? *opts_.clk : clock::System(); }
  Json loadSettings() QM_REQUIRES(settingsMu_);
  errors::Expected<Json> updateSessions(const std::function<void(Json&)>& change);
  Json loadSessions() QM_REQUIRES(sessionsMu_);
  errors::Expected<approver::Signature> sign(const std::string& message, const std::string& reason);
  errors::Expected<Json> setUpApprover();
  Json approverState();
  void syncHost(const Json* snap);
  // The running remote-control host, or none; the caller keeps it alive.
  std::shared_ptr<RemoteHost> remote() QM_EXCLUDES(mu_);
  void agentNotices(const Json* snap);
  errors::Expected<void> login();
  // Opens the sign-in page; without a browser, the error names it.
  errors::Expected<void> openSignIn(const std::string& url);
  // The admin console: the one built in, else the node's coordination
  // server's "/dashboard"; "" when neither is known.
  std::string dashboardURL() QM_EXCLUDES(mu_);
  void logf(const std::string& line) const;

  Options opts_;
  Shell& shell_;
  // Lock order: each lock is taken alone.
  task::Mutex mu_;
  std::string setup_ QM_GUARDED_BY(mu_);
  std::optional<Json> snap_ QM_GUARDED_BY(mu_);
  // Shared with the bindings in flight: a host the poll replaces stays alive
  // (closed) until the last call that took it returns.
  std::shared_ptr<RemoteHost> host_ QM_GUARDED_BY(mu_);
  task::Mutex agentSeenMu_;
  std::set<std::string> agentSeen_ QM_GUARDED_BY(agentSeenMu_);
  task::Mutex settingsMu_;
  task::Mutex sessionsMu_;
  task::Mutex approverMu_;
  // The polling task's own: the text last emitted, the last document read
  // and the reads that failed since.
  std::string lastSent_;
  std::optional<Json> lastGoodSnap_;
  int failedReads_ = 0;
  std::string lastHostFailure_;  // the host start failure logged last
  std::unique_ptr<ClipSync> clip_;
  std::unique_ptr<Drops> drops_;
  std::unique_ptr<drop::NodeView> node_;
  std::unique_ptr<drop::PeerRoutes> peer_;
  std::unique_ptr<ViewerRelay> relay_;  // the viewer relay; listens from the first RemoteDialURL on
};

// The subset of the status document the page sees.
Json ProjectSnapshot(const daemon::Snapshot& status);
// The window size that shows a remote screen of w x h on a screen of W x H.
std::pair<int, int> FitWindow(int w, int h, int W, int H);

}  // namespace qm::desktop
