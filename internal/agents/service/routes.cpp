#include "internal/agents/service/routes.h"

#include <nlohmann/json.hpp>

namespace qm::agents {

using namespace std::chrono_literals;
using daemon::AgentDecision;
using daemon::answer;
using daemon::answerError;
using daemon::ApproverChallengeAnswer;
using daemon::badRequest;
using daemon::Call;
using daemon::DeviceOnlyOffRequest;
using daemon::Gate;
using daemon::noContent;
using daemon::rawJSON;
using daemon::Route;
using daemon::VouchRequest;
using daemon::Waiting;
using daemon::Within;

void AgentRoutes(daemon::Routes& routes, AgentCalls& calls, logger::Logf logf) {
  AgentCalls* f = &calls;
  auto add = [&routes](Route r) { (void)routes.Add(std::move(r)); };
  add(Waiting({"POST", "agent/job", Gate::kToken, "", 1114112, [f](Call& c) {
                 auto body = c.Decode<LocalJobRequest>();
                 if (!body) return badRequest();
                 return netio::Response::Deferred([f, req = std::move(*body)](std::shared_ptr<netio::Later> later) {
                   f->LocalJob(later->ctx(), req, [later](errors::Expected<LocalJobResponse> r) {
                     later->Answer(answer(r, 400));
                   });
                 });
               }}));
  add({"POST", "agent/requests/{id}", Gate::kApp, "", 8192, [f](Call& c) {
         auto body = c.Decode<AgentDecision>();
         if (!body) return badRequest();
         auto r = f->DecideAgentRequest(c.ctx, c.id, body->allow, body->signature);
         if (!r) return answerError(r.error(), 409);
         return noContent();
       }});
  add({"GET", "approver", Gate::kToken, "", 0, [f](Call& c) {
         auto status = Within(c.ctx, 15s, [&](const task::Context& ctx) { return f->GetApprover(ctx); });
         if (!status) return answerError(status.error(), 502);
         auto sent = f->LoadSentApprover();
         if (!sent) return rawJSON(200, status->text);
         auto doc = nlohmann::ordered_json::parse(status->text, nullptr, false);
         auto member = nlohmann::ordered_json::parse(sent->text, nullptr, false);
         if (!doc.is_object() || member.is_discarded()) return rawJSON(200, status->text);
         doc["sent"] = std::move(member);
         return rawJSON(200, doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
       }});
  add({"POST", "approver", Gate::kApp, "", 4096, [f, logf](Call& c) {
         auto key = c.Decode<approver::Key>();
         if (!key) return badRequest();
         auto r = Within(c.ctx, 15s, [&](const task::Context& ctx) { return f->SetApprover(ctx, *key); });
         if (!r) return answerError(r.error(), 502);
         if (auto saved = f->SaveSentApprover(*key); !saved) {
           logf("approver: keep the key sent: {}", saved.error());
         }
         return noContent();
       }});
  add({"POST", "approver/remove", Gate::kApp, "", 0, [f](Call& c) {
         auto r = Within(c.ctx, 15s, [&](const task::Context& ctx) { return f->RemoveApprover(ctx); });
         if (!r) return answerError(r.error(), 502);
         f->ForgetSentApprover();
         return noContent();
       }});
  add({"GET", "approver/pending", Gate::kApp, "", 0, [f](Call& c) {
         auto r = Within(c.ctx, 15s, [&](const task::Context& ctx) { return f->PendingApprovers(ctx); });
         if (!r) return answerError(r.error(), 502);
         return rawJSON(200, r->text);
       }});
  add({"POST", "approver/vouch", Gate::kApp, "", 8192, [f](Call& c) {
         auto body = c.Decode<VouchRequest>();
         if (!body) return badRequest();
         auto r = Within(c.ctx, 15s, [&](const task::Context& ctx) { return f->VouchApprover(ctx, *body); });
         if (!r) return answerError(r.error(), 502);
         return noContent();
       }});
  add({"POST", "approver/challenge", Gate::kApp, "", 0, [f](Call& c) {
         auto r = Within(c.ctx, 15s, [&](const task::Context& ctx) { return f->ApproverChallenge(ctx); });
         if (!r) return answerError(r.error(), 502);
         return writeJSON(200, ApproverChallengeAnswer{*r});
       }});
  add({"POST", "agents/device-only-off", Gate::kApp, "", 8192, [f](Call& c) {
         auto body = c.Decode<DeviceOnlyOffRequest>();
         if (!body) return badRequest();
         auto r = Within(c.ctx, 15s, [&](const task::Context& ctx) { return f->DeviceOnlyOff(ctx, *body); });
         if (!r) return answerError(r.error(), 502);
         return noContent();
       }});
}

}  // namespace qm::agents
