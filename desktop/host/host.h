// The remote-control host: the peer listener on the node's mesh address
// (TLS and plain HTTP on port 41115 by the first byte, with the machine's
// certificate), the peer routes (the session websocket, the viewer page and
// its assets, the platform name, and the app's clipboard and drop routes
// mounted beside them), the loopback capture listener that capture sources
// connect back to, the certificate keeper, and the sessions.
//
// Everything the host needs of the app and of the machine comes in through
// Env, so the host runs in tests without a display or a service.
//
// Lock order: the host's mu_ and certMu_ are each taken alone; a session's own locks (those of
// remote::Streams and remote::SessionClipboard) are never taken under it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/remote/gating.h"
#include "desktop/remote/input.h"
#include "desktop/remote/origin.h"
#include "desktop/remote/platform.h"
#include "desktop/remote/protocol.h"
#include "desktop/remote/session.h"
#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netio/http_server.h"
#include "internal/netio/tls_cert.h"
#include "internal/netio/websocket.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

namespace qm::host {

inline constexpr std::uint16_t kPeerPort = 41115;
inline constexpr std::chrono::hours kCertRenewEvery{12};
inline constexpr std::chrono::minutes kCertRetryEvery{30};
inline constexpr std::size_t kViewerReadLimit = 131072;
inline constexpr std::size_t kCaptureReadLimit = 16 << 20;
inline constexpr int kMaxStream = 16;

// A machine of the user's network as the app's status snapshot lists it.
struct Peer {
  std::string name;
  std::string fqdn;
  std::string os;
  std::string ipv4;
};

// The per-user remote settings the host reads at each connection.
struct Settings {
  bool off = false;
  std::vector<std::string> allowed;  // FQDNs accepted without asking
};

// The capture helpers of one session (monitors beyond stream 0).
class Helpers {
 public:
  virtual ~Helpers() = default;
  virtual errors::Expected<void> Start(int slot, const std::string& url) = 0;
  virtual bool Running(int slot) const = 0;
  virtual void StopAll() = 0;
};

struct Env {
  // The app.
  std::function<std::optional<Peer>(std::string_view hostPort)> peerByAddr;
  remote::HasFeature hasFeature;
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
  std::function<void()> showWindow;
  std::function<Settings()> settings;
  // POST /localapi/v0/cert: the PEM chain and key.
  std::function<errors::Expected<std::pair<std::string, std::string>>(const task::Context&)> fetchCert;
  // POST /localapi/v0/remote-session: the reason to end ("" to go on, also on failure).
  std::function<std::string(const std::string& id, const std::string& viewer, std::string_view state)> report;
  // The app's clipboard and drop routes, mounted on the peer listener.
  std::function<bool(std::string_view path)> peerServes;
  netio::HeadHook peerAdmit;
  netio::Handler peerHandle;

  // The machine.
  // Captures the main display (with its sound) into the URL until quit ends.
  std::function<errors::Expected<void>(const std::string& url, const task::Context& quit)> nativeCapture;
  std::function<std::unique_ptr<Helpers>()> makeHelpers;
  // The active monitors; none: the input back end's.
  std::function<std::vector<remote::Display>()> displays;
  remote::InputBackend* input = nullptr;       // none: input is dropped, no monitors
  remote::WindowSystem* windows = nullptr;     // none: empty window lists
  remote::Clipboard* clipboard = nullptr;      // none: no session clipboard
  const remote::LocalActivity* local = nullptr;  // none: the local user is never active
  // Watches the local user's input into `local` until the context ends; run
  // for each session from another machine.
  std::function<void(const task::Context&)> watchLocal;

  const clock::Clock* clk = nullptr;  // the machine's when none
  logger::Logf logf;
  // What this machine calls its OS towards viewers ("/remote/v0/os", its own
  // requests).
  std::string os = "linux";
  remote::WebView webView{"app", "quillmere"};
  // Where the listeners go; empty: "<ipv4>:41115" and "127.0.0.1:41115".
  std::string listenAt;
  std::string selfListenAt;
  std::chrono::milliseconds firstByteTimeout{std::chrono::seconds(10)};
};

class Host {
 public:
  // Starts listening and serving; nothing runs when it fails.
  static errors::Expected<std::unique_ptr<Host>> Start(Env env, const std::string& ipv4, bool self);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // "<ipv4>:41115" ("[v6]:41115").
  std::string ListenAddr() const { return addr_; }
  bool Self() const { return self_; }
  // Where the listeners are bound ("" for a loopback listener that could not open).
  std::string PeerAddress() const;
  std::string SelfAddress() const;
  // "ws://127.0.0.1:<port>/capture?token=<token>".
  std::string CaptureURL() const { return localURL_; }
  // "https://<first DNS name of the certificate>:41115"; "" without one.
  std::string BrowserURL() const;
  // The current certificate, or "no certificate yet".
  errors::Expected<std::shared_ptr<const netio::Certificate>> Certificate() const;

  // Ends the current session without a "closed" message.
  void Stop() QM_EXCLUDES(mu_);
  // The user's answer to a waiting request.
  void Decide(const std::string& requestID, bool accept) { admission_.Decide(requestID, accept); }
  // Stops the certificate keeper and the session, closes the listeners.
  void Close() QM_EXCLUDES(mu_);

  struct Session;

 private:
  Host(Env env, std::string ipv4, bool self);
  netio::Response route(const task::Context& ctx, const netio::Request& req);
  netio::Admission admit(const netio::Request& head);
  // The refusal of a request by its head; caller gets the known machine.
  std::optional<netio::Response> gate(const netio::Request& head, std::optional<Peer>* caller) const;
  netio::Response connect(const netio::Request& req);
  netio::Response capture(const netio::Request& req) QM_EXCLUDES(mu_);
  void runViewer(const task::Context& ctx, std::unique_ptr<netio::WebSocket> ws, const Peer& peer, bool viewerSelf);
  void keepCert(const task::Context& quit);
  std::vector<std::string> names() const;
  std::shared_ptr<Session> current() const QM_EXCLUDES(mu_);
  nlohmann::json requestJSON(const Session& s) const;

  Env env_;
  const clock::Clock& clk_;
  const std::string ipv4_;
  const std::string addr_;
  const bool self_;
  std::string token_;
  std::string localURL_;
  remote::Admission admission_;
  remote::Injector injector_;

  struct Servers;
  std::unique_ptr<Servers> servers_;
  task::Group tasks_;  // the certificate keeper

  std::shared_ptr<const netio::Certificate> cert() const QM_EXCLUDES(certMu_);

  // The current certificate: written by the keeper, read by handshakes.
  mutable task::Mutex certMu_;
  std::shared_ptr<const netio::Certificate> cert_ QM_GUARDED_BY(certMu_);

  mutable task::Mutex mu_;
  std::shared_ptr<Session> session_ QM_GUARDED_BY(mu_);  // the accepted one
  bool closed_ QM_GUARDED_BY(mu_) = false;
};

// 16 random bytes as 32 lower-case hex digits.
std::string RandomID();

}  // namespace qm::host
