#include "internal/agents/service/feature.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/agents/local.h"
#include "internal/agents/runner.h"
#include "internal/agents/service/calls.h"
#include "internal/approver/records.h"
#include "internal/client/api.h"
#include "internal/daemon/peerhttp.h"
#include "internal/daemon/routes.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::agents {

using namespace std::chrono_literals;
using daemon::answer;
using daemon::DeviceOnlyOffRequest;
using daemon::HasFeature;
using daemon::Hooks;
using daemon::HostOf;
using daemon::OwnPeer;
using daemon::PlainAnswer;
using daemon::Refuse;
using daemon::ServiceState;
using daemon::VouchRequest;
using daemon::Within;

namespace {

class nodeCoordinator final : public AgentCoordinator {
 public:
  explicit nodeCoordinator(std::string dir) : dir_(std::move(dir)) {}
  errors::Expected<void> Cancel(const task::Context& ctx, const std::string& id, const std::string& reason) override {
    return agents::CancelLocalRequest(ctx, dir_, id, reason);
  }
  errors::Expected<void> Decide(const task::Context& ctx, const std::string& id, bool allow,
                                const std::optional<approver::Signature>& sig) override {
    return agents::DecideLocalRequest(ctx, dir_, id, allow, sig);
  }
  errors::Expected<Job> Fetch(const task::Context& ctx, const std::string& id,
                                        const std::string& from) override {
    return agents::FetchLocalJob(ctx, dir_, id, from);
  }
  errors::Expected<LocalRequest> Get(const task::Context& ctx, const std::string& id) override {
    return agents::GetLocalRequest(ctx, dir_, id);
  }
  errors::Expected<void> Report(const task::Context& ctx, const std::string& id,
                                const Result& result) override {
    return agents::ReportJob(ctx, dir_, id, result);
  }
  errors::Expected<LocalRequest> Request(const task::Context& ctx,
                                                 const NewLocalRequest& req) override {
    return agents::RequestLocalJob(ctx, dir_, req);
  }

 private:
  std::string dir_;
};

std::vector<std::string> idsBehind(const std::vector<std::string>& features, std::string_view prefix) {
  std::vector<std::string> ids;
  for (const auto& f : features) {
    if (f.size() > prefix.size() && f.starts_with(prefix)) ids.push_back(f.substr(prefix.size()));
  }
  return ids;
}

bool hasLevel(const client::Status& st) {
  return HasFeature(st, "agent-level:look") || HasFeature(st, "agent-level:ask");
}

Result refused(std::string error) {
  Result r;
  r.exitCode = -1;
  r.error = std::move(error);
  return r;
}

// A content longer than 16 KiB is cut at a character boundary and says how
// much was left out.
constexpr std::size_t kListedContent = 16384;
std::string cutContent(const std::string& s) {
  if (s.size() <= kListedContent) return s;
  std::size_t cut = kListedContent;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  return fmt::format("{}\n\u2026 ({} more bytes)", s.substr(0, cut), s.size() - cut);
}

constexpr std::string_view kJobPath = "/agent/v0/job";
// The first version whose service takes jobs from peers.
constexpr std::string_view kAgentsSince = "0.8.7";

struct peerJobBody {
  std::string id;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("id", &peerJobBody::id)); }
};

}  // namespace

std::shared_ptr<AgentCoordinator> NodeCoordinator(std::string stateDir) {
  return std::make_shared<nodeCoordinator>(std::move(stateDir));
}

AgentJobs::AgentJobs(AgentJobsConfig cfg)
    : cfg_(std::move(cfg)),
      clk_(cfg_.clk != nullptr ? *cfg_.clk : clock::System()),
      nodeCoord_(NodeCoordinator(cfg_.stateDir)),
      base_(task::WithClock(task::Context(), clk_)),
      waits_(std::make_shared<waitBook>()),
      pool_({.maxThreads = cfg_.maxThreads}, task::WithClock(task::Context(), clk_)) {
  if (!cfg_.listenAddr) {
    cfg_.listenAddr = [](const std::string& ip) { return fmt::format("{}:{}", ip, kPeerJobPort); };
  }
  if (!cfg_.peerURL) {
    cfg_.peerURL = [](const std::string& ip) {
      std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
      return fmt::format("http://{}:{}{}", host, kPeerJobPort, kJobPath);
    };
  }
  if (auto c = httpc::Client::New({}); c) http_ = *c;
}

