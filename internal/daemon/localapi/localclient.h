// The command line's client of the service's local API. Every call reads
// the token file afresh (so a restarted service's new token is picked up),
// adds the root token where an administrator action needs it and the caller
// can read it, has a time limit, and turns every failure into one short
// sentence: the service's own error text, or that the service isn't running
// or didn't answer in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/records/feature_records.h"
#include "internal/daemon/localapi/records.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/task/context.h"

namespace qm::daemon {

// No token file, or nothing answers at the address.
extern const errors::Error ErrNotRunning;  // "the Quillmere service isn't running"
// The call's time limit passed.
extern const errors::Error ErrNoAnswer;  // "the Quillmere service didn't answer in time"
// The root-token file cannot be read: the caller is not an administrator.
extern const errors::Error ErrNeedsSudo;  // "run it with sudo"

class LocalClient {
 public:
  // host:port of the local API; empty means "127.0.0.1:41113".
  std::string Addr;
  // The token file; empty means "/var/run/corvale/localapi.token".
  std::string TokenPath;
  // When not zero, the limit of every call in place of its own.
  std::chrono::milliseconds Timeout{0};

  errors::Expected<Snapshot> Status() const;
  // Whether this user may not read the token file (outside the group that
  // may use the service), as against a service that is simply not running.
  bool TokenDenied() const;
  // The status once the state is no longer `state`, waiting up to `wait`
  // (the service caps it at 30 s); a service that cannot wait answers at once.
  errors::Expected<Snapshot> StatusChange(std::string_view state, std::chrono::milliseconds wait) const;
  // A browser login; gives the login page. Carries the root token when the
  // caller can read it: the service asks for it before a login that would
  // replace the registration or change the coordination server.
  errors::Expected<std::string> Login(const std::string& serverURL) const;
  errors::Expected<void> LoginWithKey(const std::string& serverURL, const std::string& authKey,
                                      const std::string& hostname) const;
  errors::Expected<void> Up() const;
  errors::Expected<void> Down() const;
  errors::Expected<void> Logout() const;
  errors::Expected<client::Prefs> Routing() const;
  // Saves the whole preferences; gives them as saved.
  errors::Expected<client::Prefs> SetRouting(const client::Prefs& prefs) const;
  // The served services as {"entries": [...]}.
  errors::Expected<jsonx::Raw> ServeStatus() const;
  errors::Expected<jsonx::Raw> Serve(const ServeRequest& req) const;
  errors::Expected<std::vector<AgentRequest>> AgentRequests() const;
  errors::Expected<bool> AgentsOff() const;
  errors::Expected<void> SetAgentsOff(bool off) const;
  errors::Expected<bool> TerminalOn() const;
  errors::Expected<void> SetTerminalOn(bool on) const;
  errors::Expected<LocalJobResponse> LocalJob(const LocalJobRequest& req) const;
  errors::Expected<void> ReportClip(const std::string& text) const;
  errors::Expected<void> ReportClipImage(const jsonx::Bytes& png) const;
  // The wake result as its JSON object.
  errors::Expected<jsonx::Raw> Wake(const std::string& machine) const;
  // The first copy newer than `after`, waiting up to `wait`; empty when none
  // came.
  errors::Expected<jsonx::Raw> ClipInbox(std::uint64_t after, std::chrono::seconds wait) const;
  // The device-signing status as its JSON object.
  errors::Expected<jsonx::Raw> LockStatus() const;
  // Device-signing changes: always with the root token.
  errors::Expected<LockResult> Lock(const LockRequest& req) const;

  // The lockdown status document.
  errors::Expected<jsonx::Raw> LockdownStatus() const;
  // Lockdown on, confirm or off, and a new emergency key: always with the
  // root token; the answers are the lockdown result documents.
  errors::Expected<jsonx::Raw> Lockdown(const LockdownRequest& req) const;
  errors::Expected<jsonx::Raw> EmergencyRotate() const;

  // The self-update's status, and an update started now.
  errors::Expected<UpdateStatus> CheckUpdate() const;
  errors::Expected<void> InstallUpdate() const;
  // The machine behind a remote-screen id.
  errors::Expected<client::RemoteHost> LinkRemote(const std::string& remoteId) const;
  // The desktop app's decision on an agent request waiting here.
  errors::Expected<void> DecideAgentRequest(const std::string& id, const AgentDecision& decision) const;
  // This computer's approver key as the coordination server sees it, the
  // key handed to it and taken back, and the other machines' keys waiting
  // to be vouched for. All but the status are the desktop app's alone.
  errors::Expected<agents::ApproverStatus> Approver() const;
  errors::Expected<void> SetApprover(const approver::Key& key) const;
  errors::Expected<void> RemoveApprover() const;
  errors::Expected<std::vector<agents::PendingApprover>> PendingApprovers() const;
  // A challenge for the next signature of the approver key.
  errors::Expected<std::string> ApproverChallenge() const;
  errors::Expected<void> VouchApprover(const VouchRequest& req) const;
  errors::Expected<void> DeviceOnlyOff(const DeviceOnlyOffRequest& req) const;

  // The time limit of LocalJob for a job's own limit in seconds.
  static std::chrono::seconds localJobLimit(int timeoutSeconds);
  // The path of ClipInbox.
  static std::string clipInboxPath(std::uint64_t after, std::chrono::seconds wait);

  // The core: one request with the access token (and the root token when
  // given). body: JSON text or none; result: decodes a 2xx answer, or none.
  using Decoder = std::function<errors::Expected<void>(std::string_view body)>;
  errors::Expected<void> send(std::chrono::milliseconds limit, const std::string& rootToken, std::string_view method,
                              std::string_view path, const std::optional<std::string>& body,
                              const Decoder& result) const;
  // The same under a context of the caller's: its end ends the call (with
  // the context's error).
  errors::Expected<void> send(const task::Context& parent, std::chrono::milliseconds limit,
                              const std::string& rootToken, std::string_view method, std::string_view path,
                              const std::optional<std::string>& body, const Decoder& result) const;
  // With the root token (60 s); ErrNeedsSudo when its file cannot be read.
  errors::Expected<void> doRoot(std::string_view method, std::string_view path,
                                const std::optional<std::string>& body, const Decoder& result) const;
  // doRoot, or the plain token (30 s) when the caller cannot read the root
  // token.
  errors::Expected<void> doAsRootIfCan(std::string_view method, std::string_view path,
                                       const std::optional<std::string>& body, const Decoder& result) const;

 private:
  std::string tokenPath() const;
  template <class T>
  errors::Expected<T> fetch(std::chrono::milliseconds limit, std::string_view method, std::string_view path,
                            const std::optional<std::string>& body) const;
};

}  // namespace qm::daemon
