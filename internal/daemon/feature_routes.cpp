#include "internal/daemon/feature_routes.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/jsonx/jsonx.h"
#include "internal/netio/query.h"

namespace qm::daemon {

using namespace std::chrono_literals;
using netio::Response;

errors::Expected<void> FeatureCalls::ReportClip(const task::Context&, const std::string&, const Bytes&) {
  return errors::Fail(NotAvailable("the shared clipboard"));
}
errors::Expected<WebClip> FeatureCalls::FetchWebClip(const task::Context&, const std::string&) {
  return errors::Fail(NotAvailable("the shared clipboard"));
}
ClipWait FeatureCalls::NextClip(const task::Context&, std::uint64_t, std::chrono::seconds) {
  return {.reason = NotAvailable("the clipboard inbox").message()};
}
errors::Expected<void> FeatureCalls::ReportDrop(const task::Context&, const DropReport&) {
  return errors::Fail(NotAvailable("file drops"));
}
errors::Expected<jsonx::Raw> FeatureCalls::RequestWake(const task::Context&, const std::string&) {
  return errors::Fail(NotAvailable("Wake-on-LAN"));
}
errors::Expected<RemoteHost> FeatureCalls::LinkRemote(const task::Context&, const std::string&) {
  return errors::Fail(NotAvailable("remote control"));
}
errors::Expected<std::string> FeatureCalls::ReportRemoteSession(const task::Context&, const RemoteSessionReport&) {
  return errors::Fail(NotAvailable("remote control"));
}
errors::Expected<LocalJobResponse> FeatureCalls::LocalJob(const task::Context&, const LocalJobRequest&) {
  return errors::Fail(NotAvailable("agent jobs"));
}
errors::Expected<void> FeatureCalls::DecideAgentRequest(const task::Context&, const std::string&, bool,
                                                        const std::optional<approver::Signature>&) {
  return errors::Fail(NotAvailable("agent requests"));
}
errors::Expected<jsonx::Raw> FeatureCalls::GetApprover(const task::Context&) {
  return errors::Fail(NotAvailable("the approver key"));
}
std::optional<jsonx::Raw> FeatureCalls::LoadSentApprover() { return std::nullopt; }
errors::Expected<void> FeatureCalls::SetApprover(const task::Context&, const approver::Key&) {
  return errors::Fail(NotAvailable("the approver key"));
}
errors::Expected<void> FeatureCalls::SaveSentApprover(const approver::Key&) { return {}; }
errors::Expected<void> FeatureCalls::RemoveApprover(const task::Context&) {
  return errors::Fail(NotAvailable("the approver key"));
}
void FeatureCalls::ForgetSentApprover() {}
errors::Expected<jsonx::Raw> FeatureCalls::PendingApprovers(const task::Context&) {
  return errors::Fail(NotAvailable("the approver key"));
}
errors::Expected<void> FeatureCalls::VouchApprover(const task::Context&, const VouchRequest&) {
  return errors::Fail(NotAvailable("the approver key"));
}
errors::Expected<std::string> FeatureCalls::ApproverChallenge(const task::Context&) {
  return errors::Fail(NotAvailable("the approver key"));
}
errors::Expected<void> FeatureCalls::DeviceOnlyOff(const task::Context&, const DeviceOnlyOffRequest&) {
  return errors::Fail(NotAvailable("the approver key"));
}

namespace {

// Runs fn with a context that ends after d (or with the request's).
template <class F>
auto within(const task::Context& parent, std::chrono::milliseconds d, F fn) {
  auto w = task::WithTimeout(parent, d);
  auto r = fn(w.ctx);
  w.cancel();
  return r;
}

Response noContent() { return Response(204); }
Response badRequest() { return errorJSON(400, "bad request"); }

Response rawJSON(int status, std::string body) {
  Response r(status);
  r.Set("Content-Type", "application/json");
  r.body = std::move(body) + "\n";
  return r;
}

template <class T>
std::optional<T> decimal(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The wait of GET clip-inbox: whole seconds, 0 for unreadable or negative
// values, at most kMaxClipWait.
std::chrono::seconds clipWait(std::string_view text) {
  auto v = decimal<std::int64_t>(text);
  if (!v || *v < 0) return 0s;
  return std::min(std::chrono::seconds(*v), kMaxClipWait);
}

}  // namespace

void FeatureRoutes(Routes& routes, FeatureCalls* calls, std::function<void()> noteRemoteSession, logger::Logf logf) {
  // Without features every call answers that its feature isn't available.
  auto fallback = std::make_shared<FeatureCalls>();
  FeatureCalls* f = calls != nullptr ? calls : fallback.get();
  auto add = [&routes, fallback](Route r) {
    auto handle = std::move(r.handle);
    r.handle = [fallback, handle = std::move(handle)](Call& c) { return handle(c); };
    (void)routes.Add(std::move(r));
  };

  add({"POST", "clipboard", Gate::kToken, "", 2878120, [f](Call& c) {
         auto body = c.Decode<ClipboardReport>();
         if (!body) return errorJSON(400, body.error().message());
         auto r = within(c.ctx, 15s, [&](const task::Context& ctx) { return f->ReportClip(ctx, body->text, body->image); });
         if (!r) return answerError(r.error(), 409);
         return noContent();
       }});
  add({"GET", "clipboard/{id}", Gate::kToken, "", 0, [f](Call& c) {
         return answer(within(c.ctx, 30s, [&](const task::Context& ctx) { return f->FetchWebClip(ctx, c.id); }), 502);
       }});
  // The copies sent to this machine are its owner's: the group's other
  // members may not read them.
  add({"GET", "clip-inbox", Gate::kOwner, std::string(kInboxOwnerOnly), 0, [f](Call& c) {
         auto after = decimal<std::uint64_t>(netio::QueryValue(c.req.target, "after")).value_or(0);
         auto got = f->NextClip(c.ctx, after, clipWait(netio::QueryValue(c.req.target, "wait")));
         if (got.reason) return errorJSON(409, *got.reason);
         return rawJSON(200, R"({"copy":)" + (got.copy ? got.copy->text : std::string("null")) + "}");
       }});
  add({"POST", "drops", Gate::kToken, "", 2048, [f](Call& c) {
         auto body = c.DecodeLenient<DropReport>();
         auto r = within(c.ctx, 15s, [&](const task::Context& ctx) { return f->ReportDrop(ctx, body); });
         if (!r) return answerError(r.error(), 502);
         return noContent();
       }});
  add({"POST", "wake", Gate::kToken, "", kSmallBody, [f](Call& c) {
         auto body = c.DecodeLenient<WakeRequest>();
         auto r = within(c.ctx, 20s, [&](const task::Context& ctx) { return f->RequestWake(ctx, body.machine); });
         if (!r) return answerError(r.error(), 409);
         return rawJSON(202, r->text);
       }});
  add({"POST", "remote-link", Gate::kToken, "", kSmallBody, [f](Call& c) {
         auto body = c.DecodeLenient<RemoteLinkRequest>();
         return answer(within(c.ctx, 30s, [&](const task::Context& ctx) { return f->LinkRemote(ctx, body.remoteId); }),
                       409);
       }});
  add({"POST", "remote-session", Gate::kToken, "", kSmallBody, [f, noteRemoteSession](Call& c) {
         auto body = c.DecodeLenient<RemoteSessionReport>();
         // Before the report: a session that is on counts even when its
         // report fails.
         if (body.state == "on" && noteRemoteSession) noteRemoteSession();
         auto reason =
             within(c.ctx, 15s, [&](const task::Context& ctx) { return f->ReportRemoteSession(ctx, body); });
         if (!reason) return answerError(reason.error(), 409);
         return writeJSON(200, RemoteSessionAnswer{.end = !reason->empty(), .reason = *reason});
       }});
  add(Waiting({"POST", "agent/job", Gate::kToken, "", 1114112, [f](Call& c) {
                 auto body = c.Decode<LocalJobRequest>();
                 if (!body) return badRequest();
                 return answer(f->LocalJob(c.ctx, *body), 400);
               }}));
  add({"POST", "agent/requests/{id}", Gate::kApp, "", 8192, [f](Call& c) {
         auto body = c.Decode<AgentDecision>();
         if (!body) return badRequest();
         auto r = f->DecideAgentRequest(c.ctx, c.id, body->allow, body->signature);
         if (!r) return answerError(r.error(), 409);
         return noContent();
       }});
  add({"GET", "approver", Gate::kToken, "", 0, [f](Call& c) {
         auto status = within(c.ctx, 15s, [&](const task::Context& ctx) { return f->GetApprover(ctx); });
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
         auto r = within(c.ctx, 15s, [&](const task::Context& ctx) { return f->SetApprover(ctx, *key); });
         if (!r) return answerError(r.error(), 502);
         if (auto saved = f->SaveSentApprover(*key); !saved) {
           logf("approver: keep the key sent: {}", saved.error());
         }
         return noContent();
       }});
  add({"POST", "approver/remove", Gate::kApp, "", 0, [f](Call& c) {
         auto r = within(c.ctx, 15s, [&](const task::Context& ctx) { return f->RemoveApprover(ctx); });
         if (!r) return answerError(r.error(), 502);
         f->ForgetSentApprover();
         return noContent();
       }});
  add({"GET", "approver/pending", Gate::kApp, "", 0, [f](Call& c) {
         auto r = within(c.ctx, 15s, [&](const task::Context& ctx) { return f->PendingApprovers(ctx); });
         if (!r) return answerError(r.error(), 502);
         return rawJSON(200, r->text);
       }});
  add({"POST", "approver/vouch", Gate::kApp, "", 8192, [f](Call& c) {
         auto body = c.Decode<VouchRequest>();
         if (!body) return badRequest();
         auto r = within(c.ctx, 15s, [&](const task::Context& ctx) { return f->VouchApprover(ctx, *body); });
         if (!r) return answerError(r.error(), 502);
         return noContent();
       }});
  add({"POST", "approver/challenge", Gate::kApp, "", 0, [f](Call& c) {
         auto r = within(c.ctx, 15s, [&](const task::Context& ctx) { return f->ApproverChallenge(ctx); });
         if (!r) return answerError(r.error(), 502);
         return writeJSON(200, ApproverChallengeAnswer{*r});
       }});
  add({"POST", "agents/device-only-off", Gate::kApp, "", 8192, [f](Call& c) {
         auto body = c.Decode<DeviceOnlyOffRequest>();
         if (!body) return badRequest();
         auto r = within(c.ctx, 15s, [&](const task::Context& ctx) { return f->DeviceOnlyOff(ctx, *body); });
         if (!r) return answerError(r.error(), 502);
         return noContent();
       }});
}

}  // namespace qm::daemon