AgentJobs::~AgentJobs() { Stop(); }

void AgentJobs::Stop() {
  closeAgentListener();
  endWaits();
  pool_.Stop();
}

void AgentJobs::goTask(std::function<void(const task::Context&)> fn) { pool_.Go(work_, std::move(fn)); }

void AgentJobs::Idle() { work_.Wait(); }

void AgentJobs::Hook(Hooks& hooks) {
  hooks.onStatus.push_back([this](const client::StatusRef& st) { onStatus(st); });
  hooks.onWorkStopped.push_back([this] { closeAgentListener(); });
  hooks.agentRequests = [this](bool withChallenges) { return Requests(withChallenges); };
}

AgentCoordinator& AgentJobs::coord() { return cfg_.coord ? *cfg_.coord : *nodeCoord_; }

AgentJobs::view AgentJobs::snapshot() {
  view v;
  if (cfg_.state) v.running = cfg_.state() == ServiceState::Running;
  task::MutexLock l(statusMu_);
  if (last_) v.status = *last_;
  return v;
}

void AgentJobs::onStatus(const client::StatusRef& record) {
  const client::Status& st = *record;
  {
    task::MutexLock l(statusMu_);
    last_ = record;
  }
  takeJobs(st.features);
  syncAsks(st.features);
  syncAgentListener(st);
}

// ---- Jobs handed out through the map.

void AgentJobs::takeJobs(const std::vector<std::string>& features) {
  auto ids = idsBehind(features, "agent-job:");
  if (ids.empty()) return;
  std::vector<std::string> fresh;
  {
    task::MutexLock l(jobsMu_);
    const auto now = clk_.MonoNow();
    std::erase_if(seen_, [&](const auto& e) { return now - e.second > kJobIdsKept; });
    for (const auto& id : ids) {
      if (seen_.emplace(id, now).second) fresh.push_back(id);
    }
  }
  for (const auto& id : fresh) {
    goTask([this, id](const task::Context& ctx) { doJob(ctx, id); });
  }
}

void AgentJobs::doJob(const task::Context& ctx, const std::string& id) {
  auto job = Within(ctx, kCoordCall, [&](const task::Context& c) { return coord().Fetch(c, id, ""); });
  if (!job) {
    cfg_.logf("agent job {}: {}", id, job.error());
    // A refusal of the coordination server ends the job for good; anything
    // else (out of reach) lets a later status take it again.
    auto refusal = job.error().As<client::httpError>();
    if (refusal && (refusal->status == 409 || refusal->status == 403 || refusal->status == 404)) return;
    task::MutexLock l(jobsMu_);
    seen_.erase(id);
    return;
  }
  Result result;
  auto v = snapshot();
  if (auto why = MayRunHere(job->kind, cfg_.agentsOff && cfg_.agentsOff(), v.status.features); !why.empty()) {
    result = refused(why);
  } else {
    cfg_.logf("agent job {}: {} {}{}", id, job->kind, job->command, job->path);
    result = Within(ctx, job->TimeLimit(), [&](const task::Context& c) { return run(c, *job); });
  }
  if (auto r = Within(ctx, kCoordCall, [&](const task::Context& c) { return coord().Report(c, id, result); }); !r) {
    cfg_.logf("agent job {}: report: {}", id, r.error());
  }
}

Result AgentJobs::run(const task::Context& ctx, const Job& job) {
  return cfg_.run ? cfg_.run(ctx, job) : RunJob(ctx, job);
}

// ---- Requests this machine's user may answer.

void AgentJobs::syncAsks(const std::vector<std::string>& features) {
  auto ids = idsBehind(features, "agent-ask:");
  std::vector<std::string> fresh;
  {
    task::MutexLock l(mu_);
    std::erase_if(asks_, [&](const auto& e) { return std::find(ids.begin(), ids.end(), e.first) == ids.end(); });
    for (const auto& id : ids) {
      if (asks_.contains(id)) continue;
      asks_[id] = AgentRequest{.id = id};
      fresh.push_back(id);
    }
  }
  for (const auto& id : fresh) {
    goTask([this, id](const task::Context& ctx) { fetchAsk(ctx, id); });
  }
}

