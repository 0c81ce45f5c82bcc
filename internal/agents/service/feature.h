// The service's agent features: jobs handed out through the network map
// ("agent-job:" features), local jobs asked for by an agent on this machine
// (POST agent/job), the peer job listener on port 41119 of the node's mesh
// address through which another of the user's machines hands this one a job,
// the agent requests this machine's user may answer ("agent-ask:" features)
// and this machine's own requests waiting for a decision, the approver key,
// and the audit log of local decisions.
//
// A job of the local road runs only once the coordination server's request
// is "approved": at once when its first answer says so (nothing needed a
// person's yes), or after a person allowed it. The coordination server
// judges approver signatures; this service only carries them. A denial, any
// other final word, a lapse or an error never lets a job run. The machine
// that runs a job fetches it from the coordination server itself, and runs a
// job id that a peer hands it only once.
//
// Closing the peer job listener stops accepting at once and never waits:
// the old listener drains on a task of its own, and the jobs it is serving
// finish within their own limits (they end early only when the service
// stops).
//
// Locks: statusMu_ (the last status record), jobsMu_ (the seen-set of map
// jobs and the ids of peer jobs run), mu_ (the agents lock: requests and
// the listener) and the approval waits' lock are never held together, nor
// across a call to the coordination server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agents/records/job.h"
#include "internal/agents/records/local.h"
#include "internal/agents/records/requests.h"
#include "internal/agents/service/routes.h"
#include "internal/approver/records.h"
#include "internal/client/records/feature_records.h"
#include "internal/client/records/records.h"
#include "internal/clock/clock.h"
#include "internal/daemon/feature.h"
#include "internal/daemon/service.h"
#include "internal/httpc/client.h"
#include "internal/logger/logger.h"
#include "internal/netio/http_server.h"
#include "internal/task/pool.h"
#include "internal/task/mutex.h"

namespace qm::agents {

// The coordination server as the agent features use it.
class AgentCoordinator {
 public:
  virtual ~AgentCoordinator() = default;
  virtual errors::Expected<void> Cancel(const task::Context& ctx, const std::string& id, const std::string& reason) = 0;
  virtual errors::Expected<void> Decide(const task::Context& ctx, const std::string& id, bool allow,
                                        const std::optional<approver::Signature>& sig) = 0;
  // The job of a dashboard job id or of an allowed request; from: the asking
  // machine's mesh address, or empty.
  virtual errors::Expected<Job> Fetch(const task::Context& ctx, const std::string& id,
                                                const std::string& from) = 0;
  virtual errors::Expected<LocalRequest> Get(const task::Context& ctx, const std::string& id) = 0;
  virtual errors::Expected<void> Report(const task::Context& ctx, const std::string& id,
                                        const Result& result) = 0;
  virtual errors::Expected<LocalRequest> Request(const task::Context& ctx,
                                                         const NewLocalRequest& req) = 0;
};

// The coordinator through the control client's calls with the node state of
// that directory.
std::shared_ptr<AgentCoordinator> NodeCoordinator(std::string stateDir);

// The waits of the local road; tests may shorten nothing: they run on a fake
// clock.
inline constexpr std::chrono::seconds kApprovalPoll{2};
inline constexpr std::chrono::seconds kApprovalPollLimit{15};
inline constexpr std::chrono::minutes kApprovalWait{5};
inline constexpr std::chrono::seconds kCoordCall{30};
inline constexpr std::chrono::seconds kCancelCall{15};
inline constexpr std::chrono::hours kJobIdsKept{2};
// The agent feature's threads at most (map jobs, request fetches, listener
// drains). Jobs run in parallel and none waits for another: the cap only
// keeps a flood of job ids from exhausting the process, as the other pools'
// do. Past it, work waits in the pool's queue holding no thread, and each
// job ends within its own time limit, so a wait is bounded.
inline constexpr std::size_t kJobThreads = 1024;
// A peer job id that ran here is refused for as long as the coordination
// server may hand it out; at most this many ids are kept, beyond which new
// peer jobs are refused until old ids expire.
inline constexpr std::chrono::hours kPeerJobIdsKept{2};
inline constexpr std::size_t kPeerJobIdsMax = 4096;
// How long a closed listener lets the jobs it serves go on: the fetch, the
// longest run with the shell's wait for its output, and the report.
inline constexpr std::chrono::seconds kPeerJobDrain{30 + 600 + 5 + 30 + 5};

struct AgentJobsConfig {
  std::string stateDir;
  logger::Logf logf;
  const clock::Clock* clk = nullptr;  // the machine's when none
  // The service state and the owner's off switch (read without the agents
  // lock).
  std::function<daemon::ServiceState()> state;
  std::function<bool()> agentsOff;
  // None: the node's calls for stateDir.
  std::shared_ptr<AgentCoordinator> coord;
  // Runs a job; none: RunJob.
  std::function<Result(const task::Context&, const Job&)> run;
  // Where the listener goes for a mesh address; none: "<ipv4>:41119".
  std::function<std::string(const std::string& ipv4)> listenAddr;
  // The URL of a peer's job route for its mesh address; none:
  // "http://<ipv4>:41119/agent/v0/job".
  std::function<std::string(const std::string& ipv4)> peerURL;
  std::size_t maxThreads = kJobThreads;
};

class AgentJobs final : public AgentCalls, public daemon::Feature {
 public:
  explicit AgentJobs(AgentJobsConfig cfg);
  ~AgentJobs() override;
  AgentJobs(const AgentJobs&) = delete;
  AgentJobs& operator=(const AgentJobs&) = delete;

