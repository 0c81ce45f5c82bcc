// What the local API asks of the service and of the features whose routes
// carry more than one call. The routes call these operations and turn their
// outcomes into answers; the service object implements Service, and each
// feature its own interface once it is built (until then its routes answer
// with NotAvailable).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/daemon/localapi/records.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/lockdown/mode.h"
#include "internal/task/context.h"

namespace qm::daemon {

// The status an error answer should carry when it is not the route's usual
// one (a validation error among local file errors, a feature that is not
// available), found with Error::As<HTTPStatus>().
struct HTTPStatus {
  int code = 0;
};

// An error answered with the given status and the error's text.
errors::Error WithStatus(int code, std::string message);

// The refusal of a feature this service does not offer yet (409): "<what>
// isn't available on this service yet".
errors::Error NotAvailable(std::string_view what);

// What LoginWithKey gives when the node is logged in already (409).
extern const errors::Error ErrAlreadyLoggedIn;  // "already logged in"

// The facts about the node's registration that decide whether a login
// would replace it.
struct Registration {
  bool registered = false;  // the node state holds a node token
  std::string serverUrl;    // the server the service would use now (EffectiveServerURL)
};

class Service {
 public:
  virtual ~Service() = default;

  // The connection and the status document.
  virtual Snapshot Status() = 0;
  // The status document as the JSON text Marshal writes for Status(); a
  // service may write it without building the document first.
  virtual errors::Expected<std::string> StatusText();
  // The status document as soon as the state is no longer `state`, or as it
  // is once `wait` has passed or ctx has ended. A service that cannot wait
  // answers at once.
  virtual Snapshot StatusChange(const task::Context& ctx, std::string_view state, std::chrono::milliseconds wait) {
    (void)ctx, (void)state, (void)wait;
    return Status();
  }
  virtual errors::Expected<void> Up() = 0;
  // Errors are local failures (the preferences could not be saved); the
  // tunnel is down all the same.
  virtual errors::Expected<void> Down() = 0;
  // Begins or joins a browser login; gives the login page.
  virtual errors::Expected<std::string> Login(const std::string& serverURL) = 0;
  virtual errors::Expected<void> LoginWithKey(const std::string& serverURL, const std::string& authKey,
                                              const std::string& hostname) = 0;
  virtual errors::Expected<void> Logout() = 0;
  virtual Registration CurrentRegistration() = 0;
  // The service's state directory (routing.json lives there).
  virtual std::string StateDir() = 0;

  // Pokes the control client to re-read its routing preferences and poll at
  // once; never waits.
  virtual void Poke() = 0;

  // The agents and terminal switches.
  virtual bool AgentsOff() = 0;
  virtual void SetAgentsOff(bool off) = 0;
  virtual bool TerminalOn() = 0;
  virtual void SetTerminalOn(bool on) = 0;
  // The agent requests; challenges only when asked for.
  virtual std::vector<AgentRequest> AgentRequests(bool withChallenges) = 0;

  // The node's owner on this machine (owner.h); none when unknown.
  virtual std::optional<uid_t> Owner() { return std::nullopt; }
  // The local user who brought the node up (never root, which keeps the
  // owner recorded before).
  virtual void NoteOwner(uid_t uid) { (void)uid; }

};

// What the service's features hook into: the status records, the end of the
// service's work and its start. Each feature adds its own hooks; every list
// runs in the order its hooks were added.
struct Hooks {
  // Each status record the control client hands in, on its task.
  std::vector<std::function<void(const client::StatusRef& status)>> onStatus;
  // After each status record, each as a task of the service's own; it ends
  // when its context does.
  std::vector<std::function<void(const task::Context& ctx)>> afterStatus;
  // The service's work (tunnel or login) has stopped.
  std::vector<std::function<void()>> onWorkStopped;
  // The owner switched terminal sessions off.
  std::vector<std::function<void()>> onTerminalOff;
  // Start, before it takes the service lock.
  std::vector<std::function<void()>> onStart;
  // Started by Start as tasks of the service's own; they must not take the
  // service lock before Start ends, and end when their context does.
  std::vector<std::function<void(const task::Context& ctx)>> startTasks;

  // What the service reads of one feature each; none: nothing to report.
  // What each map request reports about this machine's protection.
  std::function<client::SecurityReport()> security;
  // The self-update record of the status document (none: idle).
  std::function<UpdateStatus()> updateStatus;
  // The agent requests (challenges only when asked for).
  std::function<std::vector<AgentRequest>(bool withChallenges)> agentRequests;

  // Appends the lists of more to these, in order, and takes each of its
  // single readers that is set.
  void Add(Hooks more);
};

// The served services.
class ServeConfig {
 public:
  virtual ~ServeConfig() = default;
  // The configuration as {"entries": [...]}; errors are local file errors.
  virtual errors::Expected<jsonx::Raw> Entries() = 0;
  // Adds or removes an entry; errors are validation errors (400) unless
  // they carry their own status.
  virtual errors::Expected<jsonx::Raw> ApplyServe(const ServeRequest& req) = 0;
};

// Device signing through the control client.
class DeviceSigning {
 public:
  virtual ~DeviceSigning() = default;
  virtual errors::Expected<jsonx::Raw> GetLock(const task::Context& ctx) = 0;
  // Init gives the secrets and signed devices even when it failed after
  // making them.
  struct InitResult {
    std::vector<std::string> secrets;
    std::vector<std::string> signedDevices;
    std::optional<errors::Error> error;
  };
  // Signs the chosen machines only.
  virtual InitResult LockInit(const task::Context& ctx, const std::vector<std::string>& keys,
                              const std::vector<std::string>& machines) = 0;
  // Gives the devices whose signatures came from a removed key.
  virtual errors::Expected<std::vector<std::string>> LockChangeKeys(const task::Context& ctx,
                                                                const std::vector<std::string>& keys,
                                                                bool remove) = 0;
  virtual errors::Expected<std::vector<std::string>> LockSign(const task::Context& ctx,
                                                          const std::vector<std::string>& machines) = 0;
  virtual errors::Expected<void> LockDisable(const task::Context& ctx, const std::string& secret) = 0;
};

// Lockdown and the emergency key; the results are the lockdown documents.
class LockdownControl {
 public:
  virtual ~LockdownControl() = default;
  // Where lockdown stands.
  virtual lockdown::Mode LockdownState() = 0;
  virtual errors::Expected<jsonx::Raw> LockdownStatus() = 0;
  virtual errors::Expected<jsonx::Raw> LockdownOn(bool web, const std::vector<std::string>& allow) = 0;
  virtual errors::Expected<jsonx::Raw> LockdownConfirm() = 0;
  virtual errors::Expected<jsonx::Raw> LockdownOff() = 0;
  virtual errors::Expected<jsonx::Raw> EmergencyRotate() = 0;
};

}  // namespace qm::daemon