void AgentJobs::fetchAsk(const task::Context& ctx, const std::string& id) {
  auto r = Within(ctx, kCoordCall, [&](const task::Context& c) { return coord().Get(c, id); });
  task::MutexLock l(mu_);
  auto it = asks_.find(id);
  if (it == asks_.end()) return;
  if (!r || r->state != "pending") {
    if (!r) cfg_.logf("agents: request {}: {}", id, r.error());
    asks_.erase(it);
    return;
  }
  it->second = AgentRequest{.id = id,
                            .agent = r->agent,
                            .machine = r->machine,
                            .from = r->via,
                            .kind = r->kind,
                            .command = r->command,
                            .path = r->path,
                            .content = r->content,
                            .reason = r->reason,
                            .at = r->createdAt,
                            .canDecide = !r->challenge.empty(),
                            .requester = r->requester,
                            .dashboard = !r->local,
                            .challenge = r->challenge};
}

std::vector<AgentRequest> AgentJobs::Requests(bool withChallenges) {
  std::vector<AgentRequest> out;
  {
    task::MutexLock l(mu_);
    for (const auto* list : {&asks_, &mine_}) {
      for (const auto& [id, r] : *list) {
        if (r.kind.empty()) continue;
        out.push_back(r);
      }
    }
  }
  for (auto& r : out) {
    r.content = cutContent(r.content);
    if (!withChallenges) r.challenge.clear();
  }
  std::sort(out.begin(), out.end(), [](const AgentRequest& a, const AgentRequest& b) { return a.at.Before(b.at); });
  return out;
}

errors::Expected<void> AgentJobs::DecideAgentRequest(const task::Context& ctx, const std::string& id, bool allow,
                                                     const std::optional<approver::Signature>& signature) {
  {
    task::MutexLock l(mu_);
    if (mine_.contains(id)) {
      return errors::Fail(
          "an agent on this computer asked for this, so it can't be allowed here (the agent could answer for you): an "
          "owner or admin allows it in the dashboard");
    }
    auto it = asks_.find(id);
    if (it == asks_.end() || !it->second.canDecide) {
      return errors::Fail("no such request (it may have been answered or lapsed)");
    }
  }
  // The signature goes to the coordination server as it is: the server
  // judges it against the approver keys it holds.
  if (allow && !signature) return errors::Fail("allowing takes Windows Hello or Touch ID: allow it in the Quillmere app");
  auto r = Within(ctx, kCoordCall, [&](const task::Context& c) { return coord().Decide(c, id, allow, signature); });
  if (!r) return r;
  task::MutexLock l(mu_);
  asks_.erase(id);
  return {};
}

// ---- Local jobs.

// A local job between its request and its answer.
struct AgentJobs::localJob {
  task::Context ctx;  // the caller's
  LocalJobRequest req;
  Target target;
  std::string selfIPv4;
  LocalJobResponse resp;
  LocalJobDone done;
};

void AgentJobs::LocalJob(const task::Context& ctx, const LocalJobRequest& in, LocalJobDone done) {
  auto v = snapshot();
  if (!v.running) return done(errors::Fail("not connected: run `{} up` first", version::kProgramName));
  if (!ValidKind(in.job.kind)) return done(errors::Fail("unknown kind {}", text::Quote(in.job.kind)));
  auto target = FindOwn(in.machine, v.status);
  if (!target) return done(std::unexpected(target.error()));
  if (target->self) {
    if (auto why = MayRunHere(in.job.kind, cfg_.agentsOff && cfg_.agentsOff(), v.status.features);
        !why.empty()) {
      return done(errors::Fail(errors::Error(why)));
    }
  } else if (!target->peer.online) {
    return done(errors::Fail("{} is offline", target->peer.name));
  }
  auto job = std::make_shared<localJob>();
  job->ctx = ctx;
  job->req = in;
  job->target = *target;
  job->selfIPv4 = v.status.self.ipv4;
  job->resp.machine = target->peer.name;
  job->done = std::move(done);
  LocalJobRequest& req = job->req;
  if (req.agent.empty()) req.agent = "An agent";

  NewLocalRequest nr;
  static_cast<Job&>(nr) = req.job;
  nr.id.clear();
  nr.from.clear();
  nr.machineId = target->peer.id;
  nr.reason = req.reason;
  nr.agent = req.agent;
  auto created = Within(ctx, kCoordCall, [&](const task::Context& c) { return coord().Request(c, nr); });
  if (!created) return job->done(std::unexpected(created.error()));

  if (created->state != "pending") return runApproved(job, *created, false);
  {
    task::MutexLock l(mu_);
    mine_[created->id] = AgentRequest{.id = created->id,
                                       .agent = req.agent,
                                       .machine = created->machine,
                                       .kind = created->kind,
                                       .command = created->command,
                                       .path = created->path,
                                       .content = created->content,
                                       .reason = created->reason,
                                       .at = clk_.Now()};
  }
  waitAnswer(ctx, created->id, [this, job, id = created->id](errors::Expected<LocalRequest> answered) {
    {
      task::MutexLock l(mu_);
      mine_.erase(id);
    }
    afterAnswer(job, std::move(answered), id);
  });
}