  std::string_view Name() const override { return "agent jobs"; }
  // Adds the status and work-stopped hooks and the requests of the status
  // document.
  void Hook(daemon::Hooks& hooks) override;
  // The agent job, request and approver routes (AgentRoutes) over this.
  void AddRoutes(daemon::Routes& routes) override { AgentRoutes(routes, *this, cfg_.logf); }
  // Each status record: takes new map jobs, follows the announced requests
  // and opens, moves or closes the peer job listener.
  void onStatus(const client::StatusRef& record) QM_EXCLUDES(statusMu_, jobsMu_, mu_);
  // The work stopped: closes the listener (without waiting for the jobs it
  // serves).
  void closeAgentListener() QM_EXCLUDES(mu_);
  // Waits until no task it started (jobs, fetches, polls) runs, for tests.
  void Idle();
  // The local jobs waiting for their approval between two polls (holding
  // no thread), for tests.
  std::size_t ApprovalWaits() const;
  // The counts of its pool, for tests.
  task::Pool::Counts Threads() const { return pool_.Stats(); }
  // Closes the listener, ends the approval waits (as if their callers had
  // gone), then cancels and waits for every task it started.
  void Stop() override;

  // The requests the status document and GET agent/requests show.
  std::vector<AgentRequest> Requests(bool withChallenges) QM_EXCLUDES(mu_);
  // The listener's bound address ("" when closed), for tests.
  std::string Bound() QM_EXCLUDES(mu_);

  // AgentCalls.
  // A local job: the checks, the request to the coordination server and,
  // when approved at once, the run happen on the calling thread; a request
  // that needs a person's yes is polled from the pool with no thread
  // waiting between polls, and the job then runs and answers on the pool.
  void LocalJob(const task::Context& ctx, const LocalJobRequest& req, LocalJobDone done) override
      QM_EXCLUDES(statusMu_, mu_);
  // The same, waiting for the outcome.
  errors::Expected<LocalJobResponse> LocalJob(const task::Context& ctx, const LocalJobRequest& req)
      QM_EXCLUDES(statusMu_, mu_);
  errors::Expected<void> DecideAgentRequest(const task::Context& ctx, const std::string& id, bool allow,
                                            const std::optional<approver::Signature>& signature) override
      QM_EXCLUDES(mu_);
  errors::Expected<jsonx::Raw> GetApprover(const task::Context& ctx) override;
  std::optional<jsonx::Raw> LoadSentApprover() override;
  errors::Expected<void> SetApprover(const task::Context& ctx, const approver::Key& key) override;
  errors::Expected<void> SaveSentApprover(const approver::Key& key) override;
  errors::Expected<void> RemoveApprover(const task::Context& ctx) override;
  void ForgetSentApprover() override;
  errors::Expected<jsonx::Raw> PendingApprovers(const task::Context& ctx) override;
  errors::Expected<void> VouchApprover(const task::Context& ctx, const daemon::VouchRequest& req) override;
  errors::Expected<std::string> ApproverChallenge(const task::Context& ctx) override;
  errors::Expected<void> DeviceOnlyOff(const task::Context& ctx, const daemon::DeviceOnlyOffRequest& req) override;

  // The peer job route (the listener's handler and head hook), for tests.
  netio::Response peerJob(const task::Context& ctx, const netio::Request& req) QM_EXCLUDES(statusMu_, mu_);
  netio::Admission admit(const netio::Request& head) QM_EXCLUDES(statusMu_, mu_);

