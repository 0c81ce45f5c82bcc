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
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/daemon/localapi/localclient.h"
#include "internal/errors/errors.h"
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
  errors::Expected<Json> Get(std::string_view path) const;
  errors::Expected<Json> Post(std::string_view path, const std::optional<Json>& body) const;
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
  virtual void OpenBrowser(const std::string& url) = 0;
  virtual void SetClipboard(const std::string& text) = 0;
  virtual std::string ClipboardText() = 0;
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
  // Starts the program again about a second from now; the caller quits.
  virtual errors::Expected<void> Relaunch() = 0;
  // Asks for a password in a modal dialog of the session (the typed text
  // hidden); none when the user cancels.
  virtual std::optional<std::string> AskPassword(const std::string& title, const std::string& message) {
    (void)title, (void)message;
    return std::nullopt;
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
  std::string dashboardURL;  // the admin console
  std::string beta;          // QUILLMERE_BETA
  RemoteHostFactory remoteHost;  // none: remote control is not offered
  std::function<void(const std::string&)> logf;
};

class App {
 public:
  App(Options opts, Shell& shell);
  ~App();

  // One bound operation: the result as JSON (null for none), or the error
  // whose text the page shows.
  errors::Expected<Json> Call(std::string_view op, const Json& args);
  // Every operation Call knows.
  static const std::vector<std::string>& Operations();

  // The `State` record (one status read).
  Json State();
  // One polling pass; emits "state" when the record's text changed.
  void Pass();
  // Passes at once and then every 1.5 s on the context's clock until it ends.
  void Watch(const task::Context& ctx);

  bool HasFeature(std::string_view name) QM_EXCLUDES(mu_);

 private:
  errors::Expected<Json> routingChange(const char* key, Json value);
  errors::Expected<Json> updateSettings(const std::function<void(Json&)>& change);
  Json loadSettings() QM_REQUIRES(settingsMu_);
  errors::Expected<Json> updateSessions(const std::function<void(Json&)>& change);
  Json loadSessions() QM_REQUIRES(sessionsMu_);
  errors::Expected<Json> sign(const std::string& message, const std::string& reason);
  errors::Expected<Json> setUpApprover();
  Json approverState();
  void syncHost(const Json* snap);
  void agentNotices(const Json* snap);
  errors::Expected<void> login();
  void logf(const std::string& line) const;

  Options opts_;
  Shell& shell_;
  // Lock order: each lock is taken alone.
  task::Mutex mu_;
  std::string setup_ QM_GUARDED_BY(mu_);
  std::optional<Json> snap_ QM_GUARDED_BY(mu_);
  std::unique_ptr<RemoteHost> host_ QM_GUARDED_BY(mu_);
  task::Mutex agentSeenMu_;
  std::set<std::string> agentSeen_ QM_GUARDED_BY(agentSeenMu_);
  task::Mutex settingsMu_;
  task::Mutex sessionsMu_;
  task::Mutex approverMu_;
  std::string lastSent_;  // the polling task's own
  std::optional<Json> lastPassSnap_;
};

// The subset of the status document the page sees.
Json ProjectSnapshot(const Json& status);
// The window size that shows a remote screen of w x h on a screen of W x H.
std::pair<int, int> FitWindow(int w, int h, int W, int H);

}  // namespace qm::desktop