errors::Expected<LocalJobResponse> AgentJobs::LocalJob(const task::Context& ctx, const LocalJobRequest& req) {
  struct outcome {
    task::Mutex mu;
    task::CondVar cv;
    std::optional<errors::Expected<LocalJobResponse>> value QM_GUARDED_BY(mu);
  };
  auto out = std::make_shared<outcome>();
  LocalJob(ctx, req, [out](errors::Expected<LocalJobResponse> r) {
    task::MutexLock l(out->mu);
    out->value = std::move(r);
    out->cv.NotifyAll();
  });
  task::UniqueLock l(out->mu);
  out->cv.Wait(l, [&]() QM_REQUIRES(out->mu) { return out->value.has_value(); });
  return std::move(*out->value);
}

namespace {
const errors::Error errNobodyAnswered("nobody answered");
}  // namespace

void AgentJobs::afterAnswer(const std::shared_ptr<localJob>& job, errors::Expected<LocalRequest> answered,
                            const std::string& id) {
  const task::Context& ctx = job->ctx;
  if (!answered) {
    const bool lapsed = !ctx.Done() && answered.error().Is(errNobodyAnswered);
    cancelRequest(id, lapsed ? "nobody allowed it in time" : "the agent stopped waiting");
    if (!lapsed) return job->done(errors::Fail(ctx.Err().value_or(task::Canceled)));
    job->resp.denied = fmt::format(
        "Nobody allowed it within {}. Ask again when an owner or admin can allow it in the dashboard.",
        text::FormatDuration(kApprovalWait));
    logLocal(job->resp.machine, "unanswered", job->req, {});
    return job->done(job->resp);
  }
  runApproved(job, *answered, true);
}

void AgentJobs::runApproved(const std::shared_ptr<localJob>& job, const LocalRequest& final, bool waited) {
  const task::Context& ctx = job->ctx;
  const LocalJobRequest& req = job->req;
  LocalJobResponse& resp = job->resp;
  // The coordination server decided: only "approved" lets the job go on,
  // at once ("look") or after a person allowed it. A denial never runs,
  // whether it came first or after waiting.
  if (final.state == "denied") {
    resp.denied = "Denied by " + final.decidedBy + ".";
    logLocal(resp.machine, "denied", req, {});
    return job->done(resp);
  }
  if (final.state != "approved") {
    resp.denied = "The request lapsed (" + final.state + ").";
    logLocal(resp.machine, final.state, req, {});
    return job->done(resp);
  }
  std::string decision = "look";
  if (waited) {
    decision = "allowed by " + final.decidedBy;
    if (!final.decidedOn.empty()) decision += " on " + final.decidedOn;
  }

  const auto limit = req.job.TimeLimit() + 30s;
  auto w = task::WithTimeout(ctx, limit);
  errors::Expected<Result> result;
  if (job->target.self) {
    auto fetched = coord().Fetch(w.ctx, final.id, job->selfIPv4);
    if (fetched) {
      auto [res, status] = runLocal(w.ctx, job->selfIPv4, *fetched);
      (void)status;
      reportLocal(final.id, res);
      result = res;
    } else {
      result = std::unexpected(fetched.error());
    }
  } else {
    result = sendPeerJob(w.ctx, job->target.peer.ipv4, final.id);
  }
  w.cancel();
  if (!result) {
    resp.result = refused(result.error().message());
    cancelRequest(final.id, resp.result.error);
  } else {
    resp.result = *result;
  }
  logLocal(resp.machine, decision, req, resp.result);
  job->done(resp);
}