  // One dashboard job's whole road (fetch, permission, run, report).
  void doJob(const task::Context& ctx, const std::string& id) QM_EXCLUDES(statusMu_, jobsMu_);

 private:
  struct view {
    bool running = false;
    client::Status status;
  };
  view snapshot() QM_EXCLUDES(statusMu_);
  AgentCoordinator& coord();
  void takeJobs(const std::vector<std::string>& features) QM_EXCLUDES(jobsMu_);
  void syncAsks(const std::vector<std::string>& features) QM_EXCLUDES(mu_);
  void fetchAsk(const task::Context& ctx, const std::string& id) QM_EXCLUDES(mu_);
  void syncAgentListener(const client::Status& st) QM_EXCLUDES(mu_);
  // Waits for the answer to request id without holding a thread: polls
  // every kApprovalPoll on the pool, for at most kApprovalWait, and gives
  // the final request (or why there is none) to then, on the pool. The
  // caller's end finishes the wait at once.
  void waitAnswer(const task::Context& ctx, const std::string& id,
                  std::function<void(errors::Expected<LocalRequest>)> then);
  struct approvalWait;
  struct waitBook;
  void sleepThenPoll(const std::shared_ptr<approvalWait>& w);
  void poll(const std::shared_ptr<approvalWait>& w);
  // Ends every wait (as if its caller had gone), for good.
  void endWaits();
  // A local job once its request is decided (or the wait failed).
  struct localJob;
  void afterAnswer(const std::shared_ptr<localJob>& job, errors::Expected<LocalRequest> answered,
                   const std::string& id) QM_EXCLUDES(statusMu_, mu_);
  void runApproved(const std::shared_ptr<localJob>& job, const LocalRequest& final, bool waited)
      QM_EXCLUDES(statusMu_);
  // The last gate before a job of the local road runs here: the approval,
  // the asking machine, the permission rule. The status is 200 or 403.
  std::pair<Result, int> runLocal(const task::Context& ctx, const std::string& from,
                                            const Job& job) QM_EXCLUDES(statusMu_);
  void reportLocal(const std::string& id, Result result);
  errors::Expected<Result> sendPeerJob(const task::Context& ctx, const std::string& ipv4,
                                                 const std::string& id);
  void cancelRequest(const std::string& id, const std::string& reason);
  void logLocal(const std::string& machine, const std::string& decision, const LocalJobRequest& req,
                const Result& result);
  Result run(const task::Context& ctx, const Job& job);
  std::optional<netio::Response> peerGate(const netio::Request& head) QM_EXCLUDES(statusMu_, mu_);
  // Notes that the peer job with this id runs now; a refusal when it ran
  // before or too many ids are kept.
  std::optional<netio::Response> takePeerJob(const std::string& id) QM_EXCLUDES(jobsMu_);
  // Stops a listener accepting and lets the requests it serves finish, on a
  // task of its own.
  void drain(std::unique_ptr<netio::HTTPServer> srv);

  AgentJobsConfig cfg_;
  const clock::Clock& clk_;
  std::shared_ptr<AgentCoordinator> nodeCoord_;
  std::shared_ptr<httpc::Client> http_;
  // The context of the calls made after the caller has gone (cancelling,
  // reporting): bounded by their own limits.
  task::Context base_;

  task::Mutex statusMu_;
  client::StatusRef last_ QM_GUARDED_BY(statusMu_);

  task::Mutex jobsMu_;
  std::map<std::string, clock::MonoTime> seen_ QM_GUARDED_BY(jobsMu_);
  std::map<std::string, clock::MonoTime> peerRan_ QM_GUARDED_BY(jobsMu_);

  task::Mutex mu_;  // the agents lock
  std::map<std::string, AgentRequest> asks_ QM_GUARDED_BY(mu_);
  std::map<std::string, AgentRequest> mine_ QM_GUARDED_BY(mu_);
  std::unique_ptr<netio::HTTPServer> server_ QM_GUARDED_BY(mu_);
  std::string addr_ QM_GUARDED_BY(mu_);

  // Starts fn on the pool, counted in work_ for Idle.
  void goTask(std::function<void(const task::Context&)> fn);
  // The approval waits, shared with their timers and the callers'
  // contexts, which may outlive this.
  std::shared_ptr<waitBook> waits_;
  // Declared before the pool, so that it outlives the work the pool runs.
  task::Pool::Tasks work_;
  // Map jobs, request fetches and listener drains. Threads are capped, not
  // work: past maxThreads at once the rest waits in the pool's queue.
  task::Pool pool_;
};

}  // namespace qm::agents