// ---- Approval waits.

// One local job waiting for the answer to its request. Its fields but the
// first four are guarded by the book's lock.
struct AgentJobs::approvalWait {
  std::uint64_t key = 0;
  std::string id;
  task::Context ctx;  // the caller's
  clock::MonoTime deadline;
  std::function<void(errors::Expected<LocalRequest>)> then;
  // The next poll, while it sleeps.
  clock::Timer timer;
  bool asleep = false;
  task::Registration gone;
};

// The waits not yet finished. Whoever takes a wait out of the book calls
// its `then`, once. Timers and the callers' contexts reach the feature only
// while the book is open.
struct AgentJobs::waitBook {
  task::Mutex mu;
  bool open QM_GUARDED_BY(mu) = true;
  std::uint64_t next QM_GUARDED_BY(mu) = 1;
  std::map<std::uint64_t, std::shared_ptr<approvalWait>> waits QM_GUARDED_BY(mu);
  std::size_t asleep QM_GUARDED_BY(mu) = 0;

  // Takes the wait out if it sleeps (its timer stopped); none when a poll
  // of it runs, or it has ended.
  std::shared_ptr<approvalWait> takeAsleepLocked(std::uint64_t key) QM_REQUIRES(mu) {
    auto it = waits.find(key);
    if (it == waits.end() || !it->second->asleep) return nullptr;
    auto w = std::move(it->second);
    waits.erase(it);
    asleep--;
    w->asleep = false;
    w->timer.Stop();
    return w;
  }
};

void AgentJobs::waitAnswer(const task::Context& ctx, const std::string& id,
                           std::function<void(errors::Expected<LocalRequest>)> then) {
  auto w = std::make_shared<approvalWait>();
  w->id = id;
  w->ctx = ctx;
  w->deadline = ctx.MonoNow() + kApprovalWait;
  w->then = std::move(then);
  {
    task::MutexLock l(waits_->mu);
    w->key = waits_->next++;
    waits_->waits.emplace(w->key, w);
  }
  sleepThenPoll(w);
  // The caller's end finishes a sleeping wait at once; a poll in flight
  // sees it itself.
  auto gone = ctx.OnDone([this, book = waits_, key = w->key] {
    task::MutexLock l(book->mu);
    if (!book->open) return;
    if (auto asleep = book->takeAsleepLocked(key)) {
      goTask([w = std::move(asleep)](const task::Context&) {
        w->then(errors::Fail(w->ctx.Err().value_or(task::Canceled)));
      });
    }
  });
  task::MutexLock l(waits_->mu);
  w->gone = std::move(gone);
}

void AgentJobs::sleepThenPoll(const std::shared_ptr<approvalWait>& w) {
  std::optional<errors::Error> ended;
  {
    task::MutexLock l(waits_->mu);
    if (!waits_->open) {
      ended = task::Canceled;
    } else if (auto err = w->ctx.Err()) {
      ended = *err;
    } else {
      w->asleep = true;
      waits_->asleep++;
      w->timer = w->ctx.Clock().After(kApprovalPoll, [this, book = waits_, key = w->key] {
        task::MutexLock l(book->mu);
        if (!book->open) return;
        auto it = book->waits.find(key);
        if (it == book->waits.end() || !it->second->asleep) return;
        it->second->asleep = false;
        book->asleep--;
        goTask([this, w = it->second](const task::Context&) { poll(w); });
      });
      return;
    }
    waits_->waits.erase(w->key);
  }
  w->then(errors::Fail(*ended));
}

void AgentJobs::poll(const std::shared_ptr<approvalWait>& w) {
  const task::Context& ctx = w->ctx;
  auto r = Within(ctx, kApprovalPollLimit, [&](const task::Context& c) { return coord().Get(c, w->id); });
  errors::Expected<LocalRequest> out;
  if (r && r->state != "pending") {
    out = std::move(r);
  } else {
    if (!r) cfg_.logf("agents: request {}: {}", w->id, r.error());
    if (ctx.Done()) {
      out = errors::Fail(ctx.Err().value_or(task::Canceled));
    } else if (ctx.MonoNow() >= w->deadline) {
      out = errors::Fail(errNobodyAnswered);
    } else {
      return sleepThenPoll(w);
    }
  }
  {
    task::MutexLock l(waits_->mu);
    waits_->waits.erase(w->key);
  }
  w->then(std::move(out));
}

void AgentJobs::endWaits() {
  std::vector<std::shared_ptr<approvalWait>> ended;
  {
    task::MutexLock l(waits_->mu);
    waits_->open = false;
    // A wait whose poll runs stays: the poll ends it.
    std::vector<std::uint64_t> keys;
    for (const auto& [key, w] : waits_->waits) keys.push_back(key);
    for (auto key : keys) {
      if (auto w = waits_->takeAsleepLocked(key)) ended.push_back(std::move(w));
    }
  }
  for (auto& w : ended) {
    goTask([w](const task::Context&) { w->then(errors::Fail(task::Canceled)); });
  }
}

std::size_t AgentJobs::ApprovalWaits() const {
  task::MutexLock l(waits_->mu);
  return waits_->asleep;
}

void AgentJobs::cancelRequest(const std::string& id, const std::string& reason) {
  auto r = Within(base_, kCancelCall, [&](const task::Context& c) { return coord().Cancel(c, id, reason); });
  if (!r) cfg_.logf("agents: cancel {}: {}", id, r.error());
}

std::pair<Result, int> AgentJobs::runLocal(const task::Context& ctx, const std::string& from,
                                                     const Job& job) {
  if (job.from.empty() || job.from != from) return {refused("this job was asked for from another machine"), 403};
  auto v = snapshot();
  if (auto why = MayRunHere(job.kind, cfg_.agentsOff && cfg_.agentsOff(), v.status.features); !why.empty()) {
    return {refused(why), 403};
  }
  cfg_.logf("agents: local {} job {} for {}", job.kind, job.id, from);
  return {Within(ctx, job.TimeLimit(), [&](const task::Context& c) { return run(c, job); }), 200};
}

void AgentJobs::reportLocal(const std::string& id, Result result) {
  // Only the exit code, the error and the duration leave the user's
  // machines.
  result.output.clear();
  result.errors.clear();
  result.truncated = false;
  auto r = Within(base_, kCoordCall, [&](const task::Context& c) { return coord().Report(c, id, result); });
  if (!r) cfg_.logf("agents: report {}: {}", id, r.error());
}

errors::Expected<Result> AgentJobs::sendPeerJob(const task::Context& ctx, const std::string& ipv4,
                                                          const std::string& id) {
  if (!http_) return errors::Fail("no HTTP client");
  auto body = jsonx::Marshal(peerJobBody{id});
  if (!body) return std::unexpected(body.error());
  httpc::Request req{.method = "POST",
                     .url = cfg_.peerURL(ipv4),
                     .headers = {{"Content-Type", "application/json"}},
                     .body = *body};
  auto resp = http_->Do(ctx, req);
  if (!resp) {
    return errors::Fail(
        "couldn't reach its Quillmere service (on {} or later? agents allowed there?): {}", kAgentsSince,
        resp.error().message());
  }
  if (resp->status == 200) {
    Result r;
    if (auto d = jsonx::Unmarshal(resp->body, r); !d) return std::unexpected(d.error());
    return r;
  }
  return errors::Fail(errors::Error(std::string(text::TrimSpace(std::string_view(resp->body).substr(0, 4096)))));
}

void AgentJobs::logLocal(const std::string& machine, const std::string& decision, const LocalJobRequest& req,
                         const Result& result) {
  AppendAudit(cfg_.stateDir + "/" + std::string(kAuditFile),
                      AuditLine{.agent = req.agent,
                                        .at = clk_.Now().UTC(),
                                        .command = req.job.command,
                                        .decision = decision,
                                        .durationMs = result.durationMs,
                                        .error = result.error,
                                        .exitCode = result.exitCode,
                                        .kind = req.job.kind,
                                        .machine = machine,
                                        .path = req.job.path,
                                        .reason = req.reason});
}

// ---- The peer job listener.

void AgentJobs::syncAgentListener(const client::Status& st) {
  std::string want;
  if (!st.self.ipv4.empty() && hasLevel(st)) want = cfg_.listenAddr(st.self.ipv4);
  std::unique_ptr<netio::HTTPServer> old;
  bool open = false;
  {
    task::MutexLock l(mu_);
    if (want == addr_) return;
    old = std::move(server_);
    addr_ = want;
    open = !want.empty();
  }
  drain(std::move(old));
  if (!open) return;
  netio::ServerOptions so;
  so.readHeaderTimeout = 10s;
  so.readBodyTimeout = 10s;
  so.maxConnections = 32;
  so.onHead = [this](const netio::Request& head) { return admit(head); };
  so.logf = cfg_.logf;
  auto srv = netio::HTTPServer::Listen(
      want, [this](const task::Context& ctx, const netio::Request& req) { return peerJob(ctx, req); }, so);
  {
    task::MutexLock l(mu_);
    if (!srv) {
      cfg_.logf("agents: listen {}: {}", want, srv.error());
      if (addr_ == want) addr_.clear();
    } else if (addr_ == want && !server_) {
      server_ = std::move(*srv);
    } else {
      old = std::move(*srv);  // moved on meanwhile
    }
  }
  drain(std::move(old));
}

void AgentJobs::closeAgentListener() {
  std::unique_ptr<netio::HTTPServer> old;
  {
    task::MutexLock l(mu_);
    old = std::move(server_);
    addr_.clear();
  }
  drain(std::move(old));
}

void AgentJobs::drain(std::unique_ptr<netio::HTTPServer> srv) {
  if (!srv) return;
  // Shutdown stops accepting at once and waits for the requests in
  // progress; after the service stopped the group runs nothing, and the
  // server closes where it is dropped (its jobs have ended by then).
  std::shared_ptr<netio::HTTPServer> s(std::move(srv));
  pool_.Go([s](const task::Context&) { s->Shutdown(kPeerJobDrain); });
}

std::string AgentJobs::Bound() {
  task::MutexLock l(mu_);
  return server_ ? server_->Address() : "";
}

std::optional<netio::Response> AgentJobs::peerGate(const netio::Request& head) {
  if (head.Path() != kJobPath) return PlainAnswer(404, "404 page not found");
  if (head.method != "POST") {
    auto r = PlainAnswer(405, "Method Not Allowed");
    r.Set("Allow", "POST");
    return r;
  }
  // No browser page, and the request names this node's own address.
  if (!head.Get("Origin").empty()) return PlainAnswer(403, "browsers can't send here");
  // The address the request reached (a listener being closed still serves
  // what it admitted), else the current one.
  std::string bound = head.localAddr;
  if (bound.empty()) {
    task::MutexLock l(mu_);
    bound = server_ ? server_->Address() : addr_;
  }
  auto host = head.Get("Host");
  if (host.empty() || (host != bound && host != HostOf(bound))) return PlainAnswer(403, "this isn't that machine's address");
  // Only the same user's machines over the mesh hand jobs to this one.
  auto v = snapshot();
  if (OwnPeer(v.status, HostOf(head.remoteAddr)) == nullptr) {
    return PlainAnswer(403, "only your own machines can hand jobs to this one");
  }
  return std::nullopt;
}

netio::Admission AgentJobs::admit(const netio::Request& head) {
  if (auto r = peerGate(head)) return Refuse(std::move(*r));
  netio::Admission a;
  a.bodyLimit = 4096;
  a.passOversize = true;  // answered "bad request" like any other bad body
  return a;
}

std::optional<netio::Response> AgentJobs::takePeerJob(const std::string& id) {
  task::MutexLock l(jobsMu_);
  const auto now = clk_.MonoNow();
  std::erase_if(peerRan_, [&](const auto& e) { return now - e.second > kPeerJobIdsKept; });
  if (peerRan_.contains(id)) return PlainAnswer(409, "this job has already run here");
  if (peerRan_.size() >= kPeerJobIdsMax) {
    return PlainAnswer(503, "this machine ran too many jobs lately; try again later");
  }
  peerRan_.emplace(id, now);
  return std::nullopt;
}

netio::Response AgentJobs::peerJob(const task::Context& ctx, const netio::Request& req) {
  if (auto r = peerGate(req)) return std::move(*r);
  peerJobBody body;
  if (req.bodyTooLarge || !jsonx::Unmarshal(req.body, body) || body.id.empty()) return PlainAnswer(400, "bad request");
  // The job ends when its asker goes away or the service stops, not when
  // the listener closes.
  auto served = task::WithCancel(ctx);
  auto stopping = pool_.ctx().OnDone(served.cancel);
  const std::string from = HostOf(req.remoteAddr);
  auto job =
      Within(served.ctx, kCoordCall, [&](const task::Context& c) { return coord().Fetch(c, body.id, from); });
  if (!job) return PlainAnswer(403, "the coordinator didn't hand out this job: " + job.error().message());
  // A job asked for from this caller runs once, however often its id comes.
  if (job->from == from) {
    if (auto refusal = takePeerJob(body.id)) return std::move(*refusal);
  }
  auto [result, status] = runLocal(served.ctx, from, *job);
  reportLocal(body.id, result);
  if (status != 200) return PlainAnswer(status, result.error);
  auto text = jsonx::Marshal(result);
  if (!text) return PlainAnswer(500, text.error().message());
  netio::Response r(200);
  r.Set("Content-Type", "application/json");
  r.body = *text;
  return r;
}

// ---- The approver key.

namespace {
template <class T>
errors::Expected<jsonx::Raw> raw(const errors::Expected<T>& v) {
  if (!v) return std::unexpected(v.error());
  auto text = jsonx::Marshal(*v);
  if (!text) return std::unexpected(text.error());
  return jsonx::Raw{*text};
}

struct sentView {
  std::string format;
  std::string fingerprint;
  std::string at;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("format", &sentView::format), jsonx::Field("fingerprint", &sentView::fingerprint),
                           jsonx::Field("at", &sentView::at));
  }
};
}  // namespace

errors::Expected<jsonx::Raw> AgentJobs::GetApprover(const task::Context& ctx) {
  return raw(agents::GetApprover(ctx, cfg_.stateDir));
}
std::optional<jsonx::Raw> AgentJobs::LoadSentApprover() {
  auto sent = approver::LoadSent(cfg_.stateDir);
  if (!sent) return std::nullopt;
  auto text = jsonx::Marshal(sentView{sent->format, sent->fingerprint, sent->at});
  if (!text) return std::nullopt;
  return jsonx::Raw{*text};
}
errors::Expected<void> AgentJobs::SetApprover(const task::Context& ctx, const approver::Key& key) {
  return agents::SetApprover(ctx, cfg_.stateDir, key.publicKey, key.format);
}
errors::Expected<void> AgentJobs::SaveSentApprover(const approver::Key& key) {
  return approver::SaveSent(cfg_.stateDir, key, clk_.Now().UTC().Format());
}
errors::Expected<void> AgentJobs::RemoveApprover(const task::Context& ctx) {
  return agents::RemoveApprover(ctx, cfg_.stateDir);
}
void AgentJobs::ForgetSentApprover() { approver::ForgetSent(cfg_.stateDir); }
errors::Expected<jsonx::Raw> AgentJobs::PendingApprovers(const task::Context& ctx) {
  return raw(agents::PendingApprovers(ctx, cfg_.stateDir));
}
errors::Expected<void> AgentJobs::VouchApprover(const task::Context& ctx, const VouchRequest& req) {
  return agents::VouchApprover(ctx, cfg_.stateDir, req.machineId, req.fingerprint, req.challenge, req.signature);
}
errors::Expected<std::string> AgentJobs::ApproverChallenge(const task::Context& ctx) {
  return agents::ApproverChallenge(ctx, cfg_.stateDir);
}
errors::Expected<void> AgentJobs::DeviceOnlyOff(const task::Context& ctx, const DeviceOnlyOffRequest& req) {
  return agents::DeviceOnlyOff(ctx, cfg_.stateDir, req.challenge, req.signature);
}

}  // namespace qm::agents
